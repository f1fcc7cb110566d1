# What an instrumental-variables fit answers: its coefficients (the
# endogenous variables by their own names), the covariance chosen at the fit,
# the first stages' F statistics and the other diagnostics, the summary, and
# predictions and residuals from rows (the fit keeps none).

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

vcov.foldlm_iv <- function(object, vcov = NULL, data = NULL, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  fe_no_dots(...)
  fe_vcov_x(object, iv_covariance(object, vcov, data, chunk_rows)$v)
}

nobs.foldlm_iv <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

deviance.foldlm_iv <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

df.residual.foldlm_iv <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

sigma.foldlm_iv <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$sigma
}

formula.foldlm_iv <- function(x, ...) x$formula

# The t tests' degrees of freedom: the residual ones, or with absorbed
# effects and clusters (as feols) the clusters less one.
iv_test_df <- function(object, info = object$vcov_info) {
  if (object$absorbed && identical(info$type, "cluster")) return(info$clusters - 1)
  object$df.residual
}

# The first stages' F statistics: as summary(ivreg, diagnostics = TRUE) gives
# them ("ivreg", the effects' levels counted as the dummies lm() keeps) or as
# fixest's fitstat(, "ivf") ("feols"); the same without absorbed effects.
first_stage_f <- function(object, convention = c("ivreg", "feols")) {
  convention <- check_match_arg(convention)
  if (!inherits(object, "foldlm_iv")) arg_fail("object",
                                               "must be an instrumental-variables fit of foldlm()")
  if (convention == "ivreg") object$first_f else object$ivf
}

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
