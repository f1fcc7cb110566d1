# Runs the package's testthat suites against the installed package and prints
# one line "testthat totals passed=N failed=N skipped=N".
#   Rscript tools/run-testthat.R LIB [SHARDS SHARD]
# With SHARDS and SHARD (0-based), only that share of the test files, dealt
# out by size (the largest first, each to the share with the least so far),
# so that tools/run-tests.sh can run the shares side by side.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1L]]
shards <- if (length(args) >= 3L) as.integer(args[[2L]]) else 1L
shard <- if (length(args) >= 3L) as.integer(args[[3L]]) else 0L
.libPaths(c(lib, .libPaths()))
library(testthat)
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
files <- list.files("tests/testthat", pattern = "^test-.*[.]R$")
size <- file.size(file.path("tests/testthat", files))
share <- integer(length(files))
load <- numeric(shards)
for (i in order(size, decreasing = TRUE)) {
  share[i] <- which.min(load) - 1L
  load[share[i] + 1L] <- load[share[i] + 1L] + size[i]
}
mine <- sub("^test-(.*)[.]R$", "\\1", files[share == shard])
if (!length(mine)) {
  cat("testthat totals passed=0 failed=0 skipped=0\n")
  quit(save = "no")
}
filter <- sprintf("^(%s)$", paste(gsub("([.+])", "\\\\\\1", mine), collapse = "|"))
results <- as.data.frame(test_dir("tests/testthat", filter = filter, package = "tolvane",
                                  load_package = "installed",
                                  stop_on_failure = FALSE, reporter = "summary"))
bad <- results$failed > 0 | results$error
skipped <- results$skipped & !bad
passed <- !bad & !skipped
for (i in which(bad)) cat("FAILED:", results$file[i], "-", results$test[i], "\n")
cat(sprintf("testthat totals passed=%d failed=%d skipped=%d\n",
            sum(passed), sum(bad), sum(skipped)))
