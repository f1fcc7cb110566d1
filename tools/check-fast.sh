#!/usr/bin/env bash
# The developer's loop: installs the R package from the work tree into
# build/fast/lib and runs its testthat suites once, on the host's default
# BLAS, with no database server or scheduler (their tests skip and say why).
#   tools/check-fast.sh               every suite
#   tools/check-fast.sh foldglm       the suites whose file names match
set -euo pipefail
cd "$(dirname "$0")/.."
lib=build/fast/lib
mkdir -p "$lib"
R CMD INSTALL --no-test-load -l "$lib" . >build/fast/install.log 2>&1 ||
  { tail -30 build/fast/install.log; exit 1; }
filter=${1:-}
Rscript -e '
  args <- commandArgs(trailingOnly = TRUE)
  .libPaths(c(args[[1L]], .libPaths()))
  library(testthat)
  filter <- if (nzchar(args[[2L]])) args[[2L]] else NULL
  res <- as.data.frame(test_dir("tests/testthat", filter = filter, package = "tolvane",
                                load_package = "installed", stop_on_failure = FALSE,
                                reporter = "summary"))
  bad <- res$failed > 0 | res$error
  cat(sprintf("%d passed, %d failed\n", sum(!bad & !res$skipped), sum(bad)))
  quit(status = any(bad))
' "$lib" "$filter"
