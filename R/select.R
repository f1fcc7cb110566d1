# Model selection from the factor alone.  The factor R of the full model and
# its transformed response z hold every submodel: deleting the columns of
# dropped terms from R and restoring the triangle with rstrup() gives the
# submodel's factor, and the part of z pushed below the new triangle is what
# the submodel adds to the residual sum of squares.  No data is read.

# --- submodel factors ----------------------------------------------------------

# A column's Euclidean length, scaled so that it neither overflows nor
# underflows whatever the magnitude of the entries.
scaled_norm <- function(v) {
  s <- max(abs(v))
  if (!is.finite(s) || s == 0) return(s)
  s * sqrt(sum((v / s)^2))
}

# The factor of the columns `cols` (indices into the fit's coefficients) of
# a factor list(R, z, rss).  Columns kept in their order are deleted from R
# and the triangle is restored by rstrup(); columns in another order are
# folded as rows into a fresh factor.  Either way the part of z that falls
# below the new triangle moves into the residual sum of squares.
factor_subset <- function(fac, cols) {
  R <- fac$R
  R[lower.tri(R)] <- 0
  z <- fac$z
  p <- ncol(R)
  k <- length(cols)
  if (k == 0L) {
    return(list(R = matrix(0, 0L, 0L), z = numeric(), rss = fac$rss + sum(z^2)))
  }
  if (k == p && identical(as.integer(cols), seq_len(p))) {
    return(list(R = R, z = z, rss = fac$rss))
  }
  if (!is.unsorted(cols, strictly = TRUE)) {
    # Column c of the selection is column cols[c] of R, reaching down to row
    # cols[c]: a staircase that rstrup() makes triangular again.
    tri <- rstrup(R[, cols, drop = FALSE], cols, z)
    extra <- if (k < p) sum(tri$z[(k + 1L):p]^2) else 0
    Rk <- tri$R[seq_len(k), , drop = FALSE]
    Rk[lower.tri(Rk)] <- 0
    return(list(R = Rk, z = tri$z[seq_len(k)], rss = fac$rss + extra))
  }
  fresh <- matrix(0, k, k, dimnames = list(NULL, colnames(R)[cols]))
  tri <- rblock(fresh, numeric(k), R[, cols, drop = FALSE], z)
  list(R = tri$R, z = tri$z, rss = fac$rss + sum(tri$y^2))
}

# Deletes aliased columns from a triangular factor one at a time, as the fit
# does: column j is aliased when |R[j, j]| is at most tol times the length
# of column j.  Returns the reduced factor and which columns were kept.
reduce_aliased <- function(R, z, rss, tol) {
  reduced <- drop_aliased(R, z, tol)
  list(R = reduced$R, z = reduced$z, rss = rss + reduced$extra_rss, keep = reduced$keep)
}

fit_tol <- function(fit) if (is.null(fit$tol)) 1e-7 else fit$tol

# The fit's own factor with its aliased columns deleted: R and z of the
# estimable columns, in the coefficients' order.
estimable_factor <- function(fit) {
  factor_subset(fit$factor, which(!fit$aliased))
}

fit_has_intercept <- function(fit) {
  if (!is.null(fit$terms)) attr(fit$terms, "intercept") == 1L else isTRUE(fit$description$intercept)
}

# --- the full fit behind a submodel -------------------------------------------

# A submodel keeps the fit it was cut from (`full`) and the full model's
# column names it keeps, so that later passes over data and update() with
# more rows work through the full model's description.
full_fit <- function(fit) if (is.null(fit$full)) fit else fit$full

fit_columns <- function(fit) {
  if (is.null(fit$full)) names(fit$coefficients) else fit$full_columns
}

