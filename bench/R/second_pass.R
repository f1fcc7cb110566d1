# The passes after a foldlm fit over a CSV file, beside the fit itself and
# beside the file read whole: residuals(fit, data = file) against the fit's
# own time and against data.table::fread + predict(); vcov(type = "HC1",
# data = file) against the fit and against fread + fixest::feols(vcov =
# "hetero"); one-row chunks at three sizes (the cost per row); and a wide
# file (y ~ . over 1,000 columns) against fread + lm(), with the fit's
# size.  Each step runs in its own R process (its peak, VmHWM, its own),
# OpenBLAS on one thread; the thread counts are those of each row.  The
# files are generated under the work directory.
#   Rscript second_pass.R RESULTS_DIR WORK_DIR          driver: writes second-pass.md
#   Rscript second_pass.R STEP FILE THREADS [RDS]       one step
# TOLVANE_BENCH_PASS_ROWS sets the long files' sizes (default 2e6,1e7),
# TOLVANE_BENCH_PASS_THREADS the thread counts of the larger (default 1,8),
# TOLVANE_BENCH_ONE_ROW the one-row-chunk sizes (default 5000,20000,100000).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), load_average(), write_pass_data()
f <- y ~ x1 + x2 + x3 + x4 + x5 + g
report <- function(step, seconds, values, extra = NA_real_) {
  cat(sprintf("RESULT %s %.3f %.1f %s %.17g\n", step, seconds, peak_mb(),
              paste(sprintf("%.17g", values), collapse = ","), extra))
}
timed <- function(expr) system.time(expr)[["elapsed"]]

steps <- c("write", "write_wide", "fit", "residuals", "hc1", "predict", "feols", "one_row",
           "wide_fit", "wide_lm")
if (length(args) >= 3L && args[1] %in% steps) {
  step <- args[1]
  file <- args[2]
  threads <- as.integer(args[3])
  rds <- if (length(args) >= 4L) args[4]
  if (step == "write") {
    write_pass_data(threads, file)
    report("write", 0, 0)
    quit(save = "no")
  }
  if (step == "write_wide") {
    p <- threads
    n <- 5000L
    set.seed(12)
    x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%04d", seq_len(p))))
    d <- as.data.frame(x)
    d$y <- drop(x %*% rnorm(p)) + rnorm(n)
    data.table::fwrite(d, file)
    report("write_wide", 0, 0)
    quit(save = "no")
  }
  if (step %in% c("predict", "feols", "wide_lm")) data.table::setDTthreads(threads)
  if (step == "fit") {
    t <- timed(fit <- tolvane::foldlm(f, file, threads = threads))
    saveRDS(fit, rds)
    report("fit", t, sqrt(diag(vcov(fit))))
  } else if (step == "residuals") {
    loadNamespace("tolvane")
    fit <- readRDS(rds)
    t <- timed(r <- residuals(fit, data = file))
    report("residuals", t, sqrt(diag(vcov(fit))), sum(r^2))
  } else if (step == "hc1") {
    loadNamespace("tolvane")
    fit <- readRDS(rds)
    t <- timed(v <- vcov(fit, type = "HC1", data = file))
    report("hc1", t, sqrt(diag(v)))
  } else if (step == "predict") {
    # The residuals of the same model from the file read whole: the lm fit
    # made beforehand, its residuals computed from the rows as read.
    d <- data.table::fread(file, data.table = FALSE, nThread = threads)
    ref <- stats::lm(f, d)
    rm(d)
    invisible(gc())
    t <- timed({
      d <- data.table::fread(file, data.table = FALSE, nThread = threads)
      r <- d$y - stats::predict(ref, d)
    })
    report("predict", t, 0, sum(r^2))
  } else if (step == "feols") {
    suppressPackageStartupMessages(library(fixest))
    fixest::setFixest_nthreads(threads)
    t <- timed({
      d <- data.table::fread(file, nThread = threads)
      m <- fixest::feols(f, d, vcov = "hetero")
    })
    report("feols", t, fixest::se(m))
  } else if (step == "one_row") {
    t <- timed(fit <- tolvane::foldlm(f, file, chunk_rows = 1L, threads = threads))
    report("one_row", t, coef(fit), nobs(fit))
  } else if (step == "wide_fit") {
    t <- timed(fit <- tolvane::foldlm(y ~ ., file, threads = threads))
    report("wide_fit", t, coef(fit), length(serialize(fit, NULL)) / 2^20)
  } else if (step == "wide_lm") {
    t <- timed({
      d <- data.table::fread(file, data.table = FALSE, nThread = threads)
      m <- stats::lm(y ~ ., d)
    })
    report("wide_lm", t, coef(m), length(serialize(m, NULL)) / 2^20)
  }
  quit(save = "no")
}

results <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
sizes <- as.numeric(strsplit(Sys.getenv("TOLVANE_BENCH_PASS_ROWS", "2000000,10000000"), ",")[[1L]])
big_threads <- as.integer(strsplit(Sys.getenv("TOLVANE_BENCH_PASS_THREADS", "1,8"), ",")[[1L]])
one_rows <- as.numeric(strsplit(Sys.getenv("TOLVANE_BENCH_ONE_ROW", "5000,20000,100000"), ",")[[1L]])
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
libs <- paste(c(.libPaths(), peers), collapse = .Platform$path.sep)
env <- c(sprintf("R_LIBS=%s", libs), "OPENBLAS_NUM_THREADS=1")

