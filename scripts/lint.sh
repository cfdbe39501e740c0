#!/usr/bin/env bash
# Checks the names of the product, test, benchmark and fuzz sources against the naming scheme
# (.clang-tidy: clang-tidy's readability-identifier-naming), with clang-tidy 16 over a compile
# database of its own (build/lint, or QV_LINT_BUILD_DIR; configured for clang 16, never built).
#
#   scripts/lint.sh --check [file...]   changes nothing; lists each name outside the scheme and
#                                       exits 1 when there is one
#   scripts/lint.sh --fix [file...]     renames them with clang-tidy's fixes, everywhere they are
#                                       used (review the result: a fix can collide with a name
#                                       already taken)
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
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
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
  # Each file's renames are exported, then merged here: a header's rename comes from every file
  # that includes it, and clang-apply-replacements gives up on the whole tree at the first pair of
  # replacements that disagree. Here a disagreeing pair is listed and left out; the rest applies.
  fixes=$(mktemp -d)
  trap 'rm -rf "$fixes"' EXIT
  run-clang-tidy-16 "${args[@]}" -export-fixes "$fixes/all.yaml" "${files[@]}" >/dev/null 2>&1 || true
  python3 - "$root" "$fixes/all.yaml" <<'PY'
import collections, os, sys, yaml
root, path = sys.argv[1], sys.argv[2]
if not os.path.exists(path):
    sys.exit("lint: clang-tidy exported no fixes")
doc = yaml.load(open(path), Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)) or {}
reps = collections.defaultdict(lambda: collections.defaultdict(set))
for d in doc.get("Diagnostics", []):
    for r in d["DiagnosticMessage"].get("Replacements") or []:
        f = os.path.realpath(r["FilePath"])
        if os.path.relpath(f, root).split(os.sep)[0] in ("src", "tests", "bench", "fuzz"):
            reps[f][(r["Offset"], r["Length"])].add(r["ReplacementText"])
applied = skipped = 0
for f, ranges in sorted(reps.items()):
    data = open(f, "rb").read()
    chosen, end = [], -1
    for (off, length), texts in sorted(ranges.items()):
        if len(texts) > 1 or off < end:
            skipped += 1
            old = data[off:off + length].decode(errors="replace")
            print(f"lint: left {os.path.relpath(f, root)}@{off} {old!r}: {sorted(texts)}", file=sys.stderr)
            continue
        chosen.append((off, length, texts.pop()))
        end = off + length
    out = bytearray(data)
    for off, length, text in reversed(chosen):
        out[off:off + length] = text.encode()
    if out != data:
        open(f, "wb").write(out)
    applied += len(chosen)
print(f"lint: {applied} renames applied, {skipped} left", file=sys.stderr)
PY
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
