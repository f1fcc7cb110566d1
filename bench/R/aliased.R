# Many aliased columns: foldlm() and foldglm() beside lm() and glm() where
# most of the work is finding the aliased columns of the factor.  Each
# method runs in its own R process (its peak memory its own); the driver
# writes aliased.md.
#   Rscript aliased.R all RESULTS [RUNS]      the whole comparison
#   Rscript aliased.R one CASE METHOD RUNS    one case and method
# With TOLVANE_BENCH_BASELINE_LIB set to a library holding an older build of
# the package, the driver also times that build ("foldlm, baseline").
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "methods.R"))  # peak_rss_mb()

# Two crossed factors with empty cells: `empty` of the ng x nh cells have no
# rows, so that many interaction columns are aliased.
crossed <- function(ng, nh, n, empty) {
  set.seed(21)
  g <- factor(sample(ng, n, TRUE), levels = seq_len(ng))
  h <- factor(sample(nh, n, TRUE), levels = seq_len(nh))
  cell <- (as.integer(g) - 1L) * nh + as.integer(h)
  ok <- !cell %in% sample(ng * nh, empty)
  d <- data.frame(g = droplevels(g[ok]), h = droplevels(h[ok]))
  d$y <- as.integer(d$g) / 10 + rnorm(nrow(d))
  d$k <- rpois(nrow(d), exp(as.integer(d$h) / 40))
  d
}

cases <- list(
  wide = list(
    what = "more columns than rows: 400 rows, 1,600 numeric columns, `y ~ .`",
    data = function() {
      set.seed(20)
      d <- as.data.frame(matrix(rnorm(400 * 1600), 400))
      d$y <- rnorm(400)
      d
    },
    fit = list(foldlm = function(d) tolvane::foldlm(y ~ ., d),
               lm = function(d) stats::lm(y ~ ., d))),
  crossed = list(
    what = "`y ~ g * h`, two 40-level factors with 830 empty cells: 1,600 columns, 5,720 rows",
    data = function() crossed(40, 40, 12000, 830),
    fit = list(foldlm = function(d) tolvane::foldlm(y ~ g * h, d),
               lm = function(d) stats::lm(y ~ g * h, d))),
  crossed_glm = list(
    what = "Poisson `k ~ g * h`, two 25-level factors with 320 empty cells: 625 columns, 3,000 rows",
    data = function() crossed(25, 25, 6000, 320),
    fit = list(foldglm = function(d) tolvane::foldglm(k ~ g * h, d, stats::poisson()),
               glm = function(d) stats::glm(k ~ g * h, stats::poisson(), d))))

if (args[1] == "one") {
  case <- cases[[args[2]]]
  method <- args[3]
  fit_one <- case$fit[[sub("_baseline$", "", method)]]
  if (grepl("^fold", method)) loadNamespace("tolvane")
  d <- case$data()
  runs <- as.integer(args[4])
  times <- vapply(seq_len(runs), function(i) {
    gc()
    system.time(fit <<- fit_one(d))[["elapsed"]]
  }, 0)
  cat(sprintf("RESULT %s %.4f %.1f %d %d %s\n", method, median(times), peak_rss_mb(),
              length(coef(fit)), sum(is.na(coef(fit))),
              paste(sprintf("%.17g", coef(fit)), collapse = ",")))
  quit(save = "no")
}

run_one <- function(case, method, runs, lib = NULL) {
  env <- c(OPENBLAS_NUM_THREADS = "1")
  if (!is.null(lib)) env <- c(env, R_LIBS = lib)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path(here, "aliased.R"), "one", case, method, runs),
                 stdout = TRUE, env = paste0(names(env), "=", env))
  line <- strsplit(grep("^RESULT", out, value = TRUE), " ")[[1L]]
  list(method = method, seconds = as.numeric(line[3]), mb = as.numeric(line[4]),
       aliased = as.integer(line[6]),
       coef = suppressWarnings(as.numeric(strsplit(line[7], ",")[[1L]])))  # "NA" for aliased
}

agree_digits <- function(a, b) {
  ok <- !is.na(a) & !is.na(b)
  if (!identical(is.na(a), is.na(b))) return(NA_real_)
  -log10(max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300)))
}

if (args[1] == "all") {
  results <- args[2]
  runs <- if (length(args) >= 3) as.integer(args[3]) else 5L
  baseline <- Sys.getenv("TOLVANE_BENCH_BASELINE_LIB", "")
  lines <- c("# Many aliased columns",
             "",
             sprintf(paste("One run of `bench/R/aliased.R`, %s, OpenBLAS one thread; each method in",
                           "its own R process, median of %d fits (one for the baseline)."),
                     format(Sys.Date()), runs),
             "")
  for (name in names(cases)) {
    case <- cases[[name]]
    methods <- names(case$fit)
    rows <- lapply(methods, function(m) run_one(name, m, runs))
    if (nzchar(baseline) && "foldlm" %in% methods) {
      old <- run_one(name, "foldlm", 1L, lib = baseline)
      old$method <- "foldlm, baseline"
      rows <- c(rows, list(old))
    }
    ref <- rows[[2L]]
    lines <- c(lines, sprintf("## %s", case$what), "",
               sprintf("| method | seconds | peak MB | aliased | time / %s | digits agreeing with %s |",
                       ref$method, ref$method),
               "|---|---|---|---|---|---|")
    for (r in rows) {
      lines <- c(lines, sprintf("| %s | %.3f | %.0f | %d | %.2f | %.1f |", r$method, r$seconds, r$mb,
                                r$aliased, r$seconds / ref$seconds, agree_digits(r$coef, ref$coef)))
    }
    lines <- c(lines, "")
  }
  if (nzchar(baseline)) {
    lines <- c(lines, sprintf(paste("The baseline is the build in %s (TOLVANE_BENCH_BASELINE_LIB): aliased",
                                    "columns deleted one at a time, each deletion followed by a scan of",
                                    "the whole factor."), basename(baseline)), "")
  }
  writeLines(lines, file.path(results, "aliased.md"))
  cat(lines, sep = "\n")
}
