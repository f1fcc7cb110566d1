# Methods that behave as users of lm() expect.

#' @export
coef.foldlm <- function(object, ...) {
  check_dots_none(...)
  object$coefficients
}

#' @export
nobs.foldlm <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

#' @export
deviance.foldlm <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

#' @export
df.residual.foldlm <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

#' @export
formula.foldlm <- function(x, ...) if (is.null(x$terms)) NULL else stats::formula(x$terms)

#' @export
terms.foldlm <- function(x, ...) x$terms

fit_sigma <- function(object) {
  if (object$df.residual > 0) sqrt(object$deviance / object$df.residual) else NaN
}

#' @rdname residuals.foldlm
#' @order 8
#' @export
# The covariance of the coefficients: sigma^2 (X'WX)^-1 from the fit alone
# (or the robust one foldlm(vcov = ) computed with it), or, asked for by
# `vcov` (or sandwich's `type` and `cluster`), a robust one from one more
# pass over `data` (see R/vcov_request.R).
vcov.foldlm <- function(object, complete = TRUE, vcov = NULL, type = NULL, cluster = NULL,
                        data = NULL, chunk_rows = 100000L, workers = NULL, weights = NULL,
                        offset = NULL, read = NULL, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  reject_dots("vcov()", names(formals(vcov.foldlm)), ...)
  v <- lm_covariance(object, vcov, type, cluster, data, chunk_rows, workers, weights, offset,
                     read, "vcov")$v
  if (!complete) return(v)
  # Aliased coefficients have NA (co)variances, as for lm().
  keep <- !object$aliased
  names <- names(object$coefficients)
  full <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  full[keep, keep] <- v
  full
}

# The estimable coefficients' covariance asked for, and what it is
# (list(v, info), info$type "iid", "hetero", "cluster" or "given").  A
# matrix (or a function of the fit giving one) is taken as it is.
lm_covariance <- function(object, vcov = NULL, type = NULL, cluster = NULL, data = NULL,
                          chunk_rows = 100000L, workers = NULL, weights = NULL, offset = NULL,
                          read = NULL, what = "vcov") {
  keep <- !object$aliased
  nm <- names(object$coefficients)[keep]
  if (is.function(vcov)) vcov <- vcov(object)
  if (is.matrix(vcov) || (is.numeric(vcov) && !is.null(dim(vcov)))) {
    no_rows_needed(what, data, weights, offset, read, "the covariance given as 'vcov'")
    return(list(v = given_vcov(vcov, nm, names(object$coefficients)), info = list(type = "given")))
  }
  if (is.numeric(vcov)) {
    arg_fail("vcov", paste("must be \"iid\", \"hetero\", \"HC0\"..\"HC3\", ~ g or a square numeric",
                           "matrix, such as vcov(fit, type = \"HC1\", data = d)"))
  }
  request <- covariance_request(vcov, type, cluster)
  # The covariance foldlm(vcov = ) computed with the fit is the fit's own.
  if (is.null(request) && !is.null(object$vcov_fit)) {
    no_rows_needed(what, data, weights, offset, read, "the fit's own covariance")
    return(object$vcov_fit)
  }
  if (is.null(request) || request$kind == "iid") {
    no_rows_needed(what, data, weights, offset, read, "the iid covariance")
    v <- fit_sigma(object)^2 * tcrossprod(object$rinv)
    dimnames(v) <- list(nm, nm)
    return(list(v = v, info = list(type = "iid")))
  }
  if (is.null(data)) {
    stop_no_data(what, example = sprintf("%s(fit, %s, data = d)", what,
                                         covariance_example(vcov, type, cluster)))
  }
  type <- request$type %||% "HC1"
  robust_vcov(object, with_extras(data, weights, offset, read), type, cluster = request$cluster,
              chunk_rows = chunk_rows, workers = workers, with_info = TRUE)
}

