#!/usr/bin/env bash
# Proves that the installed library can be used from another project: installs
# the default build into a scratch prefix, builds the C++ consumer project
# (crates/quellmoor-dat/tests/consumer) against it through the CMake package
# (static library) and through pkg-config (shared library), builds the C
# program (crates/quellmoor-dat/tests/c_consumer) both ways under
# AddressSanitizer, and runs them and the installed tool on the sample
# archive, and the docs' C and C++ examples. It also checks what the shared
# library exports.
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
# The C header, as C99 and as C++.
echo '#include "quellmoor_dat/quellmoor_dat.h"' |
  cc -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include" -x c - ||
  fail "installed quellmoor_dat.h does not compile as C99"
echo '#include "quellmoor_dat/quellmoor_dat.h"' |
  c++ -std=c++23 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
  fail "installed quellmoor_dat.h does not compile as C++"

# The shared library: a versioned soname, and nothing exported but the C
# functions and the C++ API (the standard library's templates instantiated
# for it come along, as weak symbols).
libdir=$(dirname "$(find "$prefix" -name 'libquellmoor_dat.so' -print -quit)")
soname=$(readelf -d "$libdir/libquellmoor_dat.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
case "$soname" in
  libquellmoor_dat.so.[0-9]*) [ -e "$libdir/$soname" ] || fail "$soname is not installed" ;;
  *) fail "libquellmoor_dat.so has soname '$soname'" ;;
esac
api='^(qdat_[a-z0-9_]+|((typeinfo|typeinfo name|vtable) for )?(quellmoor_dat|std|__gnu_cxx)::.*)$'
nm -D --defined-only -C "$libdir/libquellmoor_dat.so" | cut -d' ' -f3- |
  grep -Ev "$api|^_init$|^_fini$" >"$work/stray" &&
  fail "libquellmoor_dat.so exports $(wc -l <"$work/stray") symbol(s) beyond its API: $(head -3 "$work/stray")"
nm -D --defined-only -C "$libdir/libquellmoor_dat.so" | grep -q 'quellmoor_dat::bindings::' &&
  fail "libquellmoor_dat.so exports the bindings' internals"
# Nor anything of the engine room: no member, type information or vtable of
# a type that only the library's private headers (src/) declare. (A public
# type's private member may still name one in its signature.)
private_types=$(grep -rhoE '^(class|struct) [A-Z][A-Za-z0-9_]*' crates/quellmoor-dat/src --include='*.hpp' |
  awk '{print $2}' | sort -u | paste -sd'|')
if [ -n "$private_types" ]; then
  nm -D --defined-only -C "$libdir/libquellmoor_dat.so" | cut -d' ' -f3- |
    grep -E "^((typeinfo|typeinfo name|vtable|VTT) for )?quellmoor_dat::($private_types)(::|$| )" \
      >"$work/private" &&
    fail "libquellmoor_dat.so exports $(wc -l <"$work/private") symbol(s) of private types: $(head -3 "$work/private")"
fi

# CMake: find_package(quellmoor_dat CONFIG REQUIRED) on the installed tree only.
cmake -S "$consumer_src" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
out=$("$work/cmake/consumer" "$work/sample.dat") || fail "CMake consumer failed on the sample"
[ "$out" = "taboo table 0x0E00001E: 2 entries" ] || fail "CMake consumer printed '$out'"
if "$work/cmake/consumer" "$work/missing.dat" 2>"$work/err"; then
  fail "CMake consumer succeeded on a missing archive"
fi
grep -q 'PathError' "$work/err" || fail "CMake consumer's error: $(cat "$work/err")"

# pkg-config: the same program compiled by hand. -lquellmoor_dat links the
# shared library, so this proves the C++ API it exports.
pcdir=$(dirname "$(find "$prefix" -name quellmoor_dat.pc -print -quit)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs quellmoor_dat)
# shellcheck disable=SC2086  # the flags are words
c++ -std=c++23 "$consumer_src/main.cpp" $flags -Wl,-rpath,"$libdir" -o "$work/consumer-pc"
readelf -d "$work/consumer-pc" | grep -q "Shared library: \[$soname\]" ||
  fail "pkg-config consumer is not linked to $soname"
out=$("$work/consumer-pc" "$work/sample.dat") || fail "pkg-config consumer failed on the sample"
[ "$out" = "taboo table 0x0E00001E: 2 entries" ] || fail "pkg-config consumer printed '$out'"

# The C program, through the CMake package and through pkg-config, under
# AddressSanitizer (leaks included).
c_src=crates/quellmoor-dat/tests/c_consumer
export ASAN_OPTIONS=detect_leaks=1
cmake -S "$c_src" -B "$work/c-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/c-cmake" >/dev/null
mkdir -p "$work/c1" "$work/c2"
"$work/c-cmake/c_api_test" "$work/sample.dat" "$work/c1" || fail "C program (CMake) failed"
# shellcheck disable=SC2086  # the flags are words
cc -std=c99 -Wall -Wextra -pedantic -Werror -fsanitize=address -fno-omit-frame-pointer \
  "$c_src/c_api_test.c" $flags -Wl,-rpath,"$libdir" -o "$work/c-api-pc"
"$work/c-api-pc" "$work/sample.dat" "$work/c2" || fail "C program (pkg-config) failed"

# The C and C++ examples of the docs, built against the installed library
# and run on the sample archive.
python3 crates/quellmoor-dat/tests/docs_code_check.py . "$work/sample.dat" \
  "$flags -Wl,-rpath,$libdir" || fail "an example of the docs does not build or run"

"$prefix/bin/quellmoor-dat" check-all "$work/sample.dat" >/dev/null ||
  fail "installed quellmoor-dat check-all failed on the sample"
echo "consumer-check: installed package, pkg-config file, shared library, C interface and tool work"
