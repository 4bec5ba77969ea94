#!/usr/bin/env bash
# serve's and find's figures, as ratios against floors from the same run
# (crates/quellmoor-dat/benchmarks/serve_bench.py says which). Makes a
# 20,000-, a 50,000- and a 700,000-file archive (about 2.5 GB) once, in
# build-bench/serve-bench/.
#   QUELLMOOR_BUILD_DIR  build directory (default: build-bench)
#   QM_BENCH_REPS        repetitions per figure (default: 5)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base bench
build=${QUELLMOOR_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quellmoor-dat make_retail_scale_archive
QM_TOOL="$build/crates/quellmoor-dat/cli/quellmoor-dat" \
QM_MAKE_ARCHIVE="$build/crates/quellmoor-dat/tools/make_retail_scale_archive" \
QM_BENCH_DIR="$build/serve-bench" \
  python3 crates/quellmoor-dat/benchmarks/serve_bench.py
