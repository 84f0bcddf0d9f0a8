#!/usr/bin/env bash
# Installs what is missing, builds the library server and runs it. The server is configured
# through the environment (see "Running the server" in README.md), e.g.
#   PIXORASERVER_BOOTSTRAP_USER=admin ./serve.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPIXORA_BUILD_TESTS=OFF -DPIXORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-release" -j "$(nproc)" --target pixoraserver >/dev/null
exec "$here/build-release/pixoraserver" "$@"
