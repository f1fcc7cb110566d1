# What an instrumental-variables fit answers: its coefficients (the
# endogenous variables by their own names), the covariance chosen at the fit,
# the first stages' F statistics and the other diagnostics, the summary, and
# predictions and residuals from rows (the fit keeps none).

#' @rdname first_stage_f
#' @order 7
#' @export
coef.foldlm_iv <- function(object, ...) {
  check_dots_none(...)
  object$coefficients
}

# The covariance asked for: the fit's own (vcov = NULL), iid from the
# factor, or a robust one by a pass over `data`, with what it is.
iv_covariance <- function(object, vcov = NULL, data = NULL, chunk_rows = 100000L) {
  if (is.null(vcov)) return(list(v = object$vcov_all, info = object$vcov_info))
  wanted <- iv_check_vcov(vcov, object$absorbed)
  if (wanted$type == "iid") return(list(v = object$vcov_iid, info = wanted))
  if (is.null(data)) {
    arg_fail("data", sprintf(paste("must be given: a %s covariance is a pass over the rows the",
                                   "fit was fitted on, and the fit keeps none"),
                             if (wanted$type == "cluster") "clustered" else wanted$type))
  }
  chunk_rows <- check_chunk_rows(chunk_rows)
  ctx <- NULL
  reopen <- NULL
  if (object$absorbed) {
    ctx <- object$aux$ctx
    ctx$chunk_rows <- chunk_rows
    reopen <- function() fe_open(data, ctx$model$request, chunk_rows, NULL, NULL, ctx$read, NULL)
  }
  v <- iv_robust(object, wanted, data, chunk_rows, ctx, reopen)
  wanted$clusters <- attr(v, "clusters")
  attributes(v) <- attributes(v)[c("dim", "dimnames")]
  list(v = v, info = wanted)
}

#' @rdname first_stage_f
#' @order 3
#' @export
vcov.foldlm_iv <- function(object, vcov = NULL, data = NULL, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  fe_no_dots(...)
  fe_vcov_x(object, iv_covariance(object, vcov, data, chunk_rows)$v)
}

#' @rdname first_stage_f
#' @order 8
#' @export
nobs.foldlm_iv <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

#' @rdname first_stage_f
#' @order 9
#' @export
deviance.foldlm_iv <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

#' @rdname first_stage_f
#' @order 10
#' @export
df.residual.foldlm_iv <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

#' @rdname first_stage_f
#' @order 11
#' @export
sigma.foldlm_iv <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$sigma
}

#' @rdname first_stage_f
#' @order 12
#' @export
formula.foldlm_iv <- function(x, ...) x$formula

# The t tests' degrees of freedom: the residual ones, or with absorbed
# effects and clusters (as feols) the clusters less one.
iv_test_df <- function(object, info = object$vcov_info) {
  if (object$absorbed && identical(info$type, "cluster")) return(info$clusters - 1)
  object$df.residual
}

