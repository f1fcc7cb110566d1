# foldglm from a CSV path on one and eight threads beside data.table::fread
# on eight threads followed by fixest::feglm on eight threads, fread +
# speedglm and fread + glm(), on the ten-million-row logistic file of
# bench/R/glm.R (5 numeric columns, a factor and a 0/1 response), each in
# its own R process (so each peak memory, VmHWM, is its own), side by side
# in one run.
#   Rscript glm_csv.R RESULTS_DIR WORK_DIR [BASELINE_LIB]
#       runs everything and writes RESULTS_DIR/glm-csv.md; BASELINE_LIB, a
#       library holding the package at an earlier commit, adds its foldglm
#       rows (the "before" of a change) to the same run
#   Rscript glm_csv.R one WHAT FILE      one measurement (internal)
# fixest and speedglm come from R_LIBS=/work/peers-lib (their rows are
# skipped without them); OpenBLAS on one thread (bench/run.sh sets it).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average()

formula <- y ~ x1 + x2 + x3 + x4 + x5 + g
levels <- list(g = letters[1:4])

one <- function(what, file) {
  # The packages are loaded before the clock starts.
  fold <- startsWith(what, "foldglm")
  for (pkg in c("data.table", if (fold) "tolvane", if (grepl("feglm", what)) "fixest",
                if (grepl("speedglm", what)) "speedglm")) loadNamespace(pkg)
  threads <- if (grepl("_t8", what)) 8L else 1L
  # *_passes: the same fit with its progress lines, for the seconds of each
  # pass (the bar drawn meanwhile costs a little).
  passes <- character()
  started <- proc.time()[["elapsed"]]
  fit <- if (fold) {
    withCallingHandlers(
      tolvane::foldglm(formula, file, stats::binomial(), xlev = levels, threads = threads,
                       progress = endsWith(what, "_passes")),
      message = function(m) {
        text <- conditionMessage(m)
        if (grepl("^(model described|iteration [0-9]+:|statistics).* [0-9.]+ s\n?$", text)) {
          passes <<- c(passes, sub(".* ([0-9.]+) s\n?$", "\\1", text))
        }
        invokeRestart("muffleMessage")
      })
  } else {
    d <- data.table::fread(file, nThread = 8L)
    switch(what,
      fread8_feglm8 = fixest::feglm(formula, d, stats::binomial(), nthreads = 8L),
      fread8_speedglm = speedglm::speedglm(formula, d, family = stats::binomial()),
      fread8_glm = stats::glm(formula, stats::binomial(), d),
      stop("unknown ", what))
  }
  seconds <- proc.time()[["elapsed"]] - started
  peak <- peak_mb()
  b <- coef(fit)
  b <- b[order(names(b))]
  cat(sprintf("RESULT %s %.3f %.1f %s %s\n", what, seconds, peak,
              paste(sprintf("%s=%.15g", names(b), b), collapse = ","),
              if (length(passes)) paste(passes, collapse = ",") else "-"))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L])
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
baseline_lib <- if (length(args) >= 3L) args[3L] else ""
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "glm_csv.R")
rows <- as.integer(Sys.getenv("TOLVANE_BENCH_STREAM_ROWS", "10000000"))
file <- file.path(work, sprintf("glm-stream-%d.csv", rows))
if (!file.exists(file)) {
  if (system2(rscript, c(file.path(here, "glm.R"), "write", file, rows)) != 0) {
    stop("writing the CSV file failed")
  }
}

has <- function(pkg) nzchar(system.file(package = pkg))

run <- function(what, lib = Sys.getenv("R_LIBS")) {
  message("glm_csv: ", what)
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file), stdout = TRUE,
                                  stderr = TRUE, env = sprintf("R_LIBS=%s", lib)))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             coef = f[5L], passes = f[6L], stringsAsFactors = FALSE)
}


load_at_start <- load_average()
whats <- c("foldglm_t1", "foldglm_t8", if (has("fixest")) "fread8_feglm8",
           if (has("speedglm")) "fread8_speedglm", "fread8_glm")
