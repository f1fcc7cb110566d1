# foldglm beside glm(): a million rows of 20 columns in memory, and a
# ten-million-row CSV logistic regression streamed with the pass cache
# beside data.table::fread + glm().  Each step runs in its own R process, so
# each peak is that step's alone; the driver writes glm.md.
#   Rscript glm.R all RESULTS WORK       the whole comparison
#   Rscript glm.R memory foldglm|foldglm4|glm ROWS   (foldglm4: the fold on 4 threads)
#   Rscript glm.R write FILE ROWS
#   Rscript glm.R stream foldglm|fread FILE
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "methods.R"))  # peak_rss_mb()

stream_formula <- y ~ x1 + x2 + x3 + x4 + x5 + g

memory_problem <- function(rows) {
  set.seed(11)
  x <- matrix(rnorm(rows * 20), rows, dimnames = list(NULL, paste0("x", 1:20)))
  d <- as.data.frame(x)
  d$y <- stats::rbinom(rows, 1, stats::plogis(0.3 + drop(x %*% seq(-0.5, 0.5, length.out = 20))))
  d
}

result_line <- function(method, seconds, fit, extra = "") {
  cat(sprintf("RESULT %s %.3f %.1f %d %s %s\n", method, seconds, peak_rss_mb(), fit$iter,
              paste(sprintf("%.17g", coef(fit)), collapse = ","), extra))
}

