# The text reader's memory bounds and speed, this tree beside a baseline
# package, each measurement in its own R process (its own peak memory):
#   * a 2,000-column file read at chunk_rows = 1000 (the guess window is
#     bounded by guess_bytes, not guess_rows);
#   * a file with a quote opened on line 10 and never closed (an error after
#     record_bytes, naming line 10), and one with two stray quotes in
#     unquoted fields (read as fread reads it);
#   * /dev/zero (an error at once; this tree only: the baseline grows until
#     allocation fails);
#   * guess_bytes at 4, 16 and 64 MiB on the wide file;
#   * the chunk source and foldlm on bench/R/readers.R's million-row file and
#     the demo's file, and the chunk source on the million-row file gzipped,
#     in rounds that alternate the two packages.
# The baseline is main just before the strict reader (3df4825), so that the
# two differ by the reader alone.
#   Rscript readers_bounds.R RESULTS_DIR WORK_DIR NEW_LIB BASELINE_LIB
#   Rscript readers_bounds.R one WHAT FILE RUNS      one measurement (internal)
# R and data.table on one thread, OpenBLAS on one thread.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average()

one <- function(what, file, runs) {
  data.table::setDTthreads(1L)
  best <- Inf
  outcome <- ""
  for (run in seq_len(runs)) {
    started <- proc.time()[["elapsed"]]
    outcome <- tryCatch({
      switch(what,
        source = {
          source <- tolvane:::chunk_source(file, 25000L)
          n <- 0
          while (!is.null(x <- source$next_chunk())) n <- n + nrow(x)
          source$close()
          sprintf("%.0f rows", n)
        },
        foldlm = {
          levels <- if (startsWith(basename(file), "demo")) {
            list(group = LETTERS[1:8], region = c("east", "north", "south", "west"))
          } else list(g = c("a", "b", "c", "d"), h = c("p", "q", "r"))
          f <- if (startsWith(basename(file), "demo")) {
            y ~ x1 + x2 + x3 + log(x4) + group + region + x1:region
          } else y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + log(x8) + g + h
          sprintf("%.0f rows", stats::nobs(tolvane::foldlm(f, file, xlev = levels)))
        },
        wide = , wide_4 = , wide_16 = , wide_64 = {
          read <- if (what != "wide") list(guess_bytes = as.numeric(sub("wide_", "", what)) * 2^20)
          fit <- tolvane::foldlm(y ~ x1 + x2 + x3, file, chunk_rows = 1000L, read = read)
          sprintf("%.0f rows", stats::nobs(fit))
        },
        lines = sprintf("%.0f rows", stats::nobs(tolvane::foldlm(y ~ x, file, chunk_rows = 25000L))))
    }, error = function(e) paste("error:", substr(conditionMessage(e), 1, 110)))
    best <- min(best, proc.time()[["elapsed"]] - started)
    if (run == 1L) peak <- peak_mb()
  }
  cat(sprintf("RESULT\t%s\t%.3f\t%.1f\t%s\n", what, best, peak, gsub("[\t\n]", " ", outcome)))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L], as.integer(args[4L]))
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
new_lib <- args[3L]
old_lib <- args[4L]
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "readers_bounds.R")
dir.create(work, showWarnings = FALSE, recursive = TRUE)

run <- function(what, file, lib, runs = 1L) {
  message("bounds: ", what, " on ", basename(file), " with ", lib)
  out <- system2(rscript, c(self, "one", what, file, runs), stdout = TRUE, stderr = FALSE,
                 env = c(sprintf("R_LIBS=%s", paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":")),
                         "OPENBLAS_NUM_THREADS=1"))
  line <- grep("^RESULT\t", out, value = TRUE)
  if (length(line) != 1L) return(data.frame(what = what, seconds = NA, peak_mb = NA,
                                            outcome = "no result (killed?)"))
  f <- strsplit(line, "\t", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             outcome = f[5L])
}

