#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the committed seed corpus (copied: the seeds stay as they
# are). Any finding fails the run; the input that found it is kept in
# build-fuzz/findings/.
#   tools/run-fuzz.sh [SECONDS_PER_TARGET]     default 60
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTOLVANE_BUILD_FUZZERS=ON \
  -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_DEMO=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target fuzz_rblock fuzz_rstrup >/dev/null

mkdir -p "$build/findings"
# The targets run side by side, each on one core, for the same time.
pids=()
for routine in rblock rstrup; do
  work="$build/corpus-$routine"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$root/fuzz/corpus/$routine"/* "$work"/ 2>/dev/null || true
  "$build/fuzz/fuzz_$routine" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$build/findings/$routine-" "$work" >"$build/fuzz-$routine.log" 2>&1 &
  pids+=($!)
done
status=0
i=0
for routine in rblock rstrup; do
  log="$build/fuzz-$routine.log"
  if wait "${pids[$i]}"; then
    echo "fuzz_$routine: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
  else
    echo "fuzz_$routine: FINDING"
    grep -E 'fuzz check failed|ERROR:|SUMMARY:' "$log" | head -5
    ls "$build/findings"/"$routine"-* 2>/dev/null | head -3
    status=1
  fi
  i=$((i + 1))
done
exit $status