step <- args[1]
if (step == "memory") {
  d <- memory_problem(as.integer(args[3]))
  if (args[2] != "glm") loadNamespace("tolvane")
  gc()
  seconds <- system.time({
    fit <- if (args[2] != "glm") {
      tolvane::foldglm(y ~ ., d, stats::binomial(), threads = if (args[2] == "foldglm4") 4L else 1L)
    } else {
      stats::glm(y ~ ., stats::binomial(), d)
    }
  })[["elapsed"]]
  result_line(args[2], seconds, fit)
} else if (step == "write") {
  rows <- as.integer(args[3])
  set.seed(7)
  per <- 1000000L
  for (k in seq_len(ceiling(rows / per))) {
    n <- min(per, rows - (k - 1L) * per)
    x <- matrix(round(rnorm(n * 5), 6), n, dimnames = list(NULL, paste0("x", 1:5)))
    g <- sample(letters[1:4], n, TRUE)
    eta <- drop(x %*% c(0.5, -1, 0.25, 1, -0.5)) + c(a = 0, b = 0.5, c = 1, d = -0.5)[g]
    d <- data.frame(x, g = g, y = stats::rbinom(n, 1, stats::plogis(eta)))
    data.table::fwrite(d, args[2], append = k > 1L)
  }
} else if (step == "stream") {
  file <- args[3]
  if (args[2] == "foldglm") {
    loadNamespace("tolvane")
    passes <- character()
    seconds <- system.time(withCallingHandlers(
      fit <- tolvane::foldglm(stream_formula, file, stats::binomial(), chunk_rows = 200000L,
                              xlev = list(g = letters[1:4]), progress = TRUE),
      message = function(m) {
        # The describing pass's and the iterations' lines (the progress bar
        # also speaks through messages).
        text <- conditionMessage(m)
        if (grepl("^(model described|iteration [0-9]+:|statistics).* [0-9.]+ s\n?$", text)) {
          passes <<- c(passes, sub(".* ([0-9.]+) s\n?$", "\\1", text))
        }
        invokeRestart("muffleMessage")
      }))[["elapsed"]]
    result_line("foldglm", seconds, fit, paste(passes, collapse = ","))
  } else {
    loadNamespace("data.table")
    seconds <- system.time({
      d <- as.data.frame(data.table::fread(file))
      fit <- stats::glm(stream_formula, stats::binomial(), d)
    })[["elapsed"]]
    result_line("fread+glm", seconds, fit)
  }
} else if (step == "all") {
  results <- args[2]
  work <- args[3]
  rscript <- file.path(R.home("bin"), "Rscript")
  self <- file.path(here, "glm.R")
  run <- function(...) {
    out <- system2(rscript, c(self, ...), stdout = TRUE)
    line <- grep("^RESULT ", out, value = TRUE)
    if (length(line) != 1L) stop("no result from: glm.R ", paste(c(...), collapse = " "))
    f <- strsplit(line, " ", fixed = TRUE)[[1L]]
    list(method = f[2], seconds = as.numeric(f[3]), peak_mb = as.numeric(f[4]),
         iter = as.integer(f[5]), coef = as.numeric(strsplit(f[6], ",")[[1L]]),
         passes = if (length(f) > 6L) as.numeric(strsplit(f[7], ",")[[1L]]))
  }
  digits <- function(a, b) min(15, -log10(max(abs(a / b - 1))))
  rows <- as.integer(Sys.getenv("TOLVANE_BENCH_GLM_ROWS", "1000000"))
  stream_rows <- as.integer(Sys.getenv("TOLVANE_BENCH_STREAM_ROWS", "10000000"))

  message("in memory: foldglm and glm on ", rows, " rows")
  mem <- lapply(c("foldglm", "foldglm4", "glm"), function(m) run("memory", m, rows))
  csv <- file.path(work, sprintf("glm-stream-%d.csv", stream_rows))
  if (!file.exists(csv)) {
    message("writing ", csv)
    run_write <- system2(rscript, c(self, "write", csv, stream_rows))
    if (run_write != 0) stop("writing the CSV file failed")
  }
  message("streaming: foldglm with the cache, then fread + glm")
  streamed <- lapply(c("foldglm", "fread"), function(m) run("stream", m, csv))
  passes <- streamed[[1]]$passes

  lines <- c(
    "# foldglm beside glm()",
    "",
    sprintf("One run of `bench/R/glm.R`, %s, R's BLAS: %s, one thread; each step in its own R process.",
            format(Sys.Date()), basename(dirname(extSoftVersion()[["BLAS"]]))),
    "",
    sprintf("## In memory: logistic regression, %s rows, 20 numeric columns", format(rows, big.mark = ",")),
    "",
    "| method | seconds | peak MB | iterations |",
    "|---|---|---|---|",
    sprintf("| %s | %.2f | %.0f | %d |",
            c("foldglm", "foldglm, fold on 4 threads", "glm"),
            vapply(mem, `[[`, 1, "seconds"), vapply(mem, `[[`, 1, "peak_mb"),
            vapply(mem, `[[`, 1L, "iter")),
    "",
    sprintf(paste("foldglm is %.1f times as fast as glm() (%.1f times with the fold on 4 threads);",
                  "its coefficients agree with glm()'s to %.1f significant digits."),
            mem[[3]]$seconds / mem[[1]]$seconds, mem[[3]]$seconds / mem[[2]]$seconds,
            digits(mem[[1]]$coef, mem[[3]]$coef)),
    "",
    sprintf("## Streamed: a %s-row CSV file (5 numeric columns and a factor), logistic regression",
            format(stream_rows, big.mark = ",")),
    "",
    "| method | seconds | peak MB | iterations |",
    "|---|---|---|---|",
    sprintf("| %s | %.1f | %.0f | %d |", c("foldglm, 200,000 rows a chunk, pass cache", "fread + glm"),
            vapply(streamed, `[[`, 1, "seconds"), vapply(streamed, `[[`, 1, "peak_mb"),
            vapply(streamed, `[[`, 1L, "iter")),
    "",
    sprintf(paste("Seconds per pass of foldglm: %.2f to read and parse the file, describing the",
                  "model and keeping the raw chunks; %.2f for the first iteration (from the raw",
                  "chunks, writing the designs); then %s for the iterations reading the designs;",
                  "%.2f for the final statistics (Pearson, AIC; no fold)."),
            passes[1L], passes[2L],
            paste(sprintf("%.2f", passes[-c(1:2, length(passes))]), collapse = ", "),
            passes[length(passes)]),
    sprintf(paste("The slowest iteration after the first took %.1f%% of the time of the first",
                  "reading (parsing and first iteration, %.1f s) and %.1f%% of the parsing pass",
                  "alone; the coefficients agree with glm()'s to %.1f significant digits."),
            100 * max(passes[-c(1:2, length(passes))]) / sum(passes[1:2]), sum(passes[1:2]),
            100 * max(passes[-c(1:2, length(passes))]) / passes[1L],
            digits(streamed[[1]]$coef, streamed[[2]]$coef)),
    "")
  writeLines(lines, file.path(results, "glm.md"))
  writeLines(lines)
}