#' Instrumental variables: foldlm(y ~ x | endo ~ z)
#'
#' @description
#' A formula \code{y ~ x1 + x2 | endo ~ z1 + z2} in \code{\link{foldlm}}
#' fits the linear model of \code{y} on \code{x1}, \code{x2} and the
#' endogenous \code{endo} by two-stage least squares, with the excluded
#' instruments \code{z1}, \code{z2} (the exogenous columns instrument
#' themselves); \code{y ~ x | fe1 + fe2 | endo1 + endo2 ~ z1 + z2} absorbs
#' fixed effects as \code{y ~ x | fe1 + fe2} does (see \code{\link{fixef}}).
#' The fit is that of \code{AER::ivreg(y ~ x1 + x2 + endo | x1 + x2 + z1 +
#' z2)} (with the effects as factors), from any source \code{foldlm} reads.
#' \code{first_stage_f()} gives the first stages' F statistics.
#' @param object,x an instrumental-variables fit of \code{foldlm} (class
#'   \code{"foldlm_iv"}); for the print methods, what they print.
#' @param convention \code{"ivreg"}: the F statistics of
#'   \code{summary(ivreg, diagnostics = TRUE)} ("Weak instruments"), on the
#'   residual degrees of freedom of each first stage (absorbed levels
#'   counted as the dummies \code{lm} keeps); \code{"feols"}: those of
#'   \pkg{fixest}'s \code{fitstat(, "ivf")}, on the degrees of freedom of the
#'   fit's covariance (where the levels of an effect nested in the clusters
#'   count as one). Without absorbed effects and clusters the two agree.
#' @param diagnostics whether the summary carries the weak-instrument,
#'   Wu-Hausman and Sargan tests.
#' @param vcov \code{NULL}, the fit's own covariance (the one given to
#'   \code{foldlm}); or another, as \code{foldlm} takes it (see Details),
#'   computed by a pass over \code{data} (\code{"iid"} needs none).
#' @param parm,level the coefficients and level of the confidence
#'   intervals.
#' @param newdata a data frame of rows to predict: the exogenous and
#'   endogenous variables (the instruments may be left out); with absorbed
#'   effects, their levels (a level the fit has not seen gives \code{NA}).
#' @param data the rows the fit was fitted on, in the same order, as any
#'   source \code{foldlm} reads: for \code{residuals}, and for a robust
#'   covariance other than the fit's own.
#' @param chunk_rows rows per chunk of a pass over \code{data}.
#' @param digits digits printed.
#' @param ... unused.
#' @details
#' The rows are read once (with absorbed effects, as often as \code{y ~ x |
#' fe} reads them), and folded as the model of every column,
#' \code{y ~ x + z + endo} (with its effects absorbed); the triangular factor
#' of those columns and the response has their cross products, so each
#' first stage (an endogenous column on the exogenous columns and the
#' instruments), the second stage (the response on the exogenous columns and
#' the first stages' fitted values) and the diagnostics are small
#' least-squares fits on columns of that factor, without another pass.
#'
#' The coefficients of the endogenous variables are named by the variables
#' themselves, as \code{ivreg} names them (\pkg{fixest}'s \code{feols}
#' writes \code{fit_endo}); the exogenous columns come first, then the
#' endogenous. The residuals are \eqn{y - X b} with the endogenous columns
#' themselves (not their first-stage fits), and \code{sigma} is
#' \eqn{\sqrt{RSS / (n - k)}}, as \code{ivreg} gives them; with absorbed
#' effects \eqn{n - k} also counts their levels, as for \code{\link{fixef}}.
#' A model with fewer excluded instruments than endogenous variables (found
#' from the columns: an instrument collinear with the exogenous columns, or
#' one the absorbed effects take whole, excludes nothing) is an error of
#' class \code{"tolvane_error_underidentified"}.
#'
#' \code{vcov} given to \code{foldlm} is the fit's covariance:
#' \code{"iid"} (the default); \code{"HC0"} to \code{"HC3"}, as
#' \code{sandwich::vcovHC} on the \code{ivreg} fit (\code{"hetero"} is
#' \code{"HC1"}); or a one-sided formula of one cluster variable
#' (\code{~ state}), as \code{sandwich::vcovCL(ivreg_fit, cluster = )}
#' (with its \eqn{G / (G - 1)}). With absorbed effects \code{"hetero"}
#' and clusters are those of \code{feols}: the factor \eqn{n / (n - K)},
#' or \eqn{G / (G - 1) \times (n - 1) / (n - K)} with the levels of an
#' effect nested in the clusters counted as one. Every covariance but
#' \code{"iid"} is one more pass over the data.
#'
#' \code{summary} has \code{ivreg}'s t tests on the residual degrees of
#' freedom (with absorbed effects and clusters, on the clusters less one, as
#' \code{feols}), \eqn{R^2} (and the within \eqn{R^2} with absorbed
#' effects), the Wald test that every coefficient but the intercept is
#' zero with the fit's covariance, and the diagnostic tests (iid).
#' \code{confint} is \code{confint(ivreg_fit)}'s (normal quantiles), and
#' with absorbed effects that of \code{feols} (t quantiles). Weights and
#' \code{subset} are those of \code{ivreg}; an offset is an error.
#' \code{residuals} is one pass over \code{data} (with absorbed effects,
#' the response less \code{predict} of each row, which includes its
#' levels' estimates; not for a fit with a \code{subset}).
#' @return
#' \code{first_stage_f}: a matrix with one row per endogenous variable and
#' columns \code{df1}, \code{df2}, \code{statistic}, \code{p.value}. The
#' fit: an object of class \code{"foldlm_iv"} with \code{coefficients},
#' \code{vcov_all} (the fit's covariance of the estimable coefficients),
#' \code{sigma}, \code{df.residual}, \code{nobs}, \code{deviance},
#' \code{first_stage} (each endogenous column's first-stage coefficients),
#' \code{diagnostics}, \code{endogenous}, \code{instruments} and
#' \code{call}.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{fixef}}
#' @examples
#' d <- data.frame(z1 = sin(1:200), z2 = cos(1:200 / 3), x = (1:200) %% 7)
#' d$u <- sin(1:200 * 1.7)
#' d$endo <- d$z1 + 0.5 * d$z2 + d$u
#' d$y <- 1 + 2 * d$x - d$endo + d$u + cos(1:200 * 2.3)
#' fit <- foldlm(y ~ x | endo ~ z1 + z2, d, chunk_rows = 50)
#' summary(fit)
#' first_stage_f(fit)
#' fit_hc <- foldlm(y ~ x | endo ~ z1 + z2, d, vcov = "HC1")
#' sqrt(diag(vcov(fit_hc)))
#' @order 1
#' @export
# The first stages' F statistics: as summary(ivreg, diagnostics = TRUE) gives
# them ("ivreg", the effects' levels counted as the dummies lm() keeps) or as
# fixest's fitstat(, "ivf") ("feols"); the same without absorbed effects.
first_stage_f <- function(object, convention = c("ivreg", "feols")) {
  convention <- check_match_arg(convention)
  if (!inherits(object, "foldlm_iv")) arg_fail("object",
                                               "must be an instrumental-variables fit of foldlm()")
  if (convention == "ivreg") object$first_f else object$ivf
}

