#!/usr/bin/env bash
# The tree's static checks, as CI runs them: every scripts/check-*.sh, each on its own, all of
# them even when one fails. A new check is a new scripts/check-<name>.sh that exits non-zero
# with its findings on its output; nothing else needs editing.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
failed=()
for check in scripts/check-*.sh; do
  [ -f "$check" ] || continue
  name=${check#scripts/check-}
  name=${name%.sh}
  echo "== check: $name"
  if ! bash "$check"; then
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "failed checks: ${failed[*]}"
  exit 1
fi
