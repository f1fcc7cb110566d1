# foldlm's pass cache: the raw chunks of a file kept by the fit's own pass,
# read back by the covariance asked for at fit time (vcov =) and, where the
# fit keeps them (cache =), by the methods called later with data = the
# file; guarded against a changed file or cache, and removed when not kept.

# Prestige as a CSV file: a factor with missing values (type), a weight
# (education) and a subset, with two cluster columns beside them.
prestige_csv <- function(dir) {
  d <- carData::Prestige
  d$grp <- d$census %/% 1000
  d$half <- ifelse(seq_len(nrow(d)) %% 2 == 0, "even", "odd")
  # Rows in another order than the data set's, so chunks mix the types.
  d <- d[order(d$income), ]
  rownames(d) <- NULL
  path <- file.path(dir, "prestige.csv")
  utils::write.csv(d, path, row.names = FALSE)
  list(path = path, data = d)
}

prestige_formula <- prestige ~ log(income) + education + type

prestige_lm <- function(d) {
  lm(prestige_formula, d, weights = women + 1, subset = income > 3000)
}

# The fit's covariance (`fit_vcov`, as a vcov = argument) and sandwich's on
# lm's fit of the same rows.
prestige_cases <- function(d) {
  ref <- prestige_lm(d)
  used <- d[rownames(stats::model.frame(ref)), ]
  list(
    list(fit_vcov = "hetero", ref = sandwich::vcovHC(ref, type = "HC1")),
    list(fit_vcov = "HC0", ref = sandwich::vcovHC(ref, type = "HC0")),
    list(fit_vcov = "HC2", ref = sandwich::vcovHC(ref, type = "HC2")),
    list(fit_vcov = "HC3", ref = sandwich::vcovHC(ref, type = "HC3")),
    list(fit_vcov = ~grp, ref = sandwich::vcovCL(ref, cluster = used$grp, type = "HC1")),
    # (Two-way clusters' variances can be negative here, as sandwich's are:
    # no standard errors to compare.)
    list(fit_vcov = ~grp + half, se = FALSE,
         ref = sandwich::vcovCL(ref, cluster = used[c("grp", "half")], type = "HC1")))
}

fread_counter <- function() {
  seen <- new.env()
  seen$calls <- 0L
  count <- bquote(assign("calls", get("calls", envir = .(seen)) + 1L, envir = .(seen)))
  suppressMessages(trace("fread", tracer = count, where = asNamespace("data.table"),
                         print = FALSE))
  seen
}

cache_dirs <- function(dir = tempdir()) list.files(dir, pattern = "^tolvane-cache-")

test_that("a covariance asked for at fit time equals sandwich's, from the kept chunks", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("carData")
  dir <- withr::local_tempdir()
  src <- prestige_csv(dir)
  before <- cache_dirs()
  seen <- fread_counter()
  on.exit(suppressMessages(untrace("fread", where = asNamespace("data.table"))), add = TRUE)
  plain <- foldlm(prestige_formula, src$path, weights = women + 1, subset = income > 3000,
                  chunk_rows = 17)
  parses <- seen$calls
  for (case in prestige_cases(src$data)) {
    label <- deparse1(case$fit_vcov)
    seen$calls <- 0L
    fit <- foldlm(prestige_formula, src$path, weights = women + 1, subset = income > 3000,
                  chunk_rows = 17, vcov = case$fit_vcov)
    # The covariance's pass read the kept chunks: the file was parsed once.
    expect_identical(seen$calls, parses, info = label)
    expect_equal(vcov(fit), case$ref, tolerance = 1e-10, info = label)
    if (!isFALSE(case$se)) {
      expect_equal(summary(fit)$coefficients[, "Std. Error"], sqrt(diag(case$ref)),
                   tolerance = 1e-10, info = label)
      expect_equal(confint(fit), lmtest::coefci(prestige_lm(src$data), vcov. = case$ref),
                   tolerance = 1e-10, info = label)
    }
    # The same covariance from a pass over the file after a fit without one.
    expect_equal(vcov(fit), vcov(plain, vcov = case$fit_vcov, data = src$path),
                 tolerance = 1e-10, info = label)
    # The classical covariance is still there when asked for.
    expect_equal(vcov(fit, vcov = "iid"), vcov(prestige_lm(src$data)), tolerance = 1e-10,
                 info = label)
    expect_null(fit$pass_cache, info = label)
  }
  # Nothing kept: every cache went with its fit.
  expect_setequal(cache_dirs(), before)
  # A data frame's covariance at fit time comes from a pass over the frame.
  frame_fit <- foldlm(prestige_formula, src$data, weights = women + 1, subset = income > 3000,
                      vcov = "HC3")
  expect_equal(vcov(frame_fit), prestige_cases(src$data)[[4L]]$ref, tolerance = 1e-10)
  # Weights and an offset given as vectors go with the frame to that pass.
  d <- stats::na.omit(src$data)
  w <- d$women + 1
  o <- log(d$census)
  # (A formula of this environment, where lm() finds the vectors.)
  f <- prestige ~ log(income) + education + type
  vector_fit <- foldlm(f, d, weights = w, offset = o, vcov = "HC2")
  ref <- lm(f, d, weights = w, offset = o)
  expect_equal(vcov(vector_fit), sandwich::vcovHC(ref, type = "HC2"), tolerance = 1e-10)
})

