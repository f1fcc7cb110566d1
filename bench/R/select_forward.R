# A forward step() over a CSV file read in chunks: foldlm's fit of the
# intercept-only model, then step(direction = "forward") over twelve
# candidate terms, beside data.table::fread of the whole file and
# step(lm()) on the loaded frame, in one process, one after the other.  The
# passes over the file are counted as the sources the package opens on it.
#   Rscript bench/R/select_forward.R [RESULTS_DIR]     writes RESULTS_DIR/select_forward.md
# TOLVANE_BENCH_STEP_ROWS (1e6) sets the rows; TOLVANE_BENCH_LIB a library
# to load tolvane from first.
args <- commandArgs(trailingOnly = TRUE)
results <- if (length(args)) args[1] else file.path("bench", "results")
lib <- Sys.getenv("TOLVANE_BENCH_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
n <- as.integer(Sys.getenv("TOLVANE_BENCH_STEP_ROWS", "1000000"))
chunk_rows <- 100000L

set.seed(2027)
d <- as.data.frame(matrix(rnorm(n * 10), n, 10, dimnames = list(NULL, sprintf("x%02d", 1:10))))
d$g <- sample(letters[1:6], n, TRUE)
d$h <- sample(c("p", "q", "r"), n, TRUE)
d$y <- 1 + d$x01 - 0.5 * d$x02 + 0.25 * d$x03 + 0.1 * d$x04 + 0.05 * d$x05 +
  c(a = 0, b = 0.2, c = -0.1, d = 0.3, e = 0, f = 0.1)[d$g] + rnorm(n)
file <- tempfile(fileext = ".csv")
data.table::fwrite(d, file)
rm(d)
invisible(gc())
upper <- ~ x01 + x02 + x03 + x04 + x05 + x06 + x07 + x08 + x09 + x10 + g + h

passes <- 0L
trace("chunk_source", quote(passes <<- passes + 1L), where = asNamespace("tolvane"),
      print = FALSE)
# (<<- in the tracer assigns where `passes` is found: the global one.)
t_fit <- system.time(fit <- tolvane::foldlm(y ~ 1, file, chunk_rows = chunk_rows))[["elapsed"]]
t_step <- system.time(s1 <- step(fit, scope = upper, direction = "forward", trace = 0))[["elapsed"]]
untrace("chunk_source", where = asNamespace("tolvane"))

t_load <- system.time(loaded <- data.table::fread(file, data.table = FALSE))[["elapsed"]]
t_lm <- system.time({
  s2 <- step(lm(y ~ 1, loaded), scope = upper, direction = "forward", trace = 0)
})[["elapsed"]]
unlink(file)

same_model <- identical(sort(labels(terms(s1))), sort(labels(terms(s2))))
rel <- max(abs(coef(s1) - coef(s2)[names(coef(s1))]) / abs(coef(s2)[names(coef(s1))]))
steps <- nrow(s2$anova) - 1L

fmt <- function(x) sprintf("%.1f", x)
out <- c(
  "# Forward selection over a CSV file read in chunks",
  "",
  sprintf(paste("`step(fit, scope = %s, direction = \"forward\")` from `y ~ 1` on %s rows",
                "(%d candidate terms, chunks of %s rows), one process, one run after the other;",
                "the search ends after %d additions."),
          deparse1(upper), format(n, big.mark = ","), length(labels(terms(upper))),
          format(chunk_rows, big.mark = ","), steps),
  "",
  "| what | seconds |",
  "|---|---|",
  sprintf("| foldlm(y ~ 1, file) (first pass) | %s |", fmt(t_fit)),
  sprintf("| step() of the foldlm fit (the scope's terms folded in one more pass, every candidate from the factor) | %s |", fmt(t_step)),
  sprintf("| foldlm: fit + whole forward search | %s |", fmt(t_fit + t_step)),
  sprintf("| data.table::fread of the file | %s |", fmt(t_load)),
  sprintf("| lm(y ~ 1) + step() on the loaded frame | %s |", fmt(t_lm)),
  sprintf("| fread + lm + step | %s |", fmt(t_load + t_lm)),
  "",
  sprintf("Passes over the file by the foldlm route: %d (the fit and the scope fit).", passes),
  sprintf("Same final model as step(lm()): %s; largest relative difference of the coefficients: %.1e.",
          if (same_model) "yes" else "NO", rel),
  sprintf("Ratio of the whole search, step(lm()) on the loaded frame (without the load) to foldlm's fit + search: %.2f.",
          t_lm / (t_fit + t_step)),
  "",
  sprintf("Machine load average at the end (1, 5, 15 min): %s.",
          paste(strsplit(tryCatch(readLines("/proc/loadavg", 1L), error = function(e) "unknown"), " ")[[1L]][1:3],
                collapse = ", ")),
  sprintf("R %s, BLAS %s, OPENBLAS_NUM_THREADS=%s.", getRversion(), extSoftVersion()[["BLAS"]],
          Sys.getenv("OPENBLAS_NUM_THREADS", "unset")))
dir.create(results, showWarnings = FALSE, recursive = TRUE)
writeLines(out, file.path(results, "select_forward.md"))
cat(out, sep = "\n")