# The files.
wide <- file.path(work, "wide-2000.csv")
if (!file.exists(wide)) {
  set.seed(1)
  con <- file(wide, "w")
  writeLines(paste(c("y", sprintf("x%d", 1:1999)), collapse = ","), con)
  for (k in 1:10) {
    m <- matrix(round(rnorm(500 * 2000), 4), 500)
    utils::write.table(m, con, sep = ",", row.names = FALSE, col.names = FALSE)
  }
  close(con)
}
lines_file <- function(name, rows, edit) {
  path <- file.path(work, name)
  if (file.exists(path)) return(path)
  set.seed(2)
  x <- round(rnorm(rows), 4)
  body <- sprintf("%s,%s,%s", sample(c("a", "b"), rows, TRUE), x, round(x + rnorm(rows), 4))
  body <- edit(body)
  writeLines(c("s,x,y", body), path)
  path
}
rows <- 4000000L
runaway <- lines_file("runaway-quote.csv", rows, function(b) {
  b[9] <- paste0("\"", b[9])
  b
})
stray <- lines_file("stray-quotes.csv", rows, function(b) {
  b[9] <- paste0("a\"", b[9])
  b[rows - 9] <- paste0("b\"", b[rows - 9])
  b
})
million <- file.path(work, "readers-1000000.csv")
demo <- file.path(work, "demo-1000000.csv")
if (!file.exists(million) || !file.exists(demo)) {
  stop("run bench/R/readers.R first (it writes ", million, " and ", demo, ")")
}
gz <- paste0(million, ".gz")
if (!file.exists(gz)) {
  con <- gzfile(gz, "wb")
  writeBin(readBin(million, "raw", file.size(million)), con)
  close(con)
}

libs <- c(new = new_lib, baseline = old_lib)
bounds <- NULL
for (case in list(list("wide", wide), list("lines", runaway), list("lines", stray))) {
  for (who in names(libs)) {
    r <- run(case[[1L]], case[[2L]], libs[[who]])
    bounds <- rbind(bounds, cbind(file = basename(case[[2L]]), package = who, r))
  }
}
bounds <- rbind(bounds, cbind(file = "/dev/zero", package = "new", run("lines", "/dev/zero", new_lib)))
window <- do.call(rbind, lapply(c("wide_4", "wide_16", "wide_64"), function(w) {
  cbind(file = basename(wide), package = "new", run(w, wide, new_lib))
}))
speed <- NULL
for (round in 1:3) for (file in c(million, demo, gz)) for (what in c("source", "foldlm")) {
  if (file == gz && what == "foldlm") next
  for (who in if (round %% 2L) names(libs) else rev(names(libs))) {
    speed <- rbind(speed, cbind(round = round, file = basename(file), package = who,
                                run(what, file, libs[[who]], runs = 1L)))
  }
}

table_md <- function(d) {
  c(paste0("| ", paste(names(d), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(d)), collapse = "|"), "|"),
    apply(d, 1L, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
}
best <- aggregate(seconds ~ file + what + package, speed, min)
ratio <- merge(best[best$package == "new", ], best[best$package == "baseline", ],
               by = c("file", "what"), suffixes = c("_new", "_baseline"))
ratio$new_over_baseline <- round(ratio$seconds_new / ratio$seconds_baseline, 2)
ratio <- ratio[c("file", "what", "seconds_new", "seconds_baseline", "new_over_baseline")]
out <- c("# The text reader's bounds (bench/R/readers_bounds.R)", "",
         sprintf("One run, %s UTC; R %s, data.table %s (one thread), OpenBLAS on one thread; load average at the end %s.",
                 format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), getRversion(),
                 packageVersion("data.table"),
                 paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = ", ")),
         sprintf("*new*: this tree (%s); *baseline*: main just before the strict reader, 3df4825 (%s).",
                 new_lib, old_lib),
         "Each row is its own R process; peak_mb is its VmHWM (R with the packages loaded is about 67 MB of it).",
         "", "## Memory bounds", "",
         "wide-2000.csv: 5,000 rows x 2,000 columns (60 MB), y ~ x1 + x2 + x3 at chunk_rows = 1000.",
         sprintf("runaway-quote.csv: %s rows, a quote opened on line 10 and never closed; stray-quotes.csv: the same rows with a quote inside an unquoted field on lines 10 and %s; both y ~ x at 25,000 rows a chunk.",
                 format(rows, big.mark = ","), format(rows - 8, big.mark = ",")),
         "", table_md(bounds), "",
         "## The guess window's byte limit (wide-2000.csv, this tree)", "",
         table_md(window), "",
         "## Speed beside the baseline (three rounds alternating the order; seconds of one run each)", "",
         table_md(speed), "", "Best of the three rounds:", "", table_md(ratio), "")
writeLines(out, file.path(results, "readers-bounds.md"))
cat(out, sep = "\n")
