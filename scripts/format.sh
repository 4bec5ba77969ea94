#!/usr/bin/env bash
# Formats the C and C++ sources by .clang-format with the pinned clang-format-19.
#   scripts/format.sh           rewrites drifted files in place
#   scripts/format.sh --check   changes nothing; names each drifted file and
#                               exits 1 when any file drifted
# Covers every .cpp, .hpp, .c and .h file that git tracks or would track (ignored build
# trees excluded).
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

scripts/install-deps.sh format
clang_format=clang-format-19

files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.c' '*.h')
[ ${#files[@]} -eq 0 ] && exit 0

if $check; then
  drifted=()
  for f in "${files[@]}"; do
    "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || drifted+=("$f")
  done
  if [ ${#drifted[@]} -gt 0 ]; then
    printf 'format: %s differs from .clang-format\n' "${drifted[@]}" >&2
    echo "format: run scripts/format.sh to fix ${#drifted[@]} file(s)" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  "$clang_format" -i "${files[@]}"
fi
