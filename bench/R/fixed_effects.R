# Fixed effects absorbed: foldlm(y ~ x1 + x2 | firm + year) beside the peer
# package's feols, side by side in one run.
#   Rscript fixed_effects.R RESULTS_DIR WORK_DIR      driver: writes RESULTS_DIR/fixed-effects.md
#   Rscript fixed_effects.R STEP ...                   one step in its own process (its peak alone)
# The peer is loaded from TOLVANE_PEERS_LIB (/work/peers-lib).  Sizes:
# TOLVANE_BENCH_FE_MEMORY_ROWS (1e6, with 1e5 firms), TOLVANE_BENCH_FE_STREAM_ROWS (2e7,
# with TOLVANE_BENCH_FE_STREAM_LEVELS = 1e6 firms); 20 years in both.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), fe_panel(), fe_result(), fe_result_row()
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
.libPaths(c(.libPaths(), peers))
f <- y ~ x1 + x2 | firm + year

best_of <- function(k, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  times <- vapply(seq_len(k), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0)
  min(times)
}

step <- args[1]
if (step == "memory") {
  n <- as.numeric(Sys.getenv("TOLVANE_BENCH_FE_MEMORY_ROWS", "1e6"))
  d <- fe_panel(n, 1e5, 1)
  rows <- list()
  for (threads in c(1L, 4L)) {
    t_fold <- best_of(3, fit <- tolvane::foldlm(f, d, threads = threads))
    t_peer <- best_of(3, peer <- fixest::feols(f, d, nthreads = threads))
    t_fold_cl <- best_of(3, fit_cl <- tolvane::foldlm(f, d, threads = threads, vcov = ~firm))
    t_peer_cl <- best_of(3, peer_cl <- fixest::feols(f, d, nthreads = threads, vcov = ~firm))
    rel <- function(a, b) max(abs(a - b) / abs(b))
    rows[[length(rows) + 1L]] <- data.frame(
      threads = threads, foldlm_s = t_fold, feols_s = t_peer,
      foldlm_cluster_s = t_fold_cl, feols_cluster_s = t_peer_cl,
      passes = fit$passes, passes_cluster = fit_cl$passes,
      coef_rel_diff = rel(coef(fit), coef(peer)),
      se_iid_rel_diff = rel(sqrt(diag(vcov(fit))), sqrt(diag(stats::vcov(peer, vcov = "iid")))),
      se_cluster_rel_diff = rel(sqrt(diag(vcov(fit_cl))), sqrt(diag(stats::vcov(peer_cl)))))
  }
  out <- do.call(rbind, rows)
  write.csv(out, args[2], row.names = FALSE)
  quit(save = "no")
}
if (step == "make_csv") {
  n <- as.numeric(args[2])
  g <- as.numeric(args[3])
  file <- args[4]
  # Written in pieces of 2M rows, so that making the file holds one piece.
  pieces <- ceiling(n / 2e6)
  for (i in seq_len(pieces)) {
    rows <- min(2e6, n - (i - 1) * 2e6)
    data.table::fwrite(fe_panel(rows, g, 100 + i), file, append = i > 1L)
  }
  quit(save = "no")
}
if (step == "stream") {
  t <- system.time(fit <- tolvane::foldlm(f, args[2], chunk_rows = 250000L, vcov = ~firm))[["elapsed"]]
  fe_result("foldlm", t, coef(fit), sqrt(diag(vcov(fit))), sprintf("passes=%d", fit$passes))
  quit(save = "no")
}
if (step == "peer") {
  t <- system.time({
    d <- data.table::fread(args[2])
    peer <- fixest::feols(f, d, vcov = ~firm, nthreads = 1L)
  })[["elapsed"]]
  fe_result("fread+feols", t, coef(peer), sqrt(diag(stats::vcov(peer))))
  quit(save = "no")
}

# --- driver ----------------------------------------------------------------------
results <- args[1]
work <- args[2]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(here, "fixed_effects.R")
memory_csv <- file.path(work, "fe-memory.csv")
system2(rscript, c(me, "memory", memory_csv))
mem <- read.csv(memory_csv)

