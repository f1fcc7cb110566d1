# multcomp's modelparm() for foldlm and foldglm fits (registered when
# multcomp is loaded), so that glht() tests linear functions of the
# coefficients given as a matrix or as equations in the coefficients'
# names, as for lm and glm fits: the estimable coefficients, their
# covariance and the residual degrees of freedom (a t distribution for a
# foldlm fit, the normal for a foldglm fit, as for lm and glm).  mcp()
# contrasts are built by multcomp from the model frame and model matrix,
# which a fit does not keep.

suggested_methods_multcomp <- list(
  list("multcomp", "modelparm", "foldlm"),
  list("multcomp", "modelparm", "foldglm")
)

modelparm_fold <- function(model, coef. = stats::coef, vcov. = NULL, df = NULL, ...) {
  beta <- if (is.function(coef.)) coef.(model) else coef.
  sigma <- if (is.null(vcov.)) {
    stats::vcov(model, complete = FALSE)
  } else if (is.function(vcov.)) {
    vcov.(model)
  } else {
    vcov.
  }
  sigma <- as.matrix(sigma)
  estimable <- !is.na(beta)
  beta <- beta[estimable]
  if (length(beta) != ncol(sigma) || nrow(sigma) != length(beta)) {
    arg_fail("vcov.", sprintf("must cover the %d estimable coefficients, not %d", length(beta),
                              ncol(sigma)))
  }
  if (is.null(df)) df <- if (inherits(model, "foldlm")) model$df.residual else 0
  if (df < 0) arg_fail("df", "must not be negative")
  structure(list(coef = beta, vcov = sigma, df = df, estimable = estimable), class = "modelparm")
}

modelparm.foldlm <- function(model, coef. = stats::coef, vcov. = NULL, df = NULL, ...) {
  modelparm_fold(model, coef., vcov., df, ...)
}

modelparm.foldglm <- function(model, coef. = stats::coef, vcov. = NULL, df = NULL, ...) {
  modelparm_fold(model, coef., vcov., df, ...)
}
