# One more pass over the data: residuals, leverages and robust covariances
# against lm, stats and sandwich on the same rows.

tol <- 1e-10

test_that(paste("residuals, fitted values and influence measures equal lm's, from a frame and a",
                "CSV file"), {
  for_each_case(function(label, case, fc) {
    expect_equal(residuals(fc$fit, fc$data, chunk_rows = 37), residuals(fc$ref),
                 tolerance = tol, label = label)
    expect_equal(fitted(fc$fit, fc$data, chunk_rows = 37), fitted(fc$ref), tolerance = tol,
                 label = label)
    expect_equal(hatvalues(fc$fit, fc$data, chunk_rows = 37), hatvalues(fc$ref),
                 tolerance = tol, label = label)
    expect_equal(rstandard(fc$fit, fc$data), rstandard(fc$ref), tolerance = tol, label = label)
    expect_equal(cooks.distance(fc$fit, fc$data), cooks.distance(fc$ref), tolerance = tol,
                 label = label)
    expect_equal(residuals(fc$fit, fc$data, type = "pearson"),
                 residuals(fc$ref, type = "pearson"), tolerance = tol, label = label)
  })
})

test_that("robust covariances equal sandwich's, HC0 to HC3 and clustered", {
  skip_if_not_installed("sandwich")
  for_each_case(function(label, case, fc) {
    for (type in c("HC0", "HC1", "HC2", "HC3")) {
      expect_equal(vcov(fc$fit, type = type, data = fc$data, chunk_rows = 37, complete = FALSE),
                   sandwich::vcovHC(fc$ref, type = type), tolerance = tol,
                   label = paste(label, type))
      expect_equal(sandwich::vcovHC(fc$fit, type = type, data = fc$data),
                   sandwich::vcovHC(fc$ref, type = type), tolerance = tol,
                   label = paste(label, type))
    }
    cl <- stats::as.formula(paste("~", case$cluster))
    frame <- fc$frame
    for (type in c("HC0", "HC1")) {
      # The clusters are spread over the chunks: their sums are kept apart.
      expect_equal(vcov(fc$fit, cluster = cl, type = type, data = fc$data, chunk_rows = 23,
                        complete = FALSE),
                   sandwich::vcovCL(fc$ref, cluster = frame[[case$cluster]], type = type),
                   tolerance = tol, label = paste(label, type))
    }
    full <- vcov(fc$fit, type = "HC1", data = fc$data)
    expect_equal(dim(full), rep(length(coef(fc$fit)), 2L))
    expect_true(all(is.na(full[fc$fit$aliased, ])))
  })
})

test_that("summary and coeftest take a robust covariance", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  for_each_case(function(label, case, fc) {
    v <- vcov(fc$fit, type = "HC1", data = fc$data, complete = FALSE)
    vl <- sandwich::vcovHC(fc$ref, type = "HC1")
    expect_equal(coef(summary(fc$fit, vcov = v)), lmtest::coeftest(fc$ref, vcov. = vl)[, ],
                 tolerance = tol, label = label)
    expect_equal(lmtest::coeftest(fc$fit, vcov. = v)[, ], lmtest::coeftest(fc$ref, vcov. = vl)[, ],
                 tolerance = tol, label = label)
    if (!any(fc$fit$aliased)) {
      wald <- lmtest::waldtest(fc$ref, vcov = vl, test = "F")
      expect_equal(unname(summary(fc$fit, vcov = v)$fstatistic["value"]), wald$F[2L],
                   tolerance = 1e-8, label = label)
    }
  }, cases = inference_cases()[c("mtcars", "aliased", "boston")])
  fit <- foldlm(mpg ~ wt + hp, mtcars)
  expect_error(summary(fit, vcov = diag(2)), "must have 3 rows")
  expect_error(summary(fit, vcov = "HC1"), "keeps no data", class = "tolvane_error_argument")
  expect_error(summary(fit, vcov = 1:3), "square numeric matrix")
  bigger <- foldlm(mpg ~ wt + hp + qsec, mtcars)
  expect_error(summary(fit, vcov = vcov(bigger)), "is for the coefficients.*not the fit's")
  expect_output(print(summary(fit, vcov = vcov(fit, type = "HC3", data = mtcars))),
                "covariance given as 'vcov'")
})

