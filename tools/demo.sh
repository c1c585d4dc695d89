#!/usr/bin/env bash
# Installs what is needed, builds the virtual board and boots it with the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
mkdir -p build/dev/run
exec build/dev/sim/vexora-sim --flash build/dev/run/flash.img --script examples/hello --max-time 30 --report "$@"
