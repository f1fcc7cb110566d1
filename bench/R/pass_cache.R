# A robust covariance with the fit from a CSV file: foldlm(vcov = "hetero")
# (its pass reads the chunks the fit kept, R/pass_cache.R), against the fit
# followed by vcov(fit, type = "HC1", data = file) (the pass parses the file
# again), the fit with cache = TRUE and its later pass, and fread +
# fixest::feols(vcov = "hetero").  Each step runs in its own R process (its
# peak, VmHWM, its own), OpenBLAS on one thread; the steps of one size and
# thread count run in turn, each `reps` times (the median is reported), so
# that the machine's load falls on all of them alike.
#   Rscript pass_cache.R RESULTS_DIR WORK_DIR     driver: writes pass-cache.md
#   Rscript pass_cache.R STEP FILE THREADS        one step
# TOLVANE_BENCH_CACHE_ROWS sets the file's rows (default 1e7),
# TOLVANE_BENCH_CACHE_THREADS the thread counts (default 1,8),
# TOLVANE_BENCH_CACHE_REPS the repetitions (default 3).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), load_average(), write_pass_data()
f <- y ~ x1 + x2 + x3 + x4 + x5 + g
report <- function(step, seconds, values, extra = NA_real_) {
  cat(sprintf("RESULT %s %.3f %.1f %s %.17g\n", step, seconds, peak_mb(),
              paste(sprintf("%.17g", values), collapse = ","), extra))
}
timed <- function(expr) system.time(expr)[["elapsed"]]

steps <- c("write", "fit", "fit_then_hc1", "fit_hc1", "fit_hc1_avx2", "kept", "feols")
if (length(args) >= 3L && args[1] %in% steps) {
  step <- args[1]
  file <- args[2]
  threads <- as.integer(args[3])
  if (step == "write") {
    write_pass_data(threads, file)
    report("write", 0, 0)
    quit(save = "no")
  }
  if (step == "feols") {
    data.table::setDTthreads(threads)
    suppressPackageStartupMessages(library(fixest))
    fixest::setFixest_nthreads(threads)
    t <- timed({
      d <- data.table::fread(file, nThread = threads)
      m <- fixest::feols(f, d, vcov = "hetero")
    })
    report("feols", t, fixest::se(m))
    quit(save = "no")
  }
  loadNamespace("tolvane")
  # The AVX2 kernels, as most processors run them (this one has AVX-512).
  if (step == "fit_hc1_avx2") options(tolvane.fold_kernels = "avx2")
  if (step == "fit") {
    t <- timed(fit <- tolvane::foldlm(f, file, threads = threads))
    report("fit", t, sqrt(diag(vcov(fit))))
  } else if (step == "fit_then_hc1") {
    t <- timed({
      fit <- tolvane::foldlm(f, file, threads = threads)
      v <- vcov(fit, type = "HC1", data = file)
    })
    report("fit_then_hc1", t, sqrt(diag(v)))
  } else if (step %in% c("fit_hc1", "fit_hc1_avx2")) {
    t <- timed(fit <- tolvane::foldlm(f, file, threads = threads, vcov = "hetero"))
    report(step, t, sqrt(diag(vcov(fit))))
  } else if (step == "kept") {
    # The fit keeping its cache, then the pass from it (its time the extra).
    t <- timed(fit <- tolvane::foldlm(f, file, threads = threads, cache = TRUE))
    t2 <- timed(v <- vcov(fit, type = "HC1", data = file))
    report("kept", t, sqrt(diag(v)), t2)
  }
  quit(save = "no")
}

results <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
n <- as.numeric(Sys.getenv("TOLVANE_BENCH_CACHE_ROWS", "10000000"))
thread_counts <- as.integer(strsplit(Sys.getenv("TOLVANE_BENCH_CACHE_THREADS", "1,8"), ",")[[1L]])
reps <- as.integer(Sys.getenv("TOLVANE_BENCH_CACHE_REPS", "3"))
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
libs <- paste(c(.libPaths(), peers), collapse = .Platform$path.sep)
env <- c(sprintf("R_LIBS=%s", libs), "OPENBLAS_NUM_THREADS=1")

