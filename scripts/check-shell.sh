#!/usr/bin/env bash
# Runs shellcheck over every tracked shell script: files ending in .sh and files whose first
# line starts a POSIX shell or bash (scripts/, .ci/run, the stand-in tools, the resources).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z)
shellcheck --external-sources "${scripts[@]}"
echo "${#scripts[@]} scripts pass shellcheck"
