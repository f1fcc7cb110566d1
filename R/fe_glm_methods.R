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

#' @rdname foldglm_fe
#' @order 6
#' @export
coef.foldglm_fe <- function(object, ...) {
  reject_dots("coef()", "object", ...)
  object$coefficients
}

#' @rdname foldglm_fe
#' @order 2
#' @export
vcov.foldglm_fe <- function(object, vcov = NULL, type = NULL, cluster = NULL, ...) {
  reject_dots("vcov()", c("object", "vcov", "type", "cluster"), ...)
  fe_glm_vcov(object, vcov, type, cluster, "vcov()")$v
}

#' @rdname foldglm_fe
#' @order 7
#' @export
nobs.foldglm_fe <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

#' @rdname foldglm_fe
#' @order 8
#' @export
deviance.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

#' @rdname foldglm_fe
#' @order 9
#' @export
df.residual.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

#' @rdname foldglm_fe
#' @order 10
#' @export
family.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  object$family
}

#' @rdname foldglm_fe
#' @order 11
#' @export
formula.foldglm_fe <- function(x, ...) stats::formula(x$call$formula %||% x$terms)

#' @rdname foldglm_fe
#' @order 12
#' @export
logLik.foldglm_fe <- function(object, ...) {
  check_dots_none(...)
  df <- object$rank + object$fe_params
  structure(df - object$aic / 2, df = df, nobs = object$nobs, class = "logLik")
}

#' @rdname foldglm_fe
#' @order 5
#' @export
fixef.foldglm_fe <- function(object, ...) {  # nolint: object_name_linter.
  reject_dots("fixef()", "object", ...)
  structure(object$fixef, class = "fixef_foldlm_fe")
}

#' @rdname foldglm_fe
#' @order 3
#' @export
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

#' @rdname foldglm_fe
#' @order 4
#' @export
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

