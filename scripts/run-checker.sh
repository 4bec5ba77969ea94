#!/usr/bin/env bash
# Builds the checker and runs it on the archive it finds. When there is no
# real archive where the checker looks, it says so and runs the checker on
# the generated sample archive, written into the build tree and handed over
# through QUELLMOOR_PORTAL_DAT (never put where a real archive is expected).
#   QUELLMOOR_BUILD_DIR  build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base
build=${QUELLMOOR_BUILD_DIR:-build}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target e7_new_parsers_retail_coverage
checker=$build/crates/quellmoor-dat/retail_coverage/e7_new_parsers_retail_coverage

# The checker's own places, in its order: $QUELLMOOR_PORTAL_DAT,
# dats/portal.dat at the repository root, the configured fallback.
fallback=$(sed -n 's/^QUELLMOOR_FALLBACK_PORTAL_DAT:[A-Z]*=//p' "$build/CMakeCache.txt")
if { [ -n "${QUELLMOOR_PORTAL_DAT:-}" ] && [ -e "$QUELLMOOR_PORTAL_DAT" ]; } ||
   [ -e dats/portal.dat ] || { [ -n "$fallback" ] && [ -e "$fallback" ]; }; then
  exec "$checker" "$@"
fi

cmake --build "$build" --target make_sample_archive
sample=$build/sample/client_portal.dat
mkdir -p "$build/sample"
"$build/crates/quellmoor-dat/tools/make_sample_archive" "$sample"
echo "no real archive found; running on the generated sample archive $sample" >&2
QUELLMOOR_PORTAL_DAT=$sample exec "$checker" "$@"
