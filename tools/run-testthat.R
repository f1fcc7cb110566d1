# Runs the package's testthat suites against the installed package and prints
# one line "testthat totals passed=N failed=N skipped=N".
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1L]]
.libPaths(c(lib, .libPaths()))
library(testthat)
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
results <- as.data.frame(test_dir("tests/testthat", package = "tolvane",
                                  load_package = "installed",
                                  stop_on_failure = FALSE, reporter = "summary"))
bad <- results$failed > 0 | results$error
skipped <- results$skipped & !bad
passed <- !bad & !skipped
for (i in which(bad)) cat("FAILED:", results$file[i], "-", results$test[i], "\n")
cat(sprintf("testthat totals passed=%d failed=%d skipped=%d\n",
            sum(passed), sum(bad), sum(skipped)))
