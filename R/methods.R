# Methods that behave as users of lm() expect.

coef.foldlm <- function(object, ...) object$coefficients

nobs.foldlm <- function(object, ...) object$nobs

deviance.foldlm <- function(object, ...) object$deviance

df.residual.foldlm <- function(object, ...) object$df.residual

formula.foldlm <- function(x, ...) if (is.null(x$terms)) NULL else stats::formula(x$terms)

terms.foldlm <- function(x, ...) x$terms

fit_sigma <- function(object) {
  if (object$df.residual > 0) sqrt(object$deviance / object$df.residual) else NaN
}

vcov.foldlm <- function(object, complete = TRUE, ...) {
  keep <- !object$aliased
  names <- names(object$coefficients)
  v <- fit_sigma(object)^2 * tcrossprod(object$rinv)
  if (!complete) {
    dimnames(v) <- list(names[keep], names[keep])
    return(v)
  }
  # Aliased coefficients have NA (co)variances, as for lm().
  full <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  full[keep, keep] <- v
  full
}

print.foldlm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  if (length(x$coefficients)) {
    cat("Coefficients:\n")
    print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("No coefficients\n")
  }
  cat("\n")
  invisible(x)
}

summary.foldlm <- function(object, ...) {
  keep <- !object$aliased
  rdf <- object$df.residual
  sigma <- fit_sigma(object)
  est <- object$coefficients[keep]
  se <- sigma * sqrt(rowSums(object$rinv^2))
  tval <- est / se
  coefficients <- cbind(Estimate = est, "Std. Error" = se, "t value" = tval,
                        "Pr(>|t|)" = 2 * stats::pt(abs(tval), rdf, lower.tail = FALSE))
  rownames(coefficients) <- names(object$coefficients)[keep]
  df_int <- if (object$model$intercept && keep[1L]) 1L else 0L
  rss <- object$deviance
  mss <- object$mss
  r_squared <- if (mss + rss > 0) mss / (mss + rss) else NaN
  n <- object$nobs
  adj <- 1 - (1 - r_squared) * ((n - df_int) / rdf)
  numdf <- object$rank - df_int
  fstat <- if (numdf > 0 && rdf > 0) {
    c(value = (mss / numdf) / (rss / rdf), numdf = numdf, dendf = rdf)
  }
  cov <- tcrossprod(object$rinv)
  dimnames(cov) <- list(rownames(coefficients), rownames(coefficients))
  structure(list(call = object$call,
                 terms = object$terms,
                 coefficients = coefficients,
                 aliased = object$aliased,
                 sigma = sigma,
                 df = c(object$rank, rdf, length(object$aliased)),
                 r.squared = r_squared,
                 adj.r.squared = adj,
                 fstatistic = fstat,
                 cov.unscaled = cov,
                 nobs = n,
                 n_dropped = object$n_dropped),
            class = "summary.foldlm")
}

print.summary.foldlm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  naliased <- sum(x$aliased)
  if (naliased) {
    cat("Coefficients: (", naliased, " not defined because of singularities)\n", sep = "")
  } else {
    cat("Coefficients:\n")
  }
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("\nResidual standard error:", format(signif(x$sigma, digits)),
      "on", x$df[2L], "degrees of freedom\n")
  if (x$n_dropped > 0) {
    cat("  (", x$n_dropped, " observation", if (x$n_dropped > 1) "s", " deleted due to missingness)\n",
        sep = "")
  }
  if (!is.null(x$fstatistic)) {
    f <- x$fstatistic
    cat("Multiple R-squared:  ", formatC(x$r.squared, digits = digits),
        ",\tAdjusted R-squared:  ", formatC(x$adj.r.squared, digits = digits),
        "\nF-statistic: ", formatC(f[1L], digits = digits), " on ", f[2L], " and ", f[3L],
        " DF,  p-value: ", format.pval(stats::pf(f[1L], f[2L], f[3L], lower.tail = FALSE),
                                       digits = digits), sep = "")
    cat("\n")
  }
  cat("\n")
  invisible(x)
}

predict.foldlm <- function(object, newdata, se.fit = FALSE, ...) {
  if (missing(newdata) || is.null(newdata)) {
    stop("'newdata' is required: a folded fit keeps no data", call. = FALSE)
  }
  if (is.null(object$terms)) {
    # A matrix fit: newdata holds rows like the fit's x.
    x <- check_predictors(newdata, "newdata")
    expected <- length(object$coefficients) - object$model$intercept
    if (ncol(x) != expected) {
      arg_fail("newdata", sprintf("must have %d columns, like the fit's x, not %d",
                                  expected, ncol(x)))
    }
    if (object$model$intercept) x <- cbind("(Intercept)" = 1, x)
  } else {
    if (!is.data.frame(newdata)) arg_fail("newdata", "must be a data frame")
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newdata, xlev = object$xlevels, na.action = stats::na.pass)
    x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  }
  keep <- !object$aliased
  if (any(object$aliased)) {
    warning("prediction from a rank-deficient fit may be misleading", call. = FALSE)
  }
  xk <- x[, keep, drop = FALSE]
  fit <- drop(xk %*% object$coefficients[keep])
  names(fit) <- rownames(newdata)
  if (!se.fit) return(fit)
  sigma <- fit_sigma(object)
  se <- sqrt(rowSums((xk %*% object$rinv)^2)) * sigma
  names(se) <- names(fit)
  list(fit = fit, se.fit = se, df = object$df.residual, residual.scale = sigma)
}
