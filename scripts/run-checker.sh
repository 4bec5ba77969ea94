#!/usr/bin/env bash
# Builds the checker and runs it on the archive it finds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target e7_new_parsers_retail_coverage
exec build/crates/quellmoor-dat/retail_coverage/e7_new_parsers_retail_coverage "$@"
