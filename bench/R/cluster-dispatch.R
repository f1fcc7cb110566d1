# The cluster dispatch of one commit against another's, side by side in one
# run: foldlm over 4 CSV partitions on a forked cluster of 2 workers, small
# partitions (where the dispatch's own cost shows) and larger ones.  Each
# library is loaded in its own R process; the processes alternate, rounds
# times.  Writes bench/results/cluster-dispatch.md.
#   Rscript bench/R/cluster-dispatch.R NEW_LIB OLD_LIB RESULTS_MD [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
new_lib <- normalizePath(args[1])
old_lib <- normalizePath(args[2])
out_md <- args[3]
rounds <- if (length(args) >= 4L) as.integer(args[4]) else 3L
work <- tempfile("dispatch-bench")
dir.create(work)

write_parts <- function(rows, tag) {
  set.seed(3)
  files <- file.path(work, sprintf("%s-%d.csv", tag, 1:4))
  for (f in files) {
    d <- data.frame(x1 = rnorm(rows), x2 = runif(rows), x3 = rnorm(rows),
                    g = sample(letters[1:5], rows, TRUE))
    d$y <- 1 + d$x1 - 2 * d$x2 + 0.5 * d$x3 + as.integer(factor(d$g)) + rnorm(rows)
    utils::write.csv(d, f, row.names = FALSE)
  }
  files
}
cases <- list(small = write_parts(1000L, "small"), large = write_parts(250000L, "large"))

# One process: the median of `fits` fits of each case on one cluster.
child <- '
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
library(tolvane)
cases <- readRDS(args[2])
cl <- parallel::makeForkCluster(2)
levels <- list(g = letters[1:5])
res <- sapply(names(cases), function(name) {
  fits <- if (name == "small") 21L else 7L
  foldlm(y ~ x1 + x2 + x3 + g, cases[[name]], xlev = levels, cluster = cl)
  median(replicate(fits, system.time(
    foldlm(y ~ x1 + x2 + x3 + g, cases[[name]], xlev = levels, cluster = cl,
           chunk_rows = 50000L))[["elapsed"]]))
})
parallel::stopCluster(cl)
cat(paste(names(res), res), sep = "\n")
'
script <- file.path(work, "child.R")
writeLines(child, script)
cases_rds <- file.path(work, "cases.rds")
saveRDS(cases, cases_rds)
run <- function(lib) {
  lines <- system2(file.path(R.home("bin"), "Rscript"), c(script, lib, cases_rds), stdout = TRUE,
                   env = "OPENBLAS_NUM_THREADS=1")
  parts <- strsplit(lines, " ")
  stats::setNames(as.numeric(vapply(parts, `[`, "", 2L)), vapply(parts, `[`, "", 1L))
}
times <- list(new = list(), old = list())
for (r in seq_len(rounds)) {
  times$old[[r]] <- run(old_lib)
  times$new[[r]] <- run(new_lib)
}
# Every process's medians, to show the spread.
spread <- function(which, case) {
  paste(formatC(vapply(times[[which]], `[[`, 0, case), digits = 3, format = "f"), collapse = " ")
}
med <- function(which, case) median(vapply(times[[which]], `[[`, 0, case))
tab <- data.frame(
  case = c("4 x 1000 rows", "4 x 250000 rows"),
  old_seconds = c(med("old", "small"), med("old", "large")),
  new_seconds = c(med("new", "small"), med("new", "large")))
tab$new_over_old <- tab$new_seconds / tab$old_seconds
tab$difference_ms <- 1000 * (tab$new_seconds - tab$old_seconds)
fmt <- function(x) formatC(x, digits = 4, format = "g")
lines <- c(
  "# Cluster dispatch: forked children with clusterCall() against parallel's worker messages",
  "",
  sprintf("`Rscript bench/R/cluster-dispatch.R NEW_LIB OLD_LIB %s %d`, %s, R %s, %d cores.",
          basename(out_md), rounds, format(Sys.time(), "%Y-%m-%d"), getRversion(),
          parallel::detectCores()),
  "foldlm(y ~ x1 + x2 + x3 + g) over 4 CSV files on makeForkCluster(2), chunk_rows = 50000;",
  sprintf("median seconds per fit (21 fits small, 7 large, per process; median of %d alternating processes each).",
          rounds),
  "old (OLD_LIB, here main at 7a8d8e2): parallel's EXEC/VALUE messages written to the nodes' connections; new: one forked",
  "child (mcparallel) per partition running parallel::clusterCall(), waited on with mccollect().",
  "",
  "| case | old s | new s | new / old | new - old, ms |",
  "|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s |", tab$case, fmt(tab$old_seconds), fmt(tab$new_seconds),
          formatC(tab$new_over_old, digits = 3, format = "f"),
          formatC(tab$difference_ms, digits = 1, format = "f")),
  "",
  sprintf("Per process, seconds: small old %s; new %s. Large old %s; new %s.",
          spread("old", "small"), spread("new", "small"), spread("old", "large"),
          spread("new", "large")))
writeLines(lines, out_md)
cat(lines, sep = "\n")
unlink(work, recursive = TRUE)
