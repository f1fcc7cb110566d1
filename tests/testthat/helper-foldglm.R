# Comparing a foldglm fit with glm() on the same rows: every figure glm()
# reports, coefficients to relative 1e-8.
expect_glm_parity <- function(fit, ref, tolerance = 1e-8) {
  testthat::expect_s3_class(fit, "foldglm")
  testthat::expect_equal(coef(fit), coef(ref), tolerance = tolerance)
  s1 <- summary(fit)
  s2 <- summary(ref)
  testthat::expect_equal(s1$coefficients, s2$coefficients, tolerance = tolerance)
  testthat::expect_equal(s1$dispersion, s2$dispersion, tolerance = tolerance)
  testthat::expect_equal(deviance(fit), deviance(ref), tolerance = tolerance)
  testthat::expect_equal(fit$null.deviance, ref$null.deviance, tolerance = tolerance)
  testthat::expect_equal(fit$aic, ref$aic, tolerance = tolerance)
  testthat::expect_identical(fit$iter, ref$iter)
  testthat::expect_identical(fit$converged, ref$converged)
  # Integers, as glm's (whose empty model alone gives a double df.residual).
  testthat::expect_equal(df.residual(fit), df.residual(ref))
  testthat::expect_type(df.residual(fit), "integer")
  testthat::expect_identical(fit$df.null, ref$df.null)
  testthat::expect_identical(nobs(fit), nobs(ref))
  invisible(fit)
}

# The warnings an expression gives, and its value.
collect_warnings <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}
