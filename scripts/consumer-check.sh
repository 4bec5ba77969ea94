#!/usr/bin/env bash
# Proves that the installed library can be used from another project: installs
# the default build into a scratch prefix, builds the consumer project
# (crates/quellmoor-dat/tests/consumer) against it through the CMake package
# and through pkg-config, and runs both and the installed tool on the sample
# archive.
#   QUELLMOOR_BUILD_DIR  build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
build=${QUELLMOOR_BUILD_DIR:-build}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
consumer_src=crates/quellmoor-dat/tests/consumer
cmake --install "$build" --prefix "$prefix" >/dev/null
"$build/crates/quellmoor-dat/tools/make_sample_archive" "$work/sample.dat"

fail() { echo "consumer-check: $*" >&2; exit 1; }

# Every installed header compiles on its own, from the installed tree alone.
while IFS= read -r header; do
  echo "#include \"$header\"" |
    c++ -std=c++23 -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "installed header $header does not compile on its own"
done < <(cd "$prefix/include" && find quellmoor_dat -name '*.hpp' | sort)

# CMake: find_package(quellmoor_dat CONFIG REQUIRED) on the installed tree only.
cmake -S "$consumer_src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
out=$("$work/cmake/consumer" "$work/sample.dat") || fail "CMake consumer failed on the sample"
[ "$out" = "taboo table 0x0E00001E: 2 entries" ] || fail "CMake consumer printed '$out'"
if "$work/cmake/consumer" "$work/missing.dat" 2>"$work/err"; then
  fail "CMake consumer succeeded on a missing archive"
fi
grep -q 'PathError' "$work/err" || fail "CMake consumer's error: $(cat "$work/err")"

# pkg-config: the same program compiled by hand.
pcdir=$(dirname "$(find "$prefix" -name quellmoor_dat.pc -print -quit)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs quellmoor_dat)
# shellcheck disable=SC2086  # the flags are words
c++ -std=c++23 "$consumer_src/main.cpp" $flags -o "$work/consumer-pc"
out=$("$work/consumer-pc" "$work/sample.dat") || fail "pkg-config consumer failed on the sample"
[ "$out" = "taboo table 0x0E00001E: 2 entries" ] || fail "pkg-config consumer printed '$out'"

"$prefix/bin/quellmoor-dat" check-all "$work/sample.dat" >/dev/null ||
  fail "installed quellmoor-dat check-all failed on the sample"
echo "consumer-check: installed package, pkg-config file and tool work"
