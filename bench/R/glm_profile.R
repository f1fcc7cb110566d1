# Profile-likelihood intervals and car's likelihood-ratio tests of a
# logistic fit (two normal columns and a factor of 5 levels: 7
# coefficients) on TOLVANE_BENCH_PROFILE_ROWS (200,000) rows: confint() and
# car::Anova() of a foldglm fit of a data frame and of a CSV file read
# 50,000 rows at a time (refits from the pass cache), beside confint() and
# car::Anova() of glm() on the data frame. Each measurement runs in its own
# R process, after the fit (not timed); each row is the median of
# TOLVANE_BENCH_RUNS (5) runs, the runs alternating.
# Then, side by side in one run, the profile intervals of a logistic fit of
# TOLVANE_BENCH_PROFILE_CSV_ROWS (10,000,000) rows from a CSV file:
# foldglm() of the file and confint(), against fread() of the file, glm()
# and confint() of the loaded data, each in its own R process (seconds of
# the whole, of confint() alone, peak memory).
#   OPENBLAS_NUM_THREADS=1 Rscript bench/R/glm_profile.R RESULTS_DIR WORK_DIR
#       runs everything, writes RESULTS_DIR/glm-profile.md
#   Rscript glm_profile.R one WHAT WORK_DIR     one measurement (internal)
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))
rows <- as.integer(Sys.getenv("TOLVANE_BENCH_PROFILE_ROWS", "200000"))
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "5"))
formula <- y ~ x1 + x2 + g

make_frame <- function(n = rows, seed = 2029) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = factor(sample(letters[1:5], n, TRUE)))
  d$y <- rbinom(n, 1, stats::plogis(-0.3 + 0.5 * d$x1 - 0.2 * d$x2 + 0.4 * (d$g == "b")))
  d
}

# One measurement: the seconds of `what` after its fit, and the intervals'
# largest relative difference from glm's (written beside the CSV file).
one <- function(what, work) {
  d <- make_frame()
  csv <- file.path(work, "glm-profile.csv")
  parts <- strsplit(what, "_", fixed = TRUE)[[1L]]
  fit <- switch(parts[1L],
    frame = tolvane::foldglm(formula, d, stats::binomial()),
    csv = tolvane::foldglm(formula, csv, stats::binomial(), chunk_rows = 50000L),
    glm = stats::glm(formula, stats::binomial(), d))
  loadNamespace("car")
  invisible(gc())
  out <- NULL
  seconds <- system.time(out <- switch(parts[2L],
    confint = suppressMessages(stats::confint(fit)),
    anova = car::Anova(fit)))[["elapsed"]]
  ref_file <- file.path(work, sprintf("glm-profile-%s.rds", parts[2L]))
  diff <- if (parts[1L] == "glm") {
    saveRDS(out, ref_file)
    0
  } else {
    ref <- readRDS(ref_file)
    v <- as.matrix(out)
    r <- as.matrix(ref)
    max(abs(v - r) / pmax(abs(r), 1e-12), na.rm = TRUE)
  }
  cat(sprintf("RESULT %s %.3f %.1f %.3g\n", what, seconds, peak_mb(), diff))
}

big_rows <- as.numeric(Sys.getenv("TOLVANE_BENCH_PROFILE_CSV_ROWS", "1e7"))
big_formula <- y ~ x1 + x2

# The large file's rows: two normal columns and a logistic response.
make_big <- function(path, n = big_rows, seed = 2031) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  d$y <- rbinom(n, 1, stats::plogis(-0.5 + 0.3 * d$x1 - 0.2 * d$x2))
  data.table::fwrite(d, path)
}

# One measurement of the large file: the seconds of the whole (read, fit,
# intervals) and of confint() alone, the peak memory, the intervals
# (written beside the file, for the other to compare) and the passes.
one_big <- function(what, work) {
  csv <- file.path(work, "glm-profile-big.csv")
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  passes <- NA
  if (what == "fread_glm") {
    d <- data.table::fread(csv, showProgress = FALSE)
    fit <- stats::glm(big_formula, stats::binomial(), d)
  } else {
    fit <- tolvane::foldglm(big_formula, csv, stats::binomial())
  }
  t1 <- proc.time()[["elapsed"]]
  ci <- suppressMessages(stats::confint(fit))
  t2 <- proc.time()[["elapsed"]]
  saveRDS(ci, file.path(work, sprintf("glm-profile-big-%s.rds", what)))
  cat(sprintf("RESULT %s %.3f %.3f %.1f %d\n", what, t2 - t0, t2 - t1, peak_mb(), fit$iter))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L])
  quit(save = "no")
}
if (length(args) >= 1L && args[1L] == "big") {
  one_big(args[2L], args[3L])
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(make_frame(), file.path(work, "glm-profile.csv"), row.names = FALSE)
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "glm_profile.R")
measure <- function(what) {
  out <- system2(rscript, c(self, "one", what, work), stdout = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             diff = as.numeric(f[5L]), stringsAsFactors = FALSE)
}
load_before <- load_average()
# glm first in each run: its answers are the reference the others compare.
timed <- c("glm_confint", "frame_confint", "csv_confint", "glm_anova", "frame_anova", "csv_anova")
all <- NULL
for (r in seq_len(runs)) {
  for (what in timed) all <- rbind(all, measure(what))
}
load_after <- load_average()
tab <- do.call(rbind, lapply(timed, function(what) {
  at <- all[all$what == what, ]
  data.frame(what = what, seconds = stats::median(at$seconds), peak_mb = max(at$peak_mb),
             diff = max(at$diff))
}))
label <- c(glm_confint = "glm, `confint()` (MASS's profile)",
           frame_confint = "foldglm of the data frame, `confint()`",
           csv_confint = "foldglm of the CSV file (50,000-row chunks, refits from a pass cache), `confint()`",
           glm_anova = "glm, `car::Anova()` (LR, type II)",
           frame_anova = "foldglm of the data frame, `car::Anova()`",
           csv_anova = "foldglm of the CSV file, `car::Anova()`")
