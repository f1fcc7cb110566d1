# Readers of delimited text and foldlm from a CSV path, in one run on the
# same files, each measurement in its own R process (so each peak memory is
# its own):
#   * parsing a million-row, 12-column CSV file with readr's chunked reader,
#     vroom (whole file), data.table::fread (whole file; and a line range per
#     chunk with skip/nrows) and tolvane's own chunk source;
#   * foldlm from the path (this tree, and the baseline commit's package when
#     TOLVANE_BENCH_BASELINE_LIB names its library) beside fread + lm() and
#     read.csv + lm() on the same file; foldlm over a sweep of chunk_rows;
#   * the same fits on a ten-million-row file (the README's row).
#   Rscript readers.R RESULTS_DIR WORK_DIR          runs everything
#   Rscript readers.R one WHAT FILE                 one measurement (internal)
# R and data.table on one thread, OpenBLAS on one thread (bench/run.sh).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average()

formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + log(x8) + g + h
levels <- list(g = c("a", "b", "c", "d"), h = c("p", "q", "r"))
# The demo's file (tools/run-demo.sh): written by write.csv, strings quoted.
demo_formula <- y ~ x1 + x2 + x3 + log(x4) + group + region + x1:region
demo_levels <- list(group = LETTERS[1:8], region = c("east", "north", "south", "west"))

# The demo's file, made as the demo makes it.
source("demo/demo_data.R")

write_file <- function(path, rows) {
  con <- file(path, "w")
  on.exit(close(con))
  writeLines("x1,x2,x3,x4,x5,x6,x7,x8,g,h,w,y", con)
  set.seed(42)
  per <- 500000L
  for (k in seq_len(ceiling(rows / per))) {
    n <- min(per, rows - (k - 1L) * per)
    x <- matrix(round(rnorm(n * 7), 6), n)
    x8 <- round(runif(n, 1, 100), 4)
    g <- sample(levels$g, n, TRUE)
    h <- sample(levels$h, n, TRUE)
    y <- round(drop(x %*% c(1, -2, 0.5, 3, -1, 0.25, 2)) + log(x8) +
                 c(a = 0, b = 1, c = 2, d = -1)[g] + c(p = 0, q = 0.5, r = -0.5)[h] + rnorm(n), 6)
    utils::write.table(data.frame(x, x8, g, h, w = round(runif(n), 3), y), con, sep = ",",
                       row.names = FALSE, col.names = FALSE, quote = FALSE)
  }
}

one <- function(what, file, runs = 1L) {
  threads <- if (grepl("_threads4$", what)) 4L else 1L
  what <- sub("_threads4$", "", what)
  data.table::setDTthreads(threads)
  if (startsWith(basename(file), "demo")) {
    formula <- demo_formula
    levels <- demo_levels
  }
  chunk <- 25000L
  fit <- NULL
  best <- Inf
  for (run in seq_len(runs)) {
  started <- proc.time()[["elapsed"]]
  rows <- switch(what,
    readr_chunked = {
      n <- 0
      readr::read_csv_chunked(file, readr::SideEffectChunkCallback$new(function(x, pos) n <<- n + nrow(x)),
                              chunk_size = chunk, show_col_types = FALSE, progress = FALSE)
      n
    },
    vroom = nrow(vroom::vroom(file, show_col_types = FALSE, progress = FALSE, altrep = FALSE)),
    fread = nrow(data.table::fread(file)),
    fread_skip_nrows = {
      names <- names(data.table::fread(file, nrows = 0L))
      n <- 0
      repeat {
        # fread stops with an error when skip reaches the end of the file.
        x <- tryCatch(data.table::fread(file, skip = n + 1L, nrows = chunk, header = FALSE,
                                        col.names = names),
                      error = function(e) NULL)
        if (is.null(x)) break
        n <- n + nrow(x)
        if (nrow(x) < chunk) break
      }
      n
    },
    tolvane_source = {
      source <- tolvane:::chunk_source(file, chunk)
      n <- 0
      while (!is.null(x <- source$next_chunk())) n <- n + nrow(x)
      source$close()
      n
    },
    foldlm = {
      fit <- tolvane::foldlm(formula, file, xlev = levels)
      nobs(fit)
    },
    foldlm_baseline = {
      fit <- tolvane::foldlm(formula, file, chunk_rows = 50000L, xlev = levels)
      nobs(fit)
    },
    fread_lm = {
      fit <- lm(formula, data.table::fread(file))
      nobs(fit)
    },
    read.csv_lm = {
      fit <- lm(formula, utils::read.csv(file))
      nobs(fit)
    },
    {
      size <- as.integer(sub("^foldlm_", "", what))
      fit <- tolvane::foldlm(formula, file, chunk_rows = size, xlev = levels)
      nobs(fit)
    })
  best <- min(best, proc.time()[["elapsed"]] - started)
  # The peak of one run: later runs add the garbage of the earlier ones.
  if (run == 1L) peak <- peak_mb()
  }
  seconds <- best
  if (threads > 1L) what <- paste0(what, "_threads", threads)
  cat(sprintf("RESULT %s %.3f %.1f %.0f %s\n", what, seconds, peak, rows,
              if (is.null(fit)) "-" else paste(sprintf("%.15g", coef(fit)), collapse = ",")))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L], as.integer(args[4L]))
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "readers.R")
baseline_lib <- Sys.getenv("TOLVANE_BENCH_BASELINE_LIB")
big_rows <- as.integer(Sys.getenv("TOLVANE_BENCH_STREAM_ROWS", "10000000"))

