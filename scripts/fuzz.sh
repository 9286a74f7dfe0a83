#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang 16 with ASan+UBSan) and runs each one
# for SECONDS (default 60) over a scratch copy of its corpus, so the committed corpus only grows
# by hand. A crash stops the script with the target's status; its input is left in the scratch
# directory, whose path is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_targets
scratch=$(mktemp -d /tmp/lumavane-fuzz.XXXXXX)
echo "fuzz scratch directory: $scratch"
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz_}
  mkdir -p "$scratch/$name"
  echo "== $name (${seconds}s)"
  (cd "$scratch/$name" &&
    "$OLDPWD/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$scratch/$name/" "$scratch/$name" "$OLDPWD/fuzz/corpus/$name" 2>&1 |
    grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added|==[0-9]+==ERROR|SUMMARY)' || true)
  # libFuzzer exits non-zero on a finding; the pipeline above hides it, so look for artifacts.
  if compgen -G "$scratch/$name/crash-*" >/dev/null || compgen -G "$scratch/$name/leak-*" >/dev/null ||
     compgen -G "$scratch/$name/timeout-*" >/dev/null; then
    echo "finding in $name: $(ls "$scratch/$name" | grep -E '^(crash|leak|timeout)-' | head -n 3)"
    exit 1
  fi
done
rm -rf "$scratch"