#' Poisson and Binomial Models with Absorbed Fixed Effects
#'
#' @description
#' A formula \code{y ~ x1 + x2 | fe1 + fe2} in \code{\link{foldglm}} with
#' \code{family = poisson()}, \code{binomial()} (any link) or their quasi
#' families absorbs the effects named after \code{|} (variables, or
#' \code{a^b} for the cells of \code{a} and \code{b}): the coefficients of
#' the predictors, the deviance and the covariances are those of
#' \code{glm(y ~ x1 + x2 + factor(fe1) + factor(fe2))} on the rows kept,
#' without making the effects' dummies.
#' @param object,x a fit of \code{foldglm} with absorbed effects (class
#'   \code{foldglm_fe}), or its summary.
#' @param vcov,type,cluster in \code{foldglm}: the covariance, in the
#'   words of the package's other fits: \code{"iid"} (the default),
#'   \code{"hetero"} or \code{"HC1"} (\pkg{sandwich}'s \code{vcovHC(type =
#'   "HC1")} of the glm with the effects as factors), \code{"HC0"}, or
#'   clusters \code{~ g} or \code{~ g1 + g2} (with \code{type = "HC0"} for
#'   no small-sample factor). In \code{summary}, \code{vcov} and
#'   \code{confint}, \code{NULL} is the fit's own; \code{"iid"},
#'   \code{"hetero"}, \code{"HC0"} and \code{"HC1"} can be had from any fit
#'   (it keeps them); the fit keeps no rows, so clusters other than those it
#'   was fitted with are an error saying so.
#' @param parm,level coefficients (names or numbers) and confidence level
#'   of the Wald intervals, as \code{\link[stats]{confint.default}} gives
#'   for a glm.
#' @param newdata a data frame of rows to predict: a row whose level of an
#'   effect was not seen in the fit (or was dropped), or with a missing
#'   value, is \code{NA}.
#' @param digits significant digits printed.
#' @param ... for \code{foldglm}: \code{fixef_tol} (the projections on
#'   the effects stop when a sweep moves no level value by more than this
#'   share of its column's largest value), \code{fixef_max_passes} (the most
#'   sweeps in one iteration), \code{drop_singletons}, and
#'   \code{\link[stats]{glm.control}}'s \code{epsilon}, \code{maxit},
#'   \code{trace}. Any other argument is an error naming it.
#' @details
#' The rows are read once, a chunk at a time, from a data frame, a
#' delimited text file or a chunk function, into their predictors, response,
#' prior weights and the effects' level codes (memory linear in the rows;
#' the dummies are never made). Each iteration of \code{glm.fit}'s
#' iteratively reweighted least squares makes the working response and
#' weights, projects the working response and every predictor off the
#' effects' dummies in the metric of the weights by weighted alternating
#' projections, warm-started from the level values of the iteration before,
#' and solves the least squares of the projected columns. The deviance, the
#' test of convergence (\code{epsilon}), step halving and the warnings are
#' \code{glm.fit}'s.
#'
#' A binomial response is read as \code{glm} reads it: 0/1 or logical,
#' proportions with the trials as \code{weights}, a factor (its first level
#' against the others) or \code{cbind(successes, failures)}.
#'
#' Levels in which a Poisson response is always 0, or a binomial one is
#' always 0 or always 1, have no finite estimate: their rows are dropped
#' (again until none is left) and counted in \code{n_separated}, with the
#' number of levels of each effect dropped in \code{levels_dropped}; with
#' \code{drop_singletons = TRUE} rows of levels seen once are dropped too
#' (\code{n_singletons}). \code{summary} reports both.
#'
#' Degrees of freedom count the effects' levels as \code{glm} counts the
#' dummies it keeps: one effect's levels in full; with two effects, their
#' levels less one per connected group of levels; beyond two, one less per
#' further effect. Clustered covariances use the small-sample factors
#' \code{G/(G-1)} (of the smaller number of clusters for two-way) and
#' \code{(n-1)/(n-K)}, where \code{K} leaves out the levels of an effect
#' nested in a cluster, as \pkg{fixest}'s default. The null deviance is that
#' of the model with an intercept alone, as \code{glm}'s.
#'
#' \code{fixef()} gives each kept level's value; the second effect and later
#' are 0 at their first level. Offsets, partitions on clusters and
#' \code{start} values are not available with absorbed effects.
#' @return
#' A list of class \code{foldglm_fe} with \code{coefficients},
#' \code{vcov}, \code{vcov_info}, \code{fixef}, \code{deviance},
#' \code{null.deviance}, \code{aic}, \code{dispersion}, \code{df.residual},
#' \code{nobs}, \code{n_separated}, \code{n_singletons},
#' \code{levels_dropped}, \code{iter}, \code{converged} and \code{sweeps}
#' (the projections' sweeps in each iteration), among others.
#' @seealso
#' \code{\link{foldglm}}, \code{\link{fixef}}.
#' @examples
#' d <- data.frame(g = rep(1:20, each = 10), t = rep(1:10, 20), x = sin(1:200))
#' d$y <- rpois(200, exp(0.5 * d$x + d$g / 10))
#' fit <- foldglm(y ~ x | g + t, d, family = poisson(), vcov = ~ g)
#' summary(fit)
#' all.equal(coef(fit)[["x"]],
#'           coef(glm(y ~ x + factor(g) + factor(t), poisson(), d))[["x"]])
#' @name foldglm_fe
#' @usage
#' ## foldglm(y ~ x | fe1 + fe2, data, family = poisson(), weights = NULL,
#' ##         subset = NULL, vcov = "iid", type = NULL, fixef_tol = 1e-10,
#' ##         fixef_max_passes = 1000, drop_singletons = FALSE, ...)
#'
#' \method{summary}{foldglm_fe}(object, vcov = NULL, type = NULL, cluster = NULL, \dots)
#' @order 1
#' @export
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

#' @rdname foldglm_fe
#' @order 14
#' @export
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

#' @rdname foldglm_fe
#' @order 13
#' @export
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