# The machine is shared: each measurement on the million-row files is the
# best of three runs in its process (its peak memory that of the first run).
run <- function(what, file, lib = Sys.getenv("R_LIBS"), runs = 3L) {
  message("readers: ", what, " on ", basename(file))
  out <- system2(rscript, c(self, "one", what, file, runs), stdout = TRUE,
                 env = sprintf("R_LIBS=%s", lib))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             rows = as.numeric(f[5L]), coef = f[6L], stringsAsFactors = FALSE)
}

same_coef <- function(a, b) {
  if (a == "-" || b == "-") return(NA_real_)
  x <- as.numeric(strsplit(a, ",")[[1L]])
  y <- as.numeric(strsplit(b, ",")[[1L]])
  max(abs(x / y - 1))
}

load_at_start <- load_average()

file1 <- file.path(work, "readers-1000000.csv")
if (!file.exists(file1)) write_file(file1, 1000000L)
demo <- file.path(work, "demo-1000000.csv")
if (!file.exists(demo)) write_demo_file(demo)
big <- file.path(work, sprintf("readers-%d.csv", big_rows))
if (!file.exists(big)) write_file(big, big_rows)

parse <- do.call(rbind, lapply(c("readr_chunked", "vroom", "fread", "fread_skip_nrows",
                                 "tolvane_source"), run, file = file1))
fits <- do.call(rbind, lapply(c("foldlm", "fread_lm", "foldlm_threads4", "fread_lm_threads4"),
                              run, file = file1))
fits <- rbind(fits, run("read.csv_lm", file1, runs = 1L))
if (nzchar(baseline_lib)) {
  fits <- rbind(fits, run("foldlm_baseline", file1,
                          lib = paste(baseline_lib, Sys.getenv("R_LIBS"), sep = ":")))
}
demo_fits <- do.call(rbind, lapply(c("foldlm", "fread_lm", "foldlm_threads4", "fread_lm_threads4"),
                                   run, file = demo))
if (nzchar(baseline_lib)) {
  demo_fits <- rbind(demo_fits, run("foldlm_baseline", demo,
                                    lib = paste(baseline_lib, Sys.getenv("R_LIBS"), sep = ":")))
}
demo_fits$max_rel_diff <- vapply(demo_fits$coef, same_coef, 0,
                                 b = demo_fits$coef[demo_fits$what == "fread_lm"])
sweep <- do.call(rbind, lapply(sprintf("foldlm_%d", c(10000L, 25000L, 50000L, 100000L, 200000L)),
                               run, file = file1))
large <- do.call(rbind, lapply(c("foldlm", "fread_lm", "read.csv_lm"), run, file = big, runs = 1L))

baseline_mb <- as.numeric(system2(rscript, c("-e", shQuote(paste(
  "invisible(loadNamespace('tolvane')); invisible(loadNamespace('data.table'));",
  "s <- readLines('/proc/self/status');",
  "cat(as.numeric(gsub('[^0-9]', '', grep('^VmHWM', s, value = TRUE))) / 1024)"))), stdout = TRUE))
ref <- fits$coef[fits$what == "fread_lm"]
fits$max_rel_diff <- vapply(fits$coef, same_coef, 0, b = ref)
ref_big <- large$coef[large$what == "fread_lm"]
large$max_rel_diff <- vapply(large$coef, same_coef, 0, b = ref_big)

