# A CSV file of numeric columns and two factors (30 and 20 levels), ten
# million rows: foldlm from the path on 1 and 8 threads, each chunk's design
# built inside the native loop, and with each chunk's model matrix built in
# R as before (options(tolvane.native_design = FALSE)), beside
# data.table::fread on 8 threads followed by fixest::feols on 8 threads.
# Each measurement is its own R process (one fit, so its peak memory, VmHWM,
# is that fit's); the competitors alternate, round after round, and the
# table gives the median of the rounds, all from one run.
#   R_LIBS=LIB:/work/peers-lib OPENBLAS_NUM_THREADS=1 \
#     Rscript bench/R/design_csv.R RESULTS_DIR WORK_DIR [BASELINE_LIB]
#       writes WORK_DIR/design-csv-ROWS.csv once (TOLVANE_BENCH_ROWS rows,
#       default 1e7), runs TOLVANE_BENCH_RUNS rounds (default 3) and writes
#       RESULTS_DIR/design-csv.md; BASELINE_LIB, a library holding the
#       package at an earlier commit (TOLVANE_BENCH_BASELINE names it in
#       the table), adds its native-design rows on 1 and 8 threads and its
#       model-matrix row on 8 to the same rounds (the "before" of a change)
#   Rscript bench/R/design_csv.R one WHAT FILE      one measurement (internal)
# fixest comes from R_LIBS=/work/peers-lib (its row is skipped without it).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average(), result_line(), result_row()

formula <- y ~ x1 + x2 + x3 + x4 + x5 + g + h

one <- function(what, file) {
  # The packages are loaded before the clock starts.
  for (pkg in c("data.table", if (startsWith(what, "foldlm")) "tolvane",
                if (what == "fread8_feols8") "fixest")) loadNamespace(pkg)
  threads <- if (grepl("_t8$", what)) 8L else 1L
  if (grepl("_matrix_", what)) options(tolvane.native_design = FALSE)
  started <- proc.time()[["elapsed"]]
  fit <- switch(sub("_before", "", sub("_t[18]$", "", what)),
    foldlm_native = , foldlm_matrix = tolvane::foldlm(formula, file, threads = threads),
    fread8_feols8 = fixest::feols(formula, data.table::fread(file, nThread = 8L), nthreads = 8L),
    stop("unknown ", what))
  seconds <- proc.time()[["elapsed"]] - started
  result_line(what, seconds, peak_mb(), fit, digits = 17L)
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L])
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
baseline_lib <- if (length(args) >= 3L) args[3L] else ""
baseline <- Sys.getenv("TOLVANE_BENCH_BASELINE", "an earlier commit")
rows <- as.numeric(Sys.getenv("TOLVANE_BENCH_ROWS", "1e7"))
rounds <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "3"))
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "design_csv.R")
file <- file.path(work, sprintf("design-csv-%.0f.csv", rows))

# Five normal columns, g of 30 levels and h of 20 (as strings), y linear in
# them: 54 coefficients. Written in blocks of a million rows.
if (!file.exists(file)) {
  set.seed(2027)
  dir.create(work, showWarnings = FALSE, recursive = TRUE)
  block <- 1e6
  for (start in seq(0, rows - 1, by = block)) {
    n <- min(block, rows - start)
    d <- data.table::as.data.table(matrix(round(rnorm(n * 5), 6), n, 5,
                                          dimnames = list(NULL, paste0("x", 1:5))))
    gi <- sample.int(30L, n, TRUE)
    hi <- sample.int(20L, n, TRUE)
    d$g <- sprintf("g%02d", gi)
    d$h <- sprintf("h%02d", hi)
    d$y <- round(drop(as.matrix(d[, 1:5]) %*% c(1, -1, 0.5, 2, 0)) + 0.05 * gi - 0.1 * hi +
                   rnorm(n), 6)
    data.table::fwrite(d, file, append = start > 0)
  }
}

has_fixest <- nzchar(system.file(package = "fixest"))
whats <- c("foldlm_native_t1", "foldlm_matrix_t1", "foldlm_native_t8", "foldlm_matrix_t8",
           if (has_fixest) "fread8_feols8",
           if (nzchar(baseline_lib)) c("foldlm_before_native_t1", "foldlm_before_native_t8",
                                       "foldlm_before_matrix_t8"))

run <- function(what) {
  message("design_csv: ", what)
  lib <- Sys.getenv("R_LIBS")
  if (grepl("_before", what)) lib <- paste(baseline_lib, lib, sep = ":")
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file), stdout = TRUE, stderr = TRUE,
                                  env = sprintf("R_LIBS=%s", lib)))
  result_row(out, what)
}

load_at_start <- load_average()
all <- do.call(rbind, lapply(seq_len(rounds), function(r) {
  cbind(round = r, do.call(rbind, lapply(whats, run)))
}))
load_at_end <- load_average()

