# The native loop's speed beside its peers: GLM iterations in memory
# (foldglm against fastglm and fixest::feglm) and the fold of a numeric
# matrix (foldlm.fit against RcppEigen's LDLT, speedglm's speedlm.fit and
# LAPACK's dtpqrt),
# one thread and eight. Each competitor runs in its own R process (median
# of the runs, peak resident memory of that process); the driver runs them
# one after another in one sitting and writes the table of ratios.
#   R_LIBS=/work/peers-lib Rscript native.R all RESULTS_FILE   the whole comparison
#   Rscript native.R one PROBLEM METHOD THREADS RUNS          one competitor
# OpenBLAS runs on one thread in every process (OPENBLAS_NUM_THREADS=1): the
# threads compared are the methods' own.
# dtpqrt: LAPACK's blocked triangular-pentagonal QR from R's own LAPACK
# folding the same rows a sub-block at a time (bench/R/dtpqrt.c, built with
# R CMD SHLIB in a temporary directory), the coefficients by backsolve().
# Its sub-block rows and block size (TOLVANE_BENCH_DTPQRT_ROWS, _NB) default
# to the fastest found at p = 100 on one thread (median of 3): 8192 rows
# and nb = 12, 0.693 s (4096 rows: 0.725 s at nb 12, 0.751 at 16, 0.916 at
# 32, 1.203 at 64; 2048 rows 0.735-0.797 s at nb 8-24; 16384 rows 0.777 s
# at nb 16).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

glm_rows <- as.integer(Sys.getenv("TOLVANE_BENCH_GLM_ROWS", "1000000"))

# 20 numeric predictors; a logistic or a Poisson response.
glm_problem <- function(kind, rows = glm_rows) {
  set.seed(11)
  x <- matrix(rnorm(rows * 20), rows, dimnames = list(NULL, paste0("x", 1:20)))
  eta <- drop(x %*% seq(-0.5, 0.5, length.out = 20))
  d <- as.data.frame(x)
  d$y <- if (kind == "logit") stats::rbinom(rows, 1, stats::plogis(0.3 + eta))
         else stats::rpois(rows, exp(0.2 + 0.5 * eta))
  d
}

# n x p numeric predictors (an intercept besides) and a response.
# (x for foldlm.fit, which adds the intercept; xi = cbind(1, x) for the
# peers; only the one asked for is kept, so that each process's peak is its
# method's.)
lm_problem <- function(p, with_ones) {
  rows <- if (p >= 200) 500000L else 1000000L
  set.seed(12)
  x <- matrix(rnorm(rows * p), rows)
  y <- drop(x %*% seq(-1, 1, length.out = p)) + rnorm(rows)
  if (with_ones) list(xi = cbind(1, x), y = y) else list(x = x, y = y)
}

glm_methods <- list(
  foldglm = function(d, fam, threads) coef(tolvane::foldglm(y ~ ., d, fam, threads = threads)),
  fastglm_llt = function(d, fam, threads) coef(fastglm::fastglm(d$xi, d$y, fam, method = 2L)),
  fastglm_ldlt = function(d, fam, threads) coef(fastglm::fastglm(d$xi, d$y, fam, method = 3L)),
  feglm = function(d, fam, threads) {
    f <- stats::as.formula(paste("y ~", paste0("x", 1:20, collapse = " + ")))
    fixest::feglm(f, d$frame, family = fam, nthreads = threads)$coefficients
  })

lm_methods <- list(
  foldlm.fit = function(p, threads) coef(tolvane::foldlm.fit(p$x, p$y, threads = threads)),
  eigen_ldlt = function(p, threads) RcppEigen::fastLmPure(p$xi, p$y, method = 3L)$coefficients,
  speedlm.fit = function(p, threads) coef(speedglm::speedlm.fit(p$y, p$xi)),
  dtpqrt = function(p, threads) {
    a <- .Call("bench_dtpqrt", p$x, p$y,
               as.integer(Sys.getenv("TOLVANE_BENCH_DTPQRT_ROWS", "8192")),
               as.integer(Sys.getenv("TOLVANE_BENCH_DTPQRT_NB", "12")))
    k <- ncol(p$x) + 1L
    backsolve(a[seq_len(k), seq_len(k)], a[seq_len(k), k + 1L])
  })

# Builds bench/R/dtpqrt.c against R's LAPACK and BLAS and loads it.
load_dtpqrt <- function() {
  work <- tempfile("dtpqrt")
  dir.create(work)
  file.copy(file.path(here, "dtpqrt.c"), work)
  so <- file.path(work, "dtpqrt.so")
  built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so,
                                                    file.path(work, "dtpqrt.c")),
                   stdout = FALSE, stderr = FALSE,
                   env = "PKG_LIBS='$(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)'")
  if (built != 0L) stop("R CMD SHLIB bench/R/dtpqrt.c failed")
  dyn.load(so)
}

