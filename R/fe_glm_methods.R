# Methods of a GLM with absorbed fixed effects (R/fe_glm.R).  The fit keeps
# no rows: its covariance is the one chosen when fitting (vcov =).

# The covariance asked for after the fit: the fit's own, or an iid or
# heteroskedasticity-robust one (kept by the fit); other clusters than the
# fit's need the rows again, which the fit does not keep.
fe_glm_vcov <- function(object, vcov, type, cluster, fun) {
  if (is.null(vcov) && is.null(type) && is.null(cluster)) {
    return(list(v = object$vcov, info = object$vcov_info))
  }
  wanted <- fe_check_vcov(vcov, type, cluster)
  if (wanted$type == "iid") return(object$vcovs$iid)
  if (wanted$type == "hetero") return(object$vcovs[[wanted$hc]])
  mine <- object$settings$vcov
  same <- mine$type == "cluster" && identical((mine$hc %||% "HC1"), (wanted$hc %||% "HC1")) &&
    identical(lapply(mine$cluster, `[[`, "name"), lapply(wanted$cluster, `[[`, "name"))
  if (same) return(list(v = object$vcov, info = object$vcov_info))
  arg_fail(if (!is.null(vcov)) "vcov" else "cluster",
           sprintf(paste("%s: a GLM with absorbed fixed effects keeps no rows, so its clusters",
                         "are chosen when fitting: foldglm(..., vcov = %s)"), fun,
                   deparse1(if (inherits(vcov, "formula")) vcov else cluster)))
}

coef.foldglm_fe <- function(object, ...) {
  reject_dots("coef()", "object", ...)
  object$coefficients
}

vcov.foldglm_fe <- function(object, vcov = NULL, type = NULL, cluster = NULL, ...) {
  reject_dots("vcov()", c("object", "vcov", "type", "cluster"), ...)
  fe_glm_vcov(object, vcov, type, cluster, "vcov()")$v
}

nobs.foldglm_fe <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

deviance.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

df.residual.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

family.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  object$family
}

formula.foldglm_fe <- function(x, ...) stats::formula(x$call$formula %||% x$terms)

logLik.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  df <- object$rank + object$fe_params
  structure(df - object$aic / 2, df = df, nobs = object$nobs, class = "logLik")
}

fixef.foldglm_fe <- function(object, ...) {  # nolint: object_name_linter.
  reject_dots("fixef()", "object", ...)
  structure(object$fixef, class = "fixef_foldlm_fe")
}

# Wald intervals from the fit's covariance, as confint.default() on a glm.
confint.foldglm_fe <- function(object, parm, level = 0.95, vcov = NULL, type = NULL,
                               cluster = NULL, ...) {
  reject_dots("confint()", c("object", "parm", "level", "vcov", "type", "cluster"), ...)
  b <- object$coefficients
  if (missing(parm)) parm <- names(b)
  if (is.numeric(parm)) parm <- names(b)[parm]
  unknown <- setdiff(parm, names(b))
  if (length(unknown)) arg_fail("parm", sprintf("names no coefficient '%s'", unknown[1L]))
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  a <- (1 - level) / 2
  q <- stats::qnorm(1 - a)
  se <- sqrt(diag(fe_glm_vcov(object, vcov, type, cluster, "confint()")$v))[parm]
  out <- cbind(b[parm] - q * se, b[parm] + q * se)
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
  out
}

fe_glm_t <- function(object) object$family$family %in% c("quasipoisson", "quasibinomial")

# The linear predictor (or the mean, type = "response") of new rows: the
# predictors' part and every effect's level value; a row with a level the
# fit has not seen (or dropped), or a missing value, is NA.
predict.foldglm_fe <- function(object, newdata, type = c("link", "response"), ...) {
  reject_dots("predict()", c("object", "newdata", "type"), ...)
  type <- check_match_arg(type)
  if (missing(newdata) || !is.data.frame(newdata)) {
    arg_fail("newdata", "must be a data frame of rows to predict (the fit keeps no rows)")
  }
  eta <- fe_newdata_xb(object, newdata)
  for (k in seq_along(object$effects)) {
    vals <- fe_values(newdata, object$effects[[k]]$vars, "newdata")
    codes <- fe_codes(object$tables[[k]], vals)
    eta <- eta + unname(object$fixef[[k]])[codes]
  }
  names(eta) <- rownames(newdata)
  if (type == "response") object$family$linkinv(eta) else eta
}

