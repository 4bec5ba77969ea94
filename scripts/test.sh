#!/usr/bin/env bash
# Builds everything and runs every test: the default preset, in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default
