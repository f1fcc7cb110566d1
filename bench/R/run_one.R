# Runs one method of methods.R several times in this process and prints one
# line: method, median seconds, peak resident memory of the process (MB).
#   Rscript run_one.R METHOD RUNS
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "methods.R"))
method <- methods[[args[1]]]
# Packages load before the clock starts.
needs <- c(tolvane = "^foldlm", RcppEigen = "^eigen", RcppArmadillo = "^armadillo")
for (pkg in names(needs)) if (grepl(needs[[pkg]], args[1])) loadNamespace(pkg)
runs <- as.integer(args[2])
problem <- prepare(make_problem())
# Each process keeps only the inputs its method takes.
if (args[1] %in% c("foldlm", "lm")) problem$xi <- problem$x <- NULL
if (args[1] == "foldlm.fit") problem$xi <- problem$d <- NULL
if (!args[1] %in% c("foldlm", "lm", "foldlm.fit")) problem$x <- problem$d <- NULL
gc()
inputs_mb <- peak_rss_mb()
# Forget the peak of making the inputs: what follows is the fits' own.
try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
times <- vapply(seq_len(runs), function(i) {
  gc()
  system.time(b <- method(problem))[["elapsed"]]
}, 0)
cat(sprintf("RESULT %s %.4f %.1f %.1f\n", args[1], median(times), peak_rss_mb(), inputs_mb))
