# foldlm from a CSV path on one and eight threads beside data.table::fread on
# eight threads alone (the parse rate to compare with), fread followed by
# fixest::feols on eight threads, and fread + lm(), on the million- and
# ten-million-row files of bench/R/readers.R (12 columns), each measurement
# in its own R process (so each peak memory, VmHWM, is its own).  The
# machine may be shared, so the competitors take turns: each round runs
# every one of them once, in an order rotated from round to round, and the
# table gives each one's best and median over the rounds.
#   Rscript csv_threads.R RESULTS_DIR WORK_DIR [BASELINE_LIB]
#       runs everything and writes RESULTS_DIR/csv-threads.md; BASELINE_LIB,
#       a library holding the package at an earlier commit, adds its foldlm
#       rows (the "before" of a change) to the same run; TOLVANE_BENCH_BASELINE
#       says what it is in the table
#   Rscript csv_threads.R one WHAT FILE RUNS      one measurement (internal)
#   TOLVANE_BENCH_ROUNDS (3) sets the rounds; TOLVANE_BENCH_WORK, when
#   WORK_DIR is not given, where the files are made (/tmp/tolvane-bench).
# fixest comes from R_LIBS=/work/peers-lib (its rows are skipped without it);
# OpenBLAS on one thread (bench/run.sh sets it).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average(), result_line(), result_row()

formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + log(x8) + g + h
levels <- list(g = c("a", "b", "c", "d"), h = c("p", "q", "r"))

one <- function(what, file, runs) {
  # The packages are loaded before the clock starts.
  for (pkg in c("data.table", if (startsWith(what, "foldlm")) "tolvane",
                if (what == "fread8_feols8") "fixest")) loadNamespace(pkg)
  # fread alone gives no fit: its coefficients are those of no model.
  if (what == "fread8") {
    started <- proc.time()
    d <- data.table::fread(file, nThread = 8L)
    used <- proc.time() - started
    seconds <- used[["elapsed"]]
    cat(sprintf("CPU %.3f\n", used[["user.self"]] + used[["sys.self"]]))
    cat(sprintf("RESULT %s %.3f %.1f %.0f %s\n", what, seconds, peak_mb(), nrow(d), "none=NA"))
    return(invisible())
  }
  # foldlm_t8_16MiB: chunks of another size (read_options(chunk_bytes)).
  size <- regmatches(what, regexec("_([0-9]+)MiB$", what))[[1L]]
  read <- if (length(size)) tolvane::read_options(chunk_bytes = as.numeric(size[2L]) * 2^20)
  base <- sub("_[0-9]+MiB$", "", what)
  fit <- NULL
  best <- Inf
  cpu <- Inf
  for (run in seq_len(runs)) {
    started <- proc.time()
    fit <- switch(base,
      foldlm_t1 = , foldlm_before_t1 = tolvane::foldlm(formula, file, xlev = levels, threads = 1L,
                                                       read = read),
      foldlm_t8 = , foldlm_before_t8 = tolvane::foldlm(formula, file, xlev = levels, threads = 8L,
                                                       read = read),
      fread8_feols8 = fixest::feols(formula, data.table::fread(file, nThread = 8L), nthreads = 8L),
      fread8_lm = lm(formula, data.table::fread(file, nThread = 8L)),
      stop("unknown ", what))
    used <- proc.time() - started
    best <- min(best, used[["elapsed"]])
    # The processor time of the process's threads (the parser's among them).
    cpu <- min(cpu, used[["user.self"]] + used[["sys.self"]])
    # The peak of one run: later runs add the garbage of the earlier ones.
    if (run == 1L) peak <- peak_mb()
  }
  cat(sprintf("CPU %.3f\n", cpu))
  result_line(what, best, peak, fit)
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L], as.integer(args[4L]))
  quit(save = "no")
}

results <- args[1L]
work <- if (length(args) >= 2L && nzchar(args[2L])) args[2L] else
  Sys.getenv("TOLVANE_BENCH_WORK", "/tmp/tolvane-bench")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
baseline_lib <- if (length(args) >= 3L) args[3L] else ""
rounds <- as.integer(Sys.getenv("TOLVANE_BENCH_ROUNDS", "3"))
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "csv_threads.R")

# The files of bench/R/readers.R, made by its own writer.
exprs <- parse(file.path(here, "readers.R"))
for (e in exprs) {
  if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) &&
      as.character(e[[2L]]) %in% c("write_file", "levels")) eval(e)
}
files <- c(file.path(work, "readers-1000000.csv"), file.path(work, "readers-10000000.csv"))
rows <- c(1000000L, 10000000L)
for (i in seq_along(files)) if (!file.exists(files[i])) write_file(files[i], rows[i])

has_fixest <- nzchar(system.file(package = "fixest"))

run <- function(what, file, runs, lib = Sys.getenv("R_LIBS")) {
  message("csv_threads: ", what, " on ", basename(file))
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file, runs), stdout = TRUE,
                                  stderr = TRUE, env = sprintf("R_LIBS=%s", lib)))
  row <- result_row(out, what)
  row$cpu <- as.numeric(sub("^CPU ", "", grep("^CPU ", out, value = TRUE)[1L]))
  row
}


# The processor, and whether it has AVX-512 (fread's parse is sensitive to it).
cpu_line <- function() {
  info <- readLines("/proc/cpuinfo")
  model <- sub("^[^:]*:[[:space:]]*", "", grep("^model name", info, value = TRUE)[1L])
  flags <- grep("^flags", info, value = TRUE)[1L]
  sprintf("%s, %s", model, if (grepl("avx512f", flags, fixed = TRUE)) "with AVX-512 (avx512f)" else
    "without AVX-512")
}

