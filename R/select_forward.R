# add1() and forward or both-way step() for foldlm fits.  The terms of the
# scope that the fit has not folded are folded in one more pass over the
# fit's source (its call's data evaluated again, as step() re-evaluates an
# lm fit's call, or `data` when given): the scope fit.  Every candidate is
# then a submodel of the scope fit, read from its factor with rstrup, and so
# is the model step() moves to; later steps whose candidates the scope fit
# holds read no data.  A search over main effects makes one pass in all; a
# scope whose interactions become candidates only after their main effects
# are in (marginality) makes one more pass when they do.

# The last scope fit made and the fit it was made for, so that step()'s
# update(fit, ~ . + x) after add1(fit) finds the model it chose in it (step
# passes on add1's table only).
scope_cache <- new.env(parent = emptyenv())

# The fit of the object's full model with the scope's terms added: the full
# fit itself when it holds them, else a refit over the source.
scope_fit <- function(object, terms, data = NULL, what = "add1") {
  full <- full_fit(object)
  add <- stats::as.formula(paste("~ . +", paste(terms, collapse = " + ")))
  wanted <- stats::update.formula(stats::formula(object), add)
  if (!inherits(submodel_fit(full, wanted), "no_submodel")) return(full)
  call <- full$call
  if (is.null(call)) abort_argument(sprintf(paste("%s(): the fit keeps no call to refit with the",
                                                  "scope's terms"), what))
  if (is.null(data) && is.null(call$data)) stop_no_data(what)
  call$formula <- stats::update.formula(stats::formula(full$terms), add)
  env <- environment(full$terms) %||% globalenv()
  fail <- function(e) {
    label <- deparse1(full$call$data)
    if (nchar(label) > 60L) label <- paste0(substr(label, 1L, 57L), "...")
    abort_argument(sprintf(paste("%s(): the fit's data (%s) cannot be read again for the scope's",
                                 "terms: %s"),
                           what, label, conditionMessage(e)),
                   sprintf("give the rows as data =, e.g. %s(fit, scope, data = d)", what))
  }
  if (is.null(data)) data <- tryCatch(eval(call$data, env), error = fail)
  # A chunk function is read again from its first chunk, as a second pass does.
  if (is.function(data)) tryCatch(chunk_source(data, 1L)$reset(), error = fail)
  call$data <- data
  big <- tryCatch(eval(call, env), tolvane_error = function(e) stop(e), error = fail)
  scope_cache$fit <- big
  scope_cache$object <- object
  big
}

# The scope fit's submodel of formula f, or an error naming why not.
scope_submodel <- function(big, f) {
  sub <- submodel_fit(big, f)
  if (inherits(sub, "no_submodel")) {
    abort_argument(sprintf("add1(): the model %s is not a submodel of the scope fit %s (%s)",
                           deparse1(f), deparse1(stats::formula(big$terms)), attr(sub, "reason")))
  }
  sub
}

