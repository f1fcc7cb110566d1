# foldlm.fit() against lm.fit()/lm.wfit() on the same matrices.

fit_data <- function(n = 3000, p = 6, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("v", seq_len(p))))
  list(x = x, y = drop(x %*% seq_len(p)) + 4 + rnorm(n), w = runif(n, 0, 3))
}

test_that("foldlm.fit matches lm.fit with and without intercept and weights", {
  d <- fit_data()
  cases <- list(
    list(intercept = TRUE, weights = NULL, ref = lm.fit(cbind(1, d$x), d$y)),
    list(intercept = FALSE, weights = NULL, ref = lm.fit(d$x, d$y)),
    list(intercept = TRUE, weights = d$w, ref = lm.wfit(cbind(1, d$x), d$y, d$w)),
    list(intercept = FALSE, weights = d$w, ref = lm.wfit(d$x, d$y, d$w))
  )
  for (case in cases) {
    fit <- foldlm.fit(d$x, d$y, weights = case$weights, intercept = case$intercept)
    expect_equal(unname(coef(fit)), unname(case$ref$coefficients), tolerance = 1e-12)
    ref_rss <- if (is.null(case$weights)) sum(case$ref$residuals^2) else
      sum(case$weights * case$ref$residuals^2)
    expect_equal(deviance(fit), ref_rss, tolerance = 1e-10)
    expect_equal(df.residual(fit), case$ref$df.residual)
    expect_identical(names(coef(fit)),
                     c(if (case$intercept) "(Intercept)", colnames(d$x)))
  }
})

test_that("foldlm.fit agrees with foldlm and lm on the same model", {
  d <- fit_data(n = 800)
  frame <- data.frame(d$x, y = d$y)
  fit <- foldlm.fit(d$x, d$y)
  ref <- lm(y ~ ., frame)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-12)
  expect_equal(coef(summary(fit)), coef(summary(ref)), tolerance = 1e-10)
  expect_equal(summary(fit)$r.squared, summary(ref)$r.squared, tolerance = 1e-12)
  expect_equal(predict(fit, d$x[1:5, ], se.fit = TRUE)$se.fit,
               unname(predict(ref, frame[1:5, ], se.fit = TRUE)$se.fit), tolerance = 1e-10)
})

test_that("a matrix fit can be updated and merged and never changes its inputs", {
  d <- fit_data(n = 1000)
  x <- d$x
  before <- x
  top <- 1:400
  whole <- foldlm.fit(x, d$y, weights = d$w)
  first <- foldlm.fit(x[top, ], d$y[top], weights = d$w[top])
  grown <- update(first, x[-top, ], y = d$y[-top], weights = d$w[-top])
  merged <- merge(first, foldlm.fit(x[-top, ], d$y[-top], weights = d$w[-top]))
  expect_equal(coef(grown), coef(whole), tolerance = 1e-12)
  expect_equal(coef(merged), coef(whole), tolerance = 1e-12)
  expect_identical(nobs(merged), nobs(whole))
  expect_identical(nobs(grown), nobs(whole))
  expect_identical(x, before)
  expect_error(update(first, x[-top, 1:3], y = d$y[-top], weights = d$w[-top]),
               "must have 6 columns")
  expect_error(update(first, x[-top, ], y = d$y[-top]), "the fit is weighted")
  expect_error(merge(first, foldlm.fit(x, d$y)), "different models")
})

test_that("integer and logical predictors fit like doubles; aliased columns are NA", {
  set.seed(5)
  xi <- matrix(sample(1:9, 300, TRUE), 100)
  y <- rnorm(100)
  expect_equal(coef(foldlm.fit(xi, y)), coef(foldlm.fit(xi * 1.0, y)))
  aliased <- cbind(xi, xi[, 1] + xi[, 2])
  fit <- foldlm.fit(aliased, y)
  expect_identical(unname(fit$aliased), c(FALSE, FALSE, FALSE, FALSE, TRUE))
  expect_equal(unname(coef(fit)[1:4]), unname(coef(lm.fit(cbind(1, xi), y))), tolerance = 1e-10)
})

test_that("foldlm.fit rejects bad input with a message saying what is wrong", {
  d <- fit_data(n = 20, p = 2)
  x_na <- d$x
  x_na[7, 2] <- NA
  x_inf <- d$x
  x_inf[3, 1] <- Inf
  cases <- list(
    list(quote(foldlm.fit(as.data.frame(d$x), d$y)),
         "'x' must be a numeric matrix, not a data frame"),
    list(quote(foldlm.fit(d$x[, 1], d$y)), "'x' must be a numeric matrix"),
    list(quote(foldlm.fit(matrix("a", 20, 2), d$y)), "'x' must be a numeric matrix"),
    list(quote(foldlm.fit(matrix(1i, 20, 2), d$y)), "'x' must be a numeric matrix"),
    list(quote(foldlm.fit(d$x, d$y[-1])),
         "'y' must have one value per row of 'x' \\(20\\), not 19"),
    list(quote(foldlm.fit(d$x, as.character(d$y))), "'y' must be a numeric vector"),
    list(quote(foldlm.fit(d$x, factor(d$y))), "'y' must be a numeric vector"),
    list(quote(foldlm.fit(d$x, d$y, weights = -d$w)), "non-negative"),
    list(quote(foldlm.fit(d$x, d$y, weights = c(NaN, d$w[-1]))), "missing|non-negative"),
    list(quote(foldlm.fit(d$x, d$y, weights = d$w[1:3])), "'weights' must have one value per row"),
    list(quote(foldlm.fit(d$x, d$y, intercept = NA)), "'intercept' must be TRUE or FALSE"),
    list(quote(foldlm.fit(d$x[0, ], d$y[0])), "'x' has no rows"),
    list(quote(foldlm.fit(x_na, d$y)), "non-finite value \\(row 7, column 'v2'\\)"),
    list(quote(foldlm.fit(x_inf, d$y)), "non-finite value \\(row 3, column 'v1'\\)"),
    list(quote(foldlm.fit(d$x, replace(d$y, 11, NA))),
         "response holds a non-finite value \\(row 11\\)")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})