loads <- load_average()
whats <- c("foldlm_t1", "foldlm_t8", "fread8", if (has_fixest) "fread8_feols8", "fread8_lm")
before <- if (nzchar(baseline_lib)) c("foldlm_before_t1", "foldlm_before_t8")
tables <- list()
for (i in seq_along(files)) {
  sweep <- if (rows[i] >= 5e6) sprintf("foldlm_t8_%dMiB", c(8L, 16L, 32L, 64L))
  all <- c(whats, sweep, before)
  got <- list()
  for (r in seq_len(rounds)) {
    order <- all[(seq_along(all) + r - 2L) %% length(all) + 1L]
    for (w in order) {
      lib <- if (w %in% before) paste(baseline_lib, Sys.getenv("R_LIBS"), sep = ":") else
        Sys.getenv("R_LIBS")
      got[[length(got) + 1L]] <- run(w, files[i], 1L, lib = lib)
    }
    loads <- c(loads, load_average())
  }
  g <- do.call(rbind, got)
  d <- do.call(rbind, lapply(all, function(w) {
    x <- g[g$what == w, ]
    data.frame(what = w, seconds = min(x$seconds), median = stats::median(x$seconds),
               cpu = stats::median(x$cpu),
               peak_mb = stats::median(x$peak_mb), rows = x$rows[1L], coef = x$coef[1L],
               stringsAsFactors = FALSE)
  }))
  ref <- d$coef[d$what == "fread8_lm"]
  d$max_rel_diff <- vapply(d$coef, function(a) if (a == "none=NA") NA_real_ else rel_diff(a, ref), 0)
  d$mb_per_s <- file.size(files[i]) / 1e6 / d$median
  tables[[i]] <- d
}

fmt_table <- function(d) {
  against <- function(w) if (any(d$what == w)) d$median[d$what == w] else NA_real_
  feols <- against("fread8_feols8")
  c("| what | best s | median s | CPU s (median) | MB/s (median) | x fread8+feols8 (medians) | peak MB | peak / fread8+feols8 | max rel. diff from fread+lm |",
    "|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %.2f | %.2f | %.2f | %.0f | %s | %.0f | %s | %s |", d$what, d$seconds, d$median, d$cpu,
            d$mb_per_s, if (is.na(feols)) "" else sprintf("%.2f", feols / d$median), d$peak_mb,
            if (is.na(feols)) "" else sprintf("%.3f", d$peak_mb / d$peak_mb[d$what == "fread8_feols8"]),
            ifelse(is.na(d$max_rel_diff), "", sprintf("%.1e", d$max_rel_diff))))
}

lines <- c(
  "# foldlm from a CSV file on threads, beside fread + feols (bench/R/csv_threads.R)", "",
  sprintf("One run, %s; R %s, data.table %s%s; OpenBLAS on one thread; %d CPUs visible: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          packageVersion("data.table"),
          if (has_fixest) sprintf(", fixest %s", packageVersion("fixest")) else " (fixest absent: its rows skipped)",
          parallel::detectCores(), cpu_line()),
  sprintf("The machine is shared: load average (1, 5, 15 minutes) %s at the start, then after each round %s.",
          loads[1L], paste(loads[-1L], collapse = "; ")),
  sprintf("Model %s, xlev giving g and h their levels; files of 12 columns written by bench/R/readers.R.",
          deparse(formula, width.cutoff = 200L)), "",
  sprintf(paste("Each measurement is its own R process, one timed run with the packages loaded before the clock starts; %d rounds, each running every row once in an order rotated",
                "from round to round; seconds are the best and the median over the rounds, CPU s the median of the processor time of the process's threads (user and system; the parser's threads spin between parses), MB/s the file's size over the median, peak MB the median of the processes' VmHWM",
                "(R and the packages loaded included). The file is in the page cache (read once before)."), rounds),
  "*foldlm_t1*, *foldlm_t8*: `foldlm(formula, file, xlev = levels, threads = 1 or 8)` with no `chunk_rows` (chunks cut by size, `read_options(chunk_bytes)` by default: 4 MiB per parse thread, from 8 to 32 MiB, and at most an eighth of the file but never under 8 MiB; so 8 MiB on one thread, and on eight 11 MiB on the million-row file and 32 MiB on the ten-million-row one; parsed by fread on the fit's threads).",
  "*foldlm_t8_16MiB* (and 8, 32, 64): the same on 8 threads with `read_options(chunk_bytes = 16 * 2^20)`.",
  "*fread8*: `data.table::fread(file, nThread = 8)` alone, the parse rate of the whole file.",
  sprintf("*foldlm_before_*: the package before (%s), when a baseline library is given.",
          Sys.getenv("TOLVANE_BENCH_BASELINE", "an earlier commit")),
  "*fread8_feols8*: `fixest::feols(formula, data.table::fread(file, nThread = 8), nthreads = 8)`; *fread8_lm*: `lm(formula, fread(file, nThread = 8))`, the reference for the coefficients.", "")
for (i in seq_along(files)) {
  lines <- c(lines, sprintf("## %s rows (%.0f MB)", format(rows[i], big.mark = ","),
                            file.size(files[i]) / 2^20), "", fmt_table(tables[[i]]), "")
}
writeLines(lines, file.path(results, "csv-threads.md"))
message("csv_threads: wrote ", file.path(results, "csv-threads.md"))
