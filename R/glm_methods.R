# Methods for foldglm fits, shaped as glm()'s are.  A fit keeps no rows:
# what glm() derives from residuals (dispersion, AIC) was summed during the
# last pass.

#' @export
coef.foldglm <- function(object, ...) {
  check_dots_none(...)
  object$coefficients
}

#' @export
family.foldglm <- function(object, ...) {
  check_dots_none(...)
  object$family
}

#' @export
deviance.foldglm <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

#' @export
nobs.foldglm <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

#' @export
df.residual.foldglm <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

#' @export
formula.foldglm <- function(x, ...) stats::formula(x$terms)

#' @export
terms.foldglm <- function(x, ...) x$terms

glm_free_dispersion <- function(object) {
  !object$family$family %in% c("poisson", "binomial")
}

#' @rdname foldglm
#' @order 4
#' @export
# The model-based covariance, or asked for by `vcov` (or sandwich's `type`
# and `cluster`) sandwich's covariance from one more pass over `data`
# (R/glm_second_pass.R, R/vcov_request.R).
vcov.foldglm <- function(object, complete = TRUE, dispersion = object$dispersion, vcov = NULL,
                         type = NULL, cluster = NULL, data = NULL, cadjust = TRUE,
                         chunk_rows = 100000L, workers = NULL, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  reject_dots("vcov()", names(formals(vcov.foldglm)), ...)
  if (!missing(dispersion) && !is.null(covariance_request(vcov, type, cluster)) &&
      !identical(vcov, "iid")) {
    arg_fail("dispersion", "cannot be given with a robust covariance (vcov, type or cluster)")
  }
  v <- glm_covariance(object, dispersion, vcov, type, cluster, data, cadjust, chunk_rows,
                      workers, "vcov")$v
  if (!complete) return(v)
  keep <- !object$aliased
  names <- names(object$coefficients)
  full <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  full[keep, keep] <- v
  full
}

# The estimable coefficients' covariance asked for, and what it is, as
# lm_covariance() for a foldlm fit: the dispersion times (X'WX)^-1 for
# "iid"; sandwich's default type for a GLM's clusters is HC0.
glm_covariance <- function(object, dispersion, vcov = NULL, type = NULL, cluster = NULL,
                           data = NULL, cadjust = TRUE, chunk_rows = 100000L, workers = NULL,
                           what = "vcov") {
  keep <- !object$aliased
  names_kept <- names(object$coefficients)[keep]
  if (is.function(vcov) || is.matrix(vcov)) {
    no_rows_needed(what, data, which = "the covariance given as 'vcov'")
    return(list(v = glm_given_vcov(object, vcov, names_kept), info = list(type = "given")))
  }
  request <- covariance_request(vcov, type, cluster)
  if (is.null(request) || request$kind == "iid") {
    no_rows_needed(what, data, which = "the model-based covariance")
    v <- dispersion * tcrossprod(object$rinv)
    dimnames(v) <- list(names_kept, names_kept)
    return(list(v = v, info = list(type = "iid")))
  }
  if (is.null(data)) glm_stop_no_data(what)
  if (request$kind == "cluster") {
    robust_vcov(object, data, request$type %||% "HC0", cluster = request$cluster,
                cadjust = cadjust, chunk_rows = chunk_rows, workers = workers, with_info = TRUE)
  } else {
    robust_vcov(object, data, request$type, chunk_rows = chunk_rows, workers = workers,
                with_info = TRUE)
  }
}

