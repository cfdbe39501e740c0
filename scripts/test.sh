#!/usr/bin/env bash
# Builds a debug build with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
#
# With --tsan it builds a ThreadSanitizer build of its own instead (build/tsan, or
# QV_TSAN_BUILD_DIR) and runs the tests of the concurrent parts under it: the channel and context,
# the slot pool, the engine bridge, the ledger, the event emitter, the local API server, the
# server session, intake and recovery. Not part of CI: it takes a good while.
# With --build it only builds the tests (CI runs them once the name check is under way).
# Where tests, fakes and fixtures go: CONTRIBUTING.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

if [ "${1:-}" = "--tsan" ]; then
  build="${QV_TSAN_BUILD_DIR:-$root/build/tsan}"
  tests=(base_core_test daemon_slots_test daemon_bridge_test record_ledger_test
         workflow_engine_core_test daemon_localapi_test daemon_serversession_test daemon_server_loop_test
         daemon_intake_test record_recoveryplan_test)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON \
        -DQV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target "${tests[@]}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
  failed=()
  for t in "${tests[@]}"; do
    bin=$(find "$build/src" -name "$t" -type f -perm -u+x | head -n 1)
    echo "== $t"
    if ! "$bin" --gtest_brief=1; then failed+=("$t"); fi
  done
  if [ ${#failed[@]} -ne 0 ]; then
    echo "failed under ThreadSanitizer: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi

build="${QV_TEST_BUILD_DIR:-$root/build/test}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON >/dev/null
cmake --build "$build"
[ "${1:-}" = "--build" ] && exit 0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
