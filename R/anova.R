# Analysis of variance from the factor: the elements of z for the estimable
# columns are the fit's effects (Q'y), so each term's sequential sum of
# squares is the sum of its effects squared, grouped through `assign`.

#' Analysis of variance and model selection from the factor
#'
#' @description
#' The sequential analysis of variance, comparisons of nested fits, single
#' term deletions, likelihoods and information criteria of a
#' \code{"foldlm"} fit, each computed from the fit's factor, transformed
#' response and residual sum of squares, with no data, and equal to its
#' \code{lm} counterpart on the same rows. \code{\link{step}} works on a fit
#' with \code{direction = "backward"} (its default for a fit without a
#' scope) through these methods and \code{\link{update.foldlm}}; \code{AIC}
#' and \code{BIC} go through \code{logLik}.
#' @param object,fit a \code{"foldlm"} fit with a formula.
#' @param ... for \code{anova}, more fits of nested models of the same
#'   response and rows, and optionally \code{test} (\code{"F"},
#'   \code{"Chisq"}, \code{"Cp"}) and \code{scale}; otherwise unused.
#' @param scope,scale,all.cols,test,k as for \code{\link{drop1}} and
#'   \code{\link{extractAIC}}.
#' @param REML whether to return the restricted log-likelihood.
#' @param complete,partial complete aliasing is given; partial aliasing is
#'   not available.
#' @param use.na as for \code{\link{dummy.coef}}.
#' @details
#' The elements of the transformed response for the estimable columns are
#' the fit's effects (\eqn{Q'y}, with the signs of the factor's diagonal), so
#' each term's sequential sum of squares is the sum of its effects squared.
#' A deletion's residual sum of squares comes from deleting the term's
#' columns from the factor and restoring its triangle with
#' \code{\link{rstrup}}. The log-likelihood of a weighted fit uses the sum of
#' the log weights kept while folding.
#' @return
#' As the \code{lm} methods: \code{"anova"} tables, a numeric pair for
#' \code{extractAIC}, a \code{"logLik"} object, and so on.
#' @seealso
#' \code{\link{update.foldlm}}, \code{\link{anova.lm}}, \code{\link{step}}
#' @examples
#' fit <- foldlm(mpg ~ wt + hp + qsec + drat + factor(am), mtcars)
#' anova(fit)
#' drop1(fit, test = "F")
#' c(AIC = AIC(fit), BIC = BIC(fit))
#' small <- step(fit, trace = 0)
#' formula(small)
#' anova(small, fit)
#' @keywords regression
#' @order 1
#' @export
anova.foldlm <- function(object, ...) {
  others <- list(...)
  fits <- vapply(others, is_model_fit, NA)
  if (any(fits)) check_comparable_fits(c(list(object), others[fits]), c("foldlm", "lm"))
  if (any(fits)) return(anova_foldlm_list(object, ...))
  # One fit: anything but anova.lm's words for several fits is an error.
  check_dots_none(..., known = c("object", "test", "scale"), allowed = c("test", "scale"))
  check_has_terms(object, "anova")
  rss <- object$deviance
  dfr <- object$df.residual
  p <- object$rank
  if (p > 0L) {
    comp <- estimable_factor(object)$z
    asgn <- object$assign[!object$aliased]
    if (rss < 1e-10 * sum(comp^2)) {
      tolvane_warn("ANOVA F-tests on an essentially perfect fit are unreliable", "data")
    }
    labels <- c("(Intercept)", attr(object$terms, "term.labels"))[1L + unique(asgn)]
    ss <- c(vapply(split(comp^2, asgn), sum, 1), rss)
    df <- c(lengths(split(asgn, asgn)), dfr)
  } else {
    ss <- rss
    df <- dfr
    labels <- character()
  }
  ms <- ss / df
  f <- ms / (rss / dfr)
  pv <- stats::pf(f, df, dfr, lower.tail = FALSE)
  table <- data.frame(df, ss, ms, f, pv)
  table[length(pv), 4:5] <- NA
  dimnames(table) <- list(c(labels, "Residuals"),
                          c("Df", "Sum Sq", "Mean Sq", "F value", "Pr(>F)"))
  if (attr(object$terms, "intercept")) table <- table[-1L, ]
  structure(table, heading = c("Analysis of Variance Table\n",
                               paste("Response:", deparse(stats::formula(object)[[2L]]))),
            class = c("anova", "data.frame"))
}

