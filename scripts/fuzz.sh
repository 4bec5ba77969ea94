#!/usr/bin/env bash
# Builds the fuzz targets with clang-19 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time over its
# generated seeds and its committed regression corpus. Fails on any finding:
# a crash, a sanitizer report, a broken property, a leak, a timeout, or an
# allocation above the memory bound.
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
#   FUZZ_BUILD     build directory (default build-fuzz)
#
# New inputs that widen coverage accumulate in $FUZZ_BUILD/corpus/<target>/;
# findings land in $FUZZ_BUILD/artifacts/<target>/. Once a finding is fixed,
# add its (minimised) input to crates/quellmoor-dat/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base clang

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-build-fuzz}"
all_targets="archive decompress field_readers render_texture quality_filter taboo_table name_filter_table bad_data"
targets="${FUZZ_TARGETS:-$all_targets}"
committed=crates/quellmoor-dat/fuzz/corpus

# The fuzz preset: clang-19, -fsanitize=fuzzer-no-link,address,undefined with
# every report fatal, QUELLMOOR_FUZZ_ENGINE=libfuzzer, no unit tests.
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target quellmoor_fuzzers

rm -rf "$build/seeds"
"$build/crates/quellmoor-dat/fuzz/quellmoor_fuzz_seeds" "$build/seeds" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
printf '%-18s %10s %8s %s\n' target executions corpus result
for t in $targets; do
  exe="$build/crates/quellmoor-dat/fuzz/fuzz_$t"
  # Archive images hold whole directory nodes (1716 bytes each); every
  # other input is one record, stream or field list.
  max_len=4096
  [ "$t" = archive ] && max_len=65536
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  log="$build/logs/$t.log"
  # The malloc limit is far above what any input of max_len legitimately
  # needs (the largest is a few hundred KiB), and far below what a size
  # or count taken on trust would ask for.
  dirs=("$build/corpus/$t" "$build/seeds/$t")
  [ -d "$committed/$t" ] && dirs+=("$committed/$t")
  status=0
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=512 -malloc_limit_mb=64 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
    "${dirs[@]}" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(find "$build/corpus/$t" -type f | wc -l)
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
