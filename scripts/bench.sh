#!/usr/bin/env bash
# Runs the benchmarks once and prints every figure as a ratio against its
# floor from that same run (medians over the repetitions), then measures the
# checker on the 150,000-file archive: peak resident memory and wall time,
# and the Python package on the same archive beside the C++ figures.
#   scripts/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=open]
#   QUELLMOOR_BUILD_DIR      build directory (default: build-bench)
#   QUELLMOOR_BENCH_ARCHIVE  archive to use (default: made in the build tree)
#   QUELLMOOR_BENCH_REPS     repetitions (default: 7), interleaved at random so that
#                            the machine's other load falls on both sides of a ratio
#   QUELLMOOR_BENCH_PYTHON   0 to leave the Python package out
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base bench
build=${QUELLMOOR_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quellmoor_bench run_measured make_retail_scale_archive \
  e7_new_parsers_retail_coverage

bin=$build/crates/quellmoor-dat
archive=${QUELLMOOR_BENCH_ARCHIVE:-$build/bench-data/retail_scale.dat}
if [ ! -f "$archive" ]; then
  mkdir -p "$(dirname "$archive")"
  "$bin/tools/make_retail_scale_archive" "$archive.partial"
  mv "$archive.partial" "$archive"
fi

# The 3,000-file archive of the whole-archive read, where quellmoor_bench
# looks for it.
small_archive=$build/bench-data/retail_scale_3000.dat
if [ ! -f "$small_archive" ]; then
  "$bin/tools/make_retail_scale_archive" "$small_archive.partial" --files 3000 >/dev/null
  mv "$small_archive.partial" "$small_archive"
fi

results=$build/bench-data/results.json
mkdir -p "$(dirname "$results")"
QUELLMOOR_BENCH_ARCHIVE=$archive "$bin/benchmarks/quellmoor_bench" \
  --benchmark_repetitions="${QUELLMOOR_BENCH_REPS:-7}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@" >&2

# The Python package, installed as scripts/python-check.sh installs it (into
# a virtual environment of its own, kept between runs), measured on the same
# archive right after the C++ figures it is compared with.
py_results=$build/bench-data/python.json
rm -f "$py_results"
py_env=$build/python-env
if [ "${QUELLMOOR_BENCH_PYTHON:-1}" = 0 ]; then
  echo "bench: Python package left out (QUELLMOOR_BENCH_PYTHON=0)" >&2
elif scripts/install-deps.sh python &&
  { [ -x "$py_env/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$py_env"; } &&
  "$py_env/bin/pip" install --no-build-isolation --no-index --quiet .; then
  "$py_env/bin/python" crates/quellmoor-dat/benchmarks/python_bench.py "$archive" "$py_results" \
    "${QUELLMOOR_BENCH_REPS:-7}" "$small_archive"
else
  echo "bench: Python package skipped: it could not be installed (scripts/install-deps.sh python)" >&2
fi

python3 scripts/bench_report.py "$results" "$bin/benchmarks/run_measured" \
  "$bin/retail_coverage/e7_new_parsers_retail_coverage" "$archive" "$py_results"
