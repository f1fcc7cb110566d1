# Six models from one CSV file: foldlm's multiple estimation (one
# call, one read of the file) beside six separate foldlm fits, one foldlm fit
# of the largest model, and data.table::fread + fixest::feols's own
# multiple estimation, all on 8 threads, each in its own R process, side by
# side in one run, on the files of bench/R/readers.R (12 columns).
#   R_LIBS=/work/peers-lib Rscript multiple.R RESULTS_DIR WORK_DIR [ROWS]
#   Rscript multiple.R one WHAT FILE RUNS      one measurement (internal)
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))

multi <- y ~ x1 + x2 + csw(x3, x4, x5, log(x8), g, h)
largest <- y ~ x1 + x2 + x3 + x4 + x5 + log(x8) + g + h
formulas <- list(y ~ x1 + x2 + x3, y ~ x1 + x2 + x3 + x4, y ~ x1 + x2 + x3 + x4 + x5,
              y ~ x1 + x2 + x3 + x4 + x5 + log(x8), y ~ x1 + x2 + x3 + x4 + x5 + log(x8) + g,
              largest)
levels <- list(g = c("a", "b", "c", "d"), h = c("p", "q", "r"))
# The split rows: five models on each level of g (twenty in all).
by_g <- y ~ x1 + x2 + csw(x3, x4, x5, log(x8), h)

one <- function(what, file, runs) {
  for (pkg in c("data.table", if (startsWith(what, "foldlm")) "tolvane",
                if (startsWith(what, "fread")) "fixest")) loadNamespace(pkg)
  best <- Inf
  for (run in seq_len(runs)) {
    started <- proc.time()[["elapsed"]]
    fits <- switch(what,
      foldlm_multiple = tolvane::foldlm(multi, file, xlev = levels, threads = 8L),
      foldlm_six = lapply(formulas, function(f) tolvane::foldlm(f, file, xlev = levels, threads = 8L)),
      foldlm_largest = list(tolvane::foldlm(largest, file, xlev = levels, threads = 8L)),
      fread_feols_multiple = fixest::feols(multi, data.table::fread(file, nThread = 8L), nthreads = 8L),
      foldlm_split = tolvane::foldlm(by_g, file, xlev = levels, threads = 8L, split = ~ g),
      foldlm_split_subsets = unlist(lapply(levels$g, function(l) {
        unclass(tolvane::foldlm(by_g, file, xlev = levels, threads = 8L, subset = g == l))
      }), recursive = FALSE),
      fread_feols_split = fixest::feols(by_g, data.table::fread(file, nThread = 8L), nthreads = 8L,
                                        split = ~ g),
      stop("unknown ", what))
    best <- min(best, proc.time()[["elapsed"]] - started)
    if (run == 1L) peak <- peak_mb()
  }
  # (A split fixest_multi's length is not its number of models.)
  if (inherits(fits, "fixest_multi")) fits <- as.list(fits)
  last <- fits[[length(fits)]]
  result_line(what, best, peak, last)
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L], as.integer(args[4L]))
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
rows <- if (length(args) >= 3L) as.integer(args[3L]) else 10000000L
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "multiple.R")
exprs <- parse(file.path(here, "readers.R"))
for (e in exprs) {
  if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) &&
      as.character(e[[2L]]) == "write_file") eval(e)
}
file <- file.path(work, sprintf("readers-%d.csv", rows))
if (!file.exists(file)) write_file(file, rows)
has_fixest <- nzchar(system.file(package = "fixest"))
run <- function(what) {
  message("multiple: ", what)
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file, 2L), stdout = TRUE,
                                  stderr = TRUE))
  result_row(out, what)
}
cpu <- sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
avx512 <- grepl("avx512f", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1L])
load_at_start <- load_average()
whats <- c("foldlm_multiple", "foldlm_six", "foldlm_largest", if (has_fixest) "fread_feols_multiple",
           "foldlm_split", "foldlm_split_subsets", if (has_fixest) "fread_feols_split")
d <- do.call(rbind, lapply(whats, run))
# The split rows' last model (g = d, the largest right-hand side) against
# the same model fitted on its subset alone.
split_row <- grepl("split", d$what)
ref <- d$coef[d$what == "foldlm_largest"]
ref_split <- d$coef[d$what == "foldlm_split_subsets"]
d$max_rel_diff <- mapply(function(a, split) rel_diff(a, if (split) ref_split else ref), d$coef, split_row)
t_of <- function(w) if (any(d$what == w)) d$seconds[d$what == w] else NA_real_
m_of <- function(w) if (any(d$what == w)) d$peak_mb[d$what == w] else NA_real_
# Each row beside fread + feols of the same kind (multiple or split).
peer_t <- ifelse(split_row, t_of("fread_feols_split"), t_of("fread_feols_multiple"))
peer_m <- ifelse(split_row, m_of("fread_feols_split"), m_of("fread_feols_multiple"))
lines <- c(
  "# Six models from one CSV file (bench/R/multiple.R)", "",
  sprintf("One run, %s; R %s; %s (%s AVX-512); OpenBLAS on one thread; %d CPUs visible; every competitor on 8 threads.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(), cpu,
          if (avx512) "with" else "without", parallel::detectCores()),
  sprintf("Load average (1, 5, 15 minutes) %s at the start, %s at the end.", load_at_start, load_average()),
  sprintf("%s rows, 12 columns (bench/R/readers.R); the models `%s`.", format(rows, big.mark = ","),
          deparse(multi, width.cutoff = 200L)), "",
  "Each row is its own R process, the best of two runs; peak MB is its VmHWM after the first run.",
  "*foldlm_multiple*: one `foldlm()` call with `csw()` (one read of the file); *foldlm_six*: the six models fitted one after another (six reads); *foldlm_largest*: the largest model alone; *fread_feols_multiple*: `feols()` of the same `csw()` formula on `fread()` of the file.",
  sprintf("*foldlm_split*: `%s` with `split = ~ g`, twenty models from one read; *foldlm_split_subsets*: the same formula once per level with `subset = g == level` (four reads); *fread_feols_split*: `feols()` of it with `split = ~ g` on `fread()` of the file. The split rows' coefficients are compared with *foldlm_split_subsets*'s (their last model: g = d).",
          deparse(by_g, width.cutoff = 200L)), "",
  "| what | seconds | peak MB | x foldlm_largest (time) | x fread + feols of its kind (speed) | peak / fread + feols of its kind | max rel. diff of the last model's coefficients |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %.2f | %.0f | %.2f | %s | %s | %.1e |", d$what, d$seconds, d$peak_mb,
          d$seconds / t_of("foldlm_largest"),
          if (has_fixest) sprintf("%.2f", peer_t / d$seconds) else "",
          if (has_fixest) sprintf("%.3f", d$peak_mb / peer_m) else "",
          d$max_rel_diff))
dir.create(results, showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path(results, "multiple.md"))
cat(lines, sep = "\n")
