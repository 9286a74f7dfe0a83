#!/usr/bin/env bash
# Lists the tracked C++ files that clang-format would change under the repository's
# .clang-format, and fails when there is any. With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
if [ "${1:-}" = --fix ]; then
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' | xargs -0 -r "$clang_format" -i
  exit 0
fi
# Each violation is reported as "<file>:<line>:<column>: warning: ..."; keep the file names.
mapfile -t unformatted < <(
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' |
    xargs -0 -r -P "$(nproc)" -n 32 "$clang_format" --dry-run -Werror 2>&1 |
    sed -nE 's/^([^:]+):[0-9]+:[0-9]+: (warning|error): .*/\1/p' | sort -u)
if ((${#unformatted[@]})); then
  printf '%s\n' "${unformatted[@]}"
  echo "${#unformatted[@]} files are not formatted ($("$clang_format" --version)); run $0 --fix"
  exit 1
fi
echo "all files formatted"
