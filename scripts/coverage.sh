#!/usr/bin/env bash
# Line and branch coverage of the library (crates/quellmoor-dat/src): builds
# with clang-19 source-based coverage, runs every unit test, then replays the
# fuzz corpora through the targets (the committed regression corpus, freshly
# generated seeds, and whatever scripts/fuzz.sh has accumulated in
# build/fuzz/corpus), and prints llvm-cov's report. An annotated HTML copy
# goes to $COV_BUILD/html/index.html.
#
#   COV_BUILD   build directory (default build/coverage, the coverage preset's)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base clang

build="${COV_BUILD:-build/coverage}"
fuzz_dir=crates/quellmoor-dat/fuzz

# The coverage preset: clang-19, Debug, -fprofile-instr-generate
# -fcoverage-mapping, QUELLMOOR_FUZZ_ENGINE=replay. Debian's libgtest.a serves
# here: GoogleTest itself is not measured.
cmake --preset coverage -B "$build" >/dev/null
# Every fuzz target, record kinds included, as the configuration listed them.
targets=$(awk '{print $1}' "$build/$fuzz_dir/targets.txt")
cmake --build "$build" -j2

profiles="$build/profiles"
rm -rf "$profiles" "$build/seeds"
mkdir -p "$profiles"
export LLVM_PROFILE_FILE="$PWD/$profiles/%p-%m.profraw"

ctest --test-dir "$build" -j2 >"$build/ctest.log" 2>&1 || {
  tail -30 "$build/ctest.log" >&2
  echo "coverage: unit tests failed; see $build/ctest.log" >&2
  exit 1
}
"$build/$fuzz_dir/quellmoor_fuzz_seeds" "$build/seeds" >/dev/null
for t in $targets; do
  # The replay refuses a missing or empty folder; the fuzz runs' corpus
  # exists only once scripts/fuzz.sh has run.
  dirs=()
  for d in "$fuzz_dir/corpus/$t" "$build/seeds/$t" "build/fuzz/corpus/$t"; do
    [ -n "$(ls -A "$d" 2>/dev/null)" ] && dirs+=("$d")
  done
  "$build/$fuzz_dir/fuzz_$t" "${dirs[@]}" 2>"$build/replay-$t.log"
done

llvm-profdata-19 merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"
objects=()
while IFS= read -r exe; do objects+=(-object "$exe"); done < <(
  find "$build/crates" -type f -perm -u+x \( -name 'fuzz_*' -o -name '*_tests' \
    -o -name 'e7_new_parsers_retail_coverage' -o -name 'quellmoor-dat' \) | sort)
src="$PWD/crates/quellmoor-dat/src"
# main and LLVMFuzzerTestOneInput exist once in each of several binaries, so
# llvm-cov warns that their counters differ; neither is library code.
quiet() { "$@" 2> >(grep -v 'functions have mismatched data' >&2); }
quiet llvm-cov-19 show "${objects[@]:1}" -instr-profile="$build/coverage.profdata" \
  -format=html -output-dir="$build/html" -show-branches=count "$src" >/dev/null
quiet llvm-cov-19 report "${objects[@]:1}" -instr-profile="$build/coverage.profdata" \
  -show-region-summary=false -show-instantiation-summary=false "$src"