test_that("clustered covariances need HC0 or HC1, a cluster for every row and a source read again",
          {
  d <- mtcars
  fit <- foldlm(mpg ~ wt + hp, d)
  expect_error(vcov(fit, cluster = ~ gear, type = "HC3", data = d), "\"HC0\" or \"HC1\"")
  expect_error(vcov(fit, cluster = "gear", data = d), "one-sided formula")
  expect_equal(vcov(fit, cluster = ~ gear + carb, data = d, complete = FALSE),
               sandwich::vcovCL(lm(mpg ~ wt + hp, d), cluster = ~ gear + carb), tolerance = 1e-10)
  expect_error(vcov(fit, cluster = ~ gear + carb + am, data = d), "one or two variables")
  expect_equal(vcov(fit, cluster = ~ interaction(gear, carb), data = d, complete = FALSE),
               sandwich::vcovCL(lm(mpg ~ wt + hp, d),
                                cluster = interaction(d$gear, d$carb, drop = TRUE)),
               tolerance = 1e-10)
  d$id <- d$gear
  d$id[3] <- NA
  expect_error(vcov(fit, cluster = ~ id, data = d), "missing in row 3")
  expect_error(vcov(fit, cluster = ~ nothere, data = d), "cannot evaluate the cluster")
  expect_error(vcov(fit, type = "HC1"), "keeps no data")
  once <- function() NULL
  expect_error(vcov(fit, type = "HC1", data = once), "second pass.*reset")
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "cars", mtcars)
  res <- DBI::dbSendQuery(con, "SELECT * FROM cars")
  fit_db <- foldlm(mpg ~ wt + hp, res, chunk_rows = 10)
  expect_error(vcov(fit_db, type = "HC1", data = res), "second pass.*read once only")
  DBI::dbClearResult(res)
})

test_that("a chunk function that starts again gives the frame's results", {
  d <- MASS::Boston
  chunks <- frame_chunks(d, 64L)
  fit <- foldlm(medv ~ crim + rm + lstat + chas, chunks)
  ref <- lm(medv ~ crim + rm + lstat + chas, d)
  expect_equal(hatvalues(fit, chunks), hatvalues(ref), tolerance = tol)
  expect_equal(vcov(fit, cluster = ~ rad, data = chunks, complete = FALSE),
               sandwich::vcovCL(ref, cluster = d$rad), tolerance = tol)
})

test_that("stream_residuals writes every row chunk by chunk, to a file or a callback", {
  cases <- inference_cases()
  fc <- fit_case(if (is.null(cases$prestige)) cases$mtcars else cases$prestige, "csv")
  out <- tempfile(fileext = ".csv")
  n <- stream_residuals(fc$fit, fc$data, file = out, chunk_rows = 17)
  back <- utils::read.csv(out)
  expect_equal(n, nobs(fc$ref))
  expect_equal(back$.resid, unname(residuals(fc$ref)), tolerance = tol)
  expect_equal(back$.hat, unname(hatvalues(fc$ref)), tolerance = tol)
  expect_equal(back$.cooksd, unname(cooks.distance(fc$ref)), tolerance = tol)
  expect_equal(back$.sigma, unname(stats::influence(fc$ref)$sigma), tolerance = tol)
  expect_equal(as.character(back$.row), names(residuals(fc$ref)))
  sizes <- integer()
  seen <- character()
  stream_residuals(fc$fit, fc$data, callback = function(rows, where) {
    sizes <<- c(sizes, nrow(rows))
    seen <<- c(seen, where)
  }, chunk_rows = 17)
  expect_true(all(sizes <= 17))
  expect_equal(sum(sizes), nobs(fc$ref))
  expect_match(seen[2], "chunk 2")
  expect_error(stream_residuals(fc$fit, fc$data), "'file'")
  expect_error(stream_residuals(fc$fit, fc$data, file = out, callback = print), "one of them")
  expect_error(stream_residuals(fc$fit, fc$data,
                                file = file.path(tempdir(), "no", "such", "x.csv")),
               "cannot write")
})

