# tidy(), glance() and augment() in broom's shape for lm fits.

tol <- 1e-10

as_plain <- function(x) {
  x <- as.data.frame(x)
  rownames(x) <- NULL
  x
}

test_that("tidy, glance and augment give broom's lm results", {
  skip_if_not_installed("broom")
  for_each_case(function(label, case, fc) {
    expect_equal(as_plain(broom::tidy(fc$fit, conf.int = TRUE, conf.level = 0.9)),
                 as_plain(broom::tidy(fc$ref, conf.int = TRUE, conf.level = 0.9)),
                 tolerance = tol, label = label)
    expect_equal(as_plain(broom::tidy(fc$fit)), as_plain(broom::tidy(fc$ref)),
                 tolerance = tol, label = label)
    if (!fc$weighted || !is.null(fc$fit$sum_log_weights)) {
      expect_equal(as_plain(broom::glance(fc$fit)), as_plain(broom::glance(fc$ref)),
                   tolerance = tol, label = label)
    }
    ours <- as_plain(broom::augment(fc$fit, data = fc$data))
    theirs <- as_plain(broom::augment(fc$ref, data = fc$frame))
    cols <- c(".fitted", ".resid", ".hat", ".sigma", ".cooksd", ".std.resid")
    expect_equal(ours[cols], theirs[cols], tolerance = tol, label = label)
    expect_equal(ours[[all.vars(case$formula)[2]]], theirs[[all.vars(case$formula)[2]]],
                 label = label)
  })
})

test_that("augment with newdata gives predictions with intervals", {
  skip_if_not_installed("broom")
  fit <- foldlm(mpg ~ wt + hp, mtcars)
  ref <- lm(mpg ~ wt + hp, mtcars)
  new <- mtcars[1:6, ]
  for (interval in c("none", "confidence", "prediction")) {
    ours <- as_plain(broom::augment(fit, newdata = new, se_fit = TRUE, interval = interval))
    theirs <- as_plain(broom::augment(ref, newdata = new, se_fit = TRUE, interval = interval))
    expect_equal(ours[names(theirs)], theirs, tolerance = tol, label = interval)
  }
  expect_error(broom::augment(fit), "keeps no data")
})
