#!/usr/bin/env bash
# Installs the Python package the way the README says, for Debian's own
# /usr/bin/python3 (whatever python3 comes first on PATH) into a fresh
# virtual environment, with Debian's packages only and no package index,
# then runs its pytest suite against the installed package, and mypy's stubtest on its type stubs. Then it builds the package
# once more with AddressSanitizer into a second environment and runs the
# tests that make and call everything there, with the sanitizer's runtime
# preloaded into Python: a read of freed or uninitialised memory that
# happens not to crash fails them too.
#   QUELLMOOR_BUILD_DIR        build directory for make_sample_archive (default: build)
#   QUELLMOOR_PYTHON_ENV       the virtual environment (default: build/python-env)
#   QUELLMOOR_PYTHON_ASAN_ENV  the sanitizer's (default: build/python-asan-env)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base python
root=$PWD
build=${QUELLMOOR_BUILD_DIR:-build}
env_dir=${QUELLMOOR_PYTHON_ENV:-build/python-env}
asan_env=${QUELLMOOR_PYTHON_ASAN_ENV:-build/python-asan-env}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target make_sample_archive

rm -rf "$env_dir"
/usr/bin/python3 -m venv --system-site-packages "$env_dir"
"$env_dir/bin/pip" install --no-build-isolation --no-index --quiet .

rm -rf "$asan_env"
/usr/bin/python3 -m venv --system-site-packages "$asan_env"
CFLAGS="-fsanitize=address -fno-omit-frame-pointer" LDFLAGS="-fsanitize=address" \
QUELLMOOR_PYTHON_BUILD_BASE=build/python-asan \
  "$asan_env/bin/pip" install --no-build-isolation --no-index --quiet .

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# From a directory outside the tree, so that `import quellmoor_dat` finds
# the installed package and nothing else. The suite writes its sample
# archive with the make_sample_archive built above, as it does when run as
# the README shows.
cd "$work"
tests="$root/crates/quellmoor-dat/bindings/python/tests"
export QUELLMOOR_BUILD_DIR="$build"
"$root/$env_dir/bin/python" -m pytest -p no:cacheprovider "$tests"
"$root/$env_dir/bin/python" -m mypy.stubtest quellmoor_dat \
  --allowlist "$root/crates/quellmoor-dat/bindings/python/stubtest-allowlist.txt"
# Python itself is not built with the sanitizer and keeps memory to its
# exit: leaks are not looked for. libstdc++ is preloaded too: the
# sanitizer's interceptor of C++ throws finds the real one only in a library
# loaded before it starts, and Python does not link libstdc++.
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  "$root/$asan_env/bin/python" -m pytest -p no:cacheprovider \
  "$tests/test_safety.py" "$tests/test_archive.py" "$tests/test_records.py" "$tests/test_edit.py"
