# foldglm()'s multiple estimation: six logistic models from one CSV
# file of TOLVANE_BENCH_MULTI_ROWS (10,000,000) rows, the models iterating
# together (one call with csw()), against the six models fitted one after
# another by six foldglm() calls, and the largest model alone. Each in its
# own R process, one run side by side; the seconds, the peak memory, the
# passes over the data, and the largest relative difference of the
# coefficients of the six models from the separate fits'.
#   OPENBLAS_NUM_THREADS=1 Rscript bench/R/glm_multiple.R RESULTS_DIR WORK_DIR
#   Rscript glm_multiple.R one WHAT WORK_DIR     one measurement (internal)
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))
rows <- as.numeric(Sys.getenv("TOLVANE_BENCH_MULTI_ROWS", "1e7"))
multi <- y ~ x1 + csw(x2, x3, x4, x5, g, h)
# The six formulas of `multi`, in its order.
formulas <- list(y ~ x1 + x2, y ~ x1 + x2 + x3, y ~ x1 + x2 + x3 + x4,
              y ~ x1 + x2 + x3 + x4 + x5, y ~ x1 + x2 + x3 + x4 + x5 + g,
              y ~ x1 + x2 + x3 + x4 + x5 + g + h)

make_file <- function(path, n = rows, seed = 2033) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rnorm(n), x5 = rexp(n),
                  g = sample(c("a", "b", "c", "d"), n, TRUE), h = sample(letters[1:8], n, TRUE))
  eta <- -0.4 + 0.3 * d$x1 - 0.2 * d$x2 + 0.5 * d$x3 + 0.1 * d$x4 - 0.2 * d$x5 +
    0.3 * (d$g == "b") - 0.2 * (d$h %in% c("a", "e"))
  d$y <- rbinom(n, 1, stats::plogis(eta))
  data.table::fwrite(d, path)
}

one <- function(what, work) {
  csv <- file.path(work, "glm-multiple.csv")
  invisible(gc())
  t0 <- proc.time()[["elapsed"]]
  fits <- switch(what,
    together = {
      m <- tolvane::foldglm(multi, csv, stats::binomial())
      passes <- attr(m, "passes")
      unclass(m)
    },
    separate = {
      passes <- 0
      lapply(formulas, function(f) {
        fit <- tolvane::foldglm(f, csv, stats::binomial())
        passes <<- passes + fit$iter + 2
        fit
      })
    },
    largest = {
      fit <- tolvane::foldglm(formulas[[6L]], csv, stats::binomial())
      passes <- fit$iter + 2
      list(fit)
    })
  seconds <- proc.time()[["elapsed"]] - t0
  saveRDS(lapply(fits, stats::coef), file.path(work, sprintf("glm-multiple-%s.rds", what)))
  cat(sprintf("RESULT %s %.3f %.1f %d %s\n", what, seconds, peak_mb(), as.integer(passes),
              paste(vapply(fits, `[[`, 0L, "iter"), collapse = ",")))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L])
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
csv <- file.path(work, "glm-multiple.csv")
if (!file.exists(csv)) make_file(csv)
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "glm_multiple.R")
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"),
                                           value = TRUE)[1L])
avx512 <- any(grepl("\\bavx512f\\b", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)))
load_before <- load_average()
tab <- NULL
for (what in c("together", "separate", "largest")) {
  out <- system2(rscript, c(self, "one", what, work), stdout = TRUE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  tab <- rbind(tab, data.frame(what = f[2L], seconds = as.numeric(f[3L]),
                               peak_mb = as.numeric(f[4L]), passes = as.integer(f[5L]),
                               iter = f[6L]))
}
load_after <- load_average()
ref <- readRDS(file.path(work, "glm-multiple-separate.rds"))
got <- readRDS(file.path(work, "glm-multiple-together.rds"))
diff <- max(mapply(function(a, b) max(abs(a / b - 1)), got, ref))
label <- c(together = "one `foldglm()` call with `csw()`: the six models iterating together",
           separate = "six `foldglm()` calls, one per model",
           largest = "the largest model alone")
md <- c(
  "# Six logistic models from one CSV file (bench/R/glm_multiple.R)",
  "",
  sprintf(paste("One run, %s UTC, the three side by side, each in its own R process; %s (%s",
                "AVX-512F), %d cores visible, R %s, BLAS %s on one thread. Load average %s",
                "before and %s after."),
          format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cpu,
          if (avx512) "with" else "without", parallel::detectCores(),
          paste(R.version$major, R.version$minor, sep = "."),
          basename(dirname(extSoftVersion()[["BLAS"]])), load_before, load_after),
  sprintf(paste("%s rows of a CSV file (%.0f MB: five numeric columns, two text factors of",
                "4 and 8 levels, a 0/1 response); binomial `%s`."),
          format(rows, big.mark = ",", scientific = FALSE), file.size(csv) / 2^20,
          deparse(multi)),
  "",
  "| what | seconds | peak MB | passes over the data | iterations of each model |",
  "|---|---|---|---|---|",
  sprintf("| %s | %.1f | %.0f | %d | %s |", label[tab$what], tab$seconds, tab$peak_mb,
          tab$passes, tab$iter),
  "",
  sprintf(paste("The passes count the starting values, the iterations and the statistics pass",
                "of each fit (the six separate fits: their sum; together: those of the slowest",
                "model). The six models' coefficients differ from the separate fits' by at",
                "most %.2g (relative)."), diff))
writeLines(md, file.path(results, "glm-multiple.md"))