# The covariance arguments as the caller gave them, for an example call.
covariance_example <- function(vcov, type, cluster) {
  given <- Filter(Negate(is.null), list(vcov = vcov, type = type, cluster = cluster))
  paste(names(given), vapply(given, function(v) {
    if (is.character(v)) sprintf("\"%s\"", v) else deparse1(v)
  }, ""), sep = " = ", collapse = ", ")
}

# `data` and the arguments that go with it are read only by a pass for a
# robust covariance: given for another one, they are an error, not ignored.
no_rows_needed <- function(what, data, weights = NULL, offset = NULL, read = NULL, which) {
  given <- c(data = !is.null(data), weights = !is.null(weights), offset = !is.null(offset),
             read = !is.null(read))
  if (any(given)) {
    arg <- names(given)[given][1L]
    arg_fail(arg, sprintf(paste("is read only for a robust covariance, not for %s: give",
                                "vcov = \"hetero\", \"HC0\"..\"HC3\" or ~ g with it (%s())"),
                          which, what))
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

#' @export
print.foldlm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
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

#' @rdname predict.foldlm
#' @order 3
#' @export
# summary(): as summary.lm, with `vcov` a covariance matrix (robust, say)
# for the coefficient table and the F test (then a Wald test).
summary.foldlm <- function(object, correlation = FALSE, symbolic.cor = FALSE, vcov = NULL,
                           type = NULL, cluster = NULL, data = NULL, chunk_rows = 100000L,
                           workers = NULL, weights = NULL, offset = NULL, read = NULL, ...) {
  correlation <- check_flag(correlation)
  symbolic.cor <- check_flag(symbolic.cor)
  chunk_rows <- check_chunk_rows(chunk_rows)
  reject_dots("summary()", names(formals(summary.foldlm)), ...)
  keep <- !object$aliased
  rdf <- object$df.residual
  sigma <- fit_sigma(object)
  est <- object$coefficients[keep]
  nm <- names(object$coefficients)[keep]
  cov <- tcrossprod(object$rinv)
  dimnames(cov) <- list(nm, nm)
  # `data` serves the residuals' quantiles, and a robust covariance when
  # one is asked for.
  robust <- !(is.null(vcov) && is.null(type) && is.null(cluster)) && !identical(vcov, "iid")
  asked <- lm_covariance(object, vcov, type, cluster, if (robust) data, chunk_rows, workers,
                         weights, offset, read, "summary")
  if (asked$info$type == "iid") {
    vcov <- NULL
    se <- sigma * sqrt(rowSums(object$rinv^2))
  } else {
    vcov <- asked$v
    se <- sqrt(diag(vcov))
  }
  tval <- est / se
  coefficients <- cbind(Estimate = est, "Std. Error" = se, "t value" = tval,
                        "Pr(>|t|)" = 2 * stats::pt(abs(tval), rdf, lower.tail = FALSE))
  rownames(coefficients) <- nm
  df_int <- if (fit_has_intercept(object) && keep[1L]) 1L else 0L
  rss <- object$deviance
  mss <- object$mss
  r_squared <- if (mss + rss > 0) mss / (mss + rss) else NaN
  n <- object$nobs
  adj <- 1 - (1 - r_squared) * ((n - df_int) / rdf)
  numdf <- object$rank - df_int
  fstat <- if (numdf > 0 && rdf > 0) {
    if (is.null(vcov)) {
      c(value = (mss / numdf) / (rss / rdf), numdf = numdf, dendf = rdf)
    } else {
      # The Wald test that every coefficient but the intercept is zero.
      b <- est[(df_int + 1L):length(est)]
      vb <- vcov[(df_int + 1L):length(est), (df_int + 1L):length(est), drop = FALSE]
      c(value = drop(crossprod(b, solve(vb, b))) / numdf, numdf = numdf, dendf = rdf)
    }
  }
  out <- list(call = object$call,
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
              n_dropped = object$n_dropped %||% 0,
              vcov = vcov,
              vcov_info = asked$info)
  if (!is.null(data)) {
    out[c("residuals", "weights")] <- summary_residuals(object, data)[c("residuals", "weights")]
  } else {
    # The fit's own data frame is read when the summary is printed, not by
    # every caller of summary() (tidy(), glance()) that wants its table.
    out$print_time_residuals <- function() summary_residuals(object, NULL)
  }
  if (correlation) {
    out$correlation <- (cov * sigma^2) / outer(se_classical(object), se_classical(object))
    if (!is.null(vcov)) out$correlation <- stats::cov2cor(vcov)
    out$symbolic.cor <- symbolic.cor
  }
  structure(out, class = "summary.foldlm")
}

se_classical <- function(object) fit_sigma(object) * sqrt(rowSums(object$rinv^2))

# The residuals summary.lm shows (weighted by the square roots of the
# weights, rows of weight zero included, as lm keeps them), from one pass
# over the rows: `data` as given, or the data frame the fit's call names
# (a name, or rows or columns taken from one: a file or a query is not read
# again unasked), NULL when neither is at hand or the frame is no longer
# the fitted rows.
summary_residuals <- function(object, data) {
  given <- !is.null(data)
  if (is.null(object$terms)) return(NULL)
  if (!given) {
    expr <- object$call$data
    in_memory <- is.symbol(expr) ||
      (is.call(expr) && is.symbol(expr[[1L]]) &&
         as.character(expr[[1L]]) %in% c("[", "[[", "$", "subset", "head", "tail", "transform",
                                         "within", "droplevels", "na.omit"))
    if (!in_memory) return(NULL)
    data <- tryCatch(eval(expr, environment(object$terms) %||% globalenv()),
                     error = function(e) NULL)
    if (!is.data.frame(data)) return(NULL)
  }
  res <- list()
  w <- list()
  pass <- function() {
    pass_over(object, data, 100000L, function(p, chunk) {
      res[[length(res) + 1L]] <<- stats::setNames(p$sw * p$resid, p$names)
      if (!is.null(p$w)) w[[length(w) + 1L]] <<- p$w
    }, hat = FALSE, pass = "summary()'s residuals")
  }
  if (given) {
    pass()
  } else if (inherits(tryCatch(pass(), error = identity), "error")) {
    return(NULL)
  }
  list(residuals = unlist(res) %||% numeric(), weights = unlist(w))
}

# summary.lm's block of residuals: their quantiles, or all of them with
# five residual degrees of freedom or fewer; without them, how to get them.
print_summary_residuals <- function(x, digits, ...) {
  if (is.null(x$residuals) && is.function(x$print_time_residuals)) {
    x[c("residuals", "weights")] <- x$print_time_residuals()[c("residuals", "weights")]
  }
  resid <- x$residuals
  if (is.null(resid)) {
    if (!is.null(x$terms)) {
      cat("Residuals: not at hand; summary(fit, data = <the rows>) reads them again\n\n")
    }
    return(invisible())
  }
  rdf <- x$df[2L]
  cat(if (!is.null(x$weights) && diff(range(x$weights))) "Weighted ", "Residuals:\n", sep = "")
  if (rdf > 5L) {
    rq <- zapsmall(stats::quantile(resid), digits + 1L)
    print(structure(rq, names = c("Min", "1Q", "Median", "3Q", "Max")), digits = digits, ...)
  } else if (rdf > 0L) {
    print(resid, digits = digits, ...)
  } else {
    cat("ALL", x$df[1L], "residuals are 0: no residual degrees of freedom!")
    cat("\n")
  }
  cat("\n")
}

# A covariance given to summary(): the estimable coefficients' rows and
# columns, whether it covers them only or all coefficients.
given_vcov <- function(v, nm, all) {
  if (!is.matrix(v) || !is.numeric(v) || nrow(v) != ncol(v)) {
    arg_fail("vcov", "must be a square numeric matrix, such as vcov(fit, type = \"HC1\", data = d)")
  }
  if (!is.null(rownames(v))) {
    # The fit's own coefficients, the estimable ones or all of them: a
    # covariance of another model is an error, not a silent subset.
    if (!(setequal(rownames(v), nm) || setequal(rownames(v), all))) {
      arg_fail("vcov", sprintf("is for the coefficients %s, not the fit's (%s)",
                               paste(rownames(v), collapse = ", "), paste(nm, collapse = ", ")))
    }
    return(v[nm, nm, drop = FALSE])
  }
  if (nrow(v) != length(nm)) {
    arg_fail("vcov", sprintf("must have %d rows, one per estimable coefficient, not %d",
                             length(nm), nrow(v)))
  }
  dimnames(v) <- list(nm, nm)
  v
}

# Prints the call and the coefficients' heading of a summary, as summary.lm
# and summary.glm print them, and returns the coefficient table with a row of
# NA for each aliased coefficient, which they print too.
print_summary_heading <- function(x, residuals = NULL) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  if (!is.null(residuals)) residuals()
  naliased <- sum(x$aliased)
  if (naliased) {
    cat("Coefficients: (", naliased, " not defined because of singularities)\n", sep = "")
  } else {
    cat("Coefficients:\n")
  }
  coefs <- x$coefficients
  if (naliased) {
    full <- matrix(NA_real_, length(x$aliased), ncol(coefs),
                   dimnames = list(names(x$aliased), colnames(coefs)))
    full[!x$aliased, ] <- coefs
    coefs <- full
  }
  coefs
}

#' @export
print.summary.foldlm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
  digits <- check_count(digits, upper = 22L)
  coefs <- print_summary_heading(x, function() print_summary_residuals(x, digits, ...))
  stats::printCoefmat(coefs, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("Standard errors: ", describe_covariance(x$vcov_info %||%
                                                if (!is.null(x$vcov)) list(type = "given")),
      "\n", sep = "")
  cat("\nResidual standard error:", format(signif(x$sigma, digits)),
      "on", x$df[2L], "degrees of freedom\n")
  if (x$n_dropped > 0) {
    cat("  (", x$n_dropped, " observation", if (x$n_dropped > 1) "s",
        " deleted due to missingness)\n",
        sep = "")
  }
  if (!is.null(x$fstatistic)) {
    f <- x$fstatistic
    cat("Multiple R-squared:  ", formatC(x$r.squared, digits = digits),
        ",\tAdjusted R-squared:  ", formatC(x$adj.r.squared, digits = digits),
        if (is.null(x$vcov)) "\nF-statistic: " else "\nWald F-statistic: ",
        formatC(f[1L], digits = digits), " on ", f[2L], " and ", f[3L],
        " DF,  p-value: ", format.pval(stats::pf(f[1L], f[2L], f[3L], lower.tail = FALSE),
                                       digits = digits), sep = "")
    cat("\n")
  }
  correl <- x$correlation
  if (!is.null(correl)) {
    p <- NCOL(correl)
    if (p > 1L) {
      cat("\nCorrelation of Coefficients:\n")
      if (isTRUE(x$symbolic.cor)) {
        print(stats::symnum(correl, abbr.colnames = NULL))
      } else {
        correl <- format(round(correl, 2), nsmall = 2, digits = digits)
        correl[!lower.tri(correl)] <- ""
        print(correl[-1L, -p, drop = FALSE], quote = FALSE)
      }
    }
  }
  cat("\n")
  invisible(x)
}

#' @rdname predict.foldlm
#' @order 2
#' @export
# Intervals on the t distribution of the residual degrees of freedom, with
# the standard errors of the covariance asked for as vcov() takes it.
confint.foldlm <- function(object, parm, level = 0.95, ...) {
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  covariance_args <- setdiff(names(formals(vcov.foldlm)), c("object", "complete", "..."))
  reject_dots("confint()", c("parm", "level", covariance_args), ..., allowed = covariance_args)
  cf <- object$coefficients
  ses <- sqrt(diag(vcov.foldlm(object, ...)))
  pnames <- names(ses)
  if (missing(parm)) parm <- pnames else if (is.numeric(parm)) parm <- pnames[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  fac <- stats::qt(a, object$df.residual)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- array(NA_real_, dim = c(length(parm), 2L), dimnames = list(parm, pct))
  ci[] <- cf[parm] + ses[parm] %o% fac
  ci
}

# The fit's offset argument evaluated in the new rows, as predict.lm does,
# with a one-sided formula (~ o) meaning its right-hand side, as when
# fitting.  An offset the fit was given as a vector belongs to the fitted
# rows: predict.lm would add it to rows it has nothing to do with, so here
# it is an error.
newdata_offset <- function(object, newdata) {
  request <- object$description$request
  expr <- if (is.null(request)) object$call$offset else request$offset
  if (is.null(expr)) return(0)
  label <- deparse1(expr)
  if (identical(request$reusable[["offset"]], FALSE)) {
    abort_argument(sprintf(paste("newdata: the fit's offset (%s) was a vector of the fitted rows,",
                                 "which cannot be evaluated in new rows; fit with the offset",
                                 "as a column of the data (offset = o, or ~ o) to predict"),
                           label))
  }
  env <- if (is.null(request$env)) environment(object$terms) else request$env
  value <- tryCatch(eval_extra(expr, env, newdata, "offset"), error = function(e) {
    abort_argument(sprintf("newdata: the fit's offset (%s): %s", label, conditionMessage(e)))
  })
  if (is.null(value)) return(0)
  if (!is.numeric(value) || length(value) != nrow(newdata)) {
    abort_argument(sprintf(paste("newdata: the fit's offset (%s) gives %d values for %d rows;",
                                 "give it as a column of newdata"),
                           label, length(value), nrow(newdata)))
  }
  as.double(value)
}

#' Predictions, confidence intervals and summaries of a foldlm fit
#'
#' @description
#' \code{predict} on new rows with standard errors, confidence or prediction
#' intervals and term contributions; \code{confint} with t quantiles;
#' \code{summary} shaped like that of \code{\link{summary.lm}}, with the
#' correlations of the coefficients or a given covariance matrix.
#' @param object a \code{"foldlm"} fit.
#' @param newdata a data frame holding the model's variables (a matrix for a
#'   fit from \code{\link{foldlm.fit}}). Required: the fit keeps no data.
#'   A variable of another class than when fitted is an error, as for
#'   \code{lm}. The fit's \code{offset} argument is evaluated in
#'   \code{newdata} (a column name or a one-sided formula such as
#'   \code{~ o}); an offset given to the fit as a vector belongs to the
#'   fitted rows and is an error here, where \code{predict.lm} would add it
#'   to the new rows whatever their number.
#' @param se.fit whether to return standard errors.
#' @param interval,level the kind of interval and its level.
#' @param type for \code{predict}, \code{"response"}, or \code{"terms"} for
#'   each term's contribution, centred at the column means of the fitted rows
#'   (taken from the factor; weighted means for a weighted fit); for
#'   \code{summary}, sandwich's word for \code{vcov = "HC0"} to
#'   \code{"HC3"} (or with clusters, their small-sample factor).
#' @param terms with \code{type = "terms"}, the terms to return.
#' @param pred.var,weights the variance of new observations for prediction
#'   intervals, by default \code{sigma^2 / weights}; for \code{summary},
#'   \code{weights} is that of \code{\link{vcov.foldlm}} (the fit's weights
#'   again, for a robust covariance of a fit weighted by a vector).
#' @param parm coefficients (names or numbers); all by default.
#' @param correlation,symbolic.cor whether to compute (and how to print) the
#'   correlations of the coefficients.
#' @param vcov the covariance for the standard errors (and then a Wald F
#'   test in place of the classical one): \code{"iid"} (the default),
#'   \code{"hetero"}, \code{"HC0"} to \code{"HC3"}, \code{~ g} or
#'   \code{~ g1 + g2}, computed by one more pass over \code{data} as
#'   \code{\link{vcov.foldlm}} does; or a covariance matrix of the
#'   coefficients, or a function of the fit giving one. The printed summary
#'   says which covariance its standard errors use.
#' @param data the rows the fit was fitted on (any source \code{foldlm}
#'   reads): for a robust covariance, read as \code{\link{vcov.foldlm}}
#'   reads them; and read once more for the block of residuals that
#'   \code{summary.lm} prints (their quantiles, weighted as \code{lm}
#'   weights them, or all of them with five residual degrees of freedom or
#'   fewer), kept in the summary as \code{residuals} and \code{weights}.
#'   Without it the data frame the fit's call names is read when the summary
#'   is printed, where it is at hand (a name, or rows or columns taken from
#'   one); a fit of a file, database or other source prints a line saying
#'   how to get them instead, since they take a second pass over its rows.
#' @param cluster,chunk_rows,workers,offset,read as for
#'   \code{\link{vcov.foldlm}}, which \code{summary} calls with them.
#' @param ... for \code{confint}: \code{vcov}, \code{type},
#'   \code{cluster}, \code{data} and the other arguments of
#'   \code{\link{vcov.foldlm}}, for intervals from that covariance. Any other
#'   argument is an error naming it.
#' @return
#' As \code{\link{predict.lm}}, \code{\link{confint.lm}} and
#' \code{\link{summary.lm}}.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{residuals.foldlm}}
#' @examples
#' fit <- foldlm(mpg ~ wt + hp + factor(am), mtcars)
#' new <- mtcars[1:3, ]
#' predict(fit, new, interval = "prediction", level = 0.9)
#' predict(fit, new, type = "terms")
#' confint(fit)
#' summary(fit, correlation = TRUE)
#' path <- tempfile(fileext = ".csv")
#' write.csv(mtcars, path, row.names = FALSE)
#' summary(foldlm(mpg ~ wt + hp, path), data = path)  # the residuals' block too
#' summary(fit, vcov = vcov(fit, type = "HC3", data = mtcars))
#' @keywords regression
#' @order 1
#' @export
# predict(): as predict.lm on new data, with intervals and term
# contributions.  The fit keeps no data, so newdata is required.
predict.foldlm <- function(object, newdata, se.fit = FALSE,
                           interval = c("none", "confidence", "prediction"), level = 0.95,
                           type = c("response", "terms"), terms = NULL, pred.var = NULL,
                           weights = 1, ...) {
  check_dots_none(...)
  se.fit <- check_flag(se.fit)
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  interval <- check_match_arg(interval)
  type <- check_match_arg(type)
  if (missing(newdata) || is.null(newdata)) {
    abort_argument(paste("'newdata' is required: a foldlm fit keeps no data; for the fitted",
                         "values of the rows it was fitted on, use fitted(fit, data)"))
  }
  offset <- 0
  if (is.null(object$terms)) {
    # A matrix fit: newdata holds rows like the fit's x.
    if (type == "terms") arg_fail("type", "\"terms\" needs a fit with a formula")
    x <- check_predictors(newdata, "newdata")
    expected <- length(object$coefficients) - matrix_adds_intercept(object$description)
    if (ncol(x) != expected) {
      arg_fail("newdata", sprintf("must have %d columns, like the fit's x, not %d",
                                  expected, ncol(x)))
    }
    if (matrix_adds_intercept(object$description)) x <- cbind("(Intercept)" = 1, x)
    row_names <- rownames(newdata)
  } else {
    if (!is.data.frame(newdata)) arg_fail("newdata", "must be a data frame")
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newdata, xlev = object$xlevels, na.action = stats::na.pass)
    # A variable of another type than the fit's is an error, as for lm.
    if (!is.null(cl <- attr(tt, "dataClasses"))) stats::.checkMFClasses(cl, mf)
    x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    if (!is.null(object$full)) {
      x <- x[, names(object$coefficients), drop = FALSE]
    }
    off <- stats::model.offset(mf)
    if (!is.null(off)) offset <- offset + off
    offset <- offset + newdata_offset(object, newdata)
    row_names <- rownames(newdata)
  }
  keep <- !object$aliased
  if (any(object$aliased)) {
    tolvane_warn("prediction from a rank-deficient fit may be misleading", "data")
  }
  beta <- object$coefficients[keep]
  sigma <- fit_sigma(object)
  res.var <- sigma^2
  if (type == "terms") {
    return(predict_terms(object, x, beta, se.fit, interval, level, terms, res.var, row_names))
  }
  xk <- x[, keep, drop = FALSE]
  fit <- drop(xk %*% beta) + offset
  names(fit) <- row_names
  need_se <- se.fit || interval != "none"
  if (need_se) {
    se <- sqrt(rowSums((xk %*% object$rinv)^2)) * sigma
    names(se) <- names(fit)
  }
  if (interval != "none") {
    tfrac <- stats::qt((1 - level) / 2, object$df.residual)
    hwid <- if (interval == "confidence") {
      tfrac * se
    } else {
      if (is.null(pred.var)) {
        if (isTRUE(object$description$weighted) && missing(weights)) {
          tolvane_warn("Assuming constant prediction variance even though model fit is weighted",
                       "argument")
        }
        pred.var <- res.var / weights
      }
      tfrac * sqrt(se^2 + pred.var)
    }
    fit <- cbind(fit = fit, lwr = fit + hwid, upr = fit - hwid)
    rownames(fit) <- row_names
  }
  if (!se.fit) return(fit)
  list(fit = fit, se.fit = se, df = object$df.residual, residual.scale = sigma)
}

# Each term's contribution, centred at the column means of the fitted rows
# (with an intercept); the means come from the factor's first row, whose
# entries are the columns' sums over sqrt(n).  For a weighted fit they are
# weighted means.
predict_terms <- function(object, x, beta, se.fit, interval, level, terms, res.var, row_names) {
  tt <- object$terms
  keep <- which(!object$aliased)
  asgn <- object$assign
  ll <- attr(tt, "term.labels")
  hasintercept <- attr(tt, "intercept") > 0L
  termsconst <- 0
  if (hasintercept) {
    R <- object$factor$R
    avx <- R[1L, ] / R[1L, 1L]
    x <- sweep(x, 2L, avx, check.margin = FALSE)
    termsconst <- sum(avx[keep] * beta)
  }
  labels <- unique(asgn[asgn > 0L])
  nterms <- length(labels)
  predictor <- matrix(0, nrow(x), nterms, dimnames = list(row_names, ll[labels]))
  need_se <- se.fit || interval != "none"
  ip <- predictor
  for (i in seq_len(nterms)) {
    cols <- which(asgn == labels[i])
    est <- cols[cols %in% keep]
    if (!length(est)) next
    at <- match(est, keep)
    predictor[, i] <- x[, est, drop = FALSE] %*% beta[at]
    if (need_se) {
      ip[, i] <- rowSums((x[, est, drop = FALSE] %*% object$rinv[at, , drop = FALSE])^2) * res.var
    }
  }
  if (!is.null(terms)) {
    predictor <- predictor[, terms, drop = FALSE]
    ip <- ip[, terms, drop = FALSE]
  }
  attr(predictor, "constant") <- termsconst
  if (interval != "none") {
    if (interval == "prediction") {
      arg_fail("interval", "\"prediction\" is not available with type = \"terms\"")
    }
    tq <- stats::qt((1 - level) / 2, object$df.residual)
    hwid <- tq * sqrt(ip)
    lwr <- predictor + hwid
    upr <- predictor - hwid
    attr(lwr, "constant") <- attr(upr, "constant") <- NULL
  }
  if (!se.fit && interval == "none") return(predictor)
  out <- list(fit = predictor)
  if (se.fit) {
    out$se.fit <- sqrt(ip)
    out$df <- object$df.residual
    out$residual.scale <- sqrt(res.var)
  }
  if (interval != "none") {
    out$lwr <- lwr
    out$upr <- upr
  }
  if (se.fit) out else out[c("fit", "lwr", "upr")]
}
