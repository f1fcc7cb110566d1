# A data frame of numeric columns and factors, a million rows: foldlm on 1
# and 8 threads with its design built inside the native loop, and with the
# model matrix built in R as before (options(tolvane.native_design =
# FALSE)), beside fixest::feols on 1 and 8 threads and lm(), each in its own
# R process (best of three fits there), side by side in one run.
#   Rscript design.R RESULTS_DIR [BASELINE_LIB]
#       runs everything, writes RESULTS_DIR/design.md; BASELINE_LIB, a
#       library holding the package at an earlier commit, adds its foldlm
#       rows (the "before" of a change) to the same run
#   Rscript design.R one WHAT        one measurement (internal)
# fixest comes from R_LIBS=/work/peers-lib (its rows are skipped without
# it); OpenBLAS on one thread (bench/run.sh sets it).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
rows <- as.integer(Sys.getenv("TOLVANE_BENCH_ROWS", "1000000"))
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "3"))

# Five numeric columns, a factor of 4 levels and one of 30: 38 coefficients.
make_frame <- function(n = rows, seed = 2027) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5))))
  d$g <- factor(sample(letters[1:4], n, TRUE))
  d$h <- factor(sample(sprintf("h%02d", 1:30), n, TRUE))
  d$y <- drop(as.matrix(d[, 1:5]) %*% c(1, -1, 0.5, 2, 0)) + c(0, 1, -1, 2)[as.integer(d$g)] +
    0.1 * as.integer(d$h) + rnorm(n)
  d
}
formula <- y ~ x1 + x2 + x3 + x4 + x5 + g + h

one <- function(what) {
  fold <- startsWith(what, "foldlm")
  for (pkg in c(if (fold) "tolvane", if (startsWith(what, "feols")) "fixest")) loadNamespace(pkg)
  d <- make_frame()
  threads <- if (grepl("_t8", what)) 8L else 1L
  if (grepl("_matrix", what)) options(tolvane.native_design = FALSE)
  out <- NULL
  fit <- function() switch(sub("_.*", "", what),
    foldlm = tolvane::foldlm(formula, d, threads = threads),
    feols = fixest::feols(formula, d, nthreads = threads),
    lm = stats::lm(formula, d),
    stop("unknown ", what))
  seconds <- vapply(seq_len(runs), function(i) {
    invisible(gc())
    system.time(out <<- fit())[["elapsed"]]
  }, 0)
  b <- coef(out)
  status <- readLines("/proc/self/status")
  peak <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
  cat(sprintf("RESULT %s %.3f %s %.1f\n", what, min(seconds),
              paste(sprintf("%s=%.15g", names(b), b), collapse = ","), peak))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L])
  quit(save = "no")
}

results <- args[1L]
baseline_lib <- if (length(args) >= 2L) normalizePath(args[2L]) else ""
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "design.R")
have_fixest <- nzchar(system.file(package = "fixest"))
whats <- c("foldlm_t1", "foldlm_t8", "foldlm_matrix_t1", "foldlm_matrix_t8",
           if (nzchar(baseline_lib)) c("foldlm_base_t1", "foldlm_base_t8"),
           if (have_fixest) c("feols_t1", "feols_t8"), "lm")
load_before <- readLines("/proc/loadavg")
lines <- vapply(whats, function(what) {
  env <- if (startsWith(what, "foldlm_base")) {
    sprintf("R_LIBS=%s", paste(c(baseline_lib, Sys.getenv("R_LIBS")), collapse = ":"))
  } else character()
  out <- system2(rscript, c(self, "one", what), stdout = TRUE, env = env)
  line <- grep("^RESULT ", out, value = TRUE)
  if (!length(line)) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  line
}, "")
load_after <- readLines("/proc/loadavg")
parts <- strsplit(sub("^RESULT ", "", lines), " ")
tab <- data.frame(what = vapply(parts, `[`, "", 1L),
                  seconds = as.numeric(vapply(parts, `[`, "", 2L)),
                  peak_mb = as.numeric(vapply(parts, `[`, "", 4L)))
coefs <- lapply(parts, function(p) {
  kv <- strsplit(strsplit(p[3L], ",")[[1L]], "=")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2L)), vapply(kv, `[`, "", 1L))
})
ref <- coefs[[which(tab$what == "lm")]]
tab$max_rel_diff_lm <- vapply(coefs, function(b) max(abs(b[names(ref)] / ref - 1)), 0)
feols8 <- if (have_fixest) tab$seconds[tab$what == "feols_t8"] else NA
tab$feols_t8_over_this <- feols8 / tab$seconds
tab$lm_over_this <- tab$seconds[tab$what == "lm"] / tab$seconds

label <- c(foldlm_t1 = "foldlm, native design, 1 thread",
           foldlm_t8 = "foldlm, native design, 8 threads",
           foldlm_matrix_t1 = "foldlm, model matrix in R (`tolvane.native_design = FALSE`), 1 thread",
           foldlm_matrix_t8 = "foldlm, model matrix in R (`tolvane.native_design = FALSE`), 8 threads",
           foldlm_base_t1 = "foldlm of the package before, 1 thread",
           foldlm_base_t8 = "foldlm of the package before, 8 threads",
           feols_t1 = "fixest::feols, nthreads = 1", feols_t8 = "fixest::feols, nthreads = 8",
           lm = "lm()")
md <- c(
  "# A data frame of numeric columns and factors",
  "",
  sprintf(paste("`%s` on a data frame of %s rows (five normal columns, factors of 4 and 30",
                "levels: 38 coefficients), generated by `bench/R/design.R`; each row is its",
                "own R process, the best of %d fits there, all in one run. R %s, BLAS %s on one",
                "thread; %d cores, load average %s before and %s after."),
          deparse(formula), format(rows, big.mark = ","), runs,
          paste(R.version$major, R.version$minor, sep = "."), basename(dirname(extSoftVersion()[["BLAS"]])),
          parallel::detectCores(), strsplit(load_before, " ")[[1L]][1L],
          strsplit(load_after, " ")[[1L]][1L]),
  "",
  "| fit | seconds | feols 8 threads / this | lm / this | peak MB of the process | max relative difference from lm |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %.3f | %.2f | %.2f | %.0f | %.1e |", label[tab$what], tab$seconds,
          tab$feols_t8_over_this, tab$lm_over_this, tab$peak_mb, tab$max_rel_diff_lm),
  "",
  paste("The peak (VmHWM) is the process's: it includes the data frame (about 60 MB), what",
        "making it took, and the largest of the process's fits."),
  "",
  if (nzchar(baseline_lib)) c(paste("The package before:", Sys.getenv("TOLVANE_BENCH_BASELINE_NAME",
                                                                 baseline_lib)), "") else character(),
  paste("The native design gathers each sub-block's columns from the model frame's columns",
        "(numeric columns, a factor's codes looked up in its contrasts) inside the threaded",
        "loop; before, one model matrix of all rows was built in R on one core and folded.",
        "The fit is the same bits either way.")
)
writeLines(md, file.path(results, "design.md"))
cat(md, sep = "\n")
