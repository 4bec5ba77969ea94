#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those missing.
#   scripts/install-deps.sh [base] [bench] [clang] [format] [tidy] ...
# base:  compiler, CMake, Ninja, GoogleTest, pkg-config (the default); for the
#        tool only: nlohmann-json, Nettle (SHA-256), cpp-httplib (serve); for
#        the tests only: rsvg-convert (renders verify's map), zlib (reads the
#        PNG back), python3 with strace (the crash check of the tool's own
#        updates) and pytest (serve's HTTP tests)
# bench: Google Benchmark and zlib (zlib is the benchmarks' yardstick only),
#        python3 for the report of scripts/bench.sh
# clang: clang-19 with its sanitizer and libFuzzer runtimes
# format: clang-format-19, the one version scripts/format.sh accepts
# tidy:  clang-tidy-19, for .clang-tidy
# windows: the MinGW-w64 cross compiler (posix threads) and Wine, for
#        scripts/windows-check.sh; GoogleTest's and nlohmann-json's sources,
#        which the cross build compiles with its own compiler
# browser: headless Chromium, its WebDriver and Selenium, for serve's browser
#        test (scripts/serve-check.sh)
# python: what `pip install --no-build-isolation --no-index .` needs to build
#        the Python package for Debian's own /usr/bin/python3, pytest, and mypy for
#        stubtest
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(base)

packages=()
for group in "${groups[@]}"; do
  case "$group" in
    base) packages+=(g++ cmake ninja-build libgtest-dev pkg-config python3 strace
                     nlohmann-json3-dev nettle-dev librsvg2-bin zlib1g-dev
                     libcpp-httplib-dev python3-pytest) ;;
    browser) packages+=(chromium chromium-driver python3-selenium python3-pytest) ;;
    bench) packages+=(libbenchmark-dev zlib1g-dev python3 time) ;;
    clang) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    format) packages+=(clang-format-19) ;;
    tidy) packages+=(clang-tidy-19) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64 cmake ninja-build googletest
                        nlohmann-json3-dev) ;;
    python) packages+=(g++ python3 python3-dev python3-venv python3-pip python3-setuptools
                       python3-wheel pybind11-dev python3-pybind11 python3-pytest python3-mypy) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}" >&2; then
  $sudo apt-get update >&2
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi
