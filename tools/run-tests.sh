#!/usr/bin/env bash
# Runs every test suite and ends with one line: "N passed, N failed".
#   C++ suites (ctest), each test against the reference BLAS and OpenBLAS;
#   the same under AddressSanitizer and UndefinedBehaviorSanitizer;
#   the thread test under ThreadSanitizer; each fuzz target for a bounded
#   time (TOLVANE_FUZZ_SECONDS, default 60);
#   the R package's testthat suites, in R running on each of the two BLAS;
#   its native entries under valgrind memcheck; R CMD check of the package;
#   lintr, and the help pages and NAMESPACE against roxygen2's output.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

passed=0
failed=0
skipped=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }

# Runs ctest in build directory $1 (with any environment given after it) and
# adds its counts.
run_ctest() {
  local dir=$1; shift
  local log summary total bad
  log=$(mktemp)
  env "$@" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" >"$log" 2>&1
  grep -E '(\*\*\*|tests passed|ERROR: |runtime error)' "$log" | head -40
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    echo "ctest printed no summary"; tail -20 "$log"; add 0 1
  else
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    add $((total - bad)) "$bad"
  fi
  rm -f "$log"
}

echo "== C++ suites"
run_ctest build

echo "== The package's own C and C++ sources under -Wall -Wextra"
if tools/check-warnings.sh; then add 1 0; else add 0 1; fi

echo "== lintr under .lintr"
# Prints the first 40 lints and how many there are; any lint fails the step.
lint_log=$(mktemp)
if Rscript -e 'lints <- lintr::lint_package()
  if (length(lints)) {
    print(utils::head(lints, 40L))
    cat(length(lints), "lints\n")
  }
  quit(status = length(lints) > 0)' >"$lint_log" 2>&1; then
  echo "no lints"; add 1 0
else
  cat "$lint_log"; add 0 1
fi
rm -f "$lint_log"

echo "== Help pages and NAMESPACE made again from the roxygen2 comments"
if tools/check-docs.sh; then add 1 0; else add 0 1; fi

echo "== C++ suites under AddressSanitizer and UndefinedBehaviorSanitizer"
if cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_DEMO=OFF \
     -DTOLVANE_SANITIZE=address,undefined >build-asan.log 2>&1 &&
   cmake --build build-asan -j "$(nproc)" >>build-asan.log 2>&1; then
  run_ctest build-asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
else
  echo "sanitizer build failed:"; tail -30 build-asan.log; add 0 1
fi

echo "== Threads under ThreadSanitizer"
if cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=OFF \
     -DTOLVANE_BUILD_DEMO=OFF -DTOLVANE_BUILD_TSAN_TEST=ON >build-tsan.log 2>&1 &&
   cmake --build build-tsan -j "$(nproc)" --target tsan_threads >>build-tsan.log 2>&1; then
  if TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/tests/tsan/tsan_threads >build-tsan/run.log 2>&1 &&
     ! grep -q ThreadSanitizer build-tsan/run.log; then
    cat build-tsan/run.log; add 1 0
  else
    head -40 build-tsan/run.log; add 0 1
  fi
else
  echo "thread sanitizer build failed:"; tail -30 build-tsan.log; add 0 1
fi

echo "== Fuzzing (${TOLVANE_FUZZ_SECONDS:-60} s per target)"
if tools/run-fuzz.sh "${TOLVANE_FUZZ_SECONDS:-60}"; then add 2 0; else add 0 1; fi

echo "== R package"
# A single-node Slurm for the scheduler tests, stopped however the run ends;
# where it cannot start, those tests skip and say why.
slurm_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-slurm.XXXXXX")
# A throwaway PostgreSQL server for the database tests, stopped at the end
# even when a step fails; without one those tests skip and say why.
pg_dir=""
stop_postgres() { [ -n "$pg_dir" ] && tools/service-postgres.sh stop "$pg_dir"; pg_dir=""; }
trap 'tools/service-slurm.sh stop "$slurm_dir"; rm -rf "$slurm_dir"; stop_postgres' EXIT
if tools/service-slurm.sh start "$slurm_dir"; then
  export SLURM_CONF="$slurm_dir/slurm.conf"
else
  export TOLVANE_SLURM_SKIP="$(cat "$slurm_dir/skip-reason" 2>/dev/null)"
fi
mkdir -p "$root/build"
if pg_env=$(tools/service-postgres.sh start 2>"$root/build/postgres.log"); then
  eval "$pg_env"
  pg_dir="$TOLVANE_PG_DIR"
  echo "-- PostgreSQL server for the tests at $PGHOST (port $PGPORT)"
else
  echo "-- no PostgreSQL server for the tests ($(tail -1 "$root/build/postgres.log")): its tests skip"
