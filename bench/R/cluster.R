# foldlm on a cluster of forked workers against one worker and against no
# cluster, on the million-row problem held in memory and split into CSV
# files; appends its section to results.md.
#   Rscript cluster.R RESULTS_DIR WORK_DIR
args <- commandArgs(trailingOnly = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(here, "methods.R"))
results <- args[1]
work <- args[2]
runs <- min(5L, as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "9")))
cores <- as.integer(system("nproc", intern = TRUE))
workers <- max(2L, min(4L, cores))
library(tolvane)

d <- make_problem()
parts <- 8L
files <- file.path(work, sprintf("part-%d-of-%d.csv", seq_len(parts), parts))
if (!all(file.exists(files))) {
  bounds <- floor(seq(0, nrow(d), length.out = parts + 1L))
  for (i in seq_len(parts)) {
    utils::write.csv(d[(bounds[i] + 1L):bounds[i + 1L], ], files[i], row.names = FALSE)
  }
}
levels <- list(g = levels(d$g))

median_time <- function(f) {
  out <- NULL
  t <- vapply(seq_len(runs), function(i) system.time(out <<- f())[["elapsed"]], 0)
  list(seconds = median(t), coef = coef(out))
}
# Each kind of data against its own fit without a cluster: the CSV files
# hold the numbers rounded to 15 digits.
reference <- list()
rows <- list()
measure <- function(label, data, cl, ...) {
  r <- median_time(function() foldlm(bench_formula, data, cluster = cl, ...))
  if (is.null(cl)) reference[[label]] <<- r$coef
  rows[[length(rows) + 1L]] <<- data.frame(
    data = label, workers = if (is.null(cl)) "none" else as.character(length(cl)),
    seconds = r$seconds, max_rel_diff = max(abs(r$coef / reference[[label]] - 1)))
}
measure("data frame", d, NULL)
measure(sprintf("%d CSV files", parts), files, NULL, xlev = levels, chunk_rows = 50000L)
for (w in c(1L, workers)) {
  cl <- parallel::makeForkCluster(w)
  measure("data frame", d, cl)
  measure(sprintf("%d CSV files", parts), files, cl, xlev = levels, chunk_rows = 50000L)
  parallel::stopCluster(cl)
}
tab <- do.call(rbind, rows)
one <- function(label) tab$seconds[tab$data == label & tab$workers == "1"]
tab$speedup_vs_1 <- sprintf("%.2f", vapply(tab$data, one, 0) / tab$seconds)
tab$seconds <- sprintf("%.2f", tab$seconds)
tab$max_rel_diff <- sprintf("%.1e", tab$max_rel_diff)

md <- c(sprintf("## Clusters: forked workers on %d usable cores, %s rows (median of %d runs)",
                cores, format(nrow(d), big.mark = ","), runs), "",
        paste("*max_rel_diff*: largest relative difference of a coefficient from the fit",
              "of the same data without a cluster. A data frame is sent to the workers a partition each (serialised),",
              "CSV files are read by the workers themselves."), "",
        paste0("| ", paste(names(tab), collapse = " | "), " |"),
        paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
        apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")), "")
cat(md, sep = "\n", file = file.path(results, "results.md"), append = TRUE)
message("appended the cluster section to ", file.path(results, "results.md"))
