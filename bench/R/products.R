# The trailing update's products on one thread: foldlm.fit on a million rows
# at 25 and 100 columns with each build of the native loop's products
# (options(tolvane.fold_kernels): "auto" the processor's widest, "avx2" the
# AVX2 build, "blas" the BLAS's dgemm as processors without AVX2 take it),
# beside RcppEigen's LDLT and speedglm's speedlm.fit on the same rows. Each
# competitor runs in its own R process, median of 5 runs after one warm-up;
# rounds alternate the order of the competitors.
#   R_LIBS=/work/peers-lib Rscript bench/R/products.R all RESULTS_FILE
#   Rscript bench/R/products.R one P METHOD
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))

problem <- function(p) {
  set.seed(12)
  rows <- 1000000L
  x <- matrix(rnorm(rows * p), rows)
  list(x = x, y = drop(x %*% seq(-1, 1, length.out = p)) + rnorm(rows))
}

methods <- list(
  tolvane_auto = function(d) coef(tolvane::foldlm.fit(d$x, d$y, threads = 1L)),
  tolvane_avx2 = function(d) coef(tolvane::foldlm.fit(d$x, d$y, threads = 1L)),
  tolvane_blas = function(d) coef(tolvane::foldlm.fit(d$x, d$y, threads = 1L)),
  eigen_ldlt = function(d) RcppEigen::fastLmPure(d$xi, d$y, method = 3L)$coefficients,
  speedlm_fit = function(d) speedglm::speedlm.fit(d$y, d$xi)$coefficients
)

if (identical(args[[1L]], "one")) {
  p <- as.integer(args[[2L]])
  method <- args[[3L]]
  d <- problem(p)
  if (!startsWith(method, "tolvane")) {
    d$xi <- cbind(1, d$x)
    d$x <- NULL
  } else {
    options(tolvane.fold_kernels = sub("tolvane_", "", method))
  }
  f <- methods[[method]]
  invisible(f(d))
  times <- replicate(5L, system.time(f(d))[["elapsed"]])
  cat(sprintf("RESULT %s %.4f\n", method, stats::median(times)))
  quit(save = "no")
}

out_file <- args[[2L]]
available <- function(method) {
  pkg <- switch(method, eigen_ldlt = "RcppEigen", speedlm_fit = "speedglm", "tolvane")
  requireNamespace(pkg, quietly = TRUE)
}
run_one <- function(p, method) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(file.path(here, "products.R"), "one", p, method),
                 stdout = TRUE, stderr = TRUE, env = "OPENBLAS_NUM_THREADS=1")
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", method, ":\n", paste(out, collapse = "\n"))
  as.numeric(strsplit(line, " ")[[1L]][3L])
}
cpuinfo <- readLines("/proc/cpuinfo")
cpu_field <- function(name) sub(".*:\\s*", "", grep(paste0("^", name, "\\s*:"), cpuinfo, value = TRUE)[1L])
cpu <- sprintf("%s, family %s model %s", cpu_field("model name"), cpu_field("cpu family"), cpu_field("model"))
flags <- grep("^flags", cpuinfo, value = TRUE)[1L]
avx512 <- grepl("avx512f", flags)
load_before <- load_average()
rows <- list()
for (p in c(25L, 100L)) {
  todo <- Filter(available, names(methods))
  secs <- stats::setNames(numeric(length(todo)), todo)
  for (round in 1:2) {
    order <- if (round == 1L) todo else rev(todo)
    for (m in order) secs[[m]] <- secs[[m]] + run_one(p, m) / 2
  }
  rows[[length(rows) + 1L]] <- data.frame(columns = p, method = names(secs), seconds = secs,
                                          x_ldlt = if ("eigen_ldlt" %in% todo) secs[["eigen_ldlt"]] / secs else NA,
                                          x_speedlm = if ("speedlm_fit" %in% todo) secs[["speedlm_fit"]] / secs else NA)
}
tab <- do.call(rbind, rows)
lines <- c(
  "# The trailing update's products, one thread (bench/R/products.R)",
  "",
  sprintf("One run, %s UTC; R %s; %s (%s AVX-512); OpenBLAS on one thread; %d CPUs visible.",
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), getRversion(), cpu,
          if (avx512) "with" else "without", parallel::detectCores()),
  sprintf("Load average (1, 5, 15 minutes) %s at the start, %s at the end.", load_before, load_average()),
  "A million rows; seconds are the mean over two rounds (the order reversed in the second) of each process's median of 5 runs.",
  "*tolvane_auto*: the processor's widest build (AVX-512 products where it has them); *tolvane_avx2*: the AVX2 build of the products, as on processors with AVX2 and no AVX-512; *tolvane_blas*: the BLAS's dgemm for the trailing updates, as before the AVX2 products.",
  "",
  "| columns | method | seconds | x eigen_ldlt | x speedlm_fit |",
  "|---|---|---|---|---|",
  sprintf("| %d | %s | %.3f | %.2f | %.2f |", tab$columns, tab$method, tab$seconds, tab$x_ldlt, tab$x_speedlm))
writeLines(lines, out_file)
cat(lines, sep = "\n")
