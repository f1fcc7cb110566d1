# The second pass of a foldglm fit (residuals, fitted values, weights,
# leverages, influence, robust covariances, broom's and lmtest's views)
# against glm(), sandwich, broom and lmtest on the same rows, for real data
# read from a data frame, a CSV file sorted by a factor in small chunks,
# SQLite, and partitions on a two-worker cluster.

second_pass_cases <- function() {
  esoph_plain <- datasets::esoph
  for (v in c("agegp", "alcgp", "tobgp")) esoph_plain[[v]] <- factor(as.character(esoph_plain[[v]]))
  titanic <- carData::TitanicSurvival
  list(
    list(name = "Mroz logistic", data = carData::Mroz, sort = "wc", cluster = ~ hc,
         formula = lfp ~ k5 + age + wc + lwg + inc, family = binomial()),
    list(name = "TitanicSurvival probit with missing ages", data = titanic,
         sort = "passengerClass", cluster = ~ passengerClass,
         formula = survived ~ sex * age + passengerClass, family = binomial("probit")),
    list(name = "Pima.tr logistic", data = MASS::Pima.tr, sort = "type", cluster = ~ npreg,
         formula = type ~ glu + bmi + ped + age, family = binomial()),
    list(name = "InsectSprays poisson", data = datasets::InsectSprays, sort = "spray",
         cluster = ~ spray, formula = count ~ spray, family = poisson()),
    list(name = "esoph cbind binomial", data = esoph_plain, sort = "tobgp", cluster = ~ agegp,
         formula = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, family = binomial()),
    list(name = "cats Gamma (free dispersion)", data = MASS::cats, sort = "Sex", cluster = ~ Sex,
         formula = Hwt ~ Bwt + Sex, family = Gamma(link = "log"))
  )
}

# The rows in the order a sorted source holds them, named 1..n as a CSV
# file's rows are.
sorted_rows <- function(case) {
  d <- case$data[order(case$data[[case$sort]]), , drop = FALSE]
  rownames(d) <- NULL
  d
}

# Fits the case from `source`; returns the fit and the data a second pass
# reads (the same source again).
fit_from <- function(case, d, source, env) {
  switch(source,
    frame = list(fit = foldglm(case$formula, d, case$family), data = d),
    csv = {
      path <- withr::local_tempfile(fileext = ".csv", .local_envir = env)
      utils::write.csv(d, path, row.names = FALSE)
      list(fit = foldglm(case$formula, path, case$family, chunk_rows = 37L), data = path)
    },
    sqlite = {
      con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
      withr::defer(DBI::dbDisconnect(con), envir = env)
      plain <- d
      for (v in names(plain)) if (is.factor(plain[[v]])) plain[[v]] <- as.character(plain[[v]])
      DBI::dbWriteTable(con, "rows", plain)
      src <- db_source(con, query = "SELECT * FROM rows")
      list(fit = foldglm(case$formula, src, case$family, chunk_rows = 50L), data = src)
    },
    cluster = {
      cl <- parallel::makeForkCluster(2L)
      withr::defer(parallel::stopCluster(cl), envir = env)
      # The frame split among the workers; the robust covariance on the
      # workers reads two partitions, the first and second half.
      first <- seq_len(nrow(d)) <= nrow(d) %/% 2L
      list(fit = foldglm(case$formula, d, case$family, cluster = cl), data = d,
           workers = cl, parts = list(d[first, , drop = FALSE], d[!first, , drop = FALSE]))
    })
}

