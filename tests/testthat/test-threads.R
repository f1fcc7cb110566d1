# The native loop on several threads: contiguous row ranges folded at once
# and merged in a fixed order.  At most two threads, as R's check policy asks:
# two threads already fold eight ranges, and small sub-blocks give each range
# many rounds to interleave.

test_that("a thread count gives the same bits on every run and agrees with one thread", {
  set.seed(31)
  n <- 30011
  x <- matrix(rnorm(n * 9), n)
  x[, 4] <- x[, 4] * 50 + 200               # scaled apart, off the origin
  y <- drop(x %*% seq(-2, 2, length.out = 9)) + rnorm(n)
  w <- rexp(n)
  one <- foldlm.fit(x, y, weights = w)
  first <- foldlm.fit(x, y, weights = w, threads = 2L)
  again <- replicate(20, foldlm.fit(x, y, weights = w, threads = 2L), simplify = FALSE)
  expect_true(all(vapply(again, function(f) {
    identical(f$coefficients, first$coefficients) && identical(f$factor, first$factor)
  }, NA)), label = "20 fits on 2 threads identical")
  expect_equal(coef(first), coef(one), tolerance = 1e-12)
  expect_equal(deviance(first), deviance(one), tolerance = 1e-12)
  expect_equal(nobs(first), nobs(one))
  expect_equal(coef(first), lm.wfit(cbind(1, x), y, w)$coefficients, tolerance = 1e-10,
               ignore_attr = TRUE)
  # Sub-blocks of 5 rows: the two threads take turns over thousands of
  # rounds, and the bits still depend on the thread count alone.
  state <- tolvane:::new_state(tolvane:::matrix_model(paste0("x", 1:9), 9L, TRUE, TRUE))
  design <- list(x = x, y = y, w = w, dropped = 0)
  small <- replicate(5, tolvane:::fold_design(state, design, "x", block_rows = 5L, threads = 2L),
                     simplify = FALSE)
  expect_true(all(vapply(small, function(s) {
    identical(s$R, small[[1]]$R) && identical(s$rss, small[[1]]$rss)
  }, NA)))
  expect_equal(crossprod(small[[1]]$R), crossprod(first$factor$R), tolerance = 1e-12)
})

test_that("every mode folds alike on threads, over many rounds, and with more threads than rows", {
  set.seed(32)
  n <- 5000
  x <- matrix(rnorm(n * 4), n, dimnames = list(NULL, c("a", "b", "c", "d")))
  y <- rnorm(n)
  w <- runif(n)
  for (case in list(list(intercept = TRUE, w = NULL), list(intercept = FALSE, w = NULL),
                    list(intercept = TRUE, w = w), list(intercept = FALSE, w = w))) {
    one <- foldlm.fit(x, y, weights = case$w, intercept = case$intercept)
    many <- foldlm.fit(x, y, weights = case$w, intercept = case$intercept, threads = 2L)
    expect_equal(coef(many), coef(one), tolerance = 1e-12)
    expect_equal(deviance(many), deviance(one), tolerance = 1e-12)
  }
  # Sub-blocks of 3 rows: each of the 8 ranges (four per thread) folds over
  # two hundred of them, over several rounds of 64 between interrupt checks,
  # into a factor that already holds rows.
  state <- tolvane:::new_state(tolvane:::matrix_model(colnames(x), 4L, TRUE, FALSE))
  design <- list(x = x[1:100, ], y = y[1:100], w = NULL, dropped = 0)
  start <- tolvane:::fold_design(state, design, "x")
  rest <- list(x = x[-(1:100), ], y = y[-(1:100)], w = NULL, dropped = 0)
  a <- tolvane:::fold_design(start, rest, "x", block_rows = 3L, threads = 1L)
  b <- tolvane:::fold_design(start, rest, "x", block_rows = 3L, threads = 2L)
  expect_equal(crossprod(b$R), crossprod(a$R), tolerance = 1e-12)
  expect_equal(b$rss, a$rss, tolerance = 1e-12)
  expect_equal(coef(foldlm.fit(x, y, threads = 2L)), lm.fit(cbind(1, x), y)$coefficients,
               tolerance = 1e-10, ignore_attr = TRUE)
  # One row on two threads.
  expect_equal(coef(foldlm.fit(x[1, 1:2, drop = FALSE], y[1], threads = 2L)),
               coef(foldlm.fit(x[1, 1:2, drop = FALSE], y[1])), tolerance = 1e-12)
  # Five to seven rows on two threads: as many ranges of one row, merged by
  # a tree whose levels leave a range over (not a power of two).
  for (rows in 5:7) {
    at <- seq_len(rows)
    expect_equal(coef(foldlm.fit(x[at, 1:2], y[at], weights = w[at], threads = 2L)),
                 lm.wfit(cbind(1, x[at, 1:2]), y[at], w[at])$coefficients,
                 tolerance = 1e-10, ignore_attr = TRUE, label = sprintf("%d rows", rows))
  }
})

