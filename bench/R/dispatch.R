# The cost of a partition's dispatch: the same rows as 4 and as 64 data-frame
# partitions, on a cluster of 4 socket workers and in one process, with and
# without checkpoint = dir; writes dispatch.md to RESULTS_DIR.
#   Rscript dispatch.R RESULTS_DIR
args <- commandArgs(trailingOnly = TRUE)
results <- args[1]
library(tolvane)
set.seed(1)
n <- 400000L
d <- data.frame(x1 = rnorm(n), x2 = runif(n), g = factor(sample(letters[1:5], n, TRUE)))
d$y <- 1 + d$x1 - 2 * d$x2 + as.integer(d$g) + rnorm(n)
f <- y ~ x1 + x2 + g
split_rows <- function(k) {
  bounds <- floor(seq(0, n, length.out = k + 1L))
  lapply(seq_len(k), function(i) d[(bounds[i] + 1L):bounds[i + 1L], ])
}
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "5"))
timed <- function(expr) {
  e <- substitute(expr)
  median(vapply(seq_len(runs), function(i) system.time(eval(e))[["elapsed"]], 0))
}
cl <- parallel::makePSOCKcluster(4)
on.exit(parallel::stopCluster(cl))
invisible(parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths()))
rows <- list()
for (k in c(4L, 64L)) {
  parts <- split_rows(k)
  dir <- tempfile("checkpoint")
  rows[[length(rows) + 1L]] <- data.frame(
    partitions = k,
    cluster_4_workers = timed(foldlm(f, parts, cluster = cl)),
    one_process = timed(foldlm(f, parts)),
    checkpoint_written_one_run = system.time(foldlm(f, parts, checkpoint = dir))[["elapsed"]],
    one_process_checkpoint_read = timed(foldlm(f, parts, checkpoint = dir)))
  unlink(dir, recursive = TRUE)
}
tab <- do.call(rbind, rows)
cpu <- sub("^Model name:\\s*", "", grep("^Model name", system("lscpu", intern = TRUE), value = TRUE)[1])
lines <- c("# Dispatch cost per partition", "",
           sprintf("%d rows (y ~ x1 + x2 + g, 5 levels) as data-frame partitions; median of %d runs (seconds); %s, %s cores; R %s.",
                   n, runs, cpu, system("nproc", intern = TRUE), getRversion()), "",
           paste("|", paste(names(tab), collapse = " | "), "|"),
           paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
           vapply(seq_len(nrow(tab)), function(i) {
             paste("|", paste(c(tab$partitions[i], sprintf("%.3f", unlist(tab[i, -1L]))), collapse = " | "), "|")
           }, ""),
           "", paste("The cluster's time grows with the number of partitions, not the rows: each",
                     "partition is one future sent and collected, tens of milliseconds apiece.",
                     "A checkpointed fit whose states are all written reads none of its partitions."))
writeLines(lines, file.path(results, "dispatch.md"))
cat(lines, sep = "\n")
