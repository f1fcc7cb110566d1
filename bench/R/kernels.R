# The fold's kernels: the README's in-memory rows measured with the
# processor's widest kernels (AVX-512 where it has them) and with
# options(tolvane.fold_kernels = "avx2"), the AVX2 kernels most processors
# run: foldlm.fit() of a million-row matrix of 25 and 100 columns on one
# thread and on 8 (bench/R/native.R's and bench/R/threads.R's rows), and
# foldlm() of bench/R/design.R's data frame (five numeric columns, factors
# of 4 and 30 levels, a million rows) on 8 threads.  Each measurement runs
# in its own R process, OpenBLAS on one thread, best of `runs` fits there;
# the two kernels' processes alternate.
#   Rscript kernels.R RESULTS_DIR              driver: writes kernels.md
#   Rscript kernels.R one WHAT KERNELS         one measurement
# TOLVANE_BENCH_KERNEL_RUNS sets the fits per process (default 5).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # load_average()
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_KERNEL_RUNS", "5"))
rows <- 1000000L

cases <- list(
  matrix25 = list(label = "`foldlm.fit()`, a million rows, 25 columns, one thread", p = 25L,
                  threads = 1L),
  matrix100 = list(label = "`foldlm.fit()`, a million rows, 100 columns, one thread", p = 100L,
                   threads = 1L),
  matrix25_t8 = list(label = "`foldlm.fit()`, a million rows, 25 columns, 8 threads", p = 25L,
                     threads = 8L),
  design_t8 = list(label = paste("`foldlm()` of a data frame, a million rows, 38 coefficients",
                                 "(factors of 4 and 30 levels), 8 threads"),
                   p = NA_integer_, threads = 8L))

if (length(args) == 3L && args[1] == "one") {
  case <- cases[[args[2]]]
  options(tolvane.fold_kernels = args[3])
  loadNamespace("tolvane")
  set.seed(2027)
  fit <- if (is.na(case$p)) {
    d <- as.data.frame(matrix(rnorm(rows * 5), rows, 5, dimnames = list(NULL, paste0("x", 1:5))))
    d$g <- factor(sample(letters[1:4], rows, TRUE))
    d$h <- factor(sample(sprintf("h%02d", 1:30), rows, TRUE))
    d$y <- drop(as.matrix(d[, 1:5]) %*% c(1, -1, 0.5, 2, 0)) + c(0, 1, -1, 2)[as.integer(d$g)] +
      0.1 * as.integer(d$h) + rnorm(rows)
    function() tolvane::foldlm(y ~ x1 + x2 + x3 + x4 + x5 + g + h, d, threads = case$threads)
  } else {
    x <- matrix(rnorm(rows * case$p), rows)
    y <- drop(x %*% seq(-1, 1, length.out = case$p)) + rnorm(rows)
    function() tolvane::foldlm.fit(x, y, threads = case$threads)
  }
  best <- Inf
  for (r in seq_len(runs)) best <- min(best, system.time(m <- fit())[["elapsed"]])
  cat(sprintf("RESULT %.4f %s\n", best, paste(sprintf("%.17g", coef(m)), collapse = ",")))
  quit(save = "no")
}

results <- args[1]
rscript <- file.path(R.home("bin"), "Rscript")
env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
         "OPENBLAS_NUM_THREADS=1")
one <- function(what, kernels) {
  message(what, " ", kernels)
  out <- system2(rscript, c(file.path(here, "kernels.R"), "one", what, kernels), stdout = TRUE,
                 env = env)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  v <- strsplit(line, " ", fixed = TRUE)[[1L]]
  list(seconds = as.numeric(v[2L]), coef = as.numeric(strsplit(v[3L], ",")[[1L]]))
}
cpu <- sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
flags <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1L]
avx512 <- grepl("avx512f", flags, fixed = TRUE)
md <- c("# The fold's kernels", "",
        sprintf(paste("Each row's fit with the processor's widest kernels (`auto`: %s) and with",
                      "`options(tolvane.fold_kernels = \"avx2\")`, each in its own R process,",
                      "best of %d fits, OpenBLAS on one thread (%s; %s, %s AVX-512; %d cores,",
                      "shared, load average %s when it started)."),
                if (avx512) "AVX-512 here" else "AVX2 here", runs, format(Sys.Date()), cpu,
                if (avx512) "with" else "without", parallel::detectCores(), load_average()), "",
        "| fit | widest kernels | AVX2 kernels | AVX2 / widest | same coefficients |",
        "|---|---|---|---|---|")
for (what in names(cases)) {
  auto <- one(what, "auto")
  avx2 <- one(what, "avx2")
  md <- c(md, sprintf("| %s | %.3f s | %.3f s | %.2f | %s |", cases[[what]]$label, auto$seconds,
                      avx2$seconds, avx2$seconds / auto$seconds,
                      if (identical(auto$coef, avx2$coef)) "the same bits" else
                        sprintf("largest difference %.1e", max(abs(auto$coef - avx2$coef)))))
}
md <- c(md, "", sprintf("Load average when it ended: %s.", load_average()), "")
writeLines(md, file.path(results, "kernels.md"))
cat(md, sep = "\n")