# The design of one chunk in the fit's own columns: the full model's design
# (contract of design_for_fit), cut to the submodel's columns. A submodel
# whose response is one of the full model's columns (response_column) takes
# its response from that column; design$response stays the full model's,
# which the rows' fingerprint covers.
fit_design <- function(fit, chunk, where, weights = NULL, offset = NULL) {
  design <- design_for_fit(full_fit(fit), chunk, where, weights = weights, offset = offset)
  if (!is.null(fit$response_column)) design$y <- unname(design$x[, fit$response_column])
  if (!is.null(fit$full)) design$x <- design$x[, fit$full_columns, drop = FALSE]
  design
}

# --- terms of a submodel --------------------------------------------------------

# The name model.frame() gives a variable of a formula.
variable_name <- function(v) {
  paste(deparse(v, width.cutoff = 500L, backtick = !is.symbol(v) && is.language(v)),
        collapse = " ")
}

term_variables <- function(tt) {
  vapply(as.list(attr(tt, "variables"))[-1L], variable_name, "")
}

# A few rows of made-up values for the named model-frame variables, typed
# as the fit saw them (its terms' dataClasses) with its factor levels, so
# that two formulas' model matrices can be compared column by column.
# Returns NULL when some variable's type cannot be made up.
prototype_frame <- function(vars, classes, xlevels, n = NULL) {
  if (is.null(n)) {
    nlev <- vapply(xlevels, length, 1L)
    n <- 3L * max(c(2L, nlev)) + 7L
  }
  cols <- vector("list", length(vars))
  for (i in seq_along(vars)) {
    v <- vars[i]
    cls <- classes[[v]]
    if (is.null(cls) || is.na(cls)) return(NULL)
    # Deterministic, irregular values; the user's random stream is left alone.
    u <- ((seq_len(n) * 7919 + i * 104729) %% 1009) / 1009 + 0.1
    cols[[i]] <- if (cls == "numeric") {
      u
    } else if (startsWith(cls, "nmatrix.")) {
      k <- as.integer(sub("nmatrix.", "", cls, fixed = TRUE))
      matrix(((seq_len(n * k) * 6007 + i * 7) %% 997) / 997 + 0.1, n, k)
    } else if (cls == "logical") {
      u > 0.55
    } else if (cls %in% c("factor", "ordered", "character")) {
      lev <- xlevels[[v]]
      if (is.null(lev)) return(NULL)
      at <- (seq_len(n) * 31L + i) %% length(lev) + 1L
      at[seq_along(lev)] <- seq_along(lev)
      factor(lev[at], levels = lev, ordered = cls == "ordered")
    } else {
      return(NULL)
    }
  }
  names(cols) <- vars
  frame <- as.data.frame(lapply(cols, I), optional = TRUE)
  for (i in seq_along(cols)) frame[[i]] <- cols[[i]]
  names(frame) <- vars
  frame
}

# The model matrix of terms tt on a prototype frame (its variables in the
# terms' order), with the fit's contrasts.
prototype_matrix <- function(tt, frame, contrasts) {
  vars <- term_variables(tt)
  mf <- frame[vars]
  attr(mf, "terms") <- tt
  contr <- contrasts[intersect(names(contrasts), vars)]
  if (!length(contr)) contr <- NULL
  stats::model.matrix(tt, mf, contrasts.arg = contr)
}

# The terms of formula `f` with the fit's predvars and dataClasses for the
# variables they share.  NULL when the formula names a variable the fit has
# not got (it then needs data).
carry_terms <- function(fit, f) {
  tt <- stats::terms(f, data = NULL)
  parent <- fit$terms
  pvars <- term_variables(parent)
  vars <- term_variables(tt)
  at <- match(vars, pvars)
  if (anyNA(at)) return(NULL)
  predvars <- attr(parent, "predvars")
  if (!is.null(predvars)) {
    attr(tt, "predvars") <- as.call(c(list(quote(list)), as.list(predvars)[-1L][at]))
  }
  classes <- attr(parent, "dataClasses")
  if (!is.null(classes)) attr(tt, "dataClasses") <- classes[vars]  # nolint: object_name_linter.
  tt
}

