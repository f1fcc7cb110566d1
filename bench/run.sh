#!/usr/bin/env bash
# Runs every benchmark and writes bench/results/ (results.md, rows-per-second.png,
# threads-*.md, threads-speedup-*.png and the C++ benchmark's CSV files).
#   bench/run.sh            full run (about half an hour)
#   TOLVANE_BENCH_ROWS (1e6), TOLVANE_BENCH_RUNS (9), TOLVANE_BENCH_STREAM_ROWS (1e7)
#   set the sizes; TOLVANE_BENCH_SKIP_CPP=1 reuses the C++ results already there;
#   TOLVANE_BENCH_READERS_ONLY=1 runs only the readers of delimited text
#   (bench/R/readers.R, beside the package at TOLVANE_BENCH_BASELINE, default
#   bf378a8, the commit before the reader was replaced).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
tools/install-deps.sh cpp r bench
results="$root/bench/results"
work="$root/build/bench"
mkdir -p "$results" "$work"
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
libdir="/usr/lib/$arch"

export TOLVANE_BENCH_RUNS="${TOLVANE_BENCH_RUNS:-9}"
if [ "${TOLVANE_BENCH_SKIP_CPP:-0}" != 1 ]; then
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_BENCH=ON \
  -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_DEMO=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
bench=build-bench/bench/cpp/tolvane_bench

# The loader picks BLAS and LAPACK from the directory named first.
echo "== C++, OpenBLAS, one thread (with the sub-block sweep)"
OPENBLAS_NUM_THREADS=1 LD_LIBRARY_PATH="$libdir/openblas-pthread" \
  "$bench" --benchmark_min_time=0.3 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$results/cpp-openblas-1thread.csv"
echo "== C++, OpenBLAS, threaded"
OPENBLAS_NUM_THREADS="$(nproc)" LD_LIBRARY_PATH="$libdir/openblas-pthread" \
  "$bench" --benchmark_filter='^BM_' --benchmark_min_time=0.3 --benchmark_format=csv \
  >"$results/cpp-openblas-threads.csv"
echo "== C++, reference BLAS and LAPACK"
LD_LIBRARY_PATH="$libdir/blas:$libdir/lapack" \
  "$bench" --benchmark_filter='^BM_' --benchmark_min_time=0.1 --benchmark_format=csv \
  >"$results/cpp-reference.csv"
fi

echo "== R"
rm -rf "$work/r" && mkdir -p "$work/r/lib"
(cd "$work/r" && R CMD build --no-build-vignettes "$root" >build.log 2>&1)
R CMD INSTALL -l "$work/r/lib" "$work"/r/tolvane_*.tar.gz >"$work/r/install.log" 2>&1

run_readers() {
  echo "== R readers of delimited text, beside the package at ${TOLVANE_BENCH_BASELINE:-bf378a8}"
  local base="$work/baseline"
  rm -rf "$base" && mkdir -p "$base/src" "$base/lib"
  git -C "$root" archive "${TOLVANE_BENCH_BASELINE:-bf378a8}" | tar -x -C "$base/src"
  R CMD INSTALL -l "$base/lib" "$base/src" >"$base/install.log" 2>&1
  TOLVANE_BENCH_BASELINE_LIB="$base/lib" R_LIBS="$work/r/lib" \
    R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
    OPENBLAS_NUM_THREADS=1 Rscript bench/R/readers.R "$results" "$work"
  # The strict reader's bounds and speed beside main just before it (3df4825).
  local strict="$work/baseline-strict"
  rm -rf "$strict" && mkdir -p "$strict/src" "$strict/lib"
  git -C "$root" archive "${TOLVANE_BENCH_STRICT_BASELINE:-3df4825}" | tar -x -C "$strict/src"
  R CMD INSTALL -l "$strict/lib" "$strict/src" >"$strict/install.log" 2>&1
  R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
    OPENBLAS_NUM_THREADS=1 Rscript bench/R/readers_bounds.R "$results" "$work" "$work/r/lib" "$strict/lib"
}
if [ "${TOLVANE_BENCH_READERS_ONLY:-0}" = 1 ]; then
  run_readers
  exit 0
fi
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/compare.R "$results" "$work"
echo "== R on a cluster"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/cluster.R "$results" "$work"
echo "== R: the dispatch cost of a partition, checkpoints"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/dispatch.R "$results"
echo "== R on threads, OpenBLAS and the reference BLAS"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/threads.R "$results" openblas
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/blas:$libdir/lapack:/usr/lib/R/lib:$libdir" \
  Rscript bench/R/threads.R "$results" reference
echo "== R, robust standard errors from one more pass"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/robust.R "$results" "$work"
echo "== R, foldglm beside glm"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/glm.R all "$results" "$work"
echo "== R, foldlm from a CSV file on 1 and 8 threads beside fread + feols (fixest from /work/peers-lib)"
R_LIBS="$work/r/lib:${TOLVANE_PEERS_LIB:-/work/peers-lib}" \
  R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/csv_threads.R "$results" "$work"
echo "== R, foldlm from a CSV file with 40 unused columns beside the file of its 12 used ones"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/csv_wide.R "$results" "$work" ${TOLVANE_BENCH_WIDE_BASELINE_LIB:-}
echo "== R, foldglm from a CSV file on 1 and 8 threads beside fread + feglm, speedglm, glm"
R_LIBS="$work/r/lib:${TOLVANE_PEERS_LIB:-/work/peers-lib}" \
  R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/glm_csv.R "$results" "$work"
echo "== R, foldlm of a data frame with factors (native design and model matrix) beside feols and lm"
R_LIBS="$work/r/lib:${TOLVANE_PEERS_LIB:-/work/peers-lib}" \
  R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 TOLVANE_BENCH_RUNS=3 Rscript bench/R/design.R "$results" ${TOLVANE_BENCH_DESIGN_BASELINE_LIB:-}
echo "== R, foldglm Poisson with a log-exposure offset on a data frame, 8 threads, beside feglm"
R_LIBS="$work/r/lib:${TOLVANE_PEERS_LIB:-/work/peers-lib}" \
  R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/glm_offset.R "$results"
echo "== R, foldglm profile intervals and car's LR tests beside glm's"
R_LIBS="$work/r/lib" OPENBLAS_NUM_THREADS=1 Rscript bench/R/glm_profile.R "$results" "$work"
echo "== R, one stream chunk's fold on 1 to 8 threads (the native loop alone)"
R_LIBS="$work/r/lib" R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/chunk_fold.R "$results" ${TOLVANE_BENCH_CHUNK_BASELINE_LIB:-}
echo "== R, passes after a fit (residuals, HC1) beside the fit, fread + predict and fread + feols; one-row chunks; a wide file"
R_LIBS="$work/r/lib:${TOLVANE_PEERS_LIB:-/work/peers-lib}" \
  R_LD_LIBRARY_PATH="$libdir/openblas-pthread:/usr/lib/R/lib:$libdir" \
  OPENBLAS_NUM_THREADS=1 Rscript bench/R/second_pass.R "$results" "$work"
run_readers
echo "== wrote $results/results.md, threads.md, robust.md, glm.md, csv-threads.md, glm-csv.md, design.md, glm-offset.md, glm-profile.md, chunk-fold.md, second-pass.md, readers.md and the plots"
