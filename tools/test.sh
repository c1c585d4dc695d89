#!/usr/bin/env bash
# Installs what is needed, checks the Windows build of flashpad, builds the test
# configuration (ASan + UBSan, warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
if [ -f flashpad/CMakeLists.txt ]; then
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw
fi
cmake --preset test
cmake --build --preset test
ctest --preset test
