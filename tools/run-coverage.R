# Line coverage of the package's R and C/C++ code over its testthat suites:
#   Rscript tools/run-coverage.R [FILTER]
# covr installs an instrumented copy of the package (R functions traced,
# the native code built with gcov) and runs the suites against it, each test
# file in a fresh R process of its own so that one file's forked or socket
# workers, and the trace file each process writes at its exit, never meet
# another's. Prints the figure per file and the total; writes
# build/coverage/coverage.rds for covr::report().
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1L]] else NULL
root <- normalizePath(".")
files <- list.files(file.path(root, "tests/testthat"), pattern = "^test-.*[.]R$", full.names = TRUE)
if (!is.null(filter)) files <- grep(filter, files, value = TRUE)
out <- file.path(root, "build/coverage")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
code <- sprintf(paste0(
  "for (f in %s) {",
  "  status <- system2(file.path(R.home('bin'), 'Rscript'), c('-e', shQuote(sprintf(",
  "    'library(testthat); invisible(test_file(\"%%s\", package = \"tolvane\", load_package = \"installed\", reporter = \"summary\", stop_on_failure = FALSE))', f))))",
  "}"), deparse1(files))
cov <- covr::package_coverage(root, type = "none", code = code, quiet = TRUE,
                              clean = TRUE, pre_clean = TRUE)
saveRDS(cov, file.path(out, "coverage.rds"))
by_file <- covr::coverage_to_list(cov)
print(round(sort(by_file$filecoverage), 1))
cat(sprintf("coverage: %.1f %% of lines (R and C/C++)\n", by_file$totalcoverage))