no_submodel <- function(reason) structure(list(), class = "no_submodel", reason = reason)

# Which of the fit's columns the formula `f` keeps, when its model matrix is
# exactly some of the fit's columns (same names, same values): then the
# submodel comes from the factor.  Otherwise a "no_submodel" with the reason.
# With `other_response`, the response may differ (response_column() has
# found it among the fit's columns).
submodel_columns <- function(fit, tt, other_response = FALSE) {
  parent <- fit$terms
  if (attr(tt, "response") != 1L ||
      (!other_response && !identical(variable_name(attr(tt, "variables")[[2L]]),
                                     variable_name(attr(parent, "variables")[[2L]])))) {
    return(no_submodel("the response differs"))
  }
  if (!is.null(attr(tt, "offset")) || !is.null(attr(parent, "offset"))) {
    if (!identical(term_variables(tt)[attr(tt, "offset")],
                   term_variables(parent)[attr(parent, "offset")])) {
      return(no_submodel("the offset differs"))
    }
  }
  frame <- prototype_frame(term_variables(parent), attr(parent, "dataClasses"), fit$xlevels)
  if (is.null(frame)) return(no_submodel("a variable's type is not known"))
  xs <- tryCatch(prototype_matrix(tt, frame, fit$contrasts), error = function(e) NULL)
  xp <- tryCatch(prototype_matrix(parent, frame, fit$contrasts), error = function(e) NULL)
  if (is.null(xs) || is.null(xp)) {
    return(no_submodel("its model matrix cannot be built from the fit"))
  }
  at <- match(colnames(xs), colnames(xp))
  if (anyNA(at) || !isTRUE(all.equal(unname(xs), unname(xp[, at, drop = FALSE]),
                                     tolerance = 1e-12, check.attributes = FALSE))) {
    return(no_submodel("its columns are not a selection of the fit's columns"))
  }
  structure(at, assign = attr(xs, "assign"), contrasts = attr(xs, "contrasts"))
}

# When the response of terms `tt` is not the fit's but one of its columns (a
# numeric variable folded as a predictor, as a multiple estimation folds
# its other responses), that column's index; NULL for the fit's own
# response; a "no_submodel" otherwise.  The column holds the variable's
# values exactly as a response would (no offset: a fit's offset applies to
# its own response alone).
response_column <- function(fit, tt) {
  response <- variable_name(attr(tt, "variables")[[2L]])
  parent <- fit$terms
  if (identical(response, variable_name(attr(parent, "variables")[[2L]]))) return(NULL)
  at <- match(response, fit_columns(fit))
  classes <- attr(parent, "dataClasses")
  if (is.na(at) || is.null(classes) || !identical(unname(classes[response]), "numeric")) {
    return(no_submodel("the response differs"))
  }
  if (!is.null(attr(parent, "offset")) || !is.null(full_fit(fit)$description$request$offset)) {
    return(no_submodel("the fit has an offset, which applies to its own response only"))
  }
  at
}

# --- the submodel fit -------------------------------------------------------------