#' @rdname first_stage_f
#' @order 2
#' @export
summary.foldlm_iv <- function(object, diagnostics = TRUE, vcov = NULL, data = NULL, ...) {
  fe_no_dots(...)
  cov <- iv_covariance(object, vcov, data)
  v <- fe_vcov_x(object, cov$v)
  est <- object$coefficients
  keep <- !is.na(est)
  se <- sqrt(diag(v))[keep]
  tval <- est[keep] / se
  tdf <- iv_test_df(object, cov$info)
  table <- cbind(Estimate = est[keep], "Std. Error" = se, "t value" = tval,
                 "Pr(>|t|)" = 2 * stats::pt(abs(tval), tdf, lower.tail = FALSE))
  n <- object$nobs
  r2 <- 1 - object$deviance / object$tss
  dfi <- if (object$intercept || object$absorbed) 1 else 0
  adj <- 1 - (1 - r2) * (n - dfi) / object$df.residual
  # The Wald test that every coefficient but the intercept is zero, with the
  # fit's covariance.
  tested <- setdiff(names(est)[keep], "(Intercept)")
  wald <- NULL
  if (length(tested)) {
    b <- est[tested]
    # A clustered covariance of fewer clusters than coefficients is singular.
    stat <- tryCatch(drop(crossprod(b, solve(v[tested, tested, drop = FALSE], b))) / length(tested),
                     error = function(e) NA_real_)
    wald <- c(statistic = stat, df1 = length(tested), df2 = object$df.residual,
              p.value = stats::pf(stat, length(tested), object$df.residual, lower.tail = FALSE))
  }
  structure(list(call = object$call, coefficients = table, vcov = v, vcov_info = cov$info,
                 sigma = object$sigma, df.residual = object$df.residual, nobs = n,
                 n_dropped = object$n_dropped, r.squared = r2, adj.r.squared = adj,
                 within.r.squared = if (object$absorbed) 1 - object$deviance / object$within_tss,
                 waldtest = wald, endogenous = object$endogenous, instruments = object$instruments,
                 diagnostics = if (diagnostics) object$diagnostics, absorbed = object$absorbed,
                 effects = if (object$absorbed) names(object$aux$effects)),
            class = "summary.foldlm_iv")
}