#' Single term additions and forward selection over the factor
#'
#' @description
#' \code{add1} of a \code{"foldlm"} fit, equal to \code{add1} of an
#' \code{lm} fit on the same rows, and through it forward and both-way
#' \code{\link{step}}. The scope's terms that the fit has not folded are
#' folded in one more pass over the fit's source: its call's \code{data}
#' evaluated again where the formula was made (as \code{step} evaluates an
#' \code{lm} fit's call again), or \code{data} when given. Every candidate is
#' then a submodel of that scope fit, computed from its factor with
#' \code{\link{rstrup}}, and so is the model \code{step} moves to, so a
#' forward search over main effects reads the source once in all; a scope
#' whose interactions become candidates only once their main effects are in
#' reads it once more when they do.
#' @param object a \code{"foldlm"} fit with a formula.
#' @param scope,scale,test,k as for \code{\link{add1}}.
#' @param x not available (an error when given): the candidates' columns
#'   come from the scope fit.
#' @param data the rows again, when the fit's call's \code{data} cannot be
#'   found or read again: any source \code{\link{foldlm}} reads.
#' @param ... unused.
#' @details
#' When the scope's terms have missing values in rows the fit used, the
#' model itself is taken on the rows the combined fit uses, with the warning
#' \code{add1} gives for an \code{lm} fit; \code{step} then stops as it does
#' for one. The scope fit is kept in memory (\eqn{O(p^2)}) until the next
#' \code{add1} that needs another, so that \code{update(fit, ~ . + x)} after
#' \code{add1(fit, ...)} takes its model from it.
#' @return
#' An \code{"anova"} table as \code{add1} of an \code{lm} fit.
#' @seealso
#' \code{\link{anova.foldlm}} for \code{drop1} and backward steps.
#' @examples
#' fit <- foldlm(mpg ~ wt, mtcars)
#' add1(fit, ~ . + hp + qsec + factor(cyl), test = "F")
#' step(fit, scope = ~ wt + hp + qsec + factor(cyl), direction = "forward", trace = 0)
#' @export
add1.foldlm <- function(object, scope, scale = 0, test = c("none", "Chisq", "F"), x = NULL,
                        k = 2, data = NULL, ...) {
  scale <- check_number(scale, lower = 0, hint = "0 estimates the scale from the fit")
  k <- check_number(k, lower = 0, finite = TRUE)
  check_dots_none(..., allowed = "trace")
  check_has_terms(object, "add1")
  test <- check_match_arg(test)
  if (!is.null(x)) {
    arg_fail("x",
             "cannot be given: a foldlm fit's candidates come from the factor of the scope fit")
  }
  if (missing(scope) || is.null(scope)) abort_argument("add1(): no terms in scope")
  if (!is.character(scope)) {
    scope <- stats::add.scope(object, stats::update.formula(object, scope))
  }
  if (!length(scope)) abort_argument("add1(): no terms in scope for adding to object")
  big <- scope_fit(object, scope, data)
  base <- object
  if (big$nobs != object$nobs) {
    # As add1() of an lm fit: the model itself refitted on the rows the
    # combined fit uses.
    tolvane_warn(sprintf(ngettext(big$nobs, "using the %d/%d row from a combined fit",
                                  "using the %d/%d rows from a combined fit"),
                         as.integer(big$nobs), as.integer(object$nobs)), "data")
    base <- scope_submodel(big, stats::formula(object))
  }
  n <- big$nobs
  dfs <- numeric(length(scope) + 1L)
  names(dfs) <- c("<none>", scope)
  rss <- dfs
  dfs[1L] <- base$rank
  rss[1L] <- base$deviance
  for (term in scope) {
    sub <- scope_submodel(big, stats::update.formula(stats::formula(object),
                                                     stats::as.formula(paste("~ . +", term))))
    dfs[term] <- sub$rank
    rss[term] <- sub$deviance
  }
  aic <- if (scale > 0) rss / scale - n + k * dfs else n * log(rss / n) + k * dfs
  dfs <- dfs - dfs[1L]
  dfs[1L] <- NA
  aod <- data.frame(Df = dfs, "Sum of Sq" = c(NA, rss[1L] - rss[-1L]), RSS = rss, AIC = aic,
                    row.names = names(dfs), check.names = FALSE)
  if (scale > 0) names(aod) <- c("Df", "Sum of Sq", "RSS", "Cp")
  if (test == "Chisq") {
    aod <- lm_selection_chisq(aod, rss, n, scale, drop = FALSE)
  } else if (test == "F") {
    rdf <- object$df.residual
    dev <- aod[["Sum of Sq"]]
    df <- aod$Df
    rms <- (aod$RSS[1L] - dev) / (rdf - df)
    fs <- (dev / df) / rms
    fs[df < .Machine$double.eps] <- NA
    pv <- fs
    nnas <- !is.na(fs)
    pv[nnas] <- stats::pf(fs[nnas], df[nnas], rdf - df[nnas], lower.tail = FALSE)
    aod[, c("F value", "Pr(>F)")] <- list(fs, pv)
  }
  attr(aod, "heading") <- c("Single term additions", "\nModel:", deparse(stats::formula(object)),
                            if (scale > 0) paste("\nscale: ", format(scale), "\n"))
  class(aod) <- c("anova", "data.frame")
  aod
}

# The submodel of the last scope fit for `f`, for update() of the very fit
# add1() was given, whose own full fit does not hold f (the model step()
# moves to after add1()).
cached_scope_submodel <- function(object, f) {
  cached <- scope_cache$fit
  if (is.null(cached) || !identical(scope_cache$object, object)) return(NULL)
  sub <- submodel_fit(cached, f)
  if (inherits(sub, "no_submodel")) NULL else sub
}
