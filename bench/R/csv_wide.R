# foldlm from a CSV file whose model reads 12 of its columns, beside the
# same fit on the file of those 12 columns alone (the same rows and values):
# a million rows, 40 unused numeric columns interleaved with the used ones,
# on one and eight threads, each fit in its own R process (so each peak
# memory, VmHWM, is its own), the processes alternated over several rounds
# in one run.
#   Rscript csv_wide.R RESULTS_DIR WORK_DIR [BASELINE_LIB]
#       runs everything and writes RESULTS_DIR/csv-wide.md; BASELINE_LIB, a
#       library holding the package at an earlier commit, adds its rows (the
#       "before" of a change) to the same rounds
#   Rscript csv_wide.R one WHAT FILE RUNS      one measurement (internal)
# OpenBLAS on one thread (bench/run.sh sets it).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average(), result_line(), result_row()

formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + log(x8) + g + h
levels <- list(g = c("a", "b", "c", "d"), h = c("p", "q", "r"))

one <- function(what, file, runs) {
  # The packages are loaded before the clock starts.
  for (pkg in c("data.table", if (startsWith(what, "foldlm")) "tolvane")) loadNamespace(pkg)
  threads <- as.integer(sub(".*_t([0-9]+)$", "\\1", what))
  fit <- NULL
  times <- numeric(runs)
  for (run in seq_len(runs)) {
    started <- proc.time()[["elapsed"]]
    fit <- if (startsWith(what, "foldlm")) {
      tolvane::foldlm(formula, file, xlev = levels, threads = threads)
    } else {
      lm(formula, data.table::fread(file, nThread = threads))
    }
    times[run] <- proc.time()[["elapsed"]] - started
    # The peak of one run: later runs add the garbage of the earlier ones.
    if (run == 1L) peak <- peak_mb()
  }
  result_line(what, stats::median(times), peak, fit)
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L], as.integer(args[4L]))
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
baseline_lib <- if (length(args) >= 3L) args[3L] else ""
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "csv_wide.R")
rows <- 1000000L

# The two files: the 12 columns, and the same with 40 columns of numbers
# (six decimals) between them, written by fwrite.
narrow <- file.path(work, "wide-narrow-1000000.csv")
wide <- file.path(work, "wide-wide-1000000.csv")
if (!file.exists(narrow) || !file.exists(wide)) {
  set.seed(42)
  x <- matrix(rnorm(rows * 7), rows)
  x8 <- runif(rows, 1, 100)
  g <- sample(levels$g, rows, TRUE)
  h <- sample(levels$h, rows, TRUE)
  y <- drop(x %*% c(1, -2, 0.5, 3, -1, 0.25, 2)) + log(x8) + c(a = 0, b = 1, c = 2, d = -1)[g] +
    c(p = 0, q = 0.5, r = -0.5)[h] + rnorm(rows)
  used <- data.table::data.table(x, x8, g, h, w = runif(rows), y)
  data.table::setnames(used, c(paste0("x", 1:7), "x8", "g", "h", "w", "y"))
  data.table::fwrite(used, narrow)
  unused <- data.table::as.data.table(matrix(round(rnorm(rows * 40), 6), rows))
  data.table::setnames(unused, paste0("u", 1:40))
  data.table::fwrite(cbind(used[, 1:4], unused[, 1:20], used[, 5:11], unused[, 21:40],
                           used[, 12]), wide)
  rm(x, used, unused)
}
files <- c(narrow = narrow, wide = wide)

run <- function(what, file, runs, lib = Sys.getenv("R_LIBS")) {
  message("csv_wide: ", what, " on ", basename(file))
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file, runs), stdout = TRUE,
                                  stderr = TRUE, env = sprintf("R_LIBS=%s", lib)))
  result_row(out, what)
}

