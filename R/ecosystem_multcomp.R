# multcomp's modelparm() for foldlm and foldglm fits (registered when
# multcomp is loaded), so that glht() tests linear functions of the
# coefficients given as a matrix or as equations in the coefficients'
# names, as for lm and glm fits: the estimable coefficients, their
# covariance and the residual degrees of freedom (a t distribution for a
# foldlm fit, the normal for a foldglm fit, as for lm and glm).  mcp()
# contrasts are built by multcomp from the model frame and model matrix,
# which a fit does not keep: model.frame() and model.matrix() read the
# call's rows again (a data frame, a file, a database source), as they are
# evaluated again for an lm fit.

modelparm_fold <- function(model,
                           coef. = stats::coef, vcov. = NULL,  # nolint: object_name_linter.
                           df = NULL, ...) {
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

#' @exportS3Method multcomp::modelparm
modelparm.foldlm <- function(model,
                             coef. = stats::coef, vcov. = NULL,  # nolint: object_name_linter.
                             df = NULL, ...) {
  modelparm_fold(model, coef., vcov., df, ...)
}

#' @exportS3Method multcomp::modelparm
modelparm.foldglm <- function(model,
                              coef. = stats::coef, vcov. = NULL,  # nolint: object_name_linter.
                              df = NULL, ...) {
  modelparm_fold(model, coef., vcov., df, ...)
}

# The model matrix of the rows the fit used, in the fit's coding (its
# levels, contrasts and bases), every column (aliased ones too) as lm's
# model.matrix() gives it: one pass over `data`, or the call's rows.
model_matrix_fold <- function(object, data, chunk_rows) {
  if (is.null(data)) data <- fit_call_data(object, "model.matrix")
  mf <- stats::model.frame(object, data = data, chunk_rows = chunk_rows)
  x <- stats::model.matrix(object$terms, mf, contrasts.arg = object$contrasts)
  if (!identical(colnames(x), names(object$coefficients))) {
    abort_data(sprintf("model.matrix(): the rows give the columns %s, not the fit's %s",
                       paste(colnames(x), collapse = ", "),
                       paste(names(object$coefficients), collapse = ", ")))
  }
  x
}

#' @rdname residuals.foldlm
#' @order 7
#' @export
model.matrix.foldlm <- function(object, data = NULL, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  reject_dots("model.matrix()", c("data", "chunk_rows"), ...)
  check_has_terms(object, "model.matrix")
  model_matrix_fold(object, data, chunk_rows)
}

#' @rdname residuals.foldglm
#' @order 10
#' @export
model.matrix.foldglm <- function(object, data = NULL, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  reject_dots("model.matrix()", c("data", "chunk_rows"), ...)
  model_matrix_fold(object, data, chunk_rows)
}