stream_rows <- as.numeric(Sys.getenv("TOLVANE_BENCH_FE_STREAM_ROWS", "2e7"))
stream_levels <- as.numeric(Sys.getenv("TOLVANE_BENCH_FE_STREAM_LEVELS", "1e6"))
csv <- file.path(work, sprintf("fe-%g.csv", stream_rows))
if (!file.exists(csv)) system2(rscript, c(me, "make_csv", stream_rows, stream_levels, csv))
run <- function(what) fe_result_row(system2(rscript, c(me, what, csv), stdout = TRUE))
s_fold <- run("stream")
s_peer <- run("peer")
rel <- function(a, b) max(abs(a - b) / abs(b))

md <- c(
  "# Fixed effects absorbed: foldlm(y ~ x1 + x2 | firm + year) beside feols",
  "",
  sprintf("Made by `Rscript bench/R/fixed_effects.R bench/results build/bench` on %s (%s, R %s, %d cores shared with other work; OPENBLAS_NUM_THREADS=%s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), utils::sessionInfo()$running,
          getRversion(), parallel::detectCores(), Sys.getenv("OPENBLAS_NUM_THREADS", "unset")),
  sprintf("The peer is fixest %s (feols).", utils::packageVersion("fixest", lib.loc = peers)),
  "",
  sprintf("## In memory: %s rows, 100,000 firms and 20 years", format(as.numeric(Sys.getenv("TOLVANE_BENCH_FE_MEMORY_ROWS", "1e6")), big.mark = ",", scientific = FALSE)),
  "",
  "Best of three runs each, the same data frame; `threads` is foldlm's `threads` and feols' `nthreads`.",
  "foldlm absorbs the firms and takes the 20 years as dummies. A data frame of numeric columns is fitted from its columns",
  "in native code: the level sums, the years' counts by firm (their dummies' part of the factor from those counts), the rows",
  "less their projection on both effects folded alone; with `vcov = ~firm` the scores are summed by firm from the same",
  "residuals. `passes` counts what the general way (a stream, weights, a subset) reads: sums and fold, and the scores.",
  "",
  "| threads | foldlm (s) | feols (s) | ratio | foldlm, ~firm (s) | feols, ~firm (s) | ratio | passes | coef rel. diff | iid SE rel. diff | ~firm SE rel. diff |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %d / %d | %.1e | %.1e | %.1e |",
          mem$threads, mem$foldlm_s, mem$feols_s, mem$foldlm_s / mem$feols_s,
          mem$foldlm_cluster_s, mem$feols_cluster_s, mem$foldlm_cluster_s / mem$feols_cluster_s,
          mem$passes, mem$passes_cluster, mem$coef_rel_diff, mem$se_iid_rel_diff, mem$se_cluster_rel_diff),
  "",
  sprintf("## A CSV file of %s rows, %s firms and 20 years", format(stream_rows, big.mark = ",", scientific = FALSE),
          format(stream_levels, big.mark = ",", scientific = FALSE)),
  "",
  sprintf("The file is %.0f MB. Each step runs in its own R process, so each peak (VmHWM) is that step's alone.",
          file.size(csv) / 2^20),
  "foldlm reads the file in chunks of 250,000 rows (`vcov = ~firm`: sums, fold, scores);",
  "the peer reads it whole with data.table::fread and fits it with feols(vcov = ~firm, nthreads = 1).",
  "",
  "| step | seconds | peak memory (MB) | passes |",
  "|---|---:|---:|---:|",
  sprintf("| foldlm from the file | %.1f | %.0f | %s |", s_fold$seconds, s_fold$peak_mb, sub("passes=", "", s_fold$extra)),
  sprintf("| fread + feols | %.1f | %.0f | - |", s_peer$seconds, s_peer$peak_mb),
  "",
  sprintf("Largest relative difference of the coefficients %.1e, of the clustered standard errors %.1e.",
          rel(s_fold$coef, s_peer$coef), rel(s_fold$se, s_peer$se)))
writeLines(md, file.path(results, "fixed-effects.md"))
cat(md, sep = "\n")
