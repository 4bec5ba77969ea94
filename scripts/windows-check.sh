#!/usr/bin/env bash
# Cross-builds the library, the checker, the tool and the tests for Windows
# with MinGW-w64 (the windows preset, in build/windows/) and runs every test
# under Wine, then the checker on the sample archive.
#
# One wineserver serves the whole run: started here, ended on exit. Without
# it every program start pays Wine's own start-up of a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows

root="$PWD"
export WINEPREFIX="$root/build/windows/wine"
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# Fails when a wineserver already serves the prefix (one started by hand):
# that one serves the run instead.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
# Ended however the run ends: a failure, an interrupt or a termination.
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM
# The first start of a new prefix sets it up (tens of seconds, once). It
# also starts Wine's own services, which must not inherit ctest's pipes:
# ctest would wait for them to close.
scripts/wine-run.sh cmd /c exit 0 </dev/null >/dev/null 2>&1 || true

cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows

# The checker on the sample archive, as scripts/run-checker.sh runs it.
sample="$root/build/windows/sample/client_portal.dat"
mkdir -p "$(dirname "$sample")"
tools="$root/build/windows/crates/quellmoor-dat"
scripts/wine-run.sh "$tools/tools/make_sample_archive.exe" "$sample"
QUELLMOOR_PORTAL_DAT="$sample" scripts/wine-run.sh \
  "$tools/retail_coverage/e7_new_parsers_retail_coverage.exe"
