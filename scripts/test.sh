#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite:
# the release-with-debug-info build first, then the ASan+UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default
if [ "${LUMAVANE_SKIP_ASAN:-0}" != 1 ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan
fi