load_at_start <- load_average()
rounds <- 5L
runs <- 3L
whats <- c("foldlm_t1", "foldlm_t8", if (nzchar(baseline_lib)) c("foldlm_before_t1", "foldlm_before_t8"))
both_libs <- paste(baseline_lib, Sys.getenv("R_LIBS"), sep = ":")
cells <- expand.grid(file = names(files), what = whats, stringsAsFactors = FALSE)
measured <- list()
for (round in seq_len(rounds)) {
  # Narrow and wide alternate, in the other order every other round.
  order <- if (round %% 2L) seq_len(nrow(cells)) else rev(seq_len(nrow(cells)))
  for (i in order) {
    lib <- if (startsWith(cells$what[i], "foldlm_before")) both_libs else Sys.getenv("R_LIBS")
    d <- run(cells$what[i], files[[cells$file[i]]], runs, lib)
    d$file <- cells$file[i]
    measured[[length(measured) + 1L]] <- d
  }
}
measured <- do.call(rbind, measured)
reference <- run("fread_lm_t8", narrow, 1L)$coef

# Per cell: the median over the rounds of each process's median of its runs,
# and the largest peak.
cell <- function(w, f) {
  m <- measured[measured$what == w & measured$file == f, ]
  list(seconds = stats::median(m$seconds), peak = max(m$peak_mb), rows = m$rows[1L],
       diff = rel_diff(m$coef[1L], reference))
}
table_lines <- c(
  "| what | narrow s | wide s | wide / narrow (time) | narrow peak MB | wide peak MB | rows | max rel. diff from fread+lm (narrow, wide) |",
  "|---|---|---|---|---|---|---|---|")
for (w in whats) {
  n <- cell(w, "narrow")
  v <- cell(w, "wide")
  table_lines <- c(table_lines, sprintf("| %s | %.3f | %.3f | %.2f | %.0f | %.0f | %s | %.1e, %.1e |",
                                        w, n$seconds, v$seconds, v$seconds / n$seconds, n$peak,
                                        v$peak, format(as.integer(n$rows), big.mark = ","), n$diff, v$diff))
}
each <- c("| what | file | seconds (each round) | peak MB (each round) |", "|---|---|---|---|")
for (w in whats) for (f in names(files)) {
  m <- measured[measured$what == w & measured$file == f, ]
  each <- c(each, sprintf("| %s | %s | %s | %s |", w, f, paste(sprintf("%.3f", m$seconds), collapse = ", "),
                          paste(sprintf("%.0f", m$peak_mb), collapse = ", ")))
}

lines <- c(
  "# foldlm on a CSV file with 40 columns the model does not read (bench/R/csv_wide.R)", "",
  sprintf("One run, %s; R %s, data.table %s; OpenBLAS on one thread; %d CPUs visible.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          packageVersion("data.table"), parallel::detectCores()),
  sprintf("The machine is shared: load average (1, 5, 15 minutes) %s at the start, %s at the end.",
          load_at_start, load_average()),
  sprintf("Model %s, xlev giving g and h their levels.", deparse(formula, width.cutoff = 200L)),
  sprintf(paste("Files: *narrow*, %s rows of the 12 columns x1..x8, g, h, w, y (%.0f MB); *wide*,",
                "the same rows and values with 40 numeric columns (six decimals) the model does not",
                "read interleaved with them (4 used, 20 unused, 7 used, 20 unused, y; %.0f MB);",
                "both written by fwrite."),
          format(rows, big.mark = ","), file.size(narrow) / 1e6, file.size(wide) / 1e6), "",
  sprintf(paste("Each measurement is its own R process running `foldlm(formula, file, xlev = levels,",
                "threads = 1 or 8)` (no `chunk_rows`: chunks cut by size) %d times, the packages",
                "loaded before the clock starts; seconds are the median over %d rounds of each",
                "process's median of its runs, the processes of a round alternated narrow and wide",
                "(the order reversed every other round); peak MB is the process's VmHWM after its",
                "first run (R and the packages loaded included), the largest over the rounds."),
          runs, rounds),
  "*foldlm_before_*: the package before the change (fread tokenising every field of the wide file, its chunks cut by the bytes of the whole records), when a baseline library is given.",
  "The coefficients are compared with `lm(formula, data.table::fread(narrow))`.", "",
  table_lines, "", "Each round:", "", each, "")
writeLines(lines, file.path(results, "csv-wide.md"))
message("csv_wide: wrote ", file.path(results, "csv-wide.md"))