summary.foldglm_fe <- function(object, vcov = NULL, type = NULL, cluster = NULL, ...) {
  reject_dots("summary()", c("object", "vcov", "type", "cluster"), ...)
  chosen <- fe_glm_vcov(object, vcov, type, cluster, "summary()")
  b <- object$coefficients
  se <- sqrt(diag(chosen$v))
  stat <- b / se
  t_dist <- fe_glm_t(object)
  p <- if (t_dist) 2 * stats::pt(-abs(stat), object$df.residual) else 2 * stats::pnorm(-abs(stat))
  table <- cbind(b, se, stat, p)
  dimnames(table) <-
      list(names(b), c("Estimate", "Std. Error", if (t_dist) "t value" else "z value",
                                      if (t_dist) "Pr(>|t|)" else "Pr(>|z|)"))
  structure(list(call = object$call, family = object$family, coefficients = table,
                 vcov_info = chosen$info, deviance = object$deviance,
                 null.deviance = object$null.deviance, aic = object$aic,
                 dispersion = object$dispersion, df.residual = object$df.residual,
                 nobs = object$nobs, levels = lengths(object$tables),
                 n_separated = object$n_separated, n_singletons = object$n_singletons,
                 n_dropped = object$n_dropped, iter = object$iter),
            class = "summary.foldglm_fe")
}

print.summary.foldglm_fe <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Family: %s (link %s)\n", x$family$family, x$family$link))
  cat(sprintf("Fixed effects: %s\n",
              paste(sprintf("%s (%d levels)", names(x$levels), x$levels), collapse = ", ")))
  cat(sprintf("Standard errors: %s\n\n", describe_covariance(x$vcov_info)))
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  cat(sprintf("\nObservations: %d", x$nobs))
  notes <- c(
    if (x$n_separated > 0) {
      sprintf("%d in levels whose response %s", x$n_separated,
              if (x$family$family %in%
                  c("poisson", "quasipoisson")) "is always 0" else "does not vary")
    },
    if (x$n_singletons > 0) sprintf("%d singletons", x$n_singletons),
    if (x$n_dropped > 0) sprintf("%d with missing values", x$n_dropped))
  if (length(notes)) cat(sprintf(" (dropped: %s)", paste(notes, collapse = ", ")))
  cat(sprintf("\nDeviance: %s on %d degrees of freedom (null deviance %s)\n",
              format(x$deviance, digits = digits), as.integer(x$df.residual),
              format(x$null.deviance, digits = digits)))
  if (x$family$family %in% c("quasipoisson", "quasibinomial")) {
    cat(sprintf("Dispersion: %s\n", format(x$dispersion, digits = digits)))
  } else {
    cat(sprintf("AIC: %s\n", format(x$aic, digits = digits)))
  }
  cat(sprintf("IRLS iterations: %d\n", x$iter))
  invisible(x)
}

print.foldglm_fe <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Family: %s (link %s); fixed effects %s\n\n", x$family$family, x$family$link,
              paste(sprintf("%s (%d)", names(x$tables), lengths(x$tables)), collapse = ", ")))
  if (length(x$coefficients)) {
    print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("No coefficients: the fixed effects alone\n")
  }
  dropped <- x$n_separated + x$n_singletons
  cat(sprintf("\n%d observations%s; deviance %s\n", x$nobs,
              if (dropped > 0) sprintf(" (%d dropped in levels without an estimate or seen once)",
                                       dropped) else "",
              format(x$deviance, digits = digits)))
  invisible(x)
}
