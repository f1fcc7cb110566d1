# foldglm over CSV partitions: in one process, on a 4-worker PSOCK cluster,
# and as Slurm batch jobs through future.batchtools, each with workers that
# keep their rows and with partitions sent on every pass
# (options(tolvane.glm_workers = FALSE)); the jobs each Slurm fit submitted.
# Writes glm-distributed.md.
#   SLURM_CONF=... Rscript glm_slurm.R RESULTS_DIR WORK_DIR
# Without SLURM_CONF (tools/service-slurm.sh start DIR writes one) the
# Slurm rows are left out.  TOLVANE_BENCH_GLM_ROWS sets the rows (4e6);
# TOLVANE_BENCH_GLM_EVERY_PASS=0 leaves out the fits that send the
# partitions on every pass, and TOLVANE_BENCH_GLM_APPEND=1 adds the table to
# the file instead of writing it anew.
args <- commandArgs(trailingOnly = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                       value = TRUE))))
source(file.path(here, "common.R"))
results <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "3"))
n <- as.integer(Sys.getenv("TOLVANE_BENCH_GLM_ROWS", "4000000"))
parts <- 4L
every_pass <- Sys.getenv("TOLVANE_BENCH_GLM_EVERY_PASS", "1") != "0"
library(tolvane)

set.seed(7)
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n),
                g = factor(sample(letters[1:6], n, TRUE)))
d$y <- rpois(n, exp(0.3 + 0.4 * d$x1 - 0.2 * d$x2 + 0.5 * d$x3 +
                      c(0, 0.2, -0.1, 0.3, 0.1, -0.2)[as.integer(d$g)]))
f <- y ~ x1 + x2 + x3 + g
files <- file.path(work, sprintf("glm-part-%d.csv", seq_len(parts)))
bounds <- floor(seq(0, n, length.out = parts + 1L))
for (i in seq_len(parts)) {
  data.table::fwrite(d[(bounds[i] + 1L):bounds[i + 1L], ], files[i])
}
levels <- list(g = levels(d$g))
ref <- coef(glm(f, poisson(), d))

jobs_known <- function() {
  out <- suppressWarnings(system2("scontrol", c("show", "job", "-o"), stdout = TRUE,
                                  stderr = FALSE))
  as.integer(sub("^JobId=([0-9]+) .*", "\\1", out[grepl("^JobId=", out)]))
}

rows <- list()
# The fits that send the partitions on every pass run once (on Slurm they
# take a minute).
measure <- function(where, how, cluster, slurm = FALSE) {
  old <- options(tolvane.glm_workers = how == "workers keep their rows")
  on.exit(options(old), add = TRUE)
  runs <- if (how == "sent on every pass") 1L else runs
  t <- numeric(runs)
  jobs <- NA_integer_
  fit <- NULL
  for (r in seq_len(runs)) {
    before <- if (slurm) max(c(0L, jobs_known()))
    t[r] <- system.time(fit <- foldglm(f, files, poisson(), xlev = levels, chunk_rows = 50000L,
                                       cluster = cluster, threads = 1L))[["elapsed"]]
    if (slurm) jobs <- length(setdiff(jobs_known(), seq_len(before)))
  }
  rows[[length(rows) + 1L]] <<- data.frame(
    where = where, partitions = how, runs = runs, seconds = median(t), iterations = fit$iter,
    jobs = jobs, max_rel_diff = max(abs(coef(fit) / ref - 1)))
}

load_before <- load_average()
measure("one process", "read in turn", NULL)
cl <- parallel::makePSOCKcluster(4)
lib <- .libPaths()
parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), lib)
measure("PSOCK cluster, 4 workers", "workers keep their rows", cl)
if (every_pass) measure("PSOCK cluster, 4 workers", "sent on every pass", cl)
parallel::stopCluster(cl)
if (nzchar(Sys.getenv("SLURM_CONF")) && requireNamespace("future.batchtools", quietly = TRUE)) {
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))
  options(future.cache.path = file.path(work, "future"))
  old_plan <- future::plan(future.batchtools::batchtools_slurm,
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    workers = parts, resources = list(walltime = 600, memory = 1000, ncpus = 1))
  measure("Slurm, batchtools_slurm", "workers keep their rows", "future", TRUE)
  if (every_pass) measure("Slurm, batchtools_slurm", "sent on every pass", "future", TRUE)
  future::plan(old_plan)
}
load_after <- load_average()

tab <- do.call(rbind, rows)
one <- tab$seconds[tab$where == "one process"]
tab$vs_one_process <- sprintf("%.2fx", tab$seconds / one)
tab$seconds <- sprintf("%.2f", tab$seconds)
tab$jobs <- ifelse(is.na(tab$jobs), "", as.character(tab$jobs))
tab$max_rel_diff <- sprintf("%.1e", tab$max_rel_diff)
cpu <- sub("^model name\\s*:\\s*", "",
           grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
avx512 <- any(grepl("\\bavx512f\\b", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)))
md <- c("# foldglm on a cluster and on Slurm", "",
        sprintf(paste("Poisson regression y ~ x1 + x2 + x3 + g on %s rows in %d CSV files",
                      "(chunk_rows = 50,000, one thread per process), median of %d runs (of one",
                      "for the fits that send the partitions on every pass);",
                      "`max_rel_diff` is the largest relative difference of a coefficient",
                      "from glm() on the data frame. `jobs`: the batch jobs one fit submitted.",
                      "Slurm is a single node on the same machine (tools/service-slurm.sh);",
                      "batchtools_slurm waits batchtools' scheduler.latency of 1 s after each",
                      "job it submits."),
                format(n, big.mark = ","), parts, runs), "",
        sprintf("Processor: %s (%s avx512f); %d cores; load average %s before, %s after.",
                cpu, if (avx512) "with" else "without", parallel::detectCores(),
                load_before, load_after), "",
        paste("| where | partitions | runs | seconds | vs one process | iterations | jobs |",
              "max_rel_diff |"),
        "|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %d | %s | %s | %d | %s | %s |", tab$where, tab$partitions, tab$runs,
                tab$seconds,
                tab$vs_one_process, tab$iterations, tab$jobs, tab$max_rel_diff))
out <- file.path(results, "glm-distributed.md")
if (Sys.getenv("TOLVANE_BENCH_GLM_APPEND") == "1" && file.exists(out)) {
  md <- c(readLines(out), "", sub("^# ", "## ", md))
}
writeLines(md, out)
cat(md, sep = "\n")
