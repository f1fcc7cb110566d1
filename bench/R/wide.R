# Wide files: foldlm(y ~ ., file) over p numeric columns and 5,000 rows
# against fread + lm(y ~ .), at p = 1,000 and 3,000, one thread each, the
# fit with the fold's widest kernels (AVX-512 where the processor has it)
# and with options(tolvane.fold_kernels = "avx2"); the fit's size
# (serialized) and its p x p matrices beside lm's.  Each step runs in its
# own R process (its peak, VmHWM, its own), OpenBLAS on one thread, the
# steps of one width in turn, `reps` times (the median is reported).
#   Rscript wide.R RESULTS_DIR WORK_DIR     driver: writes wide.md
#   Rscript wide.R STEP FILE P               one step
# TOLVANE_BENCH_WIDE_P sets the widths (default 1000,3000),
# TOLVANE_BENCH_WIDE_REPS the repetitions (default 3,1, one per width).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), load_average()
report <- function(step, seconds, values, extra = NA_real_, extra2 = NA_real_) {
  cat(sprintf("RESULT %s %.3f %.1f %s %.17g %.17g\n", step, seconds, peak_mb(),
              paste(sprintf("%.17g", values), collapse = ","), extra, extra2))
}
timed <- function(expr) system.time(expr)[["elapsed"]]
# The p x p (or larger) matrices an object holds.
square_matrices <- function(x, p) {
  if (is.matrix(x)) return(as.integer(nrow(x) >= p && ncol(x) >= p))
  if (is.list(x) && !is.environment(x)) return(sum(vapply(x, square_matrices, 0L, p = p)))
  0L
}

if (length(args) >= 3L && args[1] %in% c("write", "fit", "fit_avx2", "lm")) {
  step <- args[1]
  file <- args[2]
  p <- as.integer(args[3])
  if (step == "write") {
    # The data of bench/R/second_pass.R's wide file.
    n <- 5000L
    set.seed(12)
    x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%04d", seq_len(p))))
    d <- as.data.frame(x)
    d$y <- drop(x %*% rnorm(p)) + rnorm(n)
    data.table::fwrite(d, file)
    report("write", 0, 0)
  } else if (step == "lm") {
    data.table::setDTthreads(1L)
    t <- timed({
      d <- data.table::fread(file, data.table = FALSE, nThread = 1L)
      m <- stats::lm(y ~ ., d)
    })
    report("lm", t, coef(m), length(serialize(m, NULL)) / 2^20, square_matrices(unclass(m), p))
  } else {
    if (step == "fit_avx2") options(tolvane.fold_kernels = "avx2")
    loadNamespace("tolvane")
    t <- timed(fit <- tolvane::foldlm(y ~ ., file, threads = 1L))
    report(step, t, coef(fit), length(serialize(fit, NULL)) / 2^20,
           square_matrices(unclass(fit), p))
  }
  quit(save = "no")
}

results <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
widths <- as.integer(strsplit(Sys.getenv("TOLVANE_BENCH_WIDE_P", "1000,3000"), ",")[[1L]])
reps <- as.integer(strsplit(Sys.getenv("TOLVANE_BENCH_WIDE_REPS", "3,1"), ",")[[1L]])
reps <- rep_len(reps, length(widths))
env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
         "OPENBLAS_NUM_THREADS=1")
run_step <- function(step, file, p) {
  message(sprintf("%s %s", step, basename(file)))
  out <- system2(rscript, c(file.path(here, "wide.R"), step, file, p), stdout = TRUE, env = env)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", step, ":\n", paste(out, collapse = "\n"))
  v <- strsplit(line, " ", fixed = TRUE)[[1L]]
  num <- function(s) suppressWarnings(as.numeric(s))
  list(seconds = num(v[3L]), peak = num(v[4L]), values = num(strsplit(v[5L], ",")[[1L]]),
       size = num(v[6L]), squares = num(v[7L]))
}
cpu <- sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
flags <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1L]
avx512 <- grepl("avx512f", flags, fixed = TRUE)
md <- c("# Wide files", "",
        sprintf(paste("`y ~ .` over p numeric columns and 5,000 rows of a CSV file, one thread",
                      "each, each step in its own R process, OpenBLAS on one thread, the median",
                      "of the runs given (%s; %s, %s AVX-512; %d cores, shared, load average %s",
                      "when it started)."),
                format(Sys.Date()), cpu, if (avx512) "with" else "without",
                parallel::detectCores(), load_average()), "",
        "| p | runs | foldlm(y ~ ., file) | the same, AVX2 kernels | fread + lm(y ~ .) | foldlm / lm (AVX2) | fit's size, matrices of p x p or more | lm's size, matrices of p x p or more |",
        "|---|---|---|---|---|---|---|---|")
notes <- character()
for (i in seq_along(widths)) {
  p <- widths[i]
  csv <- file.path(work, sprintf("wide-%d.csv", p))
  if (!file.exists(csv)) run_step("write", csv, p)
  runs <- list()
  for (r in seq_len(reps[i])) {
    for (step in c("fit", "fit_avx2", "lm")) runs[[step]][[r]] <- run_step(step, csv, p)
  }
  med <- function(step, what = "seconds") stats::median(vapply(runs[[step]], `[[`, 0, what))
  at <- function(step) sprintf("%.2f s, %.0f MB", med(step), med(step, "peak"))
  md <- c(md, sprintf("| %s | %d | %s | %s | %s | %.2f (%.2f) | %.1f MB, %d | %.1f MB, %d |",
                      format(p, big.mark = ","), reps[i], at("fit"), at("fit_avx2"), at("lm"),
                      med("fit") / med("lm"), med("fit_avx2") / med("lm"),
                      runs$fit[[1L]]$size, as.integer(runs$fit[[1L]]$squares),
                      runs$lm[[1L]]$size, as.integer(runs$lm[[1L]]$squares)))
  notes <- c(notes, sprintf("p = %s: coefficients' largest difference from lm's %.1e.",
                            format(p, big.mark = ","),
                            max(abs(runs$fit[[1L]]$values - runs$lm[[1L]]$values))))
}
md <- c(md, "", notes, "", sprintf("Load average when it ended: %s.", load_average()), "")
writeLines(md, file.path(results, "wide.md"))
cat(md, sep = "\n")