iv_vcov_label <- function(info) {
  switch(info$type,
         iid = "iid",
         cluster = sprintf("clustered by %s", deparse1(info$cluster[[2L]])),
         sprintf("heteroskedasticity-robust (%s)", info$type))
}

#' @rdname first_stage_f
#' @order 14
#' @export
print.summary.foldlm_iv <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Instrumental variables (two-stage least squares); observations: %d",
              as.integer(x$nobs)))
  if (x$n_dropped > 0) cat(sprintf(" (%d dropped with missing values)", as.integer(x$n_dropped)))
  cat(sprintf("\nEndogenous: %s\nExcluded instruments: %s\n", paste(x$endogenous, collapse = ", "),
              paste(x$instruments, collapse = ", ")))
  if (x$absorbed) cat(sprintf("Fixed effects: %s\n", paste(x$effects, collapse = ", ")))
  cat("Standard errors: ", iv_vcov_label(x$vcov_info), "\n\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  if (!is.null(x$diagnostics)) {
    cat("\nDiagnostic tests (first stages' F: weak instruments):\n")
    stats::printCoefmat(x$diagnostics, cs.ind = NULL, zap.ind = 1:2, tst.ind = 3L,
                        has.Pvalue = TRUE, P.values = TRUE, digits = digits, na.print = "NA")
  }
  cat(sprintf("\nResidual standard error: %s on %d degrees of freedom\n",
              format(signif(x$sigma, digits)), as.integer(x$df.residual)))
  cat(sprintf("Multiple R-Squared: %s,\tAdjusted R-squared: %s",
              formatC(x$r.squared, digits = digits), formatC(x$adj.r.squared, digits = digits)))
  if (!is.null(x$within.r.squared)) cat(sprintf("; within R-squared: %s",
                                                formatC(x$within.r.squared, digits = digits)))
  cat("\n")
  if (!is.null(x$waldtest)) {
    w <- x$waldtest
    cat(sprintf("Wald test: %s on %d and %d DF,  p-value: %s\n",
                formatC(w[["statistic"]], digits = digits),
                as.integer(w[["df1"]]), as.integer(w[["df2"]]),
                format.pval(w[["p.value"]], digits = digits)))
  }
  cat("\n")
  invisible(x)
}

#' @rdname first_stage_f
#' @order 13
#' @export
print.foldlm_iv <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Instrumental variables: %s instrumented by %s\n",
              paste(x$endogenous, collapse = ", "),
              paste(x$instruments, collapse = ", ")))
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\n")
  invisible(x)
}

#' @rdname first_stage_f
#' @order 4
#' @export
# Wald intervals as confint() gives them for ivreg (normal quantiles); with
# absorbed effects as feols (t quantiles on the tests' degrees of freedom).
confint.foldlm_iv <- function(object, parm, level = 0.95, vcov = NULL, data = NULL, ...) {
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  fe_no_dots(...)
  est <- object$coefficients
  cov <- iv_covariance(object, vcov, data)
  se <- sqrt(diag(fe_vcov_x(object, cov$v)))
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) parm <- names(est)[parm]
  a <- (1 - level) / 2
  q <- if (object$absorbed) stats::qt(1 - a, iv_test_df(object, cov$info)) else stats::qnorm(1 - a)
  out <- cbind(est[parm] - q * se[parm], est[parm] + q * se[parm])
  dimnames(out) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                           digits = 3L), "%"))
  out
}

