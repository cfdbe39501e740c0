#!/usr/bin/env bash
# Regenerates cmake/daemon_startup_sections.txt: the code sections of the functions that run while
# the daemon starts and then waits idle, which the release link places side by side (see
# qv_order_startup_code in cmake/qv.cmake).
#
# Why: the kernel keeps an executable's pages resident around each one it has run. When the few
# hundred functions an idle daemon runs are spread across the whole binary, it keeps most of its
# code resident; placed together, they fill a few dozen pages.
#
# How: runs a release build's daemon under callgrind, with no server and a throwaway HOME, until
# its local API listens and for a few seconds of idle after that; lists every function of the
# executable that ran, and finds the section holding each in the build's object files (compiled
# one function per section). A list from an older build does no harm: sections that no longer
# exist match nothing, and functions missing from it are merely placed elsewhere. Regenerate it
# when the start-up path changes much.
#
#   scripts/startup-order.sh [release build dir, default build/release] [idle seconds, default 3]
#
# Needs valgrind (scripts/setup.sh --order installs it) and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
settle="${2:-3}"
daemon="$build/src/cmd/quorvantel-daemon/quorvantel-daemon"
out="$root/cmake/daemon_startup_sections.txt"

command -v valgrind >/dev/null || { echo "valgrind is needed: scripts/setup.sh --order" >&2; exit 1; }
[ -x "$daemon" ] || { echo "no daemon at $daemon: build the release build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

HOME="$work/home" PATH=/usr/bin:/bin QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:0 \
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --compress-strings=no \
  --compress-pos=no --demangle=no "$daemon" 2>"$work/stderr" &
pid=$!
for _ in $(seq 600); do
  grep -q "local api listening on" "$work/stderr" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.2
done
if ! grep -q "local api listening on" "$work/stderr"; then
  kill "$pid"
  echo "the daemon never listened" >&2
  exit 1
fi
sleep "$settle"
kill -TERM "$pid"
wait "$pid" || true

python3 - "$work/callgrind.out" "$(readlink -f "$daemon")" "$build/src" "$out" <<'EOF'
import os, re, subprocess, sys

profile, exe, objects, out = sys.argv[1:]

# Every "fn=" record is a function that ran; "ob=" names the object it belongs to. callgrind adds
# "'<depth>" to a recursive call, and gives unnamed code as an address or in parentheses.
ran, ob = set(), None
with open(profile, errors="replace") as f:
    for line in f:
        if line.startswith("ob="):
            ob = line[3:].rstrip("\n")
        elif line.startswith("fn=") and ob == exe:
            name = re.sub(r"'\d+$", "", line[3:].rstrip("\n"))
            if not name.startswith(("0x", "(")):
                ran.add(name)

# A function's section need not carry its name: a complete constructor may be an alias of the base
# one, and identical functions are folded into one. So look each up in the symbol tables.
header = re.compile(r"^\s*\[\s*(\d+)\]\s+(\S+)")
shared = {".text.startup", ".text.unlikely", ".text.hot", ".text.exit"}
sections = set()
for dirpath, _, files in os.walk(objects):
    for o in files:
        if not o.endswith(".o"):
            continue
        path = os.path.join(dirpath, o)
        names = {}
        for line in subprocess.run(["readelf", "-SW", path], capture_output=True,
                                   text=True).stdout.splitlines():
            m = header.match(line)
            if m:
                names[m.group(1)] = m.group(2)
        for line in subprocess.run(["readelf", "-sW", path], capture_output=True,
                                   text=True).stdout.splitlines():
            f = line.split()
            # Num: Value Size Type Bind Vis Ndx Name
            if len(f) == 8 and f[3] == "FUNC" and f[7] in ran and f[6] in names:
                section = names[f[6]]
                # A section shared by a whole file would drag all of it along.
                if section.startswith(".text.") and section not in shared:
                    sections.add(section)

if not sections:
    sys.exit("no function has a section of its own: build with QV_ORDER_STARTUP_CODE=ON (Release)")

with open(out, "w") as f:
    for s in sorted(sections):
        f.write(s + "\n")
print(f"{len(ran)} functions ran, in {len(sections)} sections: {out}", file=sys.stderr)
EOF