# Wald intervals on the normal distribution, from the estimates and the
# standard errors of the covariance asked for as vcov() takes it
# (confint(fit, method = "Wald", ...), R/glm_profile.R).
glm_wald_confint <- function(object, parm, level = 0.95, ...) {
  covariance_args <- setdiff(names(formals(vcov.foldglm)), c("object", "complete", "..."))
  reject_dots("confint()", c("parm", "level", covariance_args), ..., allowed = covariance_args)
  cf <- object$coefficients
  pnames <- names(cf)
  if (missing(parm)) parm <- pnames else if (is.numeric(parm)) parm <- pnames[parm]
  ses <- sqrt(diag(vcov.foldglm(object, ...)))[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- array(NA_real_, dim = c(length(parm), 2L), dimnames = list(parm, pct))
  ci[] <- cf[parm] + ses %o% stats::qnorm(a)
  ci
}

#' @export
logLik.foldglm <- function(object, ...) {
  check_dots_none(...)
  p <- object$rank
  if (object$family$family %in% c("gaussian", "Gamma", "inverse.gaussian")) p <- p + 1L
  structure(p - object$aic / 2, nobs = object$n_rows, df = p, class = "logLik")
}

#' @export
print.foldglm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:  ", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  if (length(x$coefficients)) {
    cat("Coefficients")
    if (is.character(co <- x$contrasts)) {
      cat("  [contrasts: ", apply(cbind(names(co), co), 1L, paste, collapse = "="), "]")
    }
    cat(":\n")
    print.default(format(x$coefficients, digits = digits), print.gap = 2, quote = FALSE)
  } else {
    cat("No coefficients\n\n")
  }
  cat("\nDegrees of Freedom:", x$df.null, "Total (i.e. Null); ", x$df.residual, "Residual\n")
  if (x$n_dropped > 0) {
    cat("  (", x$n_dropped, " observation", if (x$n_dropped > 1) "s",
        " deleted due to missingness)\n", sep = "")
  }
  cat("Null Deviance:\t   ", format(signif(x$null.deviance, digits)),
      "\nResidual Deviance:", format(signif(x$deviance, digits)), "\tAIC:",
      format(signif(x$aic, digits)))
  cat("\n")
  invisible(x)
}

#' @rdname foldglm
#' @order 2
#' @export
# With `vcov` (a covariance matrix of the coefficients, or a function of
# the fit giving one, such as a robust covariance) the standard errors and
# tests are those of that covariance.
summary.foldglm <- function(object, dispersion = NULL, vcov = NULL, type = NULL, cluster = NULL,
                            data = NULL, cadjust = TRUE, chunk_rows = 100000L, workers = NULL,
                            ...) {
  dispersion <- check_number(dispersion, lower = 0, null_ok = TRUE,
                             hint = "NULL estimates it from the fit")
  cadjust <- check_flag(cadjust)
  chunk_rows <- check_chunk_rows(chunk_rows)
  reject_dots("summary()", names(formals(summary.foldglm)), ...)
  est_disp <- FALSE
  df_r <- object$df.residual
  if (is.null(dispersion)) {
    if (!glm_free_dispersion(object)) {
      dispersion <- 1
    } else {
      est_disp <- TRUE
      if (df_r > 0 && object$zero_working) {
        tolvane_warn("observations with zero weight not used for calculating dispersion", "data")
      }
      dispersion <- object$dispersion
    }
  }
  keep <- !object$aliased
  covmat_unscaled <- tcrossprod(object$rinv)
  names_kept <- names(object$coefficients)[keep]
  dimnames(covmat_unscaled) <- list(names_kept, names_kept)
  asked <- glm_covariance(object, dispersion, vcov, type, cluster, data, cadjust, chunk_rows,
                          workers, "summary")
  covmat <- asked$v
  est <- object$coefficients[keep]
  se <- sqrt(diag(covmat))
  tvalue <- est / se
  coef_table <- if (!est_disp) {
    pvalue <- 2 * stats::pnorm(-abs(tvalue))
    cbind(est, se, tvalue, pvalue)
  } else if (df_r > 0) {
    pvalue <- 2 * stats::pt(-abs(tvalue), df_r)
    cbind(est, se, tvalue, pvalue)
  } else {
    cbind(est, NaN, NaN, NaN)
  }
  dimnames(coef_table) <- list(names_kept, c("Estimate", "Std. Error",
    if (!est_disp) c("z value", "Pr(>|z|)") else c("t value", "Pr(>|t|)")))
  if (object$rank == 0L) {
    # No coefficients: summary.glm's empty table.
    coef_table <- matrix(, 0L, 4L, dimnames = list(NULL, c("Estimate", "Std. Error",
                                                          "t value", "Pr(>|t|)")))
    covmat_unscaled <- covmat <- matrix(, 0L, 0L)
  }
  structure(
    list(call = object$call, terms = object$terms, family = object$family,
         deviance = object$deviance, aic = object$aic, contrasts = object$contrasts,
         df.residual = df_r, null.deviance = object$null.deviance, df.null = object$df.null,
         iter = object$iter, coefficients = coef_table, aliased = object$aliased,
         dispersion = dispersion,
         df = c(object$rank, df_r, length(object$aliased)),
         cov.unscaled = covmat_unscaled, cov.scaled = covmat,
         n_dropped = object$n_dropped, vcov_info = asked$info),
    class = "summary.foldglm")
}