tab <- do.call(rbind, lapply(whats, function(w) {
  d <- all[all$what == w, ]
  data.frame(what = w, seconds = stats::median(d$seconds), low = min(d$seconds),
             high = max(d$seconds), peak_mb = stats::median(d$peak_mb), rows = d$rows[1L],
             coef = d$coef[1L], same_every_round = length(unique(d$coef)) == 1L,
             stringsAsFactors = FALSE)
}))
at <- function(w) if (any(tab$what == w)) tab$seconds[tab$what == w] else NA_real_
feols <- at("fread8_feols8")
# The native design's fit against the model matrix's on as many threads:
# the coefficients printed to 17 digits are the same or not.
same_bits <- function(w) {
  other <- if (grepl("_before", w)) sub("_before", "", w) else
    sub("native", "matrix", sub("matrix", "native", w))
  if (!startsWith(w, "foldlm") || !any(tab$what == other)) return("")
  if (identical(tab$coef[tab$what == w], tab$coef[tab$what == other])) "yes" else "no"
}
ref <- if (has_fixest) tab$coef[tab$what == "fread8_feols8"] else tab$coef[1L]

label <- c(foldlm_native_t1 = "foldlm, native design, 1 thread",
           foldlm_matrix_t1 = "foldlm, model matrix per chunk (`tolvane.native_design = FALSE`), 1 thread",
           foldlm_native_t8 = "foldlm, native design, 8 threads",
           foldlm_matrix_t8 = "foldlm, model matrix per chunk (`tolvane.native_design = FALSE`), 8 threads",
           fread8_feols8 = "`fixest::feols(formula, fread(file, nThread = 8), nthreads = 8)`",
           foldlm_before_native_t1 = sprintf("foldlm before (%s), native design, 1 thread", baseline),
           foldlm_before_native_t8 = sprintf("foldlm before (%s), native design, 8 threads", baseline),
           foldlm_before_matrix_t8 = sprintf("foldlm before (%s), model matrix per chunk, 8 threads", baseline))
lines <- c(
  "# A CSV file of numeric columns and factors (bench/R/design_csv.R)", "",
  sprintf(paste("`%s` from a %s-row CSV file (%.0f MB: five normal columns, g of 30 levels and h",
                "of 20 as strings; 54 coefficients), read by `foldlm(formula, file, threads =)`",
                "without `chunk_rows` (chunks cut by size, parsed by fread on the fit's threads,",
                "levels found as the chunks come)."),
          deparse(formula), format(rows, big.mark = ",", scientific = FALSE), file.size(file) / 2^20),
  sprintf(paste("One run, %s; R %s, data.table %s%s; OpenBLAS on one thread; %d CPUs visible.",
                "The machine is shared: load average (1, 5, 15 minutes) %s at the start, %s at",
                "the end."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          utils::packageVersion("data.table"),
          if (has_fixest) sprintf(", fixest %s", utils::packageVersion("fixest")) else " (fixest absent: its row skipped)",
          parallel::detectCores(), load_at_start, load_at_end), "",
  sprintf(paste("Each measurement is its own R process holding one fit (the packages loaded",
                "before the clock starts; peak MB is the process's VmHWM, R and the packages",
                "included); the %d alternate, %d rounds, and the table gives each one's median",
                "(lowest and highest in brackets)."), length(whats), rounds), "",
  "| fit | seconds (low-high) | fread8+feols8 / this | peak MB | same bits as the other foldlm row on as many threads (a before row: as this tree's native row) | max relative difference from feols |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %.2f (%.2f-%.2f) | %s | %.0f | %s | %s |", label[tab$what], tab$seconds, tab$low,
          tab$high, if (is.na(feols)) "" else sprintf("%.2f", feols / tab$seconds), tab$peak_mb,
          vapply(tab$what, same_bits, ""),
          sprintf("%.1e", vapply(tab$coef, rel_diff, 0, b = ref))),
  "",
  sprintf("Native design over the model matrix per chunk: %.2fx on 1 thread, %.2fx on 8 threads.",
          at("foldlm_matrix_t1") / at("foldlm_native_t1"), at("foldlm_matrix_t8") / at("foldlm_native_t8")),
  sprintf("8 threads over 1, native design: %.2fx (model matrix per chunk: %.2fx).",
          at("foldlm_native_t1") / at("foldlm_native_t8"), at("foldlm_matrix_t1") / at("foldlm_matrix_t8")),
  if (nzchar(baseline_lib)) sprintf(paste(
    "This tree over the package before (%s), native design: %.2fx on 1 thread, %.2fx on 8",
    "threads (8 threads over 1 before: %.2fx); model matrix per chunk on 8 threads: %.2fx."),
    baseline, at("foldlm_before_native_t1") / at("foldlm_native_t1"),
    at("foldlm_before_native_t8") / at("foldlm_native_t8"),
    at("foldlm_before_native_t1") / at("foldlm_before_native_t8"),
    at("foldlm_before_matrix_t8") / at("foldlm_matrix_t8")),
  "",
  paste("Each chunk's design is gathered sub-block by sub-block inside the threaded loop from the",
        "model frame's columns (the numeric columns, each factor's codes in the chunk's grown",
        "indicator coding); before, a model matrix of the chunk was built in R on one core and",
        "folded. Both fits have the same bits; all rows of every round gave the same coefficients:",
        if (all(tab$same_every_round)) "yes." else "no.")
)
writeLines(lines, file.path(results, "design-csv.md"))
cat(lines, sep = "\n")