test_that("every second-pass method equals glm's, sandwich's, broom's and lmtest's", {
  skip_if_not_installed("carData")
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  skip_if_not_installed("broom")
  skip_if_not_installed("RSQLite")
  for (case in second_pass_cases()) {
    d <- sorted_rows(case)
    ref <- glm(case$formula, case$family, d)
    # sandwich's clusters of the rows glm used.
    ids <- eval(case$cluster[[2L]], d)[as.integer(rownames(stats::model.frame(ref)))]
    for (source in c("frame", "csv", "sqlite", "cluster")) {
      env <- environment()
      label <- paste(case$name, "from", source)
      got <- fit_from(case, d, source, env)
      fit <- got$fit
      data <- got$data
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
      for (type in c("deviance", "pearson", "working", "response")) {
        expect_equal(residuals(fit, data, type = type), residuals(ref, type = type),
                     tolerance = 1e-7, label = paste(label, type, "residuals"))
      }
      expect_equal(residuals(fit, data, type = "partial"), residuals(ref, type = "partial"),
                   tolerance = 1e-7, label = paste(label, "partial residuals"))
      expect_equal(fitted(fit, data), fitted(ref), tolerance = 1e-7, label = label)
      expect_equal(weights(fit, data), weights(ref), tolerance = 1e-7, label = label)
      expect_equal(weights(fit, data, type = "working"), weights(ref, type = "working"),
                   tolerance = 1e-7, label = label)
      expect_equal(hatvalues(fit, data), hatvalues(ref), tolerance = 1e-7, label = label)
      expect_equal(rstandard(fit, data), rstandard(ref), tolerance = 1e-7, label = label)
      expect_equal(rstandard(fit, data, type = "pearson"), rstandard(ref, type = "pearson"),
                   tolerance = 1e-7, label = label)
      expect_equal(rstudent(fit, data), rstudent(ref), tolerance = 1e-7, label = label)
      expect_equal(cooks.distance(fit, data), cooks.distance(ref), tolerance = 1e-7,
                   label = label)
      expect_equal(influence(fit, data), influence(ref), tolerance = 1e-7, label = label)
      im <- influence_measures(fit, data)
      im_ref <- influence.measures(ref)
      expect_equal(im$infmat, im_ref$infmat, tolerance = 1e-7, label = label)
      expect_identical(im$is.inf, im_ref$is.inf, label = label)
      expect_equal(predict(fit, data, type = "response"),
                   predict(ref, newdata = d, type = "response"),
                   tolerance = 1e-7, label = label)
      for (type in c("HC0", "HC1", "HC2", "HC3")) {
        expect_equal(sandwich::vcovHC(fit, type = type, data = data),
                     sandwich::vcovHC(ref, type = type), tolerance = 1e-6,
                     label = paste(label, type))
      }
      for (type in c("HC0", "HC1")) {
        expect_equal(vcov(fit, cluster = case$cluster, type = type, data = data),
                     sandwich::vcovCL(ref, cluster = ids, type = type),
                     tolerance = 1e-6, label = paste(label, "clustered", type))
      }
      expect_equal(vcov(fit, type = "HC1", data = data), sandwich::vcovHC(ref, type = "HC1"),
                   tolerance = 1e-6, label = label)
      if (!is.null(got$workers)) {
        expect_equal(vcov(fit, cluster = case$cluster, data = got$parts, workers = got$workers),
                     sandwich::vcovCL(ref, cluster = ids), tolerance = 1e-6,
                     label = paste(label, "on the workers"))
      }
      expect_equal(unclass(lmtest::coeftest(fit)), unclass(lmtest::coeftest(ref)),
                   tolerance = 1e-7, label = label)
      hc <- sandwich::vcovHC(ref, type = "HC1")
      expect_equal(summary(fit, vcov = function(f) vcov(f, type = "HC1", data = data))$coefficients,
                   unclass(lmtest::coeftest(ref, vcov. = hc, df = if (case$family$family %in%
                     c("binomial", "poisson")) Inf else df.residual(ref)))[, ],
                   tolerance = 1e-6, label = label)
      # broom's columns; the data's own columns come as the source gives them.
      dots <- function(a) as.data.frame(a)[grep("^[.]", names(a))]
      expect_equal(dots(broom::augment(fit, data = data)), dots(broom::augment(ref)),
                   tolerance = 1e-7, ignore_attr = TRUE, label = label)
      rows <- list()
      n <- stream_residuals(fit, data,
                            callback = function(r, where) rows[[length(rows) + 1L]] <<- r)
      streamed <- do.call(rbind, rows)
      expect_equal(n, nobs(ref) + sum(weights(ref) == 0))
      expect_equal(stats::setNames(streamed$.resid, streamed$.row), residuals(ref),
                   tolerance = 1e-7, label = label)
      expect_equal(stats::setNames(streamed$.cooksd, streamed$.row), cooks.distance(ref),
                   tolerance = 1e-7, label = label)
      if (source == "frame" && !anyNA(d)) {
        expect_equal(model.frame(fit, data), model.frame(ref), ignore_attr = TRUE,
                     label = label)
        expect_equal(broom::augment(fit, data = d, type.predict = "response",
                                    type.residuals = "pearson", se_fit = TRUE),
                     broom::augment(ref, data = d, type.predict = "response",
                                    type.residuals = "pearson", se_fit = TRUE),
                     tolerance = 1e-7, ignore_attr = TRUE, label = label)
      }
      withr::deferred_run(env)
    }
  }
})