fi
rbuild="$root/build/r"
rm -rf "$rbuild" && mkdir -p "$rbuild/lib"
if (cd "$rbuild" && R CMD build "$root" >build.log 2>&1) &&
   R CMD INSTALL -l "$rbuild/lib" "$rbuild"/tolvane_*.tar.gz >"$rbuild/install.log" 2>&1; then
  arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
  libdir="/usr/lib/$arch"
  # The suites run in shares side by side (tools/run-testthat.R deals the
  # files out by size), both BLAS at once where there are cores for them.
  cores=$(nproc)
  shards=$(( cores >= 12 ? 6 : (cores >= 8 ? 4 : (cores >= 4 ? 2 : 1)) ))
  pids=()
  # The testthat suites have just run on both BLAS against this tarball's
  # installation: the check runs everything else (examples, vignettes,
  # documentation, code) without running them a third time. Where there
  # are cores for it, it and the native entries under valgrind run beside
  # the suites.
  run_check() {
    (cd "$rbuild" && _R_CHECK_CRAN_INCOMING_=false R CMD check --no-manual --no-tests \
       tolvane_*.tar.gz >check.log 2>&1)
  }
  run_valgrind() { tools/run-valgrind.sh "$rbuild/lib" >"$rbuild/valgrind.log" 2>&1; }
  side_pids=()
  if [ "$cores" -ge 8 ]; then
    run_check & side_pids+=($!)
    run_valgrind & side_pids+=($!)
  fi
  for blas in blas openblas-pthread; do
    lapack=lapack
    [ "$blas" = openblas-pthread ] && lapack=openblas-pthread
    for ((i = 0; i < shards; i++)); do
      log="$rbuild/testthat-$blas-$i.log"
      R_LD_LIBRARY_PATH="$libdir/$blas:$libdir/$lapack:/usr/lib/R/lib:$libdir" \
        OPENBLAS_NUM_THREADS=1 TOLVANE_TEST_BLAS="$blas" \
        Rscript tools/run-testthat.R "$rbuild/lib" "$shards" "$i" >"$log" 2>&1 &
      pids+=($!)
    done
    # On a machine of few cores the two BLAS take turns.
    if [ "$cores" -lt 4 ]; then wait "${pids[@]}"; pids=(); fi
  done
  [ ${#pids[@]} -gt 0 ] && wait "${pids[@]}"
  for blas in blas openblas-pthread; do
    echo "-- testthat with $libdir/$blas/libblas.so.3 ($shards shares)"
    for ((i = 0; i < shards; i++)); do
      log="$rbuild/testthat-$blas-$i.log"
      grep -E '^FAILED:' "$log"
      line=$(grep -E '^testthat totals' "$log" | tail -1)
      if [ -z "$line" ]; then
        echo "testthat share $i did not finish:"; tail -30 "$log"; add 0 1
      else
        p=$(sed -E 's/.*passed=([0-9]+).*/\1/' <<<"$line")
        f=$(sed -E 's/.*failed=([0-9]+).*/\1/' <<<"$line")
        s=$(sed -E 's/.*skipped=([0-9]+).*/\1/' <<<"$line")
        echo "share $i: $line"
        add "$p" "$f"; skipped=$((skipped + s))
        [ "$f" -eq 0 ] || sed -n '/══ Failed/,/══ DONE/p' "$log" | head -80
      fi
    done
  done

  if [ ${#side_pids[@]} -gt 0 ]; then
    wait "${side_pids[0]}"; check_rc=$?
    wait "${side_pids[1]}"; valgrind_rc=$?
  else
    run_valgrind; valgrind_rc=$?
    run_check; check_rc=$?
  fi
  echo "-- native entries under valgrind"
  cat "$rbuild/valgrind.log"
  if [ "$valgrind_rc" -eq 0 ]; then add 1 0; else add 0 1; fi

  echo "-- R CMD check"
  if [ "$check_rc" -eq 0 ]; then
    status=$(grep -E '^Status:' "$rbuild/check.log")
  else
    status=$(grep -E '^Status:' "$rbuild/check.log" || echo "Status: check failed")
  fi
  echo "R CMD check $status"
  grep -E '^\* .*\.\.\. (NOTE|WARNING|ERROR)' -A6 "$rbuild/check.log" | head -60
  if grep -qE 'ERROR|WARNING|failed' <<<"$status"; then add 0 1; else add 1 0; fi
else
  echo "building or installing the R package failed:"
  tail -30 "$rbuild/build.log" "$rbuild/install.log" 2>/dev/null
  add 0 1
fi

stop_postgres
[ "$skipped" -gt 0 ] && echo "($skipped R tests skipped)"
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