# The fit of the columns `cols` of `fit`, computed from its factor: a
# "foldlm" fit like any other (coefficients, rank, aliased, rinv, factor,
# deviance), whose terms are `tt`.  With `response` (a column of the fit,
# response_column()), that column is the response: the factor of the
# columns and the response column together holds the submodel's R in its
# first rows and columns, the response's rotation in its last column, and
# the response's residual sum of squares in its last diagonal element (the
# column was folded whole, so nothing of it is left outside the factor).
fit_from_factor <- function(fit, cols, tt, assign, contrasts, call, response = NULL) {
  names_all <- names(fit$coefficients)
  fac <- if (is.null(response)) {
    factor_subset(fit$factor, cols)
  } else {
    k <- length(cols)
    both <- factor_subset(fit$factor, c(cols, response))
    list(R = both$R[seq_len(k), seq_len(k), drop = FALSE], z = unname(both$R[seq_len(k), k + 1L]),
         rss = unname(both$R[k + 1L, k + 1L])^2)
  }
  colnames(fac$R) <- names_all[cols]
  solved <- solve_factor(fac$R, fac$z, fit_tol(fit))
  reduced <- solved$reduced
  keep <- solved$keep
  k <- length(cols)
  rank <- length(keep)
  coef <- stats::setNames(rep(NA_real_, k), names_all[cols])
  coef[keep] <- solved$coef
  rinv <- solved$rinv
  if (rank > 0L) dimnames(rinv) <- list(names_all[cols][keep], NULL)
  full <- full_fit(fit)
  full_cols <- fit_columns(fit)[cols]
  intercept <- attr(tt, "intercept") == 1L && rank > 0L && keep[1L] == 1L &&
    names_all[cols][1L] == "(Intercept)"
  vars <- term_variables(tt)
  out <- list(coefficients = coef,
              aliased = stats::setNames(!seq_len(k) %in% keep, names_all[cols]),
              rank = rank,
              rinv = rinv,
              deviance = fac$rss + reduced$extra_rss,
              mss = if (intercept) sum(reduced$z[-1L]^2) else sum(reduced$z^2),
              df.residual = fit$nobs - rank,
              nobs = fit$nobs,
              n_dropped = fit$n_dropped,
              sum_log_weights = fit$sum_log_weights,
              factor = list(R = fac$R, z = fac$z, rss = fac$rss),
              assign = as.integer(assign),
              terms = tt,
              xlevels = fit$xlevels[intersect(names(fit$xlevels), vars)],
              contrasts = contrasts,
              call = call,
              tol = fit_tol(fit),
              description = full$description,
              full = full,
              full_columns = full_cols,
              response_column = if (is.null(response)) fit$response_column else
                fit_columns(fit)[response])
  class(out) <- "foldlm"
  out
}

# The submodel of `fit` given by formula `f`, or a "no_submodel" (with the
# reason) when it
# is not a selection of the fit's columns.
submodel_fit <- function(fit, f) {
  tt <- carry_terms(fit, f)
  if (is.null(tt)) return(no_submodel("it names variables the fit has not folded"))
  response <- response_column(fit, tt)
  if (inherits(response, "no_submodel")) return(response)
  cols <- submodel_columns(fit, tt, other_response = !is.null(response))
  if (inherits(cols, "no_submodel")) return(cols)
  if (!is.null(response) && response %in% cols) {
    return(no_submodel("its response is among its predictors"))
  }
  call <- fit$call
  if (!is.null(call)) call$formula <- stats::formula(tt)
  environment(tt) <- environment(fit$terms)
  fit_from_factor(fit, as.vector(cols), tt, attr(cols, "assign"), attr(cols, "contrasts"), call,
                  response = response)
}

# --- drop1 and extractAIC --------------------------------------------------------

#' @rdname anova.foldlm
#' @order 3
#' @export
extractAIC.foldlm <- function(fit, scale = 0, k = 2, ...) {
  scale <- check_number(scale, lower = 0, hint = "0 estimates the scale from the fit")
  k <- check_number(k, lower = 0, finite = TRUE)
  check_dots_none(...)
  n <- fit$nobs
  edf <- n - fit$df.residual
  rss <- fit$deviance
  dev <- if (scale > 0) rss / scale - n else n * log(rss / n)
  c(edf, dev + k * edf)
}