test_that("a fit without data says so and names what to call instead", {
  fit <- foldlm(mpg ~ wt, mtcars)
  for (f in list(residuals, fitted, hatvalues)) {
    expect_error(f(fit), "keeps no data.*data = d")
  }
  expect_error(predict(fit), "fitted\\(fit, data\\)")
  mf <- model.frame(fit, mtcars)
  expect_equal(mf, model.frame(lm(mpg ~ wt, mtcars)), ignore_attr = TRUE)
  # model.frame() without rows evaluates the call's data again, as lm's
  # does; data that cannot be found again is an error naming data =.
  expect_equal(model.frame(fit), mf)
  fit$call$data <- quote(no_such_frame_anywhere)
  expect_error(model.frame(fit), "no_such_frame_anywhere.*data =", class = "tolvane_error_argument")
  # model.matrix() likewise; where the call's data is gone, the error names
  # the call that gives it.
  expect_error(model.matrix(fit), "model.matrix\\(fit, data = d\\)",
               class = "tolvane_error_argument")
  gfit <- foldglm(am ~ wt, mtcars, family = binomial())
  expect_equal(model.matrix(gfit), model.matrix(glm(am ~ wt, binomial(), mtcars)))
  gfit$call$data <- quote(no_such_frame_anywhere)
  expect_error(model.matrix(gfit), "model.matrix\\(fit, data = d\\)",
               class = "tolvane_error_argument")
})

test_that("model.matrix(fit, data) is lm's and glm's model matrix of the rows the fit used", {
  d <- MASS::birthwt
  d$race <- factor(d$race, labels = c("white", "black", "other"))
  d$lwt[c(3, 50)] <- NA
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  from_file <- utils::read.csv(csv, stringsAsFactors = TRUE)
  f <- bwt ~ lwt + race * smoke + poly(age, 2)
  cases <- list(
    lm = list(fit = function(data, ...) foldlm(f, data, subset = ptl == 0, ...),
              ref = function(data) lm(f, data, subset = ptl == 0)),
    glm = list(fit = function(data, ...) foldglm(low ~ lwt + race * smoke, data, binomial(), ...),
               ref = function(data) glm(low ~ lwt + race * smoke, binomial(), data)))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_equal(model.matrix(case$fit(d), d), model.matrix(case$ref(d)), label = name)
    got <- model.matrix(case$fit(csv, chunk_rows = 40L), csv, chunk_rows = 40L)
    expect_equal(unname(got), unname(model.matrix(case$ref(from_file))), label = name)
    expect_identical(colnames(got), colnames(model.matrix(case$ref(from_file))), label = name)
  }
})

test_that("with na.exclude the rows dropped for missing values come back as NA, as for lm", {
  skip_if_not("na.action" %in% names(formals(foldlm)), "foldlm takes no na.action yet")
  d <- mtcars
  d$wt[c(3, 20)] <- NA
  fit <- foldlm(mpg ~ wt + hp, d, na.action = na.exclude)
  ref <- lm(mpg ~ wt + hp, d, na.action = na.exclude)
  expect_equal(residuals(fit, d), residuals(ref), tolerance = tol)
  expect_equal(fitted(fit, d), fitted(ref), tolerance = tol)
  expect_equal(rstandard(fit, d), rstandard(ref), tolerance = tol)
})

