#!/usr/bin/env bash
# Builds and runs the unit tests under clang-19 with AddressSanitizer and
# UndefinedBehaviorSanitizer (every report fatal), then the tests of
# concurrent fetches, of directories read on several threads and of the C
# interface's transaction handle called from several threads under
# ThreadSanitizer.
#
# GoogleTest is compiled from Debian's /usr/src/googletest inside each
# sanitizer build, with the same compiler and flags as the tests, instead of
# linking the GCC-built libgtest.a: every frame is then instrumented, and no
# mixing of compilers can produce a report that is not ours.
#
#   ASAN_BUILD, TSAN_BUILD   build directories (default build/asan-ubsan and
#                            build/tsan, the presets' own)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base clang

root=$PWD
common="-fno-omit-frame-pointer -fno-sanitize-recover=all"

# $1 preset, $2 build directory, $3 sanitizer flags. Installs GoogleTest into
# $2/googletest and configures the project in $2 from the preset, with the
# flags GoogleTest was compiled with.
configure() {
  local preset=$1 build=$2 flags="$3 $common"
  if [ ! -f "$build/googletest/.flags" ] || [ "$(cat "$build/googletest/.flags")" != "$flags" ]; then
    cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
      -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$root/$build/googletest" >/dev/null
    cmake --build "$build/googletest-build" -j2 >/dev/null
    cmake --install "$build/googletest-build" >/dev/null
    echo "$flags" >"$build/googletest/.flags"
  fi
  cmake --preset "$preset" -B "$build" -DCMAKE_CXX_FLAGS="$flags" \
    -DGTest_DIR="$root/$build/googletest/lib/cmake/GTest" >/dev/null
}

asan_build="${ASAN_BUILD:-build/asan-ubsan}"
configure asan-ubsan "$asan_build" "-fsanitize=address,undefined"
cmake --build "$asan_build" -j2
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$asan_build" --output-on-failure -j2

tsan_build="${TSAN_BUILD:-build/tsan}"
configure tsan "$tsan_build" "-fsanitize=thread"
cmake --build "$tsan_build" -j2 --target quellmoor_dat_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  "$tsan_build/crates/quellmoor-dat/tests/quellmoor_dat_tests" --gtest_filter='ConcurrentFetch.*:Directory.*:CTransaction.*'