# Nested fits compared by F (or chi-squared) tests, as for lm fits.
anova_foldlm_list <- function(object, ..., scale = 0, test = "F") {
  scale <- check_number(scale, lower = 0, hint = "0 estimates the scale from the largest fit")
  objects <- c(list(object), Filter(is_model_fit, list(...)))
  responses <- vapply(objects, function(x) {
    if (inherits(x, "foldlm")) check_has_terms(x, "anova")
    deparse(stats::terms(x)[[2L]])
  }, "")
  same <- responses == responses[1L]
  if (!all(same)) {
    tolvane_warn(sprintf("models with response %s removed because response differs from model 1",
                         paste(sQuote(responses[!same]), collapse = ", ")), "argument")
    objects <- objects[same]
  }
  ns <- vapply(objects, function(x) as.double(stats::nobs(x)), 1)
  if (any(ns != ns[1L])) {
    abort_argument(sprintf("models were not all fitted to the same number of observations (%s)",
                           paste(ns, collapse = ", ")))
  }
  nmodels <- length(objects)
  if (nmodels == 1L) return(anova.foldlm(objects[[1L]]))
  resdf <- vapply(objects, function(x) as.double(stats::df.residual(x)), 1)
  resdev <- vapply(objects, function(x) stats::deviance(x), 1)
  table <- data.frame(resdf, resdev, c(NA, -diff(resdf)), c(NA, -diff(resdev)))
  variables <- lapply(objects, function(x) paste(deparse(stats::formula(x)), collapse = "\n"))
  dimnames(table) <- list(seq_len(nmodels), c("Res.Df", "RSS", "Df", "Sum of Sq"))
  topnote <- paste0("Model ", format(seq_len(nmodels)), ": ", variables, collapse = "\n")
  if (!is.null(test)) {
    test <- check_string(test, choices = c("F", "Chisq", "LRT", "Cp"))
    big <- order(resdf)[1L]
    scale <- if (scale > 0) scale else resdev[big] / resdf[big]
    dfs <- table[, "Df"]
    ssq <- table[, "Sum of Sq"]
    if (test == "F") {
      fv <- (ssq / dfs) / scale
      fv[dfs %in% 0] <- NA
      fv[!is.na(fv) & fv < 0] <- NA
      table <- cbind(table, F = fv, "Pr(>F)" = stats::pf(fv, abs(dfs), resdf[big],
                                                          lower.tail = FALSE))
    } else if (test == "Cp") {
      table <- cbind(table, Cp = table[, "RSS"] + 2 * scale * (ns[big] - table[, "Res.Df"]))
    } else {
      vals <- ssq / scale * sign(dfs)
      vals[dfs %in% 0] <- NA
      vals[!is.na(vals) & vals < 0] <- NA
      table <- cbind(table, "Pr(>Chi)" = stats::pchisq(vals, abs(dfs), lower.tail = FALSE))
    }
  }
  structure(table, heading = c("Analysis of Variance Table\n", topnote),
            class = c("anova", "data.frame"))
}

# A fitted model among anova()'s arguments (not a test name or a scale).
is_model_fit <- function(x) {
  inherits(x, c("foldlm", "foldglm", "lm", "glm")) ||
    (is.list(x) && !is.null(x$coefficients) && !is.null(x$call))
}

# Fits of different kinds have no comparison table of one kind: lm fits go
# with foldlm fits (the same least-squares model, compared as anova.lm
# compares them); any other mixture is an error naming the classes.
check_comparable_fits <- function(fits, allowed) {
  ok <- vapply(fits, function(f) {
    inherits(f, allowed) && !(inherits(f, "glm") && !"glm" %in% allowed)
  }, NA)
  if (all(ok)) return(invisible(NULL))
  classes <- vapply(fits, function(f) class(f)[1L], "")
  abort_argument(sprintf(paste("anova() cannot compare fits of classes %s: a %s fit is compared",
                               "with fits of class %s only"),
                         paste(unique(classes), collapse = ", "), class(fits[[1L]])[1L],
                         paste(allowed, collapse = " or ")),
                 "refit the models with the same function to compare them")
}
