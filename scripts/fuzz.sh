#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each over its generated seeds and its
# committed regression corpus. Fails on any finding: a crash, a sanitizer
# report, a broken property, a leak, a timeout, or an allocation above the
# memory bound.
#
#   scripts/fuzz.sh        explore: each target for FUZZ_SECONDS, from a random
#                          seed, growing the corpus of earlier runs
#   scripts/fuzz.sh --ci   the deterministic run CI gates on: each target for
#                          its fixed ci_runs executions (fuzz/targets.txt) from
#                          seed FUZZ_SEED, over the seeds and the committed
#                          corpus only, so one commit gets one answer
#
#   FUZZ_SECONDS   explore: seconds per target (default 60)
#   FUZZ_RUNS      --ci: executions per target instead of ci_runs; setting it
#                  implies --ci
#   FUZZ_SEED      --ci: libFuzzer's -seed (default 1)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
#   FUZZ_BUILD     build directory (default build/fuzz, the fuzz preset's)
#
# The targets and their input sizes are listed in
# crates/quellmoor-dat/fuzz/targets.txt, where a record kind without a row
# of its own takes the row `kinds`. New inputs that widen coverage
# accumulate in $FUZZ_BUILD/corpus/<target>/ (a --ci run keeps its own in
# corpus-ci/<target>/, the same for the same commit, and adds them there
# after it ends); findings land in $FUZZ_BUILD/artifacts/<target>/. Once a
# finding is fixed, add its (minimised) input to
# crates/quellmoor-dat/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=false
case "${1:-}" in
  "") ;;
  --ci) ci=true ;;
  *) echo "usage: scripts/fuzz.sh [--ci]" >&2; exit 2 ;;
esac
[ -n "${FUZZ_RUNS:-}" ] && ci=true

scripts/install-deps.sh base clang

fuzz_dir=crates/quellmoor-dat/fuzz
committed=$fuzz_dir/corpus
build="${FUZZ_BUILD:-build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
seed="${FUZZ_SEED:-1}"
# The fuzz preset: clang-19, -fsanitize=fuzzer-no-link,address,undefined with
# every report fatal, QUELLMOOR_FUZZ_ENGINE=libfuzzer, no unit tests.
cmake --preset fuzz -B "$build" >/dev/null
# name max_len ci_runs, one target a line: fuzz/targets.txt's rows and a row
# for every record kind, as the configuration wrote them.
table=$(cat "$build/$fuzz_dir/targets.txt")
targets="${FUZZ_TARGETS:-$(awk '{print $1}' <<<"$table")}"
cmake --build "$build" -j2 --target quellmoor_fuzzers

rm -rf "$build/seeds"
"$build/$fuzz_dir/quellmoor_fuzz_seeds" "$build/seeds" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# A --ci run keeps the addresses fixed (no address space randomisation, no
# allocator purges on a timer): the comparisons libFuzzer traces include
# pointers, and what it tries next depends on the values it saw. Without
# the purges, a smaller quarantine keeps the resident size far below the
# limit, which is checked on a timer too.
pin=()
if $ci; then
  ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=64"
  if setarch "$(uname -m)" -R true 2>/dev/null; then pin=(setarch "$(uname -m)" -R); fi
fi

if $ci; then
  echo "fuzz: deterministic run, seed $seed"
else
  echo "fuzz: exploring for ${seconds}s per target"
fi
failed=()
printf '%-18s %10s %8s %s\n' target executions corpus result
for t in $targets; do
  row=$(awk -v t="$t" '$1 == t' <<<"$table")
  if [ -z "$row" ]; then
    echo "fuzz: no target '$t' in $build/$fuzz_dir/targets.txt" >&2
    exit 2
  fi
  read -r _ max_len ci_runs <<<"$row"
  exe="$build/$fuzz_dir/fuzz_$t"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  log="$build/logs/$t.log"
  # The malloc limit is far above what any input of max_len legitimately
  # needs (the largest is a few hundred KiB), and far below what a size
  # or count taken on trust would ask for.
  limits=(-timeout=10 -rss_limit_mb=512 -malloc_limit_mb=64 -max_len="$max_len")
  if $ci; then
    # Only fixed inputs, a fixed seed and a fixed count: no corpus of earlier
    # runs, no reloading while running, nothing that depends on the clock.
    out="$build/corpus-ci/$t"
    rm -rf "$out"
    mkdir -p "$out"
    mode=(-seed="$seed" -runs="${FUZZ_RUNS:-$ci_runs}" -reload=0 -purge_allocator_interval=-1)
    dirs=("$out" "$build/seeds/$t")
  else
    out=""
    mode=(-max_total_time="$seconds")
    dirs=("$build/corpus/$t" "$build/seeds/$t")
  fi
  [ -d "$committed/$t" ] && dirs+=("$committed/$t")
  status=0
  "${pin[@]}" "$exe" "${mode[@]}" "${limits[@]}" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "${dirs[@]}" >"$log" 2>&1 || status=$?
  if $ci; then cp -n "$out"/* "$build/corpus/$t/" 2>/dev/null || true; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(find "${out:-$build/corpus/$t}" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    printf '%-18s %10s %8s ok\n' "$t" "${execs:-?}" "$units"
  else
    printf '%-18s %10s %8s FINDING (exit %s)\n' "$t" "${execs:-?}" "$units" "$status"
    grep -E 'ERROR|SUMMARY|fuzz property|Test unit written|out-of-memory|malloc\(' "$log" | head -20 >&2 || true
    echo "full log: $log" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