test_that("methods that need the rows say so, and unusable arguments are errors", {
  d <- carData::Mroz
  fit <- foldglm(lfp ~ k5 + age + wc, d, binomial())
  needs_rows <- list(
    residuals = function() residuals(fit), fitted = function() fitted(fit),
    weights = function() weights(fit), hatvalues = function() hatvalues(fit),
    rstandard = function() rstandard(fit), rstudent = function() rstudent(fit),
    cooks.distance = function() cooks.distance(fit), predict = function() predict(fit),
    augment = function() broom::augment(fit),
    vcov = function() vcov(fit, type = "HC0"),
    stream_residuals = function() stream_residuals(fit, callback = identity))
  for (what in names(needs_rows)) {
    expect_error(needs_rows[[what]](), paste0(what, ".*keeps no rows.*(data|newdata)"),
                 class = "tolvane_error_argument", label = what)
  }
  # What other packages call without rows reads the call's rows again, as
  # for a glm; rows that cannot be found again are an error naming data =.
  gone <- fit
  gone$call$data <- quote(no_such_frame_anywhere)
  call_rows <- list(influence = function(f) influence(f),
                    model.frame = function(f) model.frame(f),
                    influence_measures = function(f) influence_measures(f),
                    vcovHC = function(f) sandwich::vcovHC(f))
  for (what in names(call_rows)) {
    expect_error(call_rows[[what]](gone), "no_such_frame_anywhere.*data =",
                 class = "tolvane_error_argument", label = what)
  }
  unusable <- list(
    list(function() residuals(fit, d, type = "deviance", scale = 2), "unused argument 'scale'"),
    list(function() vcov(fit, data = d), "robust covariance"),
    list(function() vcov(fit, type = "HC1", data = d, dispersion = 2), "dispersion"),
    list(function() vcov(fit, cluster = ~ wc, type = "HC3", data = d), "HC0"),
    list(function() summary(fit, vcov = matrix(1, 2, 2)), "must be 4 x 4"),
    list(function() summary(fit, correlation = TRUE), "unused argument 'correlation'"),
    list(function() hatvalues(fit, d, infl = NULL), "unused argument 'infl'"),
    list(function() stream_residuals(fit, d, callback = identity, weights = d$k5), "weights"))
  for (u in unusable) expect_error(u[[1L]](), u[[2L]])
})

test_that("a row outside the subset or missing is padded with na.exclude, as glm pads it", {
  d <- carData::TitanicSurvival
  f <- survived ~ age + sex
  ref <- glm(f, binomial(), d, na.action = na.exclude, subset = passengerClass != "1st")
  fit <- foldglm(f, d, binomial(), na.action = na.exclude, subset = passengerClass != "1st")
  expect_equal(residuals(fit, d), residuals(ref), tolerance = 1e-7)
  expect_equal(fitted(fit, d), fitted(ref), tolerance = 1e-7)
})

test_that("plot draws glm's panels from glm's values, and bins every row of a source", {
  skip_if_not_installed("carData")
  d <- carData::Mroz
  d <- d[order(d$wc), ]
  rownames(d) <- NULL
  # The values a CSV file of the frame holds (15 significant digits), so
  # that the file below has the fitted rows.
  d[] <- lapply(d, function(v) if (is.double(v)) as.numeric(sprintf("%.15g", v)) else v)
  f <- lfp ~ k5 + age + wc + lwg + inc
  ref <- glm(f, binomial(), d)
  fit <- foldglm(f, d, binomial())
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  shown <- plot(fit, d)
  expect_equal(stats::setNames(shown$eta, shown$.row), predict(ref), tolerance = 1e-7)
  expect_equal(stats::setNames(shown$dev.res, shown$.row), residuals(ref), tolerance = 1e-7)
  expect_equal(stats::setNames(shown$.std.dev, shown$.row), rstandard(ref), tolerance = 1e-7)
  expect_equal(stats::setNames(shown$.std.pearson, shown$.row), rstandard(ref, type = "pearson"),
               tolerance = 1e-7)
  expect_equal(stats::setNames(shown$hat, shown$.row), hatvalues(ref), tolerance = 1e-7)
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  grid <- plot(fit, path, bins = 10L, chunk_rows = 100L)$grids$fitted
  # glm's (linear predictor, Pearson residual) pairs, which plot.lm's first
  # panel shows for a glm, counted chunk by chunk in the same grid.
  expected <- NULL
  for (rows in split(seq_len(nrow(d)), (seq_len(nrow(d)) - 1L) %/% 100L)) {
    eta <- predict(ref)[rows]
    res <- residuals(ref, type = "pearson")[rows]
    if (is.null(expected)) expected <- tolvane:::new_grid(range(eta), range(res), 10L)
    expected <- tolvane:::add_to_grid(expected, eta, res)
  }
  expect_equal(sum(grid$counts), nobs(ref))
  expect_equal(grid[c("x0", "y0", "dx", "dy", "ix", "iy")],
               expected[c("x0", "y0", "dx", "dy", "ix", "iy")], tolerance = 1e-7)
  expect_equal(grid$counts, expected$counts)
  expect_error(plot(fit), "plot.*keeps no rows", class = "tolvane_error_argument")
  expect_error(plot(fit, d, which = 7), "which", class = "tolvane_error_argument")
})