# A covariance given to summary(): a matrix with a row and column for each
# estimated coefficient (by name where it has names), or a function of the
# fit returning one.
glm_given_vcov <- function(object, vcov, names_kept) {
  if (is.function(vcov)) vcov <- vcov(object)
  if (!is.matrix(vcov) || !is.numeric(vcov)) {
    arg_fail("vcov", "must be a covariance matrix of the coefficients or a function of the fit")
  }
  if (!is.null(rownames(vcov)) && all(names_kept %in% rownames(vcov)) &&
      all(names_kept %in% colnames(vcov))) {
    vcov <- vcov[names_kept, names_kept, drop = FALSE]
  } else if (nrow(vcov) != length(names_kept) || ncol(vcov) != length(names_kept)) {
    arg_fail("vcov", sprintf("must be %d x %d, one row and column for each of %s",
                             length(names_kept), length(names_kept),
                             paste(names_kept, collapse = ", ")))
  }
  dimnames(vcov) <- list(names_kept, names_kept)
  vcov
}

#' @export
print.summary.foldglm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  signif.stars = getOption("show.signif.stars"), ...) {
  digits <- check_count(digits, upper = 22L)
  coefs <- print_summary_heading(x)
  stats::printCoefmat(coefs, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("Standard errors: ", describe_covariance(x$vcov_info), "\n", sep = "")
  cat("\n(Dispersion parameter for ", x$family$family, " family taken to be ",
      format(x$dispersion), ")\n\n",
      apply(cbind(paste(format(c("Null", "Residual"), justify = "right"), "deviance:"),
                  format(unlist(x[c("null.deviance", "deviance")]), digits = max(5L, digits + 1L)),
                  " on", format(unlist(x[c("df.null", "df.residual")])), " degrees of freedom\n"),
            1L, paste, collapse = " "), sep = "")
  if (x$n_dropped > 0) {
    cat("  (", x$n_dropped, " observation", if (x$n_dropped > 1) "s",
        " deleted due to missingness)\n", sep = "")
  }
  cat("AIC: ", format(x$aic, digits = max(4L, digits + 1L)), "\n\n",
      "Number of Fisher Scoring iterations: ", x$iter, "\n\n", sep = "")
  invisible(x)
}

# The model matrix and offset of new rows, in the fit's coding.
glm_new_design <- function(object, newdata) {
  if (!is.data.frame(newdata)) arg_fail("newdata", "must be a data frame")
  model <- object$description
  tt <- stats::delete.response(object$terms)
  newdata <- prepare_chunk(model$request, newdata, "newdata")
  mf <- stats::model.frame(tt, newdata, xlev = object$xlevels, na.action = stats::na.pass)
  x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(mf)
  request <- object$setup$request
  if (!is.null(request$offset)) {
    if (!isTRUE(request$reusable[["offset"]])) {
      abort_argument(paste("the fit's offset was a vector, which cannot be evaluated in 'newdata':",
                           "refit with the offset as an expression in the data's columns"))
    }
    extra <- eval_extra(request$offset, request$env, newdata)
    if (!is.null(extra)) offset <- if (is.null(offset)) extra else offset + extra
  }
  list(x = x, offset = if (is.null(offset)) numeric(nrow(x)) else offset)
}

#' @rdname foldglm
#' @order 3
#' @export
predict.foldglm <- function(object, newdata, type = c("link", "response"), se.fit = FALSE,
                            dispersion = NULL, chunk_rows = 100000L, ...) {
  se.fit <- check_flag(se.fit)
  dispersion <- check_number(dispersion, lower = 0, null_ok = TRUE,
                             hint = "NULL estimates it from the fit")
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_match_arg(type)
  glm_no_extra("predict", ...)
  if (missing(newdata) || is.null(newdata)) {
    abort_argument("predict: 'newdata' is required: a foldglm fit keeps no rows",
                   "give the rows to predict, or the fit's own rows again, as newdata = d")
  }
  if (!is.data.frame(newdata)) {
    # A path, db_source or chunk function: read chunk by chunk.
    return(glm_predict_source(object, newdata, type, se.fit, dispersion, chunk_rows))
  }
  design <- glm_new_design(object, newdata)
  keep <- !object$aliased
  if (any(object$aliased)) {
    tolvane_warn("prediction from a rank-deficient fit may be misleading", "data")
  }
  xk <- design$x[, keep, drop = FALSE]
  eta <- drop(xk %*% object$coefficients[keep]) + design$offset
  names(eta) <- rownames(newdata)
  fit <- if (type == "link") eta else object$family$linkinv(eta)
  if (!se.fit) return(fit)
  if (is.null(dispersion)) dispersion <- object$dispersion
  se <- sqrt(rowSums((xk %*% object$rinv)^2) * dispersion)
  if (type == "response") se <- se * abs(object$family$mu.eta(eta))
  names(se) <- names(fit)
  list(fit = fit, se.fit = se, residual.scale = sqrt(dispersion))
}

#' @rdname foldglm
#' @order 8
#' @export
# Analysis of deviance for nested fits, as anova.glmlist() lays it out.
anova.foldglm <- function(object, ..., dispersion = NULL, test = NULL, data = NULL) {
  dispersion <- check_number(dispersion, lower = 0, null_ok = TRUE,
                             hint = "NULL estimates it from the largest fit")
  test <- check_string(test, choices = c("Chisq", "LRT", "F", "Cp"), null_ok = TRUE)
  fits <- c(list(object), list(...))
  is_fit <- vapply(fits, inherits, NA, "foldglm")
  if (!all(is_fit)) check_comparable_fits(Filter(is_model_fit, fits), "foldglm")
  if (!all(is_fit)) arg_fail("...", "must be foldglm fits")
  # One fit: its terms added sequentially, each model refitted over the
  # fit's rows (R/glm_select.R).
  if (length(fits) < 2L) return(glm_anova_sequential(object, dispersion, test, data,
                                                     parent.frame()))
  if (!is.null(data)) arg_fail("data", "is read for anova() of one fit only")
  nobs <- vapply(fits, function(f) f$nobs, 1)
  if (any(nobs != nobs[1L])) {
    abort_argument("models were not all fitted to the same size of dataset")
  }
  resdf <- vapply(fits, function(f) f$df.residual, 1)
  resdev <- vapply(fits, function(f) f$deviance, 1)
  table <- data.frame(resdf, resdev, c(NA, -diff(resdf)), c(NA, -diff(resdev)))
  variables <- vapply(fits, function(f) paste(deparse(formula(f)), collapse = "\n"), "")
  dimnames(table) <- list(seq_along(fits), c("Resid. Df", "Resid. Dev", "Df", "Deviance"))
  title <- "Analysis of Deviance Table\n"
  topnote <- paste0("Model ", format(seq_along(fits)), ": ", variables, collapse = "\n")
  if (!is.null(test)) {
    big <- fits[[order(resdf)[1L]]]
    if (is.null(dispersion)) dispersion <- summary(big)$dispersion
    df_dispersion <- if (dispersion == 1) Inf else min(resdf)
    if (test == "F" && df_dispersion == Inf) warn_f_fixed_dispersion(big$family$family)
    table <- glm_stat_anova(table, test, dispersion, df_dispersion, big$nobs)
  }
  structure(table, heading = c(title, topnote), class = c("anova", "data.frame"))
}

# The test columns of an analysis of deviance (Chisq/LRT, F, Cp).
glm_stat_anova <- function(table, test, scale, df_scale, n) {
  dev_col <- match("Deviance", colnames(table))
  test <- check_string(test, choices = c("Chisq", "LRT", "F", "Cp"))
  switch(test,
    Chisq = , LRT = {
      dfs <- table[, "Df"]
      vals <- table[, dev_col] / scale * sign(dfs)
      vals[dfs %in% 0] <- NA
      vals[!is.na(vals) & vals < 0] <- NA
      cbind(table, "Pr(>Chi)" = stats::pchisq(vals, abs(dfs), lower.tail = FALSE))
    },
    F = {
      dfs <- table[, "Df"]
      Fvalue <- (table[, dev_col] / dfs) / scale
      Fvalue[dfs %in% 0] <- NA
      Fvalue[!is.na(Fvalue) & Fvalue < 0] <- NA
      cbind(table, F = Fvalue,
            "Pr(>F)" = stats::pf(Fvalue, abs(dfs), df_scale, lower.tail = FALSE))
    },
    Cp = cbind(table, Cp = table[, "Resid. Dev"] +
                 2 * scale * (n - table[, "Resid. Df"])))
}

# anova.glm's warning for an F test where the dispersion is known.
warn_f_fixed_dispersion <- function(family) {
  if (family == "binomial" || family == "poisson") {
    tolvane_warn(gettextf("using F test with a '%s' family is inappropriate", family), "argument")
  } else {
    tolvane_warn("using F test with a fixed dispersion is inappropriate", "argument")
  }
}
