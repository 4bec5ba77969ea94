#!/usr/bin/env bash
# The web server in a real browser: builds the tool and the sample maker,
# then runs serve's tests (HTTP and headless Chromium) under Debian's own
# python3. Screenshots of each step land in build/serve-screenshots/.
#   QUELLMOOR_BUILD_DIR   build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base browser
build=${QUELLMOOR_BUILD_DIR:-build}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target quellmoor-dat make_sample_archive
QM_TOOL="$build/crates/quellmoor-dat/cli/quellmoor-dat" \
QM_MAKE_SAMPLE="$build/crates/quellmoor-dat/tools/make_sample_archive" \
QM_SCREENSHOTS="$build/serve-screenshots" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider crates/quellmoor-dat/tests/serve/