# New rows need the exogenous and endogenous variables; the instruments'
# variables that are nothing else may be left out (their coefficients in
# the folded model are zero).
iv_fill_instruments <- function(object, newdata) {
  parts <- object$parts
  vars_of <- function(labels) unique(unlist(lapply(labels, function(l) all.vars(str2lang(l)))))
  only_z <- setdiff(vars_of(parts$instruments),
                    c(vars_of(c(parts$exogenous, parts$endogenous)), all.vars(parts$formula[[2L]])))
  for (v in only_z) if (!v %in% names(newdata)) newdata[[v]] <- rep(0, nrow(newdata))
  newdata
}

#' @rdname first_stage_f
#' @order 5
#' @export
predict.foldlm_iv <- function(object, newdata, ...) {
  fe_no_dots(...)
  if (missing(newdata) || !is.data.frame(newdata)) {
    arg_fail("newdata", "must be a data frame of rows to predict (the fit keeps no rows)")
  }
  newdata <- iv_fill_instruments(object, newdata)
  if (object$absorbed) {
    aux <- object$aux
    d <- stats::setNames(object$d, object$columns)
    aux$coef_all <- d
    aux$coefficients <- d[aux$xnames]
    return(predict.foldlm_fe(aux, newdata))
  }
  aux <- iv_pass_fit(object)
  model <- aux$description
  n <- nrow(newdata)
  model$request$weights <- NULL
  model$request$subset <- NULL
  for (v in all.vars(model$terms[[2L]])) if (!v %in% names(newdata)) newdata[[v]] <- 1
  fr <- chunk_frame(model, prepare_chunk(model$request, newdata, "newdata"), "newdata")
  design <- final_design(model, fr, "newdata")
  rows <- if (is.null(design$rows)) seq_len(n) else design$rows
  out <- rep(NA_real_, n)
  out[rows] <- drop(design$x %*% object$d)
  names(out) <- rownames(newdata)
  out
}

#' @rdname first_stage_f
#' @order 6
#' @export
# The residuals y - [x, endo] b (the endogenous columns as they are, not
# their first-stage fits) of the rows the fit was fitted on: one pass.
residuals.foldlm_iv <- function(object, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  fe_no_dots(...)
  if (missing(data)) stop_no_data("residuals", "residuals(fit, data = d)")
  if (object$absorbed) return(iv_fe_residuals(object, data, chunk_rows))
  out <- list()
  pass_over(iv_pass_fit(object), data, chunk_rows, hat = FALSE, pass = "the residuals",
            function(p, chunk) {
    out[[length(out) + 1L]] <<- stats::setNames(p$resid, p$names)
  })
  unlist(out)
}

# With absorbed effects: the response less the prediction of each row (its
# levels' estimates included), chunk by chunk; rows the fit dropped (a
# missing value) are left out, as ivreg leaves them out.
iv_fe_residuals <- function(object, data, chunk_rows) {
  request <- object$aux$ctx$model$request
  if (!is.null(request$subset)) {
    abort_argument(paste("residuals() of a fit with absorbed effects and a subset are not",
                         "available: subset the rows of 'data' instead"))
  }
  source <- pass_source(data, chunk_rows, object$aux$ctx$read)
  on.exit(source$close(), add = TRUE)
  lhs <- object$parts$formula[[2L]]
  env <- environment(object$parts$formula)
  frame <- is.data.frame(data)
  out <- list()
  at <- 0
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    y <- eval(lhs, chunk, env)
    r <- y - predict.foldlm_iv(object, chunk)
    names(r) <- if (frame) rownames(chunk) else as.character(at + seq_len(nrow(chunk)))
    at <- at + nrow(chunk)
    out[[length(out) + 1L]] <- r[!is.na(r)]
  }
  r <- unlist(out)
  if (length(r) != object$nobs) {
    abort_data(sprintf(paste("the residuals: 'data' gave %d rows with every value the fit needs,",
                             "the fit has %d (give the rows the fit was fitted on)"),
                       length(r), as.integer(object$nobs)))
  }
  r
}