test_that("foldlm on a data frame uses the threads asked for or the option", {
  skip_if_not_installed("ggplot2")
  data("diamonds", package = "ggplot2", envir = environment())
  d <- as.data.frame(diamonds)
  f <- log(price) ~ log(carat) + cut + color + clarity + depth + table
  ref <- lm(f, d)
  one <- foldlm(f, d, threads = 1L)
  two <- foldlm(f, d, threads = 2L)
  expect_equal(coef(two), coef(ref), tolerance = 1e-10)
  expect_equal(coef(two), coef(one), tolerance = 1e-12)
  expect_equal(deviance(two), deviance(ref), tolerance = 1e-10)
  expect_identical(coef(foldlm(f, d, threads = 2L)), coef(two))
  old <- options(tolvane.threads = 2L)
  on.exit(options(old), add = TRUE)
  expect_identical(coef(foldlm(f, d)), coef(two))
  expect_identical(coef(foldlm(f, d, threads = 1L)), coef(one))
})

test_that("without the argument or the option a fit takes data.table's threads, within the limits",
          {
  skip_if(isTRUE(parallel::detectCores() < 2L), "data.table takes one thread on one core")
  old_dt <- data.table::getDTthreads()
  on.exit(data.table::setDTthreads(old_dt), add = TRUE)
  old_opt <- options(tolvane.threads = NULL)
  on.exit(options(old_opt), add = TRUE)
  old_env <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  on.exit({
    for (v in names(old_env)) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
    }
  }, add = TRUE)
  Sys.unsetenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"))
  data.table::setDTthreads(2L)
  cases <- data.frame(
    dt = c(2L, 1L, 2L, 2L, 2L, 2L),
    omp = c(NA, NA, "1", "8", NA, "1"),
    check = c(NA, NA, NA, NA, "false", "true"),
    threads = c(2L, 1L, 1L, 2L, 2L, 1L),
    stringsAsFactors = FALSE)
  # A file cut by size: chunks of as many rows as fit, all threads' worth.
  path <- file.path(tempdir(), "threads-default.csv")
  on.exit(unlink(path), add = TRUE)
  utils::write.csv(mtcars, path, row.names = FALSE)
  fit_on <- function() foldlm(mpg ~ wt + hp, path)
  for (i in seq_len(nrow(cases))) {
    Sys.unsetenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"))
    data.table::setDTthreads(cases$dt[i])
    # After data.table's own count: the limit is then the package's to keep.
    if (!is.na(cases$omp[i])) Sys.setenv(OMP_THREAD_LIMIT = cases$omp[i])
    if (!is.na(cases$check[i])) Sys.setenv("_R_CHECK_LIMIT_CORES_" = cases$check[i])
    expect_identical(fit_on()$threads, cases$threads[i], label = sprintf("case %d", i))
  }
  # R CMD check's limit holds however many threads data.table would take.
  Sys.unsetenv("OMP_THREAD_LIMIT")
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  data.table::setDTthreads(4L)
  expect_identical(fit_on()$threads, min(2L, data.table::getDTthreads()))
  # A data frame of a few rows folds on one thread by default, one of
  # 25,600 rows on two of four (fewer than 10,000 rows a thread gain
  # nothing); a count given is kept whatever the rows.
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  big <- mtcars[rep(seq_len(32), 800), ]
  expect_identical(foldlm(mpg ~ wt + hp, mtcars)$threads, 1L)
  # (data.table takes fewer than four threads on a machine of fewer cores.)
  two <- min(2L, data.table::getDTthreads())
  expect_identical(foldlm(mpg ~ wt + hp, big)$threads, two)
  expect_identical(foldglm(am ~ wt, big, family = binomial())$setup$threads, two)
  expect_identical(foldlm(mpg ~ wt + hp, mtcars, threads = 2L)$threads, 2L)
  expect_identical(foldlm(mpg ~ wt + hp, path, chunk_rows = 10L)$threads, 1L)
  # The option still overrides, and the argument overrides both.
  options(tolvane.threads = 1L)
  expect_identical(fit_on()$threads, 1L)
  expect_identical(foldlm(mpg ~ wt + hp, mtcars, threads = 2L)$threads, 2L)
  expect_identical(foldglm(am ~ wt, mtcars, family = binomial(), threads = 2L)$setup$threads, 2L)
  expect_error(foldlm(mpg ~ wt, mtcars, threads = 0), class = "tolvane_error_argument")
})

