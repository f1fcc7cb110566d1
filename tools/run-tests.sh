#!/usr/bin/env bash
# Runs every test suite and ends with one line: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
status=0

# C++ suites: every test against the reference BLAS and OpenBLAS.
ctest_log=$(mktemp)
ctest --test-dir build --output-on-failure -j "$(nproc)" 2>&1 | tee "$ctest_log"
summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" | tail -1)
if [ -z "$summary" ]; then
  echo "ctest printed no summary" >&2
  failed=$((failed + 1)); status=1
else
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad)); failed=$((failed + bad))
  [ "$bad" -eq 0 ] || status=1
fi
rm -f "$ctest_log"

echo "${passed} passed, ${failed} failed"
exit $status