test_that(paste("na.exclude pads every per-row result as lm and glm pad it, with and without a",
                "subset, from a frame and a chunked CSV file"), {
  skip_if_not_installed("carData")
  air <- airquality
  titanic <- carData::TitanicSurvival
  dir <- withr::local_tempdir()
  cases <- list(
    list(fit = "foldlm", ref = "lm", family = NULL, data = air, chunk_rows = 40L,
         formula = Ozone ~ Solar.R + Wind + Temp, subset = quote(Month != 6),
         methods = c("residuals", "fitted", "hatvalues", "rstandard", "cooks.distance"),
         influence = c("hat", "coefficients", "sigma", "wt.res"), tol = tol),
    list(fit = "foldglm", ref = "glm", family = quote(binomial()), data = titanic,
         chunk_rows = 300L, formula = survived ~ age + sex, subset = quote(passengerClass != "1st"),
         methods = c("residuals", "fitted", "hatvalues", "rstandard", "rstudent", "cooks.distance"),
         influence = c("hat", "coefficients", "sigma", "dev.res", "pear.res"), tol = 1e-7))
  # The call as a user writes it, so that subset is evaluated in the data.
  call_of <- function(fn, case, data, subset, ...) {
    as.call(c(list(as.name(fn), case$formula, data = data, na.action = quote(na.exclude)),
              if (!is.null(case$family)) list(family = case$family),
              if (!is.null(subset)) list(subset = subset), list(...)))
  }
  for (case in cases) {
    csv <- tempfile(tmpdir = dir, fileext = ".csv")
    utils::write.csv(case$data, csv, row.names = FALSE)
    # The file's rows are named by number, as read.csv() names them.
    sources <- list(frame = case$data, csv = csv)
    for (subset in list(NULL, case$subset)) {
      ref <- eval(call_of(case$ref, case, case$data, subset))
      for (src in names(sources)) {
        data <- sources[[src]]
        fit <- eval(call_of(case$fit, case, data, subset, chunk_rows = case$chunk_rows))
        label <- sprintf("%s, %s, %s", deparse(case$formula), src,
                         if (is.null(subset)) "all rows" else deparse(subset))
        same <- function(a, b, what) {
          if (src == "csv") {
            a <- unname(a)
            b <- unname(b)
          }
          expect_equal(a, b, tolerance = case$tol, label = sprintf("%s: %s", label, what))
        }
        for (m in case$methods) same(get(m)(fit, data), get(m)(ref), m)
        got <- influence(fit, data = data)
        want <- influence(ref)
        for (piece in case$influence) {
          same(got[[piece]], want[[piece]], paste0("influence()$", piece))
        }
        # plot() of such a fit draws lm's and glm's panels.
        grDevices::pdf(NULL)
        expect_no_error(plot(fit, data), message = label)
        grDevices::dev.off()
      }
    }
  }
})

test_that(paste("rows of weight zero are not observations, as lm's nobs and influence measures",
                "count them"), {
  skip_if_not_installed("sandwich")
  d <- mtcars
  d$w <- d$qsec
  d$w[c(2, 5, 30)] <- 0
  f <- mpg ~ wt + hp + factor(am)
  fit <- foldlm(f, d, weights = ~ w)
  ref <- lm(f, d, weights = w)
  kept <- lm(f, d[d$w > 0, ], weights = w)
  expect_equal(residuals(fit, d), residuals(ref), tolerance = tol)
  expect_equal(fitted(fit, d), fitted(ref), tolerance = tol)
  expect_equal(hatvalues(fit, d), hatvalues(ref), tolerance = tol)
  expect_equal(rstandard(fit, d), rstandard(ref), tolerance = tol)
  expect_equal(cooks.distance(fit, d), cooks.distance(ref), tolerance = tol)
  # sandwich counts rows of weight zero in n; leaving them out is the same
  # as fitting without them.
  for (type in c("HC0", "HC1", "HC2", "HC3")) {
    expect_equal(vcov(fit, type = type, data = d, complete = FALSE),
                 sandwich::vcovHC(kept, type = type), tolerance = tol, label = type)
  }
  expect_equal(extractAIC(fit), extractAIC(kept), tolerance = tol)
  expect_equal(logLik(fit), logLik(ref), tolerance = tol)
})

