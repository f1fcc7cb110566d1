# One stream chunk's fold on threads: the native loop alone (no reading, no
# model frame) on what foldlm folds for each 8 MiB chunk of the file of
# bench/R/design_csv.R, 130,000 rows and 54 columns (five numeric columns,
# factors of 30 and 20 levels as indicators of the levels seen), once from
# the design's columns (tolvane_fold_design, as a stream's chunks are
# folded) and once from the same rows as a model matrix (tolvane_fold_rows),
# at 1, 2, 4 and 8 threads; with a workspace kept from call to call (as a
# stream keeps one for its chunks) and without, and, given a library of
# the package at an earlier commit, that package beside, in the same run.
# Each library is its own R process; the processes alternate, round after
# round, and each figure is the median over the rounds of the mean of 30
# calls.
#   R_LIBS=LIB OPENBLAS_NUM_THREADS=1 \
#     Rscript bench/R/chunk_fold.R RESULTS_DIR [BASELINE_LIB]
#       writes RESULTS_DIR/chunk-fold.md; TOLVANE_BENCH_BASELINE names the
#       baseline in the table, TOLVANE_BENCH_RUNS rounds (default 5)
#   Rscript bench/R/chunk_fold.R one      one round of this R_LIBS (internal)
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # load_average()

one <- function() {
  loadNamespace("tolvane")
  set.seed(1)
  n <- 130000L
  x <- replicate(5, rnorm(n), simplify = FALSE)
  g <- sample.int(30L, n, TRUE)
  h <- sample.int(20L, n, TRUE)
  cols <- lapply(x, function(v) list(v, NULL, NULL, 0L, NULL))
  indicator <- function(codes, k, j) {
    t <- numeric(k)
    t[j] <- 1
    list(NULL, codes, NULL, k, t)
  }
  for (j in 2:30) cols[[length(cols) + 1L]] <- indicator(g, 30L, j)
  for (j in 2:20) cols[[length(cols) + 1L]] <- indicator(h, 20L, j)
  p <- length(cols) + 1L
  y <- rnorm(n)
  mat <- cbind(1, do.call(cbind, x), outer(g, 2:30, "==") + 0, outer(h, 2:20, "==") + 0)
  r0 <- matrix(0, p, p)
  z0 <- numeric(p)
  ns <- asNamespace("tolvane")
  # The entries took no workspace before it came.
  has_ws <- exists("C_tolvane_fold_workspace", envir = ns)
  f_design <- get("C_tolvane_fold_design", envir = ns)
  f_rows <- get("C_tolvane_fold_rows", envir = ns)
  fold <- function(kind, th, ws) {
    a <- list(r0, z0)
    a <- if (kind == "design") c(list(f_design), a, list(cols, y, NULL, TRUE)) else
      c(list(f_rows), a, list(mat, 1L, y, NULL, TRUE))
    a <- c(a, list(NA_integer_, th, NA_integer_))
    if (has_ws) a <- c(a, list(ws))
    do.call(.Call, a)
  }
  reps <- 30L
  for (th in c(1L, 2L, 4L, 8L)) {
    for (use_ws in if (has_ws) c(FALSE, TRUE) else FALSE) {
      ws <- if (use_ws) .Call(get("C_tolvane_fold_workspace", envir = ns)) else NULL
      for (kind in c("design", "matrix")) {
        fold(kind, th, ws)
        ms <- system.time(for (r in seq_len(reps)) fold(kind, th, ws))[["elapsed"]] / reps * 1e3
        cat(sprintf("RESULT %s %d %s %.3f\n", kind, th, use_ws, ms))
      }
      if (use_ws) .Call(get("C_tolvane_fold_workspace_free", envir = ns), ws)
    }
  }
}

if (length(args) >= 1L && args[1L] == "one") {
  one()
  quit(save = "no")
}

results <- args[1L]
baseline_lib <- if (length(args) >= 2L) args[2L] else ""
baseline <- Sys.getenv("TOLVANE_BENCH_BASELINE", "an earlier commit")
rounds <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "5"))
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "chunk_fold.R")

run <- function(who) {
  lib <- Sys.getenv("R_LIBS")
  if (who == "before") lib <- paste(baseline_lib, lib, sep = ":")
  out <- suppressWarnings(system2(rscript, c(self, "one"), stdout = TRUE, stderr = TRUE,
                                  env = sprintf("R_LIBS=%s", lib)))
  lines <- grep("^RESULT ", out, value = TRUE)
  if (!length(lines)) stop("no result from ", who, ":\n", paste(out, collapse = "\n"))
  f <- do.call(rbind, strsplit(lines, " ", fixed = TRUE))
  data.frame(who = who, kind = f[, 2L], threads = as.integer(f[, 3L]),
             workspace = as.logical(f[, 4L]), ms = as.numeric(f[, 5L]), stringsAsFactors = FALSE)
}

whos <- c("this", if (nzchar(baseline_lib)) "before")
load_at_start <- load_average()
all <- do.call(rbind, lapply(seq_len(rounds), function(r) do.call(rbind, lapply(whos, run))))
load_at_end <- load_average()
tab <- stats::aggregate(ms ~ who + kind + threads + workspace, all, stats::median)
at <- function(who, kind, th, ws) {
  v <- tab$ms[tab$who == who & tab$kind == kind & tab$threads == th & tab$workspace == ws]
  if (length(v)) v else NA_real_
}
cell <- function(v, one) if (is.na(v)) "" else sprintf("%.1f (%.2fx)", v, one / v)
rows <- character()
for (kind in c("design", "matrix")) {
  for (th in c(1L, 2L, 4L, 8L)) {
    b <- at("before", kind, th, FALSE)
    a <- at("this", kind, th, FALSE)
    w <- at("this", kind, th, TRUE)
    rows <- c(rows, sprintf("| %s | %d | %s | %s | %s |", kind, th,
                            cell(b, at("before", kind, 1L, FALSE)),
                            cell(a, at("this", kind, 1L, FALSE)),
                            cell(w, at("this", kind, 1L, TRUE))))
  }
}
lines <- c(
  "# One stream chunk's fold on threads (bench/R/chunk_fold.R)", "",
  paste("The native loop alone on one 8 MiB chunk of the file of bench/R/design_csv.R as foldlm",
        "folds it: 130,000 rows, 54 columns (five numeric columns; factors of 30 and 20 levels",
        "as indicators), from the design's columns (*design*, as a stream's chunks fold) and from",
        "the same rows as a model matrix (*matrix*)."),
  sprintf(paste("One run, %s; R %s; OpenBLAS on one thread; %d CPUs visible; load average",
                "(1, 5, 15 minutes) %s at the start, %s at the end."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          parallel::detectCores(), load_at_start, load_at_end),
  sprintf(paste("Each library in its own R process, alternating, %d rounds; each figure the",
                "median over the rounds of the mean of 30 calls, in ms, with the speed-up over",
                "one thread of the same column."), rounds), "",
  sprintf("| fold | threads | before (%s) | this tree, fresh buffers per call | this tree, a workspace kept from call to call (a stream's chunks) |",
          baseline),
  "|---|---|---|---|---|",
  rows)
writeLines(lines, file.path(results, "chunk-fold.md"))
cat(lines, sep = "\n")
