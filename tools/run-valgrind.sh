#!/usr/bin/env bash
# Runs the package's native entries under valgrind memcheck and fails on any
# error valgrind reports.
#   tools/run-valgrind.sh LIBRARY_DIR     where the package is installed
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lib="$1"
log="$(mktemp)"
R_LIBS="$lib" OPENBLAS_NUM_THREADS=1 R -d "valgrind --tool=memcheck --error-exitcode=0 --track-origins=yes --leak-check=no" \
  --vanilla --slave -f "$root/tests/valgrind/native-entries.R" >"$log" 2>&1 || true
summary=$(grep -E 'ERROR SUMMARY' "$log" | tail -1)
echo "valgrind: ${summary#==*== }"
if ! grep -q 'native entries done' "$log"; then
  echo "the script did not finish:"; tail -30 "$log"; rm -f "$log"; exit 1
fi
if ! grep -qE 'ERROR SUMMARY: 0 errors' <<<"$summary"; then
  grep -E '^==[0-9]+== ' "$log" | grep -vE 'Memcheck|Copyright|Using Valgrind|Command:|^==[0-9]+== $' | head -60
  rm -f "$log"; exit 1
fi
rm -f "$log"
