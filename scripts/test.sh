#!/usr/bin/env bash
# The whole check of the tree, as CI runs it (.ci/run): installs the dependencies, runs the
# static checks, builds every preset with warnings as errors and runs the suites.
#
#   checks   scripts/checks.sh: formatting, shell scripts, and every other scripts/check-*.sh
#   default  the release build with debug info, then its suite
#   asan     the ASan+UBSan build (clang, with the libFuzzer targets) and the suite under it
#   tsan     the ThreadSanitizer build and the suite under it (less the installer's tests, below)
#   fuzz     the asan build's fuzz targets, each run for LUMAVANE_FUZZ_SECONDS (default 10)
#
# To stay short on a fresh machine the sanitizer builds compile (at a lower priority) while the
# default suite runs; then the two sanitizer suites and the fuzz targets run at once. A
# failing phase does not stop the others: the script ends with every phase's time and result
# and fails when any failed. Each phase's output is in build/logs/<phase>.log; a failure shows
# its end. LUMAVANE_SKIP_ASAN=1, LUMAVANE_SKIP_TSAN=1 and LUMAVANE_SKIP_FUZZ=1 leave phases
# out (the fuzz phase needs the asan build); LUMAVANE_JOBS and LUMAVANE_TEST_JOBS bound the build
# and test jobs (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
./scripts/bootstrap.sh || exit 1

jobs=${LUMAVANE_JOBS:-$(nproc)}
test_jobs=${LUMAVANE_TEST_JOBS:-$jobs}
fuzz_seconds=${LUMAVANE_FUZZ_SECONDS:-10}
logs=build/logs
mkdir -p "$logs"
presets=(default)
[ "${LUMAVANE_SKIP_ASAN:-0}" = 1 ] || presets+=(asan)
[ "${LUMAVANE_SKIP_TSAN:-0}" = 1 ] || presets+=(tsan)
wanted() { [[ " ${presets[*]} " == *" $1 "* ]]; }

summary=()
failures=0
now() { date +%s; }
# record NAME STATUS SECONDS: one line of the summary; a failure shows the end of its log.
record() {
  local result=passed
  if [ "$2" -ne 0 ]; then
    result="FAILED ($2)"
    failures=$((failures + 1))
    echo "---- end of $logs/$1.log"
    tail -n 80 "$logs/$1.log"
  fi
  summary+=("$(printf '%-14s %-12s %3dm%02ds' "$1" "$result" $(($3 / 60)) $(($3 % 60)))")
  echo "== $1: $result after $(($3 / 60))m$(($3 % 60))s"
}
# step NAME COMMAND...: runs a phase in the foreground, its output on the console and in its log.
step() {
  local name=$1 start
  shift
  start=$(now)
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  record "$name" "${PIPESTATUS[0]}" $(($(now) - start))
}
# The body of a background phase: its output only in its log, its status and time in a file
# that `collect` reads.
background() {
  local name=$1 start status
  shift
  start=$(now)
  "$@" >"$logs/$name.log" 2>&1
  status=$?
  echo "$status $(($(now) - start))" >"$logs/$name.status"
}
collect() {
  local name status seconds
  for name in "$@"; do
    read -r status seconds <"$logs/$name.status"
    record "$name" "$status" "$seconds"
  done
}

configure() { cmake --preset "$1" -DLUMAVANE_WERROR=ON; }
build() { configure "$1" && cmake --build --preset "$1" -j "$jobs"; }
suite() { ctest --preset "$1" -j "$test_jobs"; }
built() {
  local status
  read -r status _ <"$logs/build-$1.status" && [ "$status" -eq 0 ]
}

step checks ./scripts/checks.sh
step build-default build default
others=("${presets[@]:1}")
rm -f "$logs"/*.status
(
  renice -n 10 -p "$BASHPID" >/dev/null
  for preset in "${others[@]}"; do
    background "build-$preset" build "$preset"
  done
) &
builds=$!
step test-default suite default
wait "$builds"
for preset in "${others[@]}"; do collect "build-$preset"; done

# The sanitizer suites run side by side, each with its share of the test jobs: the update
# road's tests of both take one machine-wide lock, so one suite's update tests run while the
# other suite's remaining tests do. The fuzz targets run beside them at a lower priority.
late=()
for preset in asan tsan; do
  if wanted "$preset" && built "$preset"; then late+=("test-$preset"); fi
done
suite_jobs=$((test_jobs / (${#late[@]} > 1 ? ${#late[@]} : 1)))
[ "$suite_jobs" -ge 1 ] || suite_jobs=1
# The update road's tests hold that lock, so their times add up across the three suites. Under
# ThreadSanitizer the installer's tests (label platform/macos: staging, the update script, its
# rollback and the recovery after it, each test minutes long there) are left out: that code runs
# on one thread and drives processes and files, which the sanitizer does not look into, and the
# other two suites run every one of them. The updater's own tests (the scheduler thread, the
# session probe, the download, the full cycle) stay.
tsan_excluded='^platform/macos$'
waiting=()
for phase in "${late[@]}"; do
  echo "== $phase (in the background, output in $logs/$phase.log)"
  exclude=()
  [ "$phase" != test-tsan ] || exclude=(-LE "$tsan_excluded")
  background "$phase" ctest --preset "${phase#test-}" -j "$suite_jobs" "${exclude[@]}" &
  waiting+=($!)
done
if wanted asan && built asan && [ "${LUMAVANE_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz (in the background, output in $logs/fuzz.log)"
  (
    renice -n 10 -p "$BASHPID" >/dev/null
    background fuzz ./scripts/fuzz.sh "$fuzz_seconds"
  ) &
  waiting+=($!)
  late+=(fuzz)
fi
((${#waiting[@]} == 0)) || wait "${waiting[@]}"
((${#late[@]} == 0)) || collect "${late[@]}"

echo "== summary"
printf '%s\n' "${summary[@]}"
[ "$failures" -eq 0 ]