md <- c(
  "# Profile intervals and likelihood-ratio tests of a logistic fit",
  "",
  sprintf(paste("`%s`, binomial, %s rows (two normal columns, a factor of 5 levels: 7",
                "coefficients), generated by `bench/R/glm_profile.R`; the seconds of the call",
                "after the fit, each in its own R process, the median of %d runs. R %s, BLAS",
                "%s; %d cores, load average %s before and %s after."),
          deparse(formula), format(rows, big.mark = ","), runs,
          paste(R.version$major, R.version$minor, sep = "."),
          basename(dirname(extSoftVersion()[["BLAS"]])), parallel::detectCores(),
          load_before, load_after),
  "",
  "| call | seconds (median) | peak MB of the process | max relative difference from glm's |",
  "|---|---|---|---|",
  sprintf("| %s | %.3f | %.0f | %.2g |", label[tab$what], tab$seconds, tab$peak_mb, tab$diff),
  "",
  paste("Each profile refit is an IRLS fit of the model less one column, that column times",
        "its fixed value in the offset; the refits of the CSV file read it once, into a pass",
        "cache of their own, and every later pass reads the cached model matrices. The",
        "refits of the same step of every coefficient's walk (and car's submodels) iterate",
        "together, each pass serving all of them.")
)

# The large file, side by side in one run.
big_csv <- file.path(work, "glm-profile-big.csv")
if (!file.exists(big_csv)) make_big(big_csv)
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"),
                                             value = TRUE)[1L])
avx512 <- any(grepl("\\bavx512f\\b", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)))
big_before <- load_average()
big <- NULL
for (what in c("fread_glm", "foldglm")) {
  out <- system2(rscript, c(self, "big", what, work), stdout = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  big <- rbind(big, data.frame(what = f[2L], seconds = as.numeric(f[3L]),
                               confint = as.numeric(f[4L]), peak_mb = as.numeric(f[5L]),
                               iter = as.integer(f[6L])))
}
big_after <- load_average()
ci_ref <- readRDS(file.path(work, "glm-profile-big-fread_glm.rds"))
ci_fold <- readRDS(file.path(work, "glm-profile-big-foldglm.rds"))
big_diff <- max(abs(ci_fold - ci_ref) / pmax(abs(ci_ref), 1e-12))
big_label <- c(fread_glm = "`fread()` of the file, `glm()`, `confint()` (MASS's profile)",
               foldglm = "`foldglm()` of the file (chunks cut by size, pass cache), `confint()`")
md <- c(md, "",
  "## The profile intervals of a fit from a large CSV file",
  "",
  sprintf(paste("`%s`, binomial, %s rows of a CSV file (%.0f MB) made by",
                "`bench/R/glm_profile.R`; one run, the two side by side, each in its own R",
                "process. %s (%s AVX-512F), %d cores visible, R %s, BLAS %s on one thread;",
                "load average %s before and %s after."),
          deparse(big_formula), format(big_rows, big.mark = ",", scientific = FALSE),
          file.size(big_csv) / 2^20, cpu, if (avx512) "with" else "without",
          parallel::detectCores(), paste(R.version$major, R.version$minor, sep = "."),
          basename(dirname(extSoftVersion()[["BLAS"]])), big_before, big_after),
  "",
  "| call | seconds in all | seconds of `confint()` | peak MB of the process |",
  "|---|---|---|---|",
  sprintf("| %s | %.1f | %.1f | %.0f |", big_label[big$what], big$seconds, big$confint,
          big$peak_mb),
  "",
  sprintf(paste("The intervals' largest relative difference from glm's: %.2g. The profile walks",
                "of every coefficient and direction go together: each step's refits iterate",
                "together, every pass of the pass cache serving all of them."), big_diff))
writeLines(md, file.path(results, "glm-profile.md"))