test_that("a fit on a cluster takes one thread a worker by default, or the count given", {
  skip_on_os("windows")
  old_opt <- options(tolvane.threads = NULL)
  on.exit(options(old_opt), add = TRUE)
  old_dt <- data.table::getDTthreads()
  on.exit(data.table::setDTthreads(old_dt), add = TRUE)
  data.table::setDTthreads(4L)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  big <- mtcars[rep(seq_len(32), 800), ]
  ref <- lm(mpg ~ wt + hp, big)
  lone <- foldlm(mpg ~ wt + hp, big, cluster = cl)
  expect_identical(lone$threads, 1L)
  expect_equal(coef(lone), coef(ref), tolerance = 1e-10)
  expect_identical(foldlm(mpg ~ wt + hp, big, cluster = cl, threads = 2L)$threads, 2L)
  expect_identical(foldglm(am ~ wt, big, family = binomial(), cluster = cl)$setup$threads, 1L)
})

test_that("before data.table is loaded the default is the one it gives once loaded", {
  # A fresh R for each case: the fit must not load data.table to ask (that
  # sets its options in the caller's session), and must count as it will.
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- paste("before <- tolvane:::default_threads();",
                "loaded <- isNamespaceLoaded('data.table');",
                "invisible(data.table::getDTthreads());",
                "cat(loaded, before, tolvane:::default_threads())")
  libs <- sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep))
  cases <- list(none = character(), threads = "R_DATATABLE_NUM_THREADS=3",
                percent = "R_DATATABLE_NUM_PROCS_PERCENT=25", omp = "OMP_NUM_THREADS=1",
                limit = "OMP_THREAD_LIMIT=1", bad = "R_DATATABLE_NUM_THREADS=zero")
  for (name in names(cases)) {
    out <- system2(rscript, c("-e", shQuote(code)), env = c(libs, cases[[name]]), stdout = TRUE)
    got <- strsplit(out[length(out)], " ")[[1]]
    expect_identical(got[1], "FALSE", label = sprintf("%s: data.table loaded", name))
    expect_identical(got[2], got[3], label = sprintf("%s: threads before and after", name))
  }
})

