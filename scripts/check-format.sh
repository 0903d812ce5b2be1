#!/usr/bin/env bash
# Checks the C++ sources against the .clang-format files (the nearest one
# above each file decides: the agent's style at the top, the test and
# tooling style in the folders that carry their own).
#
#   scripts/check-format.sh            exit 1 and list the files that differ
#   scripts/check-format.sh --fix      reformat those files in place
#   scripts/check-format.sh --stat     count the lines a reformat would change,
#                                      per folder (how far the tree is from the style)
#
# Files may be named after the option; without names, every C++ file git knows
# under src/, libev/, tests/, tools/, fuzz/ and bench/ is checked. CLANG_FORMAT names
# another binary; the style is tuned for Debian's clang-format 14.
set -euo pipefail

mode=check
case "${1:-}" in
--fix | --stat)
  mode="${1#--}"
  shift
  ;;
-h | --help)
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
-*)
  echo "check-format: unknown option $1 (--fix, --stat)" >&2
  exit 2
  ;;
esac

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (scripts/bootstrap.sh clang-format installs it)" >&2
  exit 2
fi

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  cd "$(dirname "$0")/.."
  list_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -- src libev tests tools fuzz bench
    else
      find src libev tests tools fuzz bench -type f | sort
    fi
  }
  while IFS= read -r file; do
    [ -f "$file" ] && files+=("$file")
  done < <(list_sources | grep -E '\.(c|cc|cpp|cxx|h|hh|hpp)$')
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ "$mode" = fix ]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi

# The changed lines of one file: the original lines a reformat replaces.
changed_lines() {
  "$clang_format" --style=file "$1" | diff "$1" - | grep -c '^<' || true
}

differ=()
declare -A per_folder=()
total=0
for file in "${files[@]}"; do
  if [ "$mode" = stat ]; then
    count=$(changed_lines "$file")
    folder=$(dirname "$file")
    per_folder[$folder]=$((${per_folder[$folder]:-0} + count))
    total=$((total + count))
  elif ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
    differ+=("$file")
  fi
done

if [ "$mode" = stat ]; then
  for folder in $(printf '%s\n' "${!per_folder[@]}" | sort); do
    printf '%6d %s\n' "${per_folder[$folder]}" "$folder"
  done
  printf '%6d lines of %d in %d files would change\n' "$total" "$(cat "${files[@]}" | wc -l)" "${#files[@]}"
  exit 0
fi

if [ ${#differ[@]} -gt 0 ]; then
  echo "check-format: ${#differ[@]} files differ from the style ($("$clang_format" --version | head -1)):"
  printf '  %s\n' "${differ[@]}"
  echo "check-format: scripts/check-format.sh --fix reformats them"
  exit 1
fi
echo "check-format: ${#files[@]} files follow the style"
