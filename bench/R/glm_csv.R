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
# *foldglm_mm_t1*, *foldglm_mm_t8*: the same fits with
# options(tolvane.native_design = FALSE), each chunk's model matrix built in
# R (and kept in the pass cache) instead of the native loop's design from
# the frame's columns.
# TOLVANE_BENCH_GLM_REPEATS (default 1): rounds of foldglm (the baseline's
# too) and feglm rows,
# in alternating order, each row's median reported (speedglm and glm run
# once).  TOLVANE_BENCH_GLM_LEVELS=30: the file's factor g has 30 levels
# (its own file, written here; results to glm-csv-30.md).
# TOLVANE_BENCH_GLM_FAMILY=poisson: the same fits as Poisson regressions of
# the 0/1 response (a log-linear model of its rate; results to
# glm-csv-poisson.md), e.g.
#   R_LIBS=$PWD/.rlib:/work/peers-lib TOLVANE_BENCH_GLM_REPEATS=3 \
#     Rscript bench/R/glm_csv.R bench/results /tmp/work
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

source(file.path(here, "common.R"))  # peak_mb(), coef_of(), rel_diff(), load_average()

formula <- y ~ x1 + x2 + x3 + x4 + x5 + g
n_levels <- as.integer(Sys.getenv("TOLVANE_BENCH_GLM_LEVELS", "4"))
family_name <- Sys.getenv("TOLVANE_BENCH_GLM_FAMILY", "binomial")
family_of <- switch(family_name, binomial = stats::binomial, poisson = stats::poisson,
                    stop("TOLVANE_BENCH_GLM_FAMILY must be binomial or poisson"))
level_names <- if (n_levels == 4L) letters[1:4] else sprintf("g%02d", seq_len(n_levels))
levels <- list(g = level_names)

# The file of `rows` rows with a factor of n_levels levels (bench/R/glm.R
# writes the one of 4).
write_levels <- function(file, rows) {
  set.seed(7)
  per <- 1000000L
  effect <- stats::setNames(seq(-1, 1, length.out = n_levels), level_names)
  for (k in seq_len(ceiling(rows / per))) {
    n <- min(per, rows - (k - 1L) * per)
    x <- matrix(round(rnorm(n * 5), 6), n, dimnames = list(NULL, paste0("x", 1:5)))
    g <- sample(level_names, n, TRUE)
    eta <- drop(x %*% c(0.5, -1, 0.25, 1, -0.5)) + effect[g]
    d <- data.frame(x, g = g, y = stats::rbinom(n, 1, stats::plogis(eta)))
    data.table::fwrite(d, file, append = k > 1L)
  }
}

one <- function(what, file) {
  # The packages are loaded before the clock starts.
  fold <- startsWith(what, "foldglm")
  for (pkg in c("data.table", if (fold) "tolvane", if (grepl("feglm", what)) "fixest",
                if (grepl("speedglm", what)) "speedglm")) loadNamespace(pkg)
  threads <- if (grepl("_t8", what)) 8L else 1L
  if (grepl("_mm_", what)) options(tolvane.native_design = FALSE)
  # *_passes: the same fit with its progress lines, for the seconds of each
  # pass (the bar drawn meanwhile costs a little).
  passes <- character()
  started <- proc.time()[["elapsed"]]
  fit <- if (fold) {
    withCallingHandlers(
      tolvane::foldglm(formula, file, family_of(), xlev = levels, threads = threads,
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
      fread8_feglm8 = fixest::feglm(formula, d, family_of(), nthreads = 8L),
      fread8_speedglm = speedglm::speedglm(formula, d, family = family_of()),
      fread8_glm = stats::glm(formula, family_of(), d),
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
file <- file.path(work, sprintf(if (n_levels == 4L) "glm-stream-%d.csv" else
                                   paste0("glm-stream-%d-", n_levels, ".csv"), rows))
if (!file.exists(file)) {
  if (n_levels != 4L) {
    write_levels(file, rows)
  } else if (system2(rscript, c(file.path(here, "glm.R"), "write", file, rows)) != 0) {
    stop("writing the CSV file failed")
  }
}
repeats <- as.integer(Sys.getenv("TOLVANE_BENCH_GLM_REPEATS", "1"))

has <- function(pkg) nzchar(system.file(package = pkg))

run <- function(what, lib = Sys.getenv("R_LIBS")) {
  message("glm_csv: ", what)
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file), stdout = TRUE,
                                  stderr = TRUE, env = c(sprintf("R_LIBS=%s", lib),
                                                         sprintf("TOLVANE_BENCH_GLM_LEVELS=%d", n_levels),
                                                         sprintf("TOLVANE_BENCH_GLM_FAMILY=%s", family_name))))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             coef = f[5L], passes = f[6L], stringsAsFactors = FALSE)
}


# The CPU's name and whether it has AVX2 and AVX-512 (from /proc/cpuinfo).
cpu_line <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  name <- sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1L])
  flags <- strsplit(sub(".*:\\s*", "", grep("^flags", info, value = TRUE)[1L]), " ")[[1L]]
  avx512 <- sort(sub("^avx512_?", "", grep("^avx512", flags, value = TRUE)))
  sprintf("CPU: %s; AVX2 %s; AVX-512 %s.", if (is.na(name)) "unknown" else name,
          if ("avx2" %in% flags) "yes" else "no",
          if (length(avx512)) sprintf("yes (%s)", paste(avx512, collapse = ", ")) else "no")
}
load_at_start <- load_average()
base_lib <- paste(baseline_lib, Sys.getenv("R_LIBS"), sep = ":")
lib_of <- function(what) if (grepl("before", what)) base_lib else Sys.getenv("R_LIBS")
rounds <- c("foldglm_t1", "foldglm_t8", "foldglm_mm_t1", "foldglm_mm_t8",
            if (nzchar(baseline_lib)) c("foldglm_before_t1", "foldglm_before_t8"),
            if (has("fixest")) "fread8_feglm8")
