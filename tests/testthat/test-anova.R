# anova() from the factor against anova.lm on the same rows.

tol <- 1e-10

# A submodel pair for each case: the first and the last term removed.
smaller <- function(f, drop) {
  stats::update(f, stats::as.formula(paste(". ~ . -", paste(drop, collapse = " - "))))
}

test_that("the sequential table equals anova.lm for every case and source", {
  for_each_case(function(label, case, fc) {
    expect_equal(anova(fc$fit), anova(fc$ref), tolerance = tol, label = label)
  })
})

test_that("nested fits compare as anova.lm compares them, with F and chi-squared tests", {
  for_each_case(function(label, case, fc) {
    tl <- attr(terms(fc$ref), "term.labels")
    f1 <- smaller(formula(fc$ref), tl[length(tl)])
    f0 <- smaller(formula(fc$ref), tl[c(1L, length(tl))])
    sub1 <- update(fc$fit, f1)
    sub0 <- update(fc$fit, f0)
    ref1 <- refit_lm(fc, f1)
    ref0 <- refit_lm(fc, f0)
    expect_equal(anova(sub0, sub1, fc$fit), anova(ref0, ref1, fc$ref), tolerance = tol,
                 label = label)
    expect_equal(anova(sub0, fc$fit, test = "Chisq"), anova(ref0, fc$ref, test = "Chisq"),
                 tolerance = tol, label = label)
    # The larger model first: the differences change sign, as for lm.
    expect_equal(anova(fc$fit, sub0), anova(fc$ref, ref0), tolerance = tol, label = label)
  }, sources = "frame")
})

test_that("anova refuses fits of different numbers of rows and drops other responses", {
  d <- mtcars
  a <- foldlm(mpg ~ wt + hp, d)
  b <- foldlm(mpg ~ wt, d[-1, ])
  expect_error(anova(b, a), "same number of observations")
  c <- foldlm(qsec ~ wt, d)
  expect_warning(out <- anova(a, c), "response differs")
  expect_equal(out, anova(lm(mpg ~ wt + hp, d)), tolerance = tol)
})

test_that("a matrix fit has no terms for an analysis of variance", {
  fit <- foldlm.fit(as.matrix(mtcars[, c("wt", "hp")]), mtcars$mpg)
  expect_error(anova(fit), "needs a fit with a formula")
})