#' @rdname anova.foldlm
#' @order 2
#' @export
drop1.foldlm <- function(object, scope, scale = 0, all.cols = TRUE,
                         test = c("none", "Chisq", "F"), k = 2, ...) {
  scale <- check_number(scale, lower = 0, hint = "0 estimates the scale from the fit")
  k <- check_number(k, lower = 0, finite = TRUE)
  check_dots_none(..., allowed = "trace")
  check_has_terms(object, "drop1")
  test <- check_match_arg(test)
  asgn <- object$assign
  tl <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) {
      scope <- attr(stats::terms(stats::update.formula(object, scope)), "term.labels")
    }
    if (!all(match(scope, tl, 0L) > 0L)) abort_argument("scope is not a subset of term labels")
  }
  ndrop <- match(scope, tl)
  ns <- length(scope)
  n <- object$nobs
  dfs <- numeric(ns)
  rss <- numeric(ns)
  estimable <- which(!object$aliased)
  for (i in seq_len(ns)) {
    ii <- which(asgn == ndrop[i])
    jj <- setdiff(if (all.cols) seq_along(asgn) else estimable, ii)
    fac <- factor_subset(object$factor, jj)
    reduced <- reduce_aliased(fac$R, fac$z, fac$rss, fit_tol(object))
    dfs[i] <- length(reduced$keep)
    rss[i] <- reduced$rss
  }
  scope <- c("<none>", scope)
  dfs <- c(object$rank, dfs)
  rss <- c(object$deviance, rss)
  aic <- if (scale > 0) rss / scale - n + k * dfs else n * log(rss / n) + k * dfs
  dfs <- dfs[1L] - dfs
  dfs[1L] <- NA
  aod <- data.frame(Df = dfs, "Sum of Sq" = c(NA, rss[-1L] - rss[1L]), RSS = rss,
                    AIC = aic, row.names = scope, check.names = FALSE)
  if (scale > 0) names(aod) <- c("Df", "Sum of Sq", "RSS", "Cp")
  if (test == "Chisq") {
    aod <- lm_selection_chisq(aod, rss, n, scale, drop = TRUE)
  } else if (test == "F") {
    dev <- aod[["Sum of Sq"]]
    dfs <- aod$Df
    rdf <- object$df.residual
    rms <- aod$RSS[1L] / rdf
    fs <- (dev / dfs) / rms
    fs[dfs < 1e-4] <- NA
    pv <- fs
    nas <- !is.na(fs)
    pv[nas] <- stats::pf(fs[nas], positive_df(dfs[nas]), rdf, lower.tail = FALSE)
    aod[, c("F value", "Pr(>F)")] <- list(fs, pv)
  }
  attr(aod, "heading") <- c("Single term deletions", "\nModel:",
                            deparse(stats::formula(object)),
                            if (scale > 0) paste("\nscale: ", format(scale), "\n"))
  class(aod) <- c("anova", "data.frame")
  aod
}

# A term whose deletion removes no estimable column has no test.
positive_df <- function(df) replace(df, df <= 0, NA)

check_has_terms <- function(fit, what) {
  if (is.null(fit$terms)) {
    abort_argument(sprintf("%s() needs a fit with a formula; a foldlm.fit() fit has no terms",
                           what))
  }
}

# --- likelihood ---------------------------------------------------------------------

#' @rdname anova.foldlm
#' @order 4
#' @export
logLik.foldlm <- function(object, REML = FALSE, ...) {
  REML <- check_flag(REML)
  check_dots_none(...)
  n <- object$nobs
  p <- object$rank
  slw <- object$sum_log_weights
  if (is.null(slw)) {
    if (isTRUE(object$description$weighted)) {
      abort_argument(paste("logLik() of a weighted fit needs the sum of log weights, which this",
                           "fit does not keep: refit it"))
    }
    slw <- 0
  }
  m <- if (REML) n - p else n
  val <- 0.5 * (slw - m * (log(2 * pi) + 1 - log(m) + log(object$deviance)))
  if (REML) {
    val <- val - sum(log(abs(diag(estimable_factor(object)$R))))
  }
  attr(val, "nall") <- n
  attr(val, "nobs") <- m
  attr(val, "df") <- p + 1
  class(val) <- "logLik"
  val
}

#' @rdname anova.foldlm
#' @order 5
#' @export
sigma.foldlm <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  fit_sigma(object)
}

# --- the factor's own quantities ---------------------------------------------------