test_that("a kept cache serves the passes called later with data = the file", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("carData")
  dir <- withr::local_tempdir()
  keep <- file.path(dir, "cache")
  dir.create(keep)
  src <- prestige_csv(dir)
  ref <- prestige_lm(src$data)
  fit <- foldlm(prestige_formula, src$path, weights = women + 1, subset = income > 3000,
                chunk_rows = 23, cache = keep)
  expect_length(cache_dirs(keep), 1L)
  # The file rewritten to other numbers of the same size and time: the
  # passes read the chunks the fit kept, so they still give the fit's rows
  # (a pass that parsed the file would find them changed).
  info <- file.info(src$path)
  text <- readLines(src$path)
  text[-1L] <- chartr("0123456789", "1234567890", text[-1L])
  writeLines(text, src$path)
  expect_identical(file.size(src$path), info$size)
  Sys.setFileTime(src$path, info$mtime)
  expect_identical(file.info(src$path)$mtime, info$mtime)
  expect_equal(unname(residuals(fit, data = src$path)), unname(residuals(ref)), tolerance = 1e-10)
  expect_equal(unname(hatvalues(fit, data = src$path)), unname(hatvalues(ref)), tolerance = 1e-10)
  expect_equal(unname(cooks.distance(fit, data = src$path)), unname(cooks.distance(ref)),
               tolerance = 1e-10)
  expect_equal(vcov(fit, type = "HC3", data = src$path), sandwich::vcovHC(ref, type = "HC3"),
               tolerance = 1e-10)
  # Clusters the chunks do not hold are read from the file: the changed one.
  expect_error(vcov(fit, vcov = ~grp, data = src$path), "not the ones fitted",
               class = "tolvane_error_data")
  # Other read settings read the file as well.
  expect_error(residuals(fit, data = src$path, read = read_options(delim = ",")),
               "not the ones fitted", class = "tolvane_error_data")
  # The fit's copies share its cache, which goes with the last of them.
  copy <- fit
  rm(fit)
  invisible(gc())
  expect_length(cache_dirs(keep), 1L)
  rm(copy)
  invisible(gc())
  expect_length(cache_dirs(keep), 0L)
})

test_that("a changed file or a damaged cache is an error naming it", {
  skip_if_not_installed("carData")
  dir <- withr::local_tempdir()
  src <- prestige_csv(dir)
  fit_kept <- function() {
    foldlm(prestige_formula, src$path, weights = women + 1, subset = income > 3000,
           chunk_rows = 20, cache = dir)
  }
  cache_path <- function(fit) fit$pass_cache$raw$path
  overwrite <- function(path, at, bytes) {
    mtime <- file.info(path)$mtime
    con <- file(path, "r+b")
    seek(con, at, rw = "write")
    writeBin(bytes, con)
    close(con)
    Sys.setFileTime(path, mtime)
  }
  cases <- list(
    appended = list(damage = function(fit) cat("1,2,3\n", file = src$path, append = TRUE),
                    names = function(fit) src$path, pattern = "changed after the fit read it"),
    grown = list(damage = function(fit) cat("x", file = cache_path(fit), append = TRUE),
                 names = cache_path, pattern = "changed after it was written \\(it grew\\)"),
    cut = list(damage = function(fit) {
                 p <- cache_path(fit)
                 mtime <- file.info(p)$mtime
                 bytes <- readBin(p, "raw", file.size(p))
                 writeBin(bytes[seq_len(length(bytes) %/% 2)], p)
                 Sys.setFileTime(p, mtime)
               },
               names = cache_path, pattern = "cut short at chunk [0-9]+"),
    # The last chunk's mark overwritten, the file's size and time kept.
    mark = list(damage = function(fit) {
                  p <- cache_path(fit)
                  overwrite(p, file.size(p) - 16, writeBin(c(1, 2), raw()))
                },
                names = cache_path, pattern = "changed after it was written, at chunk 6"),
    removed = list(damage = function(fit) unlink(cache_path(fit)),
                   names = cache_path, pattern = "cut short at chunk 1"))
  for (name in names(cases)) {
    case <- cases[[name]]
    src <- prestige_csv(dir)
    fit <- fit_kept()
    case$damage(fit)
    err <- expect_error(vcov(fit, type = "HC1", data = src$path), case$pattern,
                        class = "tolvane_error_source", info = name)
    expect_true(grepl(case$names(fit), conditionMessage(err), fixed = TRUE), info = name)
  }
  # Numbers changed inside the cache, its size and time kept: the rows'
  # fingerprint names the changed column.
  src <- prestige_csv(dir)
  fit <- fit_kept()
  p <- cache_path(fit)
  raw <- readBin(p, "raw", file.size(p))
  # The last row's prestige (a row of the subset): find its bytes.
  last <- nrow(src$data)
  value <- writeBin(src$data$prestige[last], raw())
  at <- which(vapply(seq_len(length(raw) - 7L), function(i) identical(raw[i + 0:7], value), NA))
  expect_length(at, 1L)
  overwrite(p, at - 1L, writeBin(src$data$prestige[last] + 1, raw()))
  expect_error(residuals(fit, data = src$path), "prestige", class = "tolvane_error_data")
})

