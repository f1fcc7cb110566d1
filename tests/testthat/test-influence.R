# Influence measures and lm's accessors of foldlm fits, against lm's on the
# same rows, from data frames and CSV files read in small chunks.

test_that("influence, rstudent, dfbeta and dfbetas equal lm's, weighted or not", {
  cases <- ecosystem_cases()
  cases$weighted <- list(data = mtcars, formula = mpg ~ wt + hp + factor(cyl),
                         weights = ~ disp)
  for (name in names(cases)) {
    for (source in c("frame", "csv")) {
      label <- paste(name, source)
      case <- cases[[name]]
      w <- case$weights
      fc <- ecosystem_fit(case, source)
      if (!is.null(w)) {
        args <- list(case$formula, fc$data, weights = w)
        if (source == "csv") args$chunk_rows <- 7L
        fc$fit <- do.call(foldlm, args)
        fc$ref <- lm(case$formula, fc$frame, weights = fc$frame$disp)
      }
      i1 <- influence(fc$fit, data = fc$data)
      i2 <- influence(fc$ref)
      pieces <- c("hat", "coefficients", "sigma", "wt.res")
      expect_equal(lapply(i1[pieces], unname), lapply(i2[pieces], unname), tolerance = 1e-8,
                   label = label)
      expect_equal(unname(rstudent(fc$fit, data = fc$data)), unname(rstudent(fc$ref)),
                   tolerance = 1e-8, label = label)
      expect_equal(unname(dfbeta(fc$fit, data = fc$data)), unname(dfbeta(fc$ref)),
                   tolerance = 1e-8, label = label)
      expect_equal(unname(dfbetas(fc$fit, data = fc$data)), unname(dfbetas(fc$ref)),
                   tolerance = 1e-8, label = label)
      expect_equal(unname(dffits(fc$fit, i1, i1$wt.res)), unname(dffits(fc$ref)),
                   tolerance = 1e-8, label = label)
      expect_equal(unname(weights(fc$fit, data = fc$data)), unname(weights(fc$ref)),
                   label = label)
      # Without data, influence() reads the call's rows again.
      expect_equal(unname(influence(fc$fit)$hat), unname(i2$hat), tolerance = 1e-8, label = label)
    }
  }
})

test_that("rows of weight zero and dropped rows are left out as lm leaves them out", {
  d <- mtcars
  d$w <- rep(c(1, 0, 2, 3), 8)
  d$hp[c(3, 17)] <- NA
  fit <- foldlm(mpg ~ wt + hp, d, weights = ~ w)
  ref <- lm(mpg ~ wt + hp, d, weights = w)
  expect_equal(influence(fit, data = d)[c("hat", "coefficients", "sigma", "wt.res")],
               influence(ref)[c("hat", "coefficients", "sigma", "wt.res")], tolerance = 1e-8)
  expect_equal(rstudent(fit, data = d), rstudent(ref), tolerance = 1e-8)
  expect_equal(case.names(fit, data = d), rownames(model.frame(ref)))
})

test_that("kappa, labels, variable.names and case.names as lm's; qr and proj say what they need", {
  d <- mtcars
  d$wt2 <- 2 * d$wt
  for (f in list(mpg ~ wt + hp + factor(cyl), mpg ~ wt + wt2 + hp, mpg ~ 0 + wt + qsec)) {
    fit <- foldlm(f, d)
    ref <- lm(f, d)
    label <- deparse(f)
    if (any(fit$aliased)) {
      # An exactly singular triangle: both condition numbers are rounding.
      expect_gt(kappa(fit), 1e12)
      expect_gt(kappa(ref), 1e12)
    } else {
      expect_equal(kappa(fit), kappa(ref), tolerance = 1e-8, label = label)
      expect_equal(kappa(fit, exact = TRUE), kappa(ref, exact = TRUE), tolerance = 1e-8,
                   label = label)
    }
    expect_identical(labels(fit), labels(ref), label = label)
    expect_identical(variable.names(fit), variable.names(ref), label = label)
    expect_identical(variable.names(fit, full = TRUE), variable.names(ref, full = TRUE),
                     label = label)
    expect_identical(case.names(fit, data = d), case.names(ref), label = label)
    expect_null(weights(fit))
  }
  fit <- foldlm(mpg ~ wt, mtcars)
  expect_error(qr(fit), "fit\\$factor\\$R", class = "tolvane_error_argument")
  expect_error(proj(fit), "type = \"terms\"", class = "tolvane_error_argument")
  expect_error(rstudent(fit), "keeps no data.*data = d")
  expect_error(case.names(fit, full = TRUE, data = mtcars), "full",
               class = "tolvane_error_argument")
})
