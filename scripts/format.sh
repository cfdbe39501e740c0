#!/usr/bin/env bash
# Formats every C++ source file that git tracks with the root's .clang-format (clang-format from
# Debian 12). With --check it changes nothing and fails, naming the files, when any file differs
# from its formatted form. CI runs the check (CONTRIBUTING.md's "What CI runs").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || "$root/scripts/setup.sh"

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  # --dry-run --Werror reports each change as an error "<file>:<line>:<col>: error: code should be
  # clang-formatted"; any other output (a bad style file, a tool that fails) fails the check too.
  if printf '%s\0' "${files[@]}" |
    xargs -0 -n 50 -P "$(nproc)" clang-format --style=file --dry-run --Werror 2>"$tmp"; then
    exit 0
  fi
  if ! grep -q 'error: code should be clang-formatted' "$tmp"; then
    cat "$tmp" >&2
    exit 1
  fi
  echo "not formatted (run scripts/format.sh):" >&2
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$tmp" |
    sort -u >&2
  exit 1
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format --style=file -i
