#!/usr/bin/env bash
# Runs a Windows program under Wine, quietly, in the prefix that
# scripts/windows-check.sh prepares (WINEPREFIX, default build/windows/wine).
# CMake's emulator for the windows preset: ctest and test discovery call it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
exec "${WINE:-/usr/lib/wine/wine64}" "$@"