#' @rdname anova.foldlm
#' @order 6
#' @export
# The first `rank` elements of Q'y, the effects of the estimable columns in
# order; their signs follow the factor's diagonal (multiply by
# sign(diag(R)) to compare with another QR's effects).
effects.foldlm <- function(object, ...) {
  check_dots_none(...)
  fac <- estimable_factor(object)
  structure(stats::setNames(fac$z, names(object$coefficients)[!object$aliased]),
            class = "coef")
}

#' @rdname anova.foldlm
#' @order 7
#' @export
alias.foldlm <- function(object, complete = TRUE, partial = FALSE, ...) {
  complete <- check_flag(complete)
  partial <- check_flag(partial)
  check_dots_none(...)
  value <- list(Model = stats::formula(object))
  if (partial) {
    abort_argument("alias(partial = TRUE) is not available for a foldlm fit")
  }
  if (complete && any(object$aliased)) {
    keep <- which(!object$aliased)
    gone <- which(object$aliased)
    nm <- names(object$coefficients)
    # Fold the columns as [estimable, aliased]: the aliased columns' part in
    # the estimable columns' triangle gives their coefficients on those.
    fac <- factor_subset(object$factor, c(keep, gone))
    k <- length(keep)
    beta <- backsolve(fac$R[seq_len(k), seq_len(k), drop = FALSE],
                      fac$R[seq_len(k), -seq_len(k), drop = FALSE])
    beta[abs(beta) < 1e-10 * max(1, max(abs(beta)))] <- 0
    value$Complete <- t(matrix(beta, k, dimnames = list(nm[keep], nm[gone])))
    class(value$Complete) <- "mtable"
  }
  class(value) <- "listof"
  value
}

#' @rdname anova.foldlm
#' @order 8
#' @export
dummy.coef.foldlm <- function(object, use.na = FALSE, ...) {
  use.na <- check_flag(use.na)
  check_dots_none(...)
  check_has_terms(object, "dummy.coef")
  tt <- object$terms
  vars <- term_variables(tt)
  frame <- prototype_frame(vars, attr(tt, "dataClasses"), object$xlevels)
  if (is.null(frame)) abort_data("dummy.coef(): a variable's type is not known to the fit")
  attr(frame, "terms") <- tt
  # stats' method reads the model frame, terms, levels, contrasts and
  # coefficients; a stand-in carrying ours gives lm's layout.
  shim <- list(coefficients = object$coefficients, terms = tt, model = frame,
               xlevels = object$xlevels, contrasts = object$contrasts, call = object$call)
  class(shim) <- "lm"
  stats::dummy.coef(shim, use.na = use.na, ...)
}

# --- best subsets ----------------------------------------------------------------