test_that(paste("the passes after a fit parse a file on the fit's threads and leave data.table's",
                "as they were"), {
  path <- file.path(tempdir(), "threads-pass.csv")
  on.exit(unlink(path), add = TRUE)
  utils::write.csv(mtcars, path, row.names = FALSE)
  old_dt <- data.table::getDTthreads()
  on.exit(data.table::setDTthreads(old_dt), add = TRUE)
  data.table::setDTthreads(2L)
  seen <- new.env()
  seen$asked <- integer()
  trace("fread",
        tracer = bquote(assign("asked", c(get("asked", envir = .(seen)), as.integer(nThread)),
                                        envir = .(seen))),
        where = asNamespace("data.table"), print = FALSE)
  on.exit(untrace("fread", where = asNamespace("data.table")), add = TRUE)
  ref <- lm(mpg ~ wt + hp, mtcars)
  for (threads in c(1L, 2L)) {
    fit <- foldlm(mpg ~ wt + hp, path, chunk_rows = 10L, threads = threads)
    glm_fit <- foldglm(am ~ wt, path, family = binomial(), chunk_rows = 10L, threads = threads)
    passes <- list(
      residuals = function() {
        expect_equal(unname(residuals(fit, data = path)), unname(residuals(ref)),
                     tolerance = 1e-10)
      },
      hc1 = function() {
        expect_equal(vcov(fit, type = "HC1", data = path),
                     sandwich::vcovHC(ref, type = "HC1"), tolerance = 1e-10)
      },
      glm = function() expect_length(residuals(glm_fit, data = path), nrow(mtcars)))
    for (name in names(passes)) {
      if (name == "hc1") skip_if_not_installed("sandwich")
      seen$asked <- integer()
      passes[[name]]()
      asked <- seen$asked
      expect_true(length(asked) > 0L && all(asked == threads),
                  label = sprintf("%s on %d threads: fread's nThread %s", name, threads,
                                  paste(asked, collapse = " ")))
      expect_identical(data.table::getDTthreads(), 2L)
    }
  }
})

test_that("a bad value is named by its first row whatever the thread count", {
  set.seed(33)
  n <- 9000
  x <- matrix(rnorm(n * 3), n)
  y <- rnorm(n)
  x[8500, 1] <- NaN   # in the last of the eight ranges two threads fold
  x[2999, 3] <- Inf   # in the third
  y[6000] <- NA       # the sixth
  before <- x
  for (threads in c(1L, 2L)) {
    expect_error(foldlm.fit(x, y, threads = threads),
                 "^x: the predictors hold a non-finite value \\(row 2999, column 3\\)")
  }
  x[2999, 3] <- 1
  for (threads in c(1L, 2L)) {
    expect_error(foldlm.fit(x, y, threads = threads),
                 "the response holds a non-finite value \\(row 6000\\)")
  }
  expect_identical(x[-2999, ], before[-2999, ])
  for (bad in list(0, 1.5, NA, "2", c(2, 3), 5000)) {
    expect_error(foldlm.fit(x, y, threads = bad), "'threads' must be one whole number")
  }
  expect_error(foldlm(y ~ x1, data.frame(x1 = 1:3, y = 1:3), threads = 0), "'threads' must be")
})

