#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz and runs one target, a comma-separated list of them,
# or every target, in turn, for SECONDS each (default 60), single-process. Prints executions, executions per second and the
# outcome per target; exits 1 when any target crashed or could not run.
#
#   scripts/fuzz.sh [TARGET[,TARGET...]|all] [SECONDS]
#
# Inputs found to add coverage go to build/fuzz/corpus/<target>/ (the seeds in
# fuzz/corpus/<target>/ are only read); crashing inputs to build/fuzz/crashes/<target>/.
# QV_FUZZ_JOBS limits the build's parallelism (default: all cores); QV_FUZZ_BUILD_DIR replaces
# build/fuzz. Adding a target: CONTRIBUTING.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target="${1:-all}"
seconds="${2:-60}"
build="${QV_FUZZ_BUILD_DIR:-$root/build/fuzz}"

"$root/scripts/setup.sh" --fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_AR=/usr/bin/llvm-ar-16 -DCMAKE_RANLIB=/usr/bin/llvm-ranlib-16 \
  -DCMAKE_C_FLAGS=-O2 -DCMAKE_CXX_FLAGS=-O2 \
  -DQV_FUZZ=ON -DQV_SANITIZE=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null

if [ "$target" = all ]; then
  mapfile -t targets < "$build/fuzz_targets.txt"
else
  IFS=, read -ra targets <<< "$target"
  for t in "${targets[@]}"; do
    if ! grep -qx "$t" "$build/fuzz_targets.txt"; then
      echo "fuzz.sh: unknown target $t (one of: $(paste -sd' ' "$build/fuzz_targets.txt"))" >&2
      exit 2
    fi
  done
fi
cmake --build "$build" --parallel "${QV_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi
failed=0
summary=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  crashes="$build/crashes/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  status=ok
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    status="CRASH (see $log and $crashes/)"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  line=$(printf '%-24s runs=%-10s exec/s=%-7s cov=%-6s %s' "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$status")
  echo "$line"
  summary+=("$line")
done
if [ ${#targets[@]} -gt 1 ]; then
  echo "---"
  printf '%s\n' "${summary[@]}"
fi
exit "$failed"
