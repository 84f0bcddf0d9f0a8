#!/usr/bin/env bash
# Installs what is missing, builds the client and runs it with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPIXORA_BUILD_TESTS=OFF -DPIXORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-release" -j "$(nproc)" --target pixorafe >/dev/null
exec "$here/build-release/pixorafe" "$@"
