#!/usr/bin/env bash
# Builds the release build and starts quorvantel-daemon with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
exe="$build/src/cmd/quorvantel-daemon/quorvantel-daemon"
if [ ! -x "$exe" ]; then
  echo "quorvantel-daemon: the entry point is not built yet; the libraries were built in $build" >&2
  exit 0
fi
exec "$exe" "$@"
