#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (ASan + UBSan, warnings
# as errors) and runs every test; then checks the Windows build of flashpad.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --preset test
cmake --build --preset test
ctest --preset test
if [ -f flashpad/CMakeLists.txt ]; then
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw
fi
