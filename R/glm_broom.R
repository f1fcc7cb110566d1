# broom's tidy() and glance() for foldglm fits, with the columns broom
# gives a glm() fit (registered for generics' generics in NAMESPACE).

#' @rdname foldglm
#' @order 9
#' @usage \method{tidy}{foldglm}(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...)
#' @exportS3Method generics::tidy
# `...` chooses the covariance, as for summary() and confint().
tidy.foldglm <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...) {
  exponentiate <- check_flag(exponentiate)
  conf.int <- check_flag(conf.int)
  conf.level <- check_number(conf.level, lower = 0, upper = 1, open = "both")
  table <- summary(x, ...)$coefficients
  out <- data.frame(term = rownames(table), estimate = table[, 1L],
                    std.error = table[, 2L], statistic = table[, 3L],
                    p.value = table[, 4L], stringsAsFactors = FALSE, row.names = NULL)
  if (conf.int) {
    # confint()'s default intervals (profile likelihood, or Wald's with a
    # covariance asked for), quietly, as broom's tidy() of a glm takes them;
    # one coefficient's come as a vector.
    ci <- suppressMessages(confint(x, level = conf.level, ...))
    if (is.null(dim(ci))) ci <- matrix(ci, 1L, dimnames = list(names(x$coefficients)[1L], NULL))
    ci <- ci[out$term, , drop = FALSE]
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  if (exponentiate) {
    cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[cols] <- lapply(out[cols], exp)
  }
  as_tidy_frame(out)
}

#' @rdname foldglm
#' @order 10
#' @usage \method{glance}{foldglm}(x, ...)
#' @exportS3Method generics::glance
glance.foldglm <- function(x, ...) {
  check_dots_none(...)
  ll <- logLik(x)
  out <- data.frame(null.deviance = x$null.deviance, df.null = x$df.null,
                    logLik = as.numeric(ll), AIC = stats::AIC(x), BIC = stats::BIC(x),
                    deviance = x$deviance, df.residual = x$df.residual,
                    nobs = x$nobs)
  as_tidy_frame(out)
}
