# The cost of a partition's dispatch, side by side in one run:
# - the same rows as 4, 16 and 64 data-frame partitions on a cluster of 4
#   socket workers (batches of consecutive partitions; with a timeout, one
#   partition a message), in one process, and with checkpoint = dir;
# - the same rows as 8 CSV files and as one file, in one process on 4
#   threads.
# Writes dispatch.md to RESULTS_DIR.
#   Rscript dispatch.R RESULTS_DIR
#   TOLVANE_BENCH_RUNS (5): runs of each, the median kept;
#   TOLVANE_BENCH_DISPATCH_FILE_ROWS (4e6): the files' rows.
args <- commandArgs(trailingOnly = TRUE)
results <- args[1]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # load_average()
library(tolvane)
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "5"))
timed <- function(expr) {
  e <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(runs), function(i) system.time(eval(e, env))[["elapsed"]], 0))
}
loads <- c(before = load_average())

set.seed(1)
n <- 400000L
d <- data.frame(x1 = rnorm(n), x2 = runif(n), g = factor(sample(letters[1:5], n, TRUE)))
d$y <- 1 + d$x1 - 2 * d$x2 + as.integer(d$g) + rnorm(n)
f <- y ~ x1 + x2 + g
split_rows <- function(k) {
  bounds <- floor(seq(0, n, length.out = k + 1L))
  lapply(seq_len(k), function(i) d[(bounds[i] + 1L):bounds[i + 1L], ])
}
cl <- parallel::makePSOCKcluster(4)
on.exit(parallel::stopCluster(cl))
invisible(parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths()))
ref <- coef(lm(f, d))
worst <- 0
rows <- list()
for (k in c(4L, 16L, 64L)) {
  parts <- split_rows(k)
  dir <- tempfile("checkpoint")
  check <- function(fit) worst <<- max(worst, abs(coef(fit) / ref - 1))
  check(foldlm(f, parts, cluster = cl))
  rows[[length(rows) + 1L]] <- data.frame(
    partitions = k,
    cluster_4_workers = timed(foldlm(f, parts, cluster = cl)),
    cluster_4_workers_timeout = timed(foldlm(f, parts, cluster = cl, timeout = 600)),
    one_process = timed(foldlm(f, parts)),
    checkpoint_written_one_run = system.time(foldlm(f, parts, checkpoint = dir))[["elapsed"]],
    one_process_checkpoint_read = timed(foldlm(f, parts, checkpoint = dir)))
  unlink(dir, recursive = TRUE)
}
tab <- do.call(rbind, rows)
tab$cluster_against_4 <- tab$cluster_4_workers / tab$cluster_4_workers[1L]

# Called inside a function whose frame holds 8 MB the fit never reads
# (and the partitions themselves), the formula naming one of its variables.
in_function <- function(k, timeout = NULL) {
  bulk <- runif(1e6)
  shift <- 0
  parts <- split_rows(k)
  foldlm(y ~ x1 + I(x2 - shift) + g, parts, cluster = cl, timeout = timeout)
}
frame_tab <- do.call(rbind, lapply(c(4L, 64L), function(k) {
  data.frame(partitions = k, cluster_4_workers = timed(in_function(k)),
             cluster_4_workers_timeout = timed(in_function(k, timeout = 600)))
}))