run_one <- function(problem, method, threads, runs) {
  pkg <- c(foldglm = "tolvane", foldlm.fit = "tolvane", fastglm_llt = "fastglm",
           fastglm_ldlt = "fastglm", feglm = "fixest", eigen_ldlt = "RcppEigen",
           speedlm.fit = "speedglm", dtpqrt = "stats")[[method]]
  loadNamespace(pkg)
  if (method == "dtpqrt") load_dtpqrt()
  if (grepl("^glm_", problem)) {
    kind <- sub("^glm_", "", problem)
    frame <- glm_problem(kind)
    fam <- if (kind == "logit") stats::binomial() else stats::poisson()
    # Each method gets its own input: foldglm and feglm the data frame,
    # fastglm the model matrix made beforehand (untimed).
    d <- if (grepl("^fastglm", method)) {
      list(xi = cbind(1, as.matrix(frame[, 1:20])), y = frame$y)
    } else if (method == "feglm") list(frame = frame) else frame
    rm(frame)
    fit <- function() glm_methods[[method]](d, fam, threads)
  } else {
    p <- lm_problem(as.integer(sub("^lm_p", "", problem)),
                    !method %in% c("foldlm.fit", "dtpqrt"))
    fit <- function() lm_methods[[method]](p, threads)
  }
  gc()
  # (Sys.time() to the microsecond: system.time() counts whole milliseconds,
  # a tenth of a fit of 25 columns on 8 threads.)
  times <- vapply(seq_len(runs), function(i) {
    gc()
    start <- Sys.time()
    b <<- fit()
    as.numeric(difftime(Sys.time(), start, units = "secs"))
  }, 0)
  cat(sprintf("RESULT %s %s %d %.4f %.1f %s\n", problem, method, threads, median(times),
              peak_rss_mb(), paste(sprintf("%.10g", unname(b))[1:3], collapse = ",")))
}

if (args[1] == "one") {
  run_one(args[2], args[3], as.integer(args[4]), as.integer(args[5]))
} else if (args[1] == "all") {
  out_file <- args[2]
  runs <- Sys.getenv("TOLVANE_BENCH_RUNS", "3")
  rscript <- file.path(R.home("bin"), "Rscript")
  plan <- rbind(
    expand.grid(problem = c("glm_logit", "glm_poisson"),
                method = c("foldglm", "fastglm_llt", "fastglm_ldlt", "feglm"), threads = 1L,
                stringsAsFactors = FALSE),
    expand.grid(problem = c("glm_logit", "glm_poisson"), method = c("foldglm", "feglm"),
                threads = 8L, stringsAsFactors = FALSE),
    expand.grid(problem = c("lm_p25", "lm_p100"),
                method = c("foldlm.fit", "eigen_ldlt", "speedlm.fit", "dtpqrt"), threads = 1L,
                stringsAsFactors = FALSE),
    expand.grid(problem = c("lm_p25", "lm_p200"), method = "foldlm.fit", threads = c(1L, 8L),
                stringsAsFactors = FALSE))
  plan <- unique(plan)
  load_before <- readLines("/proc/loadavg")
  rows <- lapply(seq_len(nrow(plan)), function(i) {
    message(paste(plan[i, ], collapse = " "))
    out <- system2(rscript, c(file.path(here, "native.R"), "one", plan$problem[i],
                              plan$method[i], plan$threads[i], runs), stdout = TRUE,
                   env = "OPENBLAS_NUM_THREADS=1")
    line <- grep("^RESULT ", out, value = TRUE)
    if (length(line) != 1L) stop("no result from ", paste(plan[i, ], collapse = " "), ":\n",
                                 paste(tail(out, 10), collapse = "\n"))
    f <- strsplit(line, " ", fixed = TRUE)[[1L]]
    data.frame(problem = f[2], method = f[3], threads = as.integer(f[4]),
               seconds = as.numeric(f[5]), peak_mb = as.numeric(f[6]), coef = f[7])
  })
  res <- do.call(rbind, rows)
  load_after <- readLines("/proc/loadavg")
  ours <- res$method %in% c("foldglm", "foldlm.fit")
  # Every peer's time over ours on the same problem and thread count (and
  # ours on 8 threads against ours on 1): above 1, ours is faster.
  ratio <- vapply(seq_len(nrow(res)), function(i) {
    mine <- res$seconds[res$problem == res$problem[i] & ours & res$threads == res$threads[i]]
    if (ours[i]) {
      one <- res$seconds[res$problem == res$problem[i] & ours & res$threads == 1L]
      return(if (res$threads[i] > 1L && length(one)) one / res$seconds[i] else NA_real_)
    }
    if (length(mine) != 1L) return(NA_real_)
    res$seconds[i] / mine
  }, 0)
  res$ratio <- ifelse(is.na(ratio), "", sprintf("%.2f", ratio))
  lines <- c(
    "# The native loop beside its peers",
    "",
    sprintf("Run on %s, %s; one R process per line (median of %s runs, peak resident memory",
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), R.version.string, runs),
    "of that process), OpenBLAS on one thread. `ratio`: the peer's time over foldglm's or",
    "foldlm.fit's on the same problem and thread count (above 1: ours is faster); on our own",
    "lines with 8 threads, our time on one thread over it. The machine is shared (15 cores,",
    sprintf("other developers' jobs running): load average %s before, %s after.",
            paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
            paste(strsplit(load_after, " ")[[1]][1:3], collapse = " ")),
    "",
    sprintf("GLM problems: %d rows, 20 numeric predictors and an intercept (foldglm and feglm",
            glm_rows),
    "from the data frame with a formula, fastglm from the model matrix made beforehand).",
    "Linear problems: 1,000,000 rows at p = 25 and 100, 500,000 at p = 200, from the matrix.",
    sprintf(paste("dtpqrt: R's LAPACK (%s) folding the same rows, %s-row sub-blocks",
                  "copied as ours are, nb = %s (bench/R/dtpqrt.c)."),
            basename(La_library()), Sys.getenv("TOLVANE_BENCH_DTPQRT_ROWS", "8192"),
            Sys.getenv("TOLVANE_BENCH_DTPQRT_NB", "12")),
    "",
    "| problem | method | threads | seconds | peak MB | ratio | first coefficients |",
    "|---|---|---:|---:|---:|---:|---|",
    sprintf("| %s | %s | %d | %.4f | %.0f | %s | %s |", res$problem, res$method, res$threads,
            res$seconds, res$peak_mb, res$ratio, res$coef),
    "",
    "Command: `R_LIBS=/work/peers-lib Rscript bench/R/native.R all bench/results/native.md`")
  writeLines(lines, out_file)
}
