# What the fingerprint of every pass costs (R/fingerprint.R): the same fits
# and passes timed with this build and with a baseline build of the package
# without it, side by side in one run, each build in its own R process.
#   TOLVANE_BENCH_BASELINE_LIB=/path/to/old/lib Rscript fingerprint.R RESULTS [RUNS]
#   Rscript fingerprint.R one LIB CSV RUNS       one build (used by the driver)
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

if (identical(args[1], "one")) {
  .libPaths(c(args[2], .libPaths()))
  suppressPackageStartupMessages(library(tolvane))
  csv <- args[3]
  runs <- as.integer(args[4])
  best <- function(expr) {
    expr <- substitute(expr)
    min(vapply(seq_len(runs), function(i) system.time(eval(expr, globalenv()))[["elapsed"]], 0))
  }
  f <- y ~ x1 + x2 + x3 + g
  fit <- foldlm(f, csv, chunk_rows = 25000L)
  out <- c(
    "foldlm fit" = best(foldlm(f, csv, chunk_rows = 25000L)),
    "residuals() pass" = best(residuals(fit, csv)),
    "vcov(type = \"HC1\") pass" = best(vcov(fit, type = "HC1", data = csv)),
    "foldglm poisson, cache = FALSE" = best(foldglm(k ~ x1 + x2 + g, csv, poisson(),
                                                    chunk_rows = 25000L, cache = FALSE)))
  set.seed(2)
  y <- runif(1e6)
  w <- runif(1e6)
  out["rows_print(), 1e6 responses and weights"] <- best(tolvane:::rows_print(1e6, y, w))
  if (exists("rows_print_columns", asNamespace("tolvane"))) {
    # A chunk as the fit above reads it from the file: four double columns,
    # a text column of five values, an integer column, and the weights.
    cols <- list(y = y, x1 = rnorm(1e6), x2 = runif(1e6), x3 = rnorm(1e6),
                 g = sample(letters[1:5], 1e6, TRUE), k = rpois(1e6, 2), "(weights)" = w)
    out["rows_print_columns(), 1e6 rows of 7 columns"] <- best(tolvane:::rows_print_columns(1e6, cols))
    keep <- sort(sample.int(1e6, 9e5))
    out["chunk_rows_print(), 1e6 rows read, 9e5 kept, 6 columns"] <-
      best(tolvane:::chunk_rows_print(y ~ x1 + x2 + x3 + g + k, cols, keep, 1e6, NULL, NULL))
  }
  cat(sprintf("%s\t%.3f\n", names(out), out), sep = "")
  quit(save = "no")
}

cpu_name <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  name <- sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE)[1L])
  sprintf("%s (%d cores)", if (is.na(name)) "an unknown CPU" else name, parallel::detectCores())
}

results <- args[1]
runs <- if (length(args) > 1L) args[2] else "3"
baseline <- Sys.getenv("TOLVANE_BENCH_BASELINE_LIB")
lib <- Sys.getenv("TOLVANE_BENCH_LIB", file.path(here, "..", "..", "build", "lib"))
set.seed(1)
n <- 500000L
d <- data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n), g = sample(letters[1:5], n, TRUE))
d$y <- 1 + d$x1 - d$x2 + rnorm(n)
d$k <- rpois(n, exp(0.3 * d$x1))
csv <- tempfile(fileext = ".csv")
data.table::fwrite(d, csv)
run <- function(path) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path(here, "fingerprint.R"), "one", path, csv, runs), stdout = TRUE)
  parts <- strsplit(out, "\t", fixed = TRUE)
  stats::setNames(as.numeric(vapply(parts, `[`, "", 2L)), vapply(parts, `[`, "", 1L))
}
new <- run(lib)
old <- if (nzchar(baseline)) run(baseline)
rows <- names(new)
lines <- c("# The fingerprint of every pass: what it costs",
           "",
           sprintf(paste("%s rows, 6 columns, CSV read 25,000 rows at a time; best of %s runs,",
                         "seconds; one R thread, OPENBLAS_NUM_THREADS=%s, on %s. Both builds run",
                         "one after the other in this run (`Rscript bench/R/fingerprint.R`)."),
                   format(n, big.mark = ","), runs, Sys.getenv("OPENBLAS_NUM_THREADS", "unset"),
                   cpu_name()),
           "",
           paste("The baseline is the build before the fingerprint covered every column the",
                 "fit reads (it hashed the responses and weights only, and depended on the",
                 "rows' order), on a shared machine whose load moves the ratios by tens of",
                 "percent from run to run: the fingerprint's own cost is in the last rows,",
                 "per million rows (a pass computes it once per chunk from the columns it",
                 "read), against the passes' times for half a million rows."),
           "",
           "| what | with the fingerprint | baseline (without) | ratio |",
           "|---|---:|---:|---:|")
for (r in rows) {
  o <- if (!is.null(old) && r %in% names(old)) old[[r]] else NA
  lines <- c(lines, sprintf("| %s | %.3f | %s | %s |", r, new[[r]],
                            if (is.na(o)) "-" else sprintf("%.3f", o),
                            if (is.na(o)) "-" else sprintf("%.2f", new[[r]] / o)))
}
writeLines(lines, results)
unlink(csv)
