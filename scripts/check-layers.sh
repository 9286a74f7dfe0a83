#!/usr/bin/env bash
# Fails when an include of src/ or libs/ reaches up the layers declared in scripts/layers.txt,
# naming the file and line. Options are passed on (--root DIR checks another tree).
set -euo pipefail
exec python3 "$(dirname "$0")/check_layers.py" "$@"
