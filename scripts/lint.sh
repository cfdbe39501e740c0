#!/usr/bin/env bash
# Checks the names of the product, test, benchmark and fuzz sources against the naming scheme
# (CONTRIBUTING.md's Names; .clang-tidy: clang-tidy's readability-identifier-naming), with
# clang-tidy 16 over a compile database of its own (build/lint, or QV_LINT_BUILD_DIR; configured
# for clang 16, never built).
#
#   scripts/lint.sh --check [file...]   changes nothing; lists each name outside the scheme and
#                                       exits 1 when there is one
#   scripts/lint.sh --fix [file...]     renames them with clang-tidy's fixes, everywhere they are
#                                       used, corrected by scripts/lint_fix.py, then formats the
#                                       tree (build and review the result: a new name can collide
#                                       with one already taken, and a field given its type's name
#                                       needs that type written with its namespace)
#
# Without files, every source file of src/, tests/, bench/ and fuzz/ in the database is checked.
# QV_LINT_JOBS sets the parallel runs (default: the processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode="${1:-}"
if [ "$mode" != "--check" ] && [ "$mode" != "--fix" ]; then
  echo "usage: scripts/lint.sh --check|--fix [file...]" >&2
  exit 2
fi
shift
"$root/scripts/setup.sh" --lint

build="${QV_LINT_BUILD_DIR:-$root/build/lint}"
# libstdc++ 12 offers std::expected to a compiler announcing C++20 concepts, which clang 16 does
# not yet do by itself.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DQV_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, sys
root = sys.argv[2]
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(f, root)
    if rel.split(os.sep)[0] in ("src", "tests", "bench", "fuzz") and f not in seen:
        seen.add(f)
        print(f)
PY
)
fi

# The build's warnings are the GCC build's business: here they must not stop a file being read.
args=(-p "$build" -quiet -j "${QV_LINT_JOBS:-$(nproc)}" -extra-arg=-Wno-error)
if [ "$mode" = "--fix" ]; then
  # Each file's renames are exported, then merged and corrected by lint_fix.py.
  fixes=$(mktemp -d)
  trap 'rm -rf "$fixes"' EXIT
  run-clang-tidy-16 "${args[@]}" -export-fixes "$fixes/all.yaml" "${files[@]}" >/dev/null 2>&1 || true
  [ -f "$fixes/all.yaml" ] || { echo "lint: clang-tidy exported no fixes" >&2; exit 1; }
  python3 "$root/scripts/lint_fix.py" "$root" "$fixes/all.yaml"
  "$root/scripts/format.sh"
  exit 0
fi
out=$(run-clang-tidy-16 "${args[@]}" "${files[@]}" 2>/dev/null || true)
# A header's name is reported once for every file that includes it: each name once.
names=$(grep -E "^$root/(src|tests|bench|fuzz)/.*warning: .*\[readability-identifier-naming\]" \
  <<<"$out" | sort -u || true)
if [ -z "$names" ]; then
  echo "lint: every name follows the scheme"
  exit 0
fi
echo "$names"
echo "lint: $(wc -l <<<"$names") names outside the scheme" >&2
exit 1