table_md <- function(d, cols) {
  d <- d[, cols, drop = FALSE]
  c(paste0("| ", paste(cols, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(cols)), collapse = "|"), "|"),
    apply(d, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
fmt <- function(d) {
  d$seconds <- sprintf("%.2f", d$seconds)
  d$peak_mb <- sprintf("%.0f", d$peak_mb)
  if (!is.null(d$max_rel_diff)) d$max_rel_diff <- ifelse(is.na(d$max_rel_diff), "",
                                                         sprintf("%.1e", d$max_rel_diff))
  d
}
t_of <- function(d, w) d$seconds[d$what == w]
m_of <- function(d, w) d$peak_mb[d$what == w]
lines <- c(
  "# Reading delimited text (bench/R/readers.R)", "",
  sprintf("One run, %s; R %s, data.table %s (one thread), readr %s, vroom %s, OpenBLAS on one thread.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          packageVersion("data.table"), packageVersion("readr"), packageVersion("vroom")),
  sprintf("The machine is shared: load average (1, 5, 15 minutes) %s at the start, %s at the end.",
          load_at_start, load_average()),
  sprintf("Files: %s rows x 12 columns (%.0f MB) and %s rows (%.0f MB); model %s.",
          format(1e6, big.mark = ","), file.size(file1) / 2^20, format(big_rows, big.mark = ","),
          file.size(big) / 2^20, deparse(formula, width.cutoff = 200L)), "",
  "## Parsing the million-row file (chunks of 25,000 rows where the reader has chunks)", "",
  table_md(fmt(parse), c("what", "seconds", "peak_mb", "rows")), "",
  "## Fitting from the million-row file", "",
  "Seconds: best of three runs (one for read.csv); peak memory of the first run. *foldlm_baseline*: the package at the baseline commit (its own line reader), chunks of 50,000 rows. *_threads4*: data.table on four threads (fread's parse; the fit and lm() are the same).",
  "*max_rel_diff*: largest relative difference of a coefficient from fread + lm().", "",
  table_md(fmt(fits), c("what", "seconds", "peak_mb", "max_rel_diff")), "",
  sprintf("## Fitting from the demo's file (%.0f MB, write.csv, quoted strings); model %s", file.size(demo) / 2^20,
          deparse(demo_formula, width.cutoff = 200L)), "",
  table_md(fmt(demo_fits), c("what", "seconds", "peak_mb", "max_rel_diff")), "",
  "## foldlm by chunk_rows, million-row file", "",
  table_md(fmt(sweep), c("what", "seconds", "peak_mb")), "",
  sprintf("## Fitting from the %s-row file", format(big_rows, big.mark = ",")), "",
  table_md(fmt(large), c("what", "seconds", "peak_mb", "max_rel_diff")), "",
  "## Claims", "",
  "| claim | measured |", "|---|---|",
  if (nzchar(baseline_lib)) sprintf("| foldlm from a million-row CSV path against the baseline (goal >= 5) | %.1f times faster (the demo's file: %.1f) |",
                                   t_of(fits, "foldlm_baseline") / t_of(fits, "foldlm"),
                                   t_of(demo_fits, "foldlm_baseline") / t_of(demo_fits, "foldlm")),
  sprintf("| the same against fread + lm() (goal >= 1) | %.2f times as fast; peak %.0f MB against %.0f MB (%.2f; goal <= 0.25); the demo's file: %.2f times as fast, %.0f MB against %.0f MB |",
          t_of(fits, "fread_lm") / t_of(fits, "foldlm"), m_of(fits, "foldlm"), m_of(fits, "fread_lm"),
          m_of(fits, "foldlm") / m_of(fits, "fread_lm"),
          t_of(demo_fits, "fread_lm") / t_of(demo_fits, "foldlm"), m_of(demo_fits, "foldlm"),
          m_of(demo_fits, "fread_lm")),
  sprintf("| with data.table on four threads: foldlm against the baseline; against fread + lm() on four threads | %.1f times faster (the demo's file: %.1f); %.2f times as fast (the demo's file: %.2f) |",
          t_of(fits, "foldlm_baseline") / t_of(fits, "foldlm_threads4"),
          t_of(demo_fits, "foldlm_baseline") / t_of(demo_fits, "foldlm_threads4"),
          t_of(fits, "fread_lm_threads4") / t_of(fits, "foldlm_threads4"),
          t_of(demo_fits, "fread_lm_threads4") / t_of(demo_fits, "foldlm_threads4")),
  sprintf("| R with tolvane and data.table loaded, before reading (part of every foldlm peak) | %.0f MB |",
          baseline_mb),
  sprintf("| %s CSV rows: foldlm against fread + lm() | %.2f times as fast; peak %.0f MB against %.0f MB |",
          format(big_rows, big.mark = ","), t_of(large, "fread_lm") / t_of(large, "foldlm"),
          m_of(large, "foldlm"), m_of(large, "fread_lm")),
  sprintf("| %s CSV rows: foldlm against read.csv + lm() | %.1f times faster; peak %.0f MB against %.0f MB |",
          format(big_rows, big.mark = ","), t_of(large, "read.csv_lm") / t_of(large, "foldlm"),
          m_of(large, "foldlm"), m_of(large, "read.csv_lm")), "")
writeLines(lines, file.path(results, "readers.md"))
message("readers: wrote ", file.path(results, "readers.md"))