test_that("partitioned data is passed over in partition order", {
  skip_if_not_installed("sandwich")
  d <- MASS::Boston
  paths <- vapply(1:3, function(i) tempfile(fileext = ".csv"), "")
  bounds <- c(0, 150, 333, nrow(d))
  for (i in 1:3) utils::write.csv(d[(bounds[i] + 1):bounds[i + 1], ], paths[i], row.names = FALSE)
  f <- medv ~ crim + rm + lstat + tax
  fit <- foldlm(f, paths, chunk_rows = 64)
  ref <- lm(f, d)
  expect_equal(unname(residuals(fit, paths, chunk_rows = 50)), unname(residuals(ref)),
               tolerance = tol)
  expect_equal(names(residuals(fit, paths)), as.character(seq_len(nrow(d))))
  expect_equal(vcov(fit, cluster = ~ rad, data = paths, chunk_rows = 40, complete = FALSE),
               sandwich::vcovCL(ref, cluster = d$rad), tolerance = tol)
  mixed <- list(paths[1], d[151:333, ], frame_chunks(d[334:506, ], 50L))
  expect_equal(vcov(fit, type = "HC3", data = mixed, complete = FALSE),
               sandwich::vcovHC(ref, type = "HC3"), tolerance = tol)
  expect_error(vcov(fit, type = "HC1", data = list(paths[1], function() NULL)),
               "partition 2: a second pass")
})

test_that("weights and offsets given as vectors are given again for the pass", {
  skip_if_not_installed("sandwich")
  d <- mtcars
  w <- d$qsec
  off <- log(d$hp)
  fit <- foldlm(mpg ~ wt + am, d, weights = w, offset = off)
  ref <- lm(mpg ~ wt + am, d, weights = w, offset = off)
  expect_error(residuals(fit, d), "'weights' must be given")
  expect_equal(residuals(fit, d, weights = w, offset = off), residuals(ref), tolerance = tol)
  expect_equal(hatvalues(fit, d, weights = w, offset = off), hatvalues(ref), tolerance = tol)
  expect_equal(vcov(fit, type = "HC2", data = d, weights = w, offset = off, complete = FALSE),
               sandwich::vcovHC(ref, type = "HC2"), tolerance = tol)
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  expect_equal(unname(fitted(fit, csv, chunk_rows = 7, weights = w, offset = off)),
               unname(fitted(ref)), tolerance = tol)
  expect_error(residuals(fit, csv, chunk_rows = 7, weights = w[1:20], offset = off),
               "fewer than the rows")
  expect_error(residuals(fit, csv, weights = c(w, 1), offset = off), "33 values for 32 rows")
})

test_that("partitions passed over on cluster workers give the one-process covariances", {
  skip_if_not_installed("sandwich")
  skip_on_os("windows")
  skip_on_second_blas()
  d <- MASS::Boston
  paths <- vapply(1:4, function(i) tempfile(fileext = ".csv"), "")
  # Clusters (rad) spread over several partitions.
  split_at <- c(0, 100, 250, 400, nrow(d))
  for (i in 1:4) utils::write.csv(d[(split_at[i] + 1):split_at[i + 1], ], paths[i],
                                  row.names = FALSE)
  f <- medv ~ crim + rm + lstat + chas
  fit <- foldlm(f, paths, chunk_rows = 64)
  ref <- lm(f, d)
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl))
  expect_equal(vcov(fit, cluster = ~ rad, data = paths, workers = cl, complete = FALSE),
               sandwich::vcovCL(ref, cluster = d$rad), tolerance = tol)
  for (type in c("HC1", "HC3")) {
    expect_equal(vcov(fit, type = type, data = paths, workers = cl, chunk_rows = 30,
                      complete = FALSE),
                 sandwich::vcovHC(ref, type = type), tolerance = tol)
  }
  expect_error(vcov(fit, type = "HC1", data = c(paths[1], tempfile()), workers = cl),
               "partition 2: .*does not exist")
  expect_error(vcov(fit, type = "HC1", data = d, workers = cl), "needs partitioned data")
})

