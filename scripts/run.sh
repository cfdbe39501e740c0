#!/usr/bin/env bash
# Builds the daemon's target alone in the release build (nothing else it does not run) and starts
# quorvantel-daemon on its built-in defaults (the arguments are passed on: "--self-check" or
# "service ..." select the other modes). How the tree is built and reviewed: CONTRIBUTING.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target quorvantel-daemon
exec "$build/src/daemon/main/quorvantel-daemon" "$@"