# A stream's chunks share one set of buffers (fold_workspace()), each
# thread's lent to the ranges it takes; the workspace lives as long as the
# stream and is freed however it ends.
test_that("a stream's chunks on threads share their buffers and fit as lm() and one thread do", {
  set.seed(34)
  n <- 3000
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), g = sample(sprintf("g%02d", 1:70), n, TRUE),
                  h = sample(c("p", "q", "r", "s"), n, TRUE), w = rexp(n))
  d$y <- d$x1 - 2 * d$x2 + match(d$g, sort(unique(d$g))) / 10 + rnorm(n)
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  as_read <- utils::read.csv(csv)
  # 4 and 74 columns: panels of one column, and block reflectors whose
  # ranges' factors are merged on the threads (from 64 columns).
  for (f in list(y ~ x1 + x2 + h, y ~ x1 + x2 + g + h)) {
    ref <- lm(f, as_read, weights = w)
    one <- foldlm(f, csv, weights = ~ w, chunk_rows = 230L, threads = 1L)
    two <- foldlm(f, csv, weights = ~ w, chunk_rows = 230L, threads = 2L)
    again <- foldlm(f, csv, weights = ~ w, chunk_rows = 230L, threads = 2L)
    expect_gt(two$chunks, 10L)
    expect_identical(coef(again), coef(two))
    expect_identical(deviance(again), deviance(two))
    expect_equal(coef(two), coef(one), tolerance = 1e-12)
    expect_equal(coef(two), coef(ref), tolerance = 1e-10)
    expect_equal(deviance(two), deviance(ref), tolerance = 1e-10)
    expect_null(tolvane:::fold_workspace())
  }
  # From a chunk function, the workspace the chunks fold with: one for the
  # whole stream, freed when it ends (its pointer cleared) and none current.
  seen <- list()
  chunks <- frame_chunks(d, 400L)
  watch <- function(reset = FALSE) {
    if (!reset) seen[[length(seen) + 1L]] <<- tolvane:::fold_workspace()
    chunks(reset)
  }
  fit <- foldlm(y ~ x1 + x2 + g + h, watch, threads = 2L)
  expect_equal(coef(fit), coef(lm(y ~ x1 + x2 + g + h, d)), tolerance = 1e-10)
  expect_gt(length(seen), 5L)
  expect_true(all(vapply(seen, function(p) identical(p, seen[[1L]]), NA)))
  expect_type(seen[[1L]], "externalptr")
  expect_identical(utils::capture.output(print(seen[[1L]])), "<pointer: (nil)>")
  expect_null(tolvane:::fold_workspace())
})

test_that("a bad value in a middle chunk on threads leaves no workspace and no thread behind", {
  set.seed(35)
  n <- 2000
  d <- data.frame(x1 = rnorm(n), g = sample(letters[1:6], n, TRUE))
  d$y <- d$x1 + rnorm(n)
  d$x1[1234] <- Inf
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  # The threads the folds keep parked for the next fit aside.
  parked <- function() .Call(tolvane:::C_tolvane_fold_threads_parked)
  tasks <- function() length(list.files("/proc/self/task")) - parked()
  has_tasks <- dir.exists("/proc/self/task")
  before <- if (has_tasks) tasks()
  # Chunks of 300 rows: the bad value is the fifth chunk's row 34 (of 7).
  expect_error(foldlm(y ~ x1 + g, csv, chunk_rows = 300L, threads = 2L),
               "chunk 5 \\(lines 1202-1501\\): .*\\(row 34, column 'x1'\\)",
               class = "tolvane_error_data")
  expect_null(tolvane:::fold_workspace())
  if (has_tasks) expect_identical(tasks(), before)
  # The next stream folds as lm() does.
  d$x1[1234] <- 0
  utils::write.csv(d, csv, row.names = FALSE)
  expect_equal(coef(foldlm(y ~ x1 + g, csv, chunk_rows = 300L, threads = 2L)),
               coef(lm(y ~ x1 + g, d)), tolerance = 1e-10)
})

test_that("the parked threads serve the next fits, and a forked child starts its own", {
  skip_on_os("windows")
  set.seed(36)
  n <- 20000
  x <- matrix(rnorm(n * 5), n)
  y <- drop(x %*% (1:5)) + rnorm(n)
  first <- foldlm.fit(x, y, threads = 2L)
  parked <- function() .Call(tolvane:::C_tolvane_fold_threads_parked)
  expect_gte(parked(), 1L)
  kept <- parked()
  again <- foldlm.fit(x, y, threads = 2L)
  expect_identical(parked(), kept)
  expect_identical(coef(again), coef(first))
  expect_equal(coef(first), lm.fit(cbind(1, x), y)$coefficients, tolerance = 1e-10,
               ignore_attr = TRUE)
  # The child of a fork has none of its parent's threads: waiting on the
  # parent's would never end (given 60 s here).
  job <- parallel::mcparallel(coef(foldlm.fit(x, y, threads = 2L)))
  got <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(got)) tools::pskill(job$pid)
  expect_identical(got[[1L]], coef(first))
})