once <- c(if (has("speedglm")) "fread8_speedglm", "fread8_glm")
# Rounds in alternating order; each row the median of its runs (seconds and
# peak), its coefficients from its first run.
runs <- do.call(rbind, lapply(seq_len(repeats), function(r) {
  do.call(rbind, lapply(if (r %% 2L == 1L) rounds else rev(rounds), function(w) run(w, lib_of(w))))
}))
d <- do.call(rbind, lapply(rounds, function(w) {
  x <- runs[runs$what == w, ]
  out <- x[1L, ]
  out$seconds <- stats::median(x$seconds)
  out$peak_mb <- stats::median(x$peak_mb)
  out$runs <- paste(sprintf("%.2f", x$seconds), collapse = ", ")
  out
}))
if (length(once)) {
  o <- do.call(rbind, lapply(once, run))
  o$runs <- sprintf("%.2f", o$seconds)
  d <- rbind(d, o)
}
# The seconds of each pass, from runs with the progress lines.
timed <- c("foldglm_t1_passes", "foldglm_t8_passes", "foldglm_mm_t1_passes", "foldglm_mm_t8_passes",
           if (nzchar(baseline_lib)) c("foldglm_before_t1_passes", "foldglm_before_t8_passes"))
p <- do.call(rbind, lapply(timed, function(w) run(w, lib_of(w))))
ref <- d$coef[d$what == "fread8_glm"]
d$max_rel_diff <- vapply(d$coef, rel_diff, 0, b = ref)

against <- function(w) if (any(d$what == w)) d[d$what == w, ] else NULL
fe <- against("fread8_feglm8")
table <- c(
  "| what | seconds | runs (s) | peak MB | x fread8+feglm8 (time) | peak / fread8+feglm8 | max rel. diff from fread+glm |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %.2f | %s | %.0f | %s | %s | %s |", d$what, d$seconds, d$runs, d$peak_mb,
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
  sprintf("%s, %s; R %s, data.table %s%s%s; OpenBLAS on one thread; %d CPUs visible.",
          if (repeats > 1L) sprintf("%d rounds of the foldglm and feglm rows in alternating order, each row's median (speedglm and glm once)", repeats) else "One run",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          packageVersion("data.table"),
          if (has("fixest")) sprintf(", fixest %s", packageVersion("fixest")) else "",
          if (has("speedglm")) sprintf(", speedglm %s", packageVersion("speedglm")) else "",
          parallel::detectCores()),
  cpu_line(),
  sprintf("The machine is shared: load average (1, 5, 15 minutes) %s at the start, %s at the end.",
          load_at_start, load_average()),
  sprintf("%s regression %s, xlev giving g its %d levels, on the %s-row file of %s (%.0f MB).",
          if (family_name == "binomial") "Logistic" else "Poisson", deparse(formula), n_levels, format(rows, big.mark = ","),
          if (n_levels == 4L) "bench/R/glm.R" else "bench/R/glm_csv.R", file.size(file) / 1e6), "",
  "Each row is its own R process (one per run), the packages loaded before the clock starts; peak MB is the process's VmHWM (R and the packages loaded included).",
  sprintf("*foldglm_t1*, *foldglm_t8*: `foldglm(formula, file, %s(), xlev = levels, threads = 1 or 8)`, no `chunk_rows` (chunks cut by size, parsed by fread on the fit's threads), the pass cache on (the default for a file).", family_name),
  "*foldglm_mm_t1*, *foldglm_mm_t8*: the same fits with `options(tolvane.native_design = FALSE)`: each chunk's model matrix built in R and kept in the pass cache, where the others build each chunk's design from the frame's columns in the native loop and keep those columns (numeric columns, factor codes) in the cache.",
  "*foldglm_before_*: the same fits with the package before this change (the baseline library), when one is given.",
  gsub("binomial", family_name, "*fread8_feglm8*: `fixest::feglm(formula, fread(file, nThread = 8), binomial(), nthreads = 8)`; *fread8_speedglm*: `speedglm(formula, fread(file, nThread = 8), family = binomial())`; *fread8_glm*: `glm(formula, binomial(), fread(file, nThread = 8))`, the reference for the coefficients.", fixed = TRUE), "",
  table, "",
  "Seconds of each pass of foldglm (runs of their own with the progress lines on; the bar drawn meanwhile costs a little): describing the model (reading and parsing the file, keeping the raw chunks), the first iteration (from the raw chunks, writing the designs), the iterations reading the designs, the statistics pass (Pearson, AIC).", "",
  "| what | describing | first iteration | later iterations | statistics | whole fit |",
  "|---|---|---|---|---|---|",
  vapply(seq_len(nrow(p)), function(i) pass_line(p[i, ]), ""), "")
writeLines(lines, file.path(results, sprintf("glm-csv%s%s.md",
                                             if (n_levels == 4L) "" else sprintf("-%d", n_levels),
                                             if (family_name == "binomial") "" else paste0("-", family_name))))
writeLines(lines)