test_that("a subset is applied again in the pass, and a subset vector that cannot be is an error", {
  fit <- foldlm(mpg ~ wt, mtcars, subset = cyl > 4)
  ref <- lm(mpg ~ wt, mtcars, subset = cyl > 4)
  expect_equal(residuals(fit, mtcars, chunk_rows = 5), residuals(ref), tolerance = tol)
  keep <- mtcars$cyl > 4
  fit2 <- foldlm(mpg ~ wt, mtcars, subset = keep)
  expect_error(residuals(fit2, mtcars), "subset was given as a vector")
})

test_that("one-row chunks of a file give lm's and glm's values, every kept chunk handed out once", {
  skip_if_not_installed("MASS")
  d <- MASS::Boston
  d$crim[c(1, 250, 506)] <- NA
  path <- file.path(tempdir(), "boston-rows.csv")
  on.exit(unlink(path), add = TRUE)
  utils::write.csv(d, path, row.names = FALSE, na = "")
  f <- medv ~ log(crim) + rm + lstat + factor(chas)
  read <- read_options(na = "")
  ref <- lm(f, d, na.action = na.exclude)
  fit <- foldlm(f, path, chunk_rows = 1L, na.action = na.exclude, read = read)
  expect_equal(coef(fit), coef(ref), tolerance = tol)
  # Every type guessed over the first rows (all of them here, 506 one-row
  # chunks), then each row handed out in order.
  for (rows in c(1L, 7L)) {
    expect_equal(residuals(fit, path, chunk_rows = rows), residuals(ref), tolerance = tol,
                 label = sprintf("residuals, chunks of %d", rows))
    expect_equal(hatvalues(fit, path, chunk_rows = rows), hatvalues(ref), tolerance = tol,
                 label = sprintf("hatvalues, chunks of %d", rows))
    expect_equal(cooks.distance(fit, path, chunk_rows = rows), cooks.distance(ref),
                 tolerance = tol, label = sprintf("Cook's distance, chunks of %d", rows))
  }
  g <- I(medv > 25) ~ rm + lstat
  gref <- glm(g, binomial(), d)
  gfit <- foldglm(g, path, binomial(), chunk_rows = 1L, read = read)
  expect_equal(residuals(gfit, path, chunk_rows = 1L), residuals(gref), tolerance = 1e-8)
  expect_equal(fitted(gfit, path, chunk_rows = 1L), fitted(gref), tolerance = 1e-8)
})

test_that("rows past 99,999 of a file are named as lm names them", {
  skip_if_not_installed("MASS")
  d <- MASS::Boston[rep(seq_len(nrow(MASS::Boston)), 200), c("medv", "rm", "lstat")]
  rownames(d) <- NULL
  path <- file.path(tempdir(), "boston-many.csv")
  on.exit(unlink(path), add = TRUE)
  data.table::fwrite(d, path)
  f <- medv ~ rm + lstat
  ref <- lm(f, d)
  fit <- foldlm(f, path, chunk_rows = 30000L)
  r <- residuals(fit, path, chunk_rows = 30000L)
  expect_identical(names(r), names(residuals(ref)))
  expect_equal(r, residuals(ref), tolerance = tol)
  gfit <- foldglm(f, path, chunk_rows = 30000L)
  expect_identical(names(fitted(gfit, path, chunk_rows = 30000L)), names(fitted(ref)))
})
