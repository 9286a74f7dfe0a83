#!/usr/bin/env bash
# Builds the libFuzzer targets (in the "asan" preset: clang 16 with ASan+UBSan) and runs each one
# for SECONDS (default 60) over a scratch copy of its corpus, so the committed corpus only grows
# by hand. A finding (crash, leak, timeout, out of memory) stops the script with a failure after
# the report's end is shown; its input and the whole log are left in the scratch directory,
# whose path is printed. LUMAVANE_JOBS bounds the build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# Crash reports name functions and lines only through a symbolizer (the llvm package).
ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
export ASAN_SYMBOLIZER_PATH
# A configured tree is built as it stands (CI runs the asan suite in it at the same time).
[ -f build/asan/CMakeCache.txt ] || cmake --preset asan >/dev/null
cmake --build --preset asan -j "${LUMAVANE_JOBS:-$(nproc)}" --target fuzz_targets
scratch=$(mktemp -d /tmp/lumavane-fuzz.XXXXXX)
echo "fuzz scratch directory: $scratch"
root=$PWD
for target in build/asan/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz_}
  dir=$scratch/$name
  mkdir -p "$dir"
  echo "== $name (${seconds}s)"
  # libFuzzer's status is not used: a finding is known by the artifact it leaves.
  (cd "$dir" && "$root/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir" "$root/fuzz/corpus/$name" >"$dir/log" 2>&1) || true
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' \
    "$dir/log" || true
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) -printf '%f\n' | head -n 3)
  if [ -n "$findings" ]; then
    tail -n 60 "$dir/log"
    echo "finding in $name: $findings (log: $dir/log)"
    exit 1
  fi
done
rm -rf "$scratch"
