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
# Each file has `limit` seconds: a file whose workers never end (a test
# that stops a worker with SIGSTOP, say, when covr's exit handlers wait on
# it) is stopped and named, and the run goes on. TOLVANE_COVERAGE tells the
# tests that kill or stop workers to skip (helper-fixtures.R).
limit <- as.integer(Sys.getenv("TOLVANE_COVERAGE_FILE_SECONDS", "900"))
code <- sprintf(paste0(
  "Sys.setenv(TOLVANE_COVERAGE = 'true');",
  "for (f in %s) {",
  "  status <- system2('timeout', c('-k', '10', '%d', file.path(R.home('bin'), 'Rscript'), '-e', shQuote(sprintf(",
  "    'library(testthat); invisible(test_file(\"%%s\", package = \"tolvane\", load_package = \"installed\", reporter = \"summary\", stop_on_failure = FALSE))', f))));",
  "  if (!identical(status, 0L)) message('coverage: ', basename(f), ' ended with status ', status);",
  "};",
  # A process a test kills (a worker, a fit ended by a signal) may leave its
  # trace file cut short: such a file is set aside, not merged.
  "for (t in list.files(.libPaths()[1L], pattern = '^covr_trace_', full.names = TRUE)) {",
  "  if (inherits(try(readRDS(t), silent = TRUE), 'try-error')) {",
  "    message('coverage: set aside a cut trace file ', basename(t)); unlink(t);",
  "  }",
  "}"), deparse1(files), limit)
cov <- covr::package_coverage(root, type = "none", code = code, quiet = TRUE,
                              clean = TRUE, pre_clean = TRUE)
saveRDS(cov, file.path(out, "coverage.rds"))
by_file <- covr::coverage_to_list(cov)
print(round(sort(by_file$filecoverage), 1))
cat(sprintf("coverage: %.1f %% of lines (R and C/C++)\n", by_file$totalcoverage))