# Files: the same rows as 8 files and as one, each fit on 4 threads.
m <- as.numeric(Sys.getenv("TOLVANE_BENCH_DISPATCH_FILE_ROWS", "4e6"))
dir <- tempfile("files")
dir.create(dir)
set.seed(2)
per <- as.integer(m / 8)
files <- file.path(dir, sprintf("part-%d.csv", 1:8))
for (i in 1:8) {
  p <- data.frame(x1 = rnorm(per), x2 = runif(per), x3 = rnorm(per),
                  g = sample(letters[1:6], per, TRUE))
  p$y <- 1 + p$x1 - 2 * p$x2 + 0.5 * p$x3 + match(p$g, letters) + rnorm(per)
  data.table::fwrite(p, files[i])
}
whole <- file.path(dir, "whole.csv")
data.table::fwrite(data.table::rbindlist(lapply(files, data.table::fread)), whole)
ff <- y ~ x1 + x2 + x3 + g
levels <- list(g = letters[1:6])
one <- foldlm(ff, whole, threads = 4, xlev = levels)
eight <- foldlm(ff, files, threads = 4, xlev = levels)
file_diff <- max(abs(coef(eight) / coef(one) - 1))
file_tab <- data.frame(
  data = c("one file", "8 files"),
  rows = c(nobs(one), nobs(eight)),
  chunks = c(one$chunks, eight$chunks),
  seconds = c(timed(foldlm(ff, whole, threads = 4, xlev = levels)),
              timed(foldlm(ff, files, threads = 4, xlev = levels))))
file_tab$against_one_file <- file_tab$seconds / file_tab$seconds[1L]
unlink(dir, recursive = TRUE)
loads["after"] <- load_average()

info <- readLines("/proc/cpuinfo")
cpu <- sub("^[^:]*:[[:space:]]*", "", grep("^model name", info, value = TRUE)[1L])
avx512 <- grepl("avx512f", grep("^flags", info, value = TRUE)[1L], fixed = TRUE)
md_table <- function(tab, digits) {
  cells <- vapply(tab, function(col) {
    if (is.numeric(col) && any(col != round(col))) sprintf(paste0("%.", digits, "f"), col)
    else as.character(col)
  }, character(nrow(tab)))
  if (!is.matrix(cells)) cells <- matrix(cells, nrow = 1L)
  c(paste("|", paste(names(tab), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
    apply(cells, 1L, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
lines <- c(
  "# Dispatch cost per partition", "",
  sprintf(paste("%s (%s), %s cores; load average %s before and %s after (1, 5, 15 minutes);",
                "R %s; median of %d runs (seconds)."),
          cpu, if (avx512) "with avx512f" else "without avx512f", system("nproc", intern = TRUE),
          loads[["before"]], loads[["after"]], getRversion(), runs), "",
  sprintf(paste("%d rows (y ~ x1 + x2 + g, 5 levels) as 4, 16 and 64 data-frame partitions, on a",
                "cluster of 4 socket workers (makePSOCKcluster(4)) and in one process."), n), "",
  md_table(tab, 3), "",
  paste("*cluster_4_workers*: with at least two partitions a worker, each worker is sent one run",
        "of consecutive partitions, folds them and merges their states before it replies: two",
        "messages a worker, not two a partition. *cluster_4_workers_timeout*: with",
        "`timeout = 600`, each partition goes out alone (its deadline is its own), two messages a",
        "partition, as every partition did before. *cluster_against_4*: cluster_4_workers over",
        "its 4-partition time. A checkpointed fit whose states are all written reads none of its",
        "partitions. Largest relative difference of the cluster fits' coefficients from lm():",
        sprintf("%.1e.", worst)), "",
  paste("The same fits on the cluster called inside a function whose frame holds an 8 MB vector",
        "the fit never reads (and the partitions), the formula naming one of its variables",
        "(`y ~ x1 + I(x2 - shift) + g`): the partitions go out with a small environment holding",
        "`shift` alone in place of the frame."), "",
  md_table(frame_tab, 3), "",
  sprintf(paste("%.0f rows (y ~ x1 + x2 + x3 + g, 6 levels) as one CSV file and as 8 files of",
                "%d rows, `foldlm(threads = 4)` in one process, chunks cut by size."), m, per), "",
  md_table(file_tab, 3), "",
  sprintf(paste("Largest relative difference of the 8 files' coefficients from the one file's:",
                "%.1e. Each file's types are guessed from its own first rows, which are read and",
                "cut on R's thread before the file's reading ahead begins: that is most of what",
                "the 8 files take beyond the one file."), file_diff))
writeLines(lines, file.path(results, "dispatch.md"))
cat(lines, sep = "\n")
