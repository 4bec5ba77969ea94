#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the prefix that
# scripts/windows-check.sh prepares (WINEPREFIX, default build/windows/wine).
# CMake's emulator for the windows preset: ctest and test discovery call it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Neither .NET nor the HTML engine: the programs need neither, and a new
# prefix would otherwise offer to download them (a dialog, given a display).
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec "${WINE:-/usr/lib/wine/wine64}" "$@"
