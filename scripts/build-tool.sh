#!/usr/bin/env bash
# Builds the quellmoor-dat tool alone (with its manual page and shell
# completions) and says where it is. Installs any missing Debian package
# first, as the other scripts do.
#   QUELLMOOR_BUILD_DIR  build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
build=${QUELLMOOR_BUILD_DIR:-build}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target quellmoor-dat
echo "built $PWD/$build/crates/quellmoor-dat/cli/quellmoor-dat" >&2
echo "put it on PATH:  export PATH=\"$PWD/$build/crates/quellmoor-dat/cli:\$PATH\"" >&2