#' Best subsets of a fit's columns, from the factor
#'
#' @description
#' The best subsets of the columns of a \code{"foldlm"} fit for each number
#' of columns, by residual sum of squares, found by an exhaustive search in
#' which every subset's fit comes from the fit's factor (its other columns
#' deleted and the triangle restored), with no data.
#' @param fit a \code{"foldlm"} fit.
#' @param max_size the largest number of columns (besides the intercept) in
#'   a subset; all by default.
#' @param nbest how many subsets to report for each size.
#' @param max_columns the most candidate columns the search accepts: the
#'   number of subsets grows as \eqn{2^q} in the number \eqn{q} of
#'   candidates.
#' @details
#' Columns are chosen, not terms: a factor's columns are candidates on their
#' own. The intercept, when the model has one, is in every subset; aliased
#' columns are never candidates. The criteria are those of the subset's
#' \code{lm} fit on the same rows: \code{r.squared}, \code{adj.r.squared},
#' Mallows' \code{cp} (with the full fit's residual variance) and
#' \code{bic} (\eqn{n \log(RSS/n) + k \log n}, which differs from
#' \code{BIC()} by a constant).
#' @return
#' A data frame with one row per subset: \code{size} (columns with the
#' intercept), \code{rss}, \code{r.squared}, \code{adj.r.squared},
#' \code{cp}, \code{bic} and \code{columns}.
#' @seealso
#' \code{\link{drop1.foldlm}}, \code{\link{step}}
#' @examples
#' fit <- foldlm(mpg ~ cyl + disp + hp + drat + wt + qsec, mtcars)
#' best_subsets(fit)
#' best_subsets(fit, max_size = 3, nbest = 2)
#' @keywords regression
#' @export
# The best subsets of the fit's columns of each size, by residual sum of
# squares, searched exhaustively over the factor (each subset's RSS from
# deleting the other columns and restoring the triangle).  Columns, not
# terms, are selected, as an exhaustive subset search does; the intercept
# (if any) is in every subset.
best_subsets <- function(fit, max_size = NULL, nbest = 1L, max_columns = 20L) {
  if (!inherits(fit, "foldlm")) arg_fail("fit", "must be a foldlm fit")
  max_size <- check_count(max_size, positive = TRUE, null_ok = TRUE,
                          hint = "the largest subset searched; NULL for all sizes")
  nbest <- check_count(nbest, positive = TRUE, hint = "the subsets kept of each size")
  max_columns <- check_count(max_columns, positive = TRUE,
                             hint = "the most candidate columns an exhaustive search takes")
  estimable <- which(!fit$aliased)
  nm <- names(fit$coefficients)
  forced <- estimable[nm[estimable] == "(Intercept)"]
  candidates <- setdiff(estimable, forced)
  q <- length(candidates)
  if (q == 0L) abort_argument("best_subsets(): the fit has no columns to choose from")
  if (q > max_columns) {
    arg_fail("max_columns", sprintf(paste("is %d, but the fit has %d candidate columns:",
                                          "an exhaustive search over them is too long; raise",
                                          "max_columns or drop terms first"), max_columns, q))
  }
  if (is.null(max_size)) max_size <- q
  max_size <- as.integer(min(max_size, q))
  nbest <- as.integer(nbest)
  n <- fit$nobs
  rss_full <- fit$deviance
  sigma2 <- rss_full / fit$df.residual
  tss <- rss_full + fit$mss
  int <- length(forced)
  rows <- list()
  for (k in seq_len(max_size)) {
    sets <- utils::combn(candidates, k, simplify = FALSE)
    rss <- vapply(sets, function(cols) {
      fac <- factor_subset(fit$factor, sort(c(forced, cols)))
      reduce_aliased(fac$R, fac$z, fac$rss, fit_tol(fit))$rss
    }, 1)
    best <- order(rss)[seq_len(min(nbest, length(rss)))]
    for (b in best) {
      cols <- nm[sort(sets[[b]])]
      size <- k + int
      rows[[length(rows) + 1L]] <- data.frame(
        size = size, rss = rss[b],
        r.squared = 1 - rss[b] / tss,
        adj.r.squared = 1 - (rss[b] / (n - size)) / (tss / (n - int)),
        cp = rss[b] / sigma2 - n + 2 * size,
        bic = n * log(rss[b] / n) + size * log(n),
        columns = paste(cols, collapse = " + "),
        stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The Pr(>Chi) column of drop1() or add1() of a linear model, as stats'
# drop1.lm and add1.lm give it: the change of n log(RSS / n) against the
# model itself (or of RSS / scale with a known scale), each row's against
# its Df.
lm_selection_chisq <- function(aod, rss, n, scale, drop) {
  dev <- aod[["Sum of Sq"]]
  if (scale == 0) {
    dev <- n * log(rss / n)
    dev <- if (drop) dev - dev[1L] else dev[1L] - dev
    dev[1L] <- NA
  } else {
    dev <- dev / scale
  }
  df <- aod$Df
  nas <- !is.na(df)
  dev[nas] <- stats::pchisq(dev[nas], positive_df(df[nas]), lower.tail = FALSE)
  aod[, "Pr(>Chi)"] <- dev
  aod
}
