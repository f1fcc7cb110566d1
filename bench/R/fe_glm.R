# A Poisson model with two absorbed effects from a CSV file:
# foldglm(y ~ x1 + x2 | firm + year, file, family = poisson()) beside fread +
# the peer package's fepois on 8 threads, each in its own R process.
#   Rscript fe_glm.R RESULTS_DIR WORK_DIR      driver: writes RESULTS_DIR/fe-glm.md
#   Rscript fe_glm.R STEP ...                   one step in its own process (its peak alone)
# The peer is loaded from TOLVANE_PEERS_LIB (/work/peers-lib).  Size:
# TOLVANE_BENCH_FE_GLM_ROWS (3e6 rows, with TOLVANE_BENCH_FE_GLM_LEVELS = 1e5
# firms); 20 years.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), fe_result(), fe_result_row()
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
.libPaths(c(.libPaths(), peers))
f <- y ~ x1 + x2 | firm + year
threads <- 8L

# Counts with a firm and a year effect; x1 is correlated with the firm's.
panel <- function(n, g, seed) {
  set.seed(seed)
  firm <- sample.int(g, n, replace = TRUE)
  year <- sample.int(20L, n, replace = TRUE) + 1999L
  fe <- sin(firm) / 2
  x1 <- rnorm(n) + fe
  x2 <- rnorm(n)
  data.frame(firm = firm, year = year, x1 = x1, x2 = x2,
             y = rpois(n, exp(0.3 * x1 - 0.2 * x2 + fe + (year - 2010) / 20)))
}

step <- args[1]
if (step == "make_csv") {
  n <- as.numeric(args[2])
  g <- as.numeric(args[3])
  pieces <- ceiling(n / 2e6)
  for (i in seq_len(pieces)) {
    rows <- min(2e6, n - (i - 1) * 2e6)
    data.table::fwrite(panel(rows, g, 100 + i), args[4], append = i > 1L)
  }
  quit(save = "no")
}
if (step == "foldglm") {
  t <- system.time(fit <- tolvane::foldglm(f, args[2], family = poisson(), chunk_rows = 250000L,
                                           vcov = ~firm, threads = threads))[["elapsed"]]
  fe_result("foldglm", t, coef(fit), sqrt(diag(vcov(fit))),
         sprintf("iterations=%d,sweeps=%d", fit$iter, sum(fit$sweeps)))
  quit(save = "no")
}
if (step == "peer") {
  t <- system.time({
    d <- data.table::fread(args[2], nThread = threads)
    peer <- fixest::fepois(f, d, vcov = ~firm, nthreads = threads)
  })[["elapsed"]]
  fe_result("fread+fepois", t, coef(peer), sqrt(diag(stats::vcov(peer))),
         sprintf("iterations=%d", peer$iterations))
  quit(save = "no")
}

# --- driver ----------------------------------------------------------------------
results <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(here, "fe_glm.R")
rows <- as.numeric(Sys.getenv("TOLVANE_BENCH_FE_GLM_ROWS", "3e6"))
levels <- as.numeric(Sys.getenv("TOLVANE_BENCH_FE_GLM_LEVELS", "1e5"))
csv <- file.path(work, sprintf("fe-glm-%g.csv", rows))
if (!file.exists(csv)) system2(rscript, c(me, "make_csv", rows, levels, csv))
run <- function(what) fe_result_row(system2(rscript, c(me, what, csv), stdout = TRUE))
ours <- run("foldglm")
peer <- run("peer")
rel <- function(a, b) max(abs(a - b) / abs(b))
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
md <- c(
  "# Poisson with two absorbed effects from a CSV file: foldglm beside fread + fepois",
  "",
  sprintf("Made by `Rscript bench/R/fe_glm.R bench/results build/bench` on %s (%s, %s, R %s, %d cores shared with other work).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cpu, utils::sessionInfo()$running,
          getRversion(), parallel::detectCores()),
  sprintf("The peer is fixest %s (fepois), data.table %s (fread).",
          utils::packageVersion("fixest", lib.loc = peers), utils::packageVersion("data.table")),
  "",
  sprintf(paste("The file holds %s rows (%.0f MB): counts with %s firms and 20 years, `y ~ x1 + x2 | firm + year`,",
                "clustered by firm. Each step runs in its own R process, so each peak (VmHWM) is that step's alone."),
          format(rows, big.mark = ",", scientific = FALSE), file.size(csv) / 2^20,
          format(levels, big.mark = ",", scientific = FALSE)),
  sprintf(paste("foldglm reads the file in chunks of 250,000 rows on %d threads, keeps the rows' predictors,",
                "response and level codes, and iterates in memory; fread and fepois run on %d threads."),
          threads, threads),
  "",
  "| step | seconds | peak MB | iterations |",
  "|---|---:|---:|---|",
  sprintf("| %s | %.2f | %.0f | %s |", c(ours$step, peer$step), c(ours$seconds, peer$seconds),
          c(ours$peak_mb, peer$peak_mb), c(ours$extra, peer$extra)),
  "",
  sprintf("Largest relative difference of the coefficients: %.1e; of the clustered standard errors: %.1e.",
          rel(ours$coef, peer$coef), rel(ours$se, peer$se)),
  paste("(Both stop when the deviance changes by less than 1e-8 of itself; foldglm's covariance is",
        "glm()'s, from the weights of its last iteration, which is where the standard errors part at",
        "that tolerance.)"))
writeLines(md, file.path(results, "fe-glm.md"))
cat(md, sep = "\n")