run_step <- function(step, file, threads) {
  message(sprintf("%s %s, %d thread(s)", step, basename(file), threads))
  out <- system2(rscript, c(file.path(here, "pass_cache.R"), step, file, threads),
                 stdout = TRUE, env = env)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", step, ":\n", paste(out, collapse = "\n"))
  p <- strsplit(line, " ", fixed = TRUE)[[1L]]
  num <- function(v) suppressWarnings(as.numeric(v))
  list(seconds = num(p[3L]), peak = num(p[4L]),
       values = num(strsplit(p[5L], ",")[[1L]]), extra = num(p[6L]))
}
rows_label <- function(n) format(n, big.mark = ",", scientific = FALSE)
csv <- file.path(work, sprintf("pass-%d.csv", as.integer(n)))
if (!file.exists(csv)) run_step("write", csv, n)
cpu <- sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
flags <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1L]
avx512 <- grepl("avx512f", flags, fixed = TRUE)
started <- load_average()

md <- c("# A robust covariance with the fit, from the pass cache", "",
        sprintf(paste("`%s` on a CSV file of %s rows (five numeric columns and a factor of 4",
                      "levels, %.0f MB); each step in its own R process, OpenBLAS on one thread,",
                      "median of %d runs, the steps of a row run in turn (%s; %s, %s AVX-512;",
                      "%d cores, shared, load average %s when it started). A step's threads are",
                      "the fit's `threads`, fread's `nThread` and fixest's `nthreads`."),
                deparse(f), rows_label(n), file.size(csv) / 2^20, reps, format(Sys.Date()), cpu,
                if (avx512) "with" else "without", parallel::detectCores(), started), "",
        paste("The fits run the fold's widest kernels (AVX-512 here) but for the column",
              "`options(tolvane.fold_kernels = \"avx2\")`, the AVX2 kernels most processors run."),
        "",
        "| threads | fit | fit + vcov(fit, type = \"HC1\", data = file) | foldlm(vcov = \"hetero\") | the same, AVX2 kernels | foldlm(cache = TRUE); its HC1 pass | fread + feols(vcov = \"hetero\") | foldlm(vcov = \"hetero\") / feols (AVX2) | fit + pass / feols |",
        "|---|---|---|---|---|---|---|---|---|")
notes <- character()
for (threads in thread_counts) {
  runs <- list()
  for (r in seq_len(reps)) {
    for (step in c("fit", "fit_then_hc1", "fit_hc1", "fit_hc1_avx2", "kept", "feols")) {
      runs[[step]][[r]] <- run_step(step, csv, threads)
    }
  }
  med <- function(step, what = "seconds") stats::median(vapply(runs[[step]], `[[`, 0, what))
  at <- function(step) sprintf("%.2f s, %.0f MB", med(step), med(step, "peak"))
  md <- c(md, sprintf("| %d | %s | %s | %s | %s | %s; %.2f s | %s | %.2f (%.2f) | %.2f |", threads,
                      at("fit"), at("fit_then_hc1"), at("fit_hc1"), at("fit_hc1_avx2"),
                      at("kept"), med("kept", "extra"), at("feols"),
                      med("fit_hc1") / med("feols"), med("fit_hc1_avx2") / med("feols"),
                      med("fit_then_hc1") / med("feols")))
  notes <- c(notes, sprintf(paste("%d thread(s): HC1 standard errors of foldlm(vcov = \"hetero\")",
                                  "%.1e from feols's, of the kept cache's pass %.1e (largest",
                                  "relative difference)."),
                            threads,
                            max(abs(runs$fit_hc1[[1L]]$values / runs$feols[[1L]]$values - 1)),
                            max(abs(runs$kept[[1L]]$values / runs$feols[[1L]]$values - 1))))
}
md <- c(md, "", notes, "", sprintf("Load average when it ended: %s.", load_average()), "")
writeLines(md, file.path(results, "pass-cache.md"))
cat(md, sep = "\n")