run_step <- function(step, file, threads, rds = NULL) {
  message(sprintf("%s %s, %d thread(s)", step, basename(file), threads))
  out <- system2(rscript, c(file.path(here, "second_pass.R"), step, file, threads, rds),
                 stdout = TRUE, env = env)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", step, ":\n", paste(out, collapse = "\n"))
  p <- strsplit(line, " ", fixed = TRUE)[[1L]]
  num <- function(v) suppressWarnings(as.numeric(v))  # "NA" where a step has no value
  list(seconds = num(p[3L]), peak = num(p[4L]),
       values = num(strsplit(p[5L], ",")[[1L]]), extra = num(p[6L]))
}
csv_for <- function(n, step = "write", name = sprintf("pass-%d.csv", as.integer(n))) {
  csv <- file.path(work, name)
  if (!file.exists(csv)) run_step(step, csv, n)
  csv
}
rows_label <- function(n) format(n, big.mark = ",", scientific = FALSE)
cpu <- sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
flags <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1L]
avx512 <- grepl("avx512f", flags, fixed = TRUE)

md <- c("# Passes after a foldlm fit, and the default thread count", "",
        sprintf(paste("`%s` on CSV files of five numeric columns and a factor of 4 levels;",
                      "each step in its own R process, OpenBLAS on one thread (%s; %s, %s AVX-512;",
                      "%d cores, shared, load average %s when it started). A step's threads are",
                      "the fit's `threads` (the passes run on the fit's), fread's `nThread` and",
                      "fixest's `nthreads`, as the row says."),
                deparse(f), format(Sys.Date()), cpu, if (avx512) "with" else "without",
                parallel::detectCores(), load_average()), "")

# Residuals and HC1 after the fit, against the fit's own time on the same threads.
md <- c(md, "## Residuals and HC1 over a file, against the fit on the same threads", "",
        "| rows | threads | fit | residuals(fit, data = file) | vcov(fit, type = \"HC1\", data = file) | fread + predict() | fread + feols(vcov = \"hetero\") | residuals / fit | HC1 / fit | HC1 / feols | fit + HC1 / feols |",
        "|---|---|---|---|---|---|---|---|---|---|---|")
notes <- character()
for (n in sizes) {
  csv <- csv_for(n)
  for (threads in if (n == min(sizes)) 1L else big_threads) {
    rds <- file.path(work, sprintf("pass-fit-%d-%d.rds", as.integer(n), threads))
    fit <- run_step("fit", csv, threads, rds)
    res <- run_step("residuals", csv, threads, rds)
    hc1 <- run_step("hc1", csv, threads, rds)
    # lm() of the larger files holds gigabytes: the file read whole is
    # compared on the smallest only.
    pred <- if (n == min(sizes)) run_step("predict", csv, threads) else {
      list(seconds = NA_real_, peak = NA_real_, extra = NA_real_)
    }
    fe <- run_step("feols", csv, threads)
    md <- c(md, sprintf("| %s | %d | %.2f s | %.2f s, %.0f MB | %.2f s, %.0f MB | %.2f s, %.0f MB | %.2f s, %.0f MB | %.2f | %.2f | %.2f | %.2f |",
                        rows_label(n), threads, fit$seconds, res$seconds, res$peak, hc1$seconds,
                        hc1$peak, pred$seconds, pred$peak, fe$seconds, fe$peak,
                        res$seconds / fit$seconds, hc1$seconds / fit$seconds,
                        hc1$seconds / fe$seconds, (fit$seconds + hc1$seconds) / fe$seconds))
    notes <- c(notes, sprintf(paste("%s rows, %d thread(s): HC1 standard errors %.1e from",
                                    "feols's (largest relative difference)%s."),
                              rows_label(n), threads, max(abs(hc1$values / fe$values - 1)),
                              if (is.na(pred$extra)) "" else {
                                sprintf("; residuals' sum of squares %.1e from fread + predict's",
                                        abs(res$extra / pred$extra - 1))
                              }))
    unlink(rds)
  }
}
md <- c(md, "", notes, "")

# One-row chunks: the cost per row at three sizes.
md <- c(md, "## One-row chunks", "",
        "`foldlm(f, file, chunk_rows = 1, threads = 1)`: every chunk one row; the time per row should not grow with the rows.", "",
        "| rows | seconds | ms per row |", "|---|---|---|")
for (n in one_rows) {
  csv <- csv_for(n, name = sprintf("pass-one-%d.csv", as.integer(n)))
  got <- run_step("one_row", csv, 1L)
  md <- c(md, sprintf("| %s | %.1f | %.3f |", rows_label(n), got$seconds, 1000 * got$seconds / n))
}
md <- c(md, "")

# A wide file.
wide <- csv_for(1000, step = "write_wide", name = "pass-wide-1000.csv")
wf <- run_step("wide_fit", wide, 1L)
wl <- run_step("wide_lm", wide, 1L)
md <- c(md, "## A wide file", "",
        "`y ~ .` over 1,000 numeric columns and 5,000 rows, one thread each.", "",
        "| step | seconds | peak MB | object (serialized) MB |", "|---|---|---|---|",
        sprintf("| foldlm(y ~ ., file) | %.2f | %.0f | %.1f |", wf$seconds, wf$peak, wf$extra),
        sprintf("| fread + lm(y ~ .) | %.2f | %.0f | %.1f |", wl$seconds, wl$peak, wl$extra), "",
        sprintf("foldlm takes %.2f times the time of fread + lm; coefficients' largest difference %.1e.",
                wf$seconds / wl$seconds, max(abs(wf$values - wl$values))), "")

writeLines(md, file.path(results, "second-pass.md"))
cat(md, sep = "\n")
