# Wide files: y ~ . over many numeric columns read in chunks, where the fit
# keeps its folded coding as the final one and indexes the terms once per
# model, against lm() of the same rows.

test_that("y ~ . over many columns in chunks is lm's fit, and the next model is its own", {
  dir <- withr::local_tempdir()
  set.seed(7)
  n <- 400L
  p <- 150L
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%03d", seq_len(p))))
  d <- as.data.frame(x)
  d$y <- drop(x %*% rnorm(p)) + rnorm(n)
  # A column that is another's double, aliased as lm aliases it.
  d$x150 <- 2 * d$x003
  path <- file.path(dir, "wide.csv")
  data.table::fwrite(d, path)
  ref <- lm(y ~ ., d)
  fit <- foldlm(y ~ ., path, chunk_rows = 37)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_identical(fit$aliased, is.na(coef(ref)))
  expect_equal(vcov(fit, complete = FALSE), vcov(ref, complete = FALSE), tolerance = 1e-10)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_equal(summary(fit)$r.squared, summary(ref)$r.squared, tolerance = 1e-12)
  # The terms' index of one model is not another's: fits of other formulas
  # (fewer terms, a factor, an interaction) right after, each lm's.
  d$g <- factor(rep(c("a", "b", "c"), length.out = n))
  data.table::fwrite(d, path)
  formulas <- list(y ~ x001 + x002 + x150, y ~ x001 * g + x003, y ~ . - x150)
  for (f in formulas) {
    expect_equal(coef(foldlm(f, path, chunk_rows = 37)), coef(lm(f, d)), tolerance = 1e-10,
                 info = deparse1(f))
  }
})
