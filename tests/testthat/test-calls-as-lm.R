# Calls written as for lm() and lm.fit() behave as those do: the data a fit
# finds, how it starts a chunk function, what na.action and read settings
# the passes after it take, and what update() evaluates where.

test_that("foldlm() without data takes the formula's environment, as lm()", {
  make <- function() {
    y <- mtcars$mpg
    wt <- mtcars$wt
    k <- 2
    w <- mtcars$hp
    list(f = y ~ poly(wt, k), w = w)
  }
  made <- make()
  f <- made$f
  cases <- list(
    plain = list(fit = function() foldlm(f), ref = function() lm(f)),
    weighted = list(fit = function() foldlm(f, weights = w), ref = function() lm(f, weights = w)),
    subset = list(fit = function() foldlm(f, subset = wt > 2),
                  ref = function() lm(f, subset = wt > 2)))
  environment(cases$weighted$fit) <- environment(cases$weighted$ref) <- environment(f)
  environment(cases$subset$fit) <- environment(cases$subset$ref) <- environment(f)
  for (name in names(cases)) {
    fit <- cases[[name]]$fit()
    ref <- cases[[name]]$ref()
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = name)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = name)
  }
  g <- local({
    x <- 1:5
    nothing ~ x
  })
  expect_error(foldlm(g), "'data' is missing, and the response nothing cannot be found",
               class = "tolvane_error_argument")
})

