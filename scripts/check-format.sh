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
# Each file is checked on its own and named in one short line, so that the parallel checks
# cannot interleave their output.
# shellcheck disable=SC2016  # expanded by the shell that xargs starts
check_files='for f; do "$0" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done'
mapfile -t unformatted < <(
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c' |
    xargs -0 -r -P "$(nproc)" -n 16 sh -c "$check_files" "$clang_format" | sort)
if ((${#unformatted[@]})); then
  printf '%s\n' "${unformatted[@]}"
  echo "${#unformatted[@]} files are not formatted ($("$clang_format" --version)); run $0 --fix"
  exit 1
fi
echo "all files formatted"