test_that("the cache goes when a fit fails, and its argument is checked", {
  skip_if_not_installed("carData")
  dir <- withr::local_tempdir()
  keep <- file.path(dir, "cache")
  dir.create(keep)
  src <- prestige_csv(dir)
  bad <- file.path(dir, "bad.csv")
  text <- readLines(src$path)
  # A negative weight in the last chunk.
  writeLines(c(text, "12.26,25879,-4.02,69.1,1130,\"prof\",1,\"odd\""), bad)
  before <- cache_dirs()
  for (keep_it in list(keep, FALSE)) {
    expect_error(foldlm(prestige_formula, bad, weights = women + 1, chunk_rows = 20,
                        cache = keep_it, vcov = "hetero"),
                 "non-negative", class = "tolvane_error_data")
  }
  expect_length(cache_dirs(keep), 0L)
  expect_setequal(cache_dirs(), before)
  cases <- list(
    list(quote(foldlm(prestige_formula, src$path, cache = 3)), "must be TRUE, FALSE or"),
    list(quote(foldlm(prestige_formula, src$path, cache = file.path(dir, "none"))),
         "does not exist"),
    list(quote(foldlm(prestige_formula, src$path, cache = src$path)), "names a file"),
    list(quote(foldlm(prestige_formula, src$data, cache = TRUE)), "one file"),
    list(quote(foldlm(prestige_formula, c(src$path, src$path), cache = TRUE)), "one file"),
    list(quote(foldlm(prestige ~ education | type, src$path, cache = TRUE)),
         "fixed effects"),
    list(quote(foldlm(prestige_formula, src$path, vcov = "robust")), "must be \"iid\""),
    list(quote(foldlm(c(prestige, income) ~ education, src$path, vcov = "hetero")),
         "several models"),
    list(quote(foldlm(c(prestige, income) ~ education, src$path, cache = TRUE)),
         "several models"),
    list(quote(foldlm(prestige_formula, src$path, split = ~type, vcov = "hetero")),
         "split"),
    list(quote(foldlm(prestige_formula, src$path, vcov = ~ a + b + c)), "one or two"))
  for (case in cases) {
    err <- expect_error(eval(case[[1L]]), case[[2L]], class = "tolvane_error_argument",
                        info = deparse1(case[[1L]]))
  }
  expect_length(cache_dirs(keep), 0L)
})

test_that("rows folded in later leave the fit-time covariance behind", {
  skip_if_not_installed("carData")
  dir <- withr::local_tempdir()
  src <- prestige_csv(dir)
  d <- src$data
  first <- d[1:60, ]
  path <- file.path(dir, "first.csv")
  utils::write.csv(first, path, row.names = FALSE)
  fit <- foldlm(prestige ~ log(income) + education, path, chunk_rows = 25, vcov = "HC1")
  more <- update(fit, d[61:102, ])
  expect_equal(vcov(more), vcov(lm(prestige ~ log(income) + education, d)), tolerance = 1e-10)
})

test_that("HC0 and HC1 from the frame's columns equal sandwich's, and the model matrix's", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("carData")
  dir <- withr::local_tempdir()
  d <- carData::Salaries
  d$years2 <- 2 * d$yrs.since.phd  # aliased, as lm aliases it
  # Sorted by salary: the chunks see the levels in another order.
  d <- d[order(d$salary), ]
  rownames(d) <- NULL
  path <- file.path(dir, "salaries.csv")
  utils::write.csv(d, path, row.names = FALSE)
  # The file's text columns are factors of their sorted levels, as lm() of
  # the file read whole makes them.
  d <- utils::read.csv(path, stringsAsFactors = TRUE)
  cases <- list(
    list(f = salary ~ yrs.since.phd + years2 + rank + sex, contrasts = NULL),
    list(f = salary ~ yrs.service:discipline + rank * sex, contrasts = NULL),
    list(f = salary ~ rank + discipline + yrs.service,
         contrasts = list(rank = "contr.sum", discipline = "contr.sum")),
    list(f = salary ~ 0 + rank + yrs.since.phd:rank, contrasts = NULL))
  for (case in cases) {
    label <- deparse1(case$f)
    ref <- lm(case$f, d, contrasts = case$contrasts)
    for (type in c("HC0", "HC1")) {
      fit <- foldlm(case$f, path, chunk_rows = 61, contrasts = case$contrasts, vcov = type)
      expect_equal(vcov(fit, complete = FALSE), sandwich::vcovHC(ref, type = type),
                   tolerance = 1e-10, info = paste(label, type))
      # The pass that builds each chunk's model matrix gives the same.
      withr::with_options(list(tolvane.native_design = FALSE), {
        expect_equal(vcov(fit, complete = FALSE),
                     vcov(fit, type = type, data = path, complete = FALSE),
                     tolerance = 1e-12, info = paste(label, type))
      })
    }
  }
})