test_that("foldlm.fit(cbind(1, X), y) written as for lm.fit() is lm.fit()'s fit", {
  X <- as.matrix(mtcars[, c("wt", "hp")])
  y <- mtcars$mpg
  w <- mtcars$qsec
  cases <- list(
    named = cbind(1, X),
    unnamed = unname(cbind(1, X)),
    labelled = cbind(Const = 1, X),
    last = cbind(X, 1))
  for (name in names(cases)) {
    x <- cases[[name]]
    for (weighted in c(FALSE, TRUE)) {
      ref <- if (weighted) lm.wfit(x, y, w) else lm.fit(x, y)
      fit <- if (weighted) foldlm.fit(x, y, weights = w) else foldlm.fit(x, y)
      label <- paste(name, if (weighted) "weighted")
      expect_equal(coef(fit), ref$coefficients, tolerance = 1e-10, label = label)
      expect_identical(fit$rank, ref$rank, label = label)
      expect_equal(deviance(fit), sum(ref$weights %||% 1 * ref$residuals^2), tolerance = 1e-10,
                   label = label)
      expect_equal(unname(predict(fit, x[1:5, ])), unname(ref$fitted.values[1:5]),
                   tolerance = 1e-10, label = label)
    }
  }
  # A first column of ones is the intercept: R^2 as lm() gives it.
  s <- summary(foldlm.fit(cbind(1, X), y))
  expect_equal(s$r.squared, summary(lm(y ~ X))$r.squared, tolerance = 1e-10)
  expect_equal(s$fstatistic, summary(lm(y ~ X))$fstatistic, tolerance = 1e-10)
  # Asked for explicitly, the intercept is added as before (aliased with the ones).
  fit <- foldlm.fit(cbind(1, X), y, intercept = TRUE)
  expect_equal(coef(fit), coef(lm(y ~ cbind(1, X))), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that(paste("foldlm() starts a chunk function that can start again from its first chunk, as",
                "foldglm()"), {
  d <- MASS::cats
  f <- Hwt ~ Bwt + Sex
  ref <- lm(f, d)
  chunks <- frame_chunks(d, 30)
  peek <- chunks()  # a look at the first chunk
  expect_equal(coef(foldlm(f, chunks)), coef(ref), tolerance = 1e-10)
  expect_equal(coef(foldlm(f, chunks)), coef(ref), tolerance = 1e-10)  # and a second fit
  expect_equal(coef(foldglm(f, chunks, gaussian())), coef(ref), tolerance = 1e-10)
  parts <- list(frame_chunks(d[c(TRUE, FALSE), ], 25), frame_chunks(d[c(FALSE, TRUE), ], 25))
  for (p in parts) p()
  expect_equal(coef(foldlm(f, parts)), coef(lm(f, rbind(d[c(TRUE, FALSE), ], d[c(FALSE, TRUE), ]))),
               tolerance = 1e-10)
  more <- frame_chunks(d[101:144, ], 20)
  more()
  expect_equal(coef(update(foldlm(f, d[1:100, ]), more)), coef(ref), tolerance = 1e-10)
})

test_that("options(na.action = \"na.exclude\") pads residuals as for lm()", {
  d <- airquality
  f <- Ozone ~ Temp + Wind
  withr::local_options(na.action = "na.exclude")
  ref <- lm(f, d)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  for (data in list(d, csv)) {
    fit <- foldlm(f, data, chunk_rows = 40)
    expect_equal(unname(residuals(fit, data)), unname(residuals(ref)), tolerance = 1e-10)
    expect_equal(unname(fitted(fit, data)), unname(fitted(ref)), tolerance = 1e-10)
    expect_equal(unname(rstandard(fit, data)), unname(rstandard(ref)), tolerance = 1e-10)
  }
})

test_that("passes after the fit read the data with the fit's read settings, or those given", {
  dir <- withr::local_tempdir()
  d <- MASS::cats
  semi <- file.path(dir, "cats.txt")
  utils::write.table(d, semi, sep = ";", dec = ",", row.names = FALSE)
  plain <- file.path(dir, "cats.csv")
  utils::write.csv(d, plain, row.names = FALSE)
  f <- Hwt ~ Bwt + Sex
  ref <- lm(f, d)
  opts <- read_options(delim = ";", dec = ",")
  fit <- foldlm(f, semi, read = opts, chunk_rows = 50)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(residuals(fit, semi), residuals(ref), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(vcov(fit, type = "HC1", data = semi), sandwich::vcovHC(ref, type = "HC1"),
               tolerance = 1e-10)
  twice <- foldlm(f, c(semi, semi), read = opts, chunk_rows = 50)
  expect_equal(hatvalues(twice, c(semi, semi)), hatvalues(lm(f, rbind(d, d))),
               tolerance = 1e-10, ignore_attr = TRUE, label = "partitions")
  # Given to the pass, other settings are honoured.
  expect_equal(residuals(fit, plain, read = read_options(delim = ",")), residuals(ref),
               tolerance = 1e-10, ignore_attr = TRUE)
  out <- file.path(dir, "out.csv")
  stream_residuals(fit, plain, file = out, read = read_options(delim = ","))
  expect_equal(utils::read.csv(out)$.resid, unname(residuals(ref)), tolerance = 1e-10)
  expect_error(residuals(fit, semi, read = list(delim = "||")), "'delim' must be one character")
})

test_that("update() evaluates subset and the fit's other arguments in the data, as for lm()", {
  skip_if_not_installed("carData")
  s <- carData::Salaries
  fit <- foldlm(salary ~ yrs.since.phd + sex, s)
  ref <- lm(salary ~ yrs.since.phd + sex, s)
  cases <- list(
    list(fit = update(fit, subset = rank != "Prof"), ref = update(ref, subset = rank != "Prof")),
    list(fit = update(fit, . ~ . + discipline, subset = yrs.service > 5),
         ref = update(ref, . ~ . + discipline, subset = yrs.service > 5)),
    list(fit = update(fit, data = s[1:200, ], subset = rank != "Prof"),
         ref = update(ref, data = s[1:200, ], subset = rank != "Prof")))
  for (case in cases) {
    expect_equal(coef(case$fit), coef(case$ref), tolerance = 1e-10)
    expect_equal(nobs(case$fit), nobs(case$ref))
  }
  expect_error(update(fit, s[1:3, ], subset = rank != "Prof"), "'subset' cannot be given")
  expect_error(update(fit, nonsense = 1), "unused argument 'nonsense'")
})

test_that("threads are passed on to chunked sources and partitions", {
  skip_on_second_blas()
  d <- scale_data(n = 3000)
  dir <- withr::local_tempdir()
  files <- write_csv_parts(d, 2, dir)
  f <- y ~ x1 * g + x2
  ref <- lm(f, d, weights = w)
  # What the native loop is asked for, chunk by chunk (a model matrix or
  # the design built in the loop).
  seen <- new.env()
  seen$threads <- integer()
  for (fun in c("fold_design", "fold_native")) {
    suppressMessages(trace(fun, bquote(assign("threads", c(.(seen)$threads, threads),
                                              envir = .(seen))),
                           where = asNamespace("tolvane"), print = FALSE))
  }
  on.exit(suppressMessages(untrace(c("fold_design", "fold_native"),
                                   where = asNamespace("tolvane"))),
          add = TRUE)
  sources <- list(csv = files[1], chunks = frame_chunks(d, 500), parts = files)
  for (name in names(sources)) {
    seen$threads <- integer()
    fit <- foldlm(f, sources[[name]], weights = ~ w, chunk_rows = 400, threads = 2L,
                  xlev = list(g = c("a", "b", "c")))
    rows <- if (name == "csv") seq_len(nrow(d) / 2) else seq_len(nrow(d))
    expect_equal(coef(fit), coef(lm(f, d[rows, ], weights = w)), tolerance = 1e-10, label = name)
    expect_gt(length(seen$threads), 1L)
    expect_true(all(seen$threads == 2L), label = name)
  }
})
