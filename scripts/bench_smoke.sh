#!/usr/bin/env bash
# Smoke run of the benchmarks: runs every benchmark program of a build tree (bench/*_bench) at its
# tiny size (QV_BENCH_TINY=1), one after the other, each with a private empty directory as its
# TMPDIR, HOME and working directory. Fails when a program exits non-zero or runs longer than
# QV_BENCH_SMOKE_TIMEOUT seconds (default 300), when it prints one of its figure lines no more,
# or when it leaves anything behind in its directory. Prints each program's figure lines.
#
# It builds nothing, and judges no timing: a tiny run's figures mean nothing, only that they are
# printed. A new benchmark gets its figure lines in the table below; one without is an error.
#
#   scripts/bench_smoke.sh [BUILD_TREE]   (default build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$root/build/test}" && pwd)
timeout_s="${QV_BENCH_SMOKE_TIMEOUT:-300}"

# Each program's figure lines, one extended regular expression a line; # stands for a number.
declare -A figures=(
  [acp_client_bench]='ratio handleLine/parse = #
ratio read/parse = #'
  [agent_burst_bench]='^burst [0-9]+: recorded [0-9]+ of [0-9]+
ratio #'
  [agent_stream_bench]='ratio execute/parse = #
ratio decode/parse = #'
  [checkpoint_build_bench]='ratio checkpoint build/git\+tar = #
peak memory of checkpoint build = #'
  [codex_client_bench]='ratio handleLine/parse = #'
  [daemon_rss_bench]='RssAnon daemon / trivial: #x'
  [delivery_bench]='peak RSS growth during delivery: 
final summary and trace / read\+parse: #x'
  [emitter_bench]='emit / AppendNext of processed payloads: #x'
  [engine_dispatch_bench]='ExecuteDispatch / direct: #x'
  [ledger_bench]='AppendNext / open\+write\+fsync\+close: #x
Rebuild / read\+parse lines: #x'
  [line_reader_bench]='BM_LineReader/pipe/view: .*ratio line_reader/read = #
BM_LineReader/pipe/copy: .*ratio line_reader/read = #
BM_LineReader/fd/view: .*ratio line_reader/read = #'
  [localapi_bench]='GET /health: # requests/s
daemon VmRSS idle # KiB
ratio step-events real/trivial = #'
  [package_verify_bench]='ratio verify ours/\(sha256sum\+unzip\) = #'
  [progress_frame_bench]='ProgressFrameWithRuntimeEvent\+write / dump: #x'
  [repos_materialize_bench]='ratio materialize cached/plain clone = #
ratio materialize cached with ref checkout/plain clone = #'
  [restart_bench]='^spread .*ratio #
^many .*ratio #
^big .*ratio #
median .*ratio #'
  [sha256_bench]='ratio sha256 ours/sha256sum = #'
  [trace_bench]='trace / read\+parse: #x'
  [upload_bench]='ratio upload ours/curl = #'
  [ws_dispatch_start_bench]='ratio dispatch/direct #'
  [ws_frame_bench]='read, admit and run: .*peak growth #x
time / one parse: +#x'
)
number='[0-9]+(\.[0-9]+)?'

mapfile -t programs < <(find "$tree/bench" -maxdepth 1 -name '*_bench' -type f -perm -u+x \
                          -printf '%f\n' | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench_smoke: no benchmark programs in $tree/bench (built with QV_BUILD_BENCH=ON?)" >&2
  exit 1
fi
failed=()
for name in "${!figures[@]}"; do
  if [ ! -x "$tree/bench/$name" ]; then
    echo "bench_smoke: $name is not built in $tree/bench" >&2
    failed+=("$name")
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-smoke-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
start_all=$SECONDS
for name in "${programs[@]}"; do
  dir="$scratch/$name"
  log="$scratch/$name.log"
  mkdir "$dir"
  start=$SECONDS
  status=0
  (cd "$dir" && TMPDIR="$dir" HOME="$dir" QV_BENCH_TINY=1 \
     timeout --kill-after=10 "$timeout_s" "$tree/bench/$name") >"$log" 2>&1 || status=$?
  problems=()
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    problems+=("ran longer than ${timeout_s}s")
  elif [ "$status" -ne 0 ]; then
    problems+=("exited with status $status")
  fi
  if [ -z "${figures[$name]+x}" ]; then
    problems+=("has no figure lines in scripts/bench_smoke.sh")
  else
    while IFS= read -r pattern; do
      if ! grep -Eq -- "${pattern//#/$number}" "$log"; then
        problems+=("printed no line matching '$pattern'")
      fi
    done <<< "${figures[$name]}"
  fi
  left=$(cd "$dir" && find . -mindepth 1 -maxdepth 3 | head -n 10)
  if [ -n "$left" ]; then
    problems+=("left behind: $(echo "$left" | tr '\n' ' ')")
  fi
  echo "== $name ($((SECONDS - start)) s)"
  if [ -n "${figures[$name]+x}" ]; then
    while IFS= read -r pattern; do
      # Without the console reporter's colour codes.
      grep -E -- "${pattern//#/$number}" "$log" | sed 's/\x1b\[[0-9;]*m//g' || true
    done <<< "${figures[$name]}"
  fi
  if [ ${#problems[@]} -ne 0 ]; then
    printf '   FAILED: %s\n' "${problems[@]}"
    echo "   -- last lines of its output:"
    tail -n 20 "$log" | sed 's/^/   /'
    failed+=("$name")
  fi
done
echo "bench smoke: ${#programs[@]} programs in $((SECONDS - start_all)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "bench smoke failed: ${failed[*]}" >&2
  exit 1
fi