d <- do.call(rbind, lapply(whats, run))
base_lib <- paste(baseline_lib, Sys.getenv("R_LIBS"), sep = ":")
if (nzchar(baseline_lib)) {
  for (w in c("foldglm_before_t1", "foldglm_before_t8")) d <- rbind(d, run(w, base_lib))
}
# The seconds of each pass, from runs with the progress lines.
timed <- c("foldglm_t1_passes", "foldglm_t8_passes",
           if (nzchar(baseline_lib)) c("foldglm_before_t1_passes", "foldglm_before_t8_passes"))
p <- do.call(rbind, lapply(timed, function(w) run(w, if (grepl("before", w)) base_lib else Sys.getenv("R_LIBS"))))
ref <- d$coef[d$what == "fread8_glm"]
d$max_rel_diff <- vapply(d$coef, rel_diff, 0, b = ref)

against <- function(w) if (any(d$what == w)) d[d$what == w, ] else NULL
fe <- against("fread8_feglm8")
table <- c(
  "| what | seconds | peak MB | x fread8+feglm8 (time) | peak / fread8+feglm8 | max rel. diff from fread+glm |",
  "|---|---|---|---|---|---|",
  sprintf("| %s | %.2f | %.0f | %s | %s | %s |", d$what, d$seconds, d$peak_mb,
          if (is.null(fe)) "" else sprintf("%.2f", fe$seconds / d$seconds),
          if (is.null(fe)) "" else sprintf("%.3f", d$peak_mb / fe$peak_mb),
          ifelse(is.na(d$max_rel_diff), "", sprintf("%.1e", d$max_rel_diff))))
pass_line <- function(r) {
  s <- as.numeric(strsplit(r$passes, ",", fixed = TRUE)[[1L]])
  k <- length(s)
  sprintf("| %s | %.2f | %.2f | %s | %.2f | %.2f |", sub("_passes$", "", r$what), s[1L], s[2L],
          paste(sprintf("%.2f", s[3:(k - 1L)]), collapse = ", "), s[k], r$seconds)
}
lines <- c(
  "# foldglm from a CSV file on threads, beside fread + feglm, speedglm and glm (bench/R/glm_csv.R)", "",
  sprintf("One run, %s; R %s, data.table %s%s%s; OpenBLAS on one thread; %d CPUs visible.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          packageVersion("data.table"),
          if (has("fixest")) sprintf(", fixest %s", packageVersion("fixest")) else "",
          if (has("speedglm")) sprintf(", speedglm %s", packageVersion("speedglm")) else "",
          parallel::detectCores()),
  sprintf("The machine is shared: load average (1, 5, 15 minutes) %s at the start, %s at the end.",
          load_at_start, load_average()),
  sprintf("Logistic regression %s, xlev giving g its levels, on the %s-row file of bench/R/glm.R (%.0f MB).",
          deparse(formula), format(rows, big.mark = ","), file.size(file) / 1e6), "",
  "Each row is its own R process and one run, the packages loaded before the clock starts; peak MB is the process's VmHWM (R and the packages loaded included).",
  "*foldglm_t1*, *foldglm_t8*: `foldglm(formula, file, binomial(), xlev = levels, threads = 1 or 8)`, no `chunk_rows` (chunks cut by size, parsed by fread on the fit's threads), the pass cache on (the default for a file).",
  "*foldglm_before_*: the package before this change (chunks of 100,000 rows, fread on data.table's own thread count), when a baseline library is given.",
  "*fread8_feglm8*: `fixest::feglm(formula, fread(file, nThread = 8), binomial(), nthreads = 8)`; *fread8_speedglm*: `speedglm(formula, fread(file, nThread = 8), family = binomial())`; *fread8_glm*: `glm(formula, binomial(), fread(file, nThread = 8))`, the reference for the coefficients.", "",
  table, "",
  "Seconds of each pass of foldglm (runs of their own with the progress lines on; the bar drawn meanwhile costs a little): describing the model (reading and parsing the file, keeping the raw chunks), the first iteration (from the raw chunks, writing the designs), the iterations reading the designs, the statistics pass (Pearson, AIC).", "",
  "| what | describing | first iteration | later iterations | statistics | whole fit |",
  "|---|---|---|---|---|---|",
  vapply(seq_len(nrow(p)), function(i) pass_line(p[i, ]), ""), "")
writeLines(lines, file.path(results, "glm-csv.md"))
writeLines(lines)
