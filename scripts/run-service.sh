#!/usr/bin/env bash
# Installs the dependencies, builds the service and runs it in the foreground.
# Arguments are passed on (for example --write-plists).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target service
exec ./build/default/src/service "$@"
