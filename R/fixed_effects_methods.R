# What a fit with absorbed fixed effects answers: coefficients and their
# covariances (iid from the factor; heteroskedasticity-robust and clustered
# from one more pass over the rows), the effects' level estimates from the
# level sums kept by the fit, predictions for rows of known levels, and the
# summary with the full and the within R^2.

# --- the scores pass -------------------------------------------------------------

# Per chunk, every row's score w * e * x (x the row less its projection on
# the absorbed effects, e its residual): summed by cluster, or its outer
# products summed for the heteroskedasticity-robust meat.  For each effect
# and cluster the pass also finds whether the effect's levels are nested in
# the clusters (each level in one cluster only).
fe_scores_start <- function(ctx, payload) {
  k <- ncol(payload$proj)
  by <- payload$by
  list(meat = matrix(0, k, k), n = 0,
       tables = rep(list(integer()), length(by)),
       sums = rep(list(matrix(0, 0L, k)), length(by)),
       first = lapply(seq_along(by),
                      function(i) lapply(ctx$tables, function(t) rep(NA_integer_, length(t)))),
       nested = lapply(seq_along(by), function(i) rep(TRUE, length(ctx$tables))))
}

# As the sums of the first pass, the score sums by cluster go into the
# accumulator in place (the caller holds it in `box`).  The scores are made
# in native code from the rows' codes (tolvane_fe_score_sums), projected on
# the bread's predictor columns as they are made, so that neither the rows
# less their projection nor their scores are ever a matrix in memory.  A
# cluster that is one of the effects (payload$same) takes that effect's
# codes and level table: no values to code again.
fe_scores_step_in <- function(box, rows, ctx, payload) {
  acc <- box$acc
  box$acc <- NULL
  on.exit(box$acc <- acc)
  n <- length(rows$y)
  if (n == 0L) return(invisible())
  acc$n <- acc$n + if (is.null(rows$w)) n else sum(rows$w != 0)
  x <- rows$x
  if (!is.double(x)) storage.mode(x) <- "double"
  tabs <- payload$tables %||% fe_score_tables(ctx, payload)
  w <- if (is.null(rows$w)) NULL else as.double(rows$w)
  threads <- as.integer(ctx$threads %||% 1L)
  score_sums <- function(cc, into) {
    .Call(C_tolvane_fe_score_sums, rows$codes[ctx$absorbed], tabs$absorbed, as.double(rows$y), x,
          rows$codes[ctx$dummies], tabs$dummies, tabs$bx, tabs$Px, w, cc, into, threads)
  }
  if (!length(payload$by)) {
    acc$meat <- score_sums(NULL, acc$meat)
    return(invisible())
  }
  same <- payload$same %||% rep(NA_integer_, length(payload$by))
  # The clusters' values, where a cluster is no effect (or for the cells of
  # two clusters): from the rows, or from the effects' tables.
  cv <- rows$cvals
  value_of <- function(i) {
    if (!is.na(same[i])) ctx$tables[[same[i]]][rows$codes[[same[i]]]] else cv[[i]]
  }
  codes_by <- vector("list", length(payload$by))
  for (i in seq_along(payload$by)) {
    if (!is.na(same[i])) {
      codes_by[[i]] <- rows$codes[[same[i]]]
      acc$tables[[i]] <- ctx$tables[[same[i]]]
    } else {
      vals <- if (i == 3L) {
        paste(as.character(value_of(1L)), as.character(value_of(2L)), sep = "\r")
      } else {
        cv[[i]]
      }
      g <- fe_codes_grow(acc$tables[[i]], vals)
      acc$tables[[i]] <- g$keys
      codes_by[[i]] <- g$codes
    }
    if (nrow(acc$sums[[i]]) < length(acc$tables[[i]])) {
      acc$sums[[i]] <- fe_rows_for(acc$sums[[i]], length(acc$tables[[i]]))
    }
    if (i <= 2L) {
      # Each level's first cluster, by the cluster's code in this pass (an
      # effect that is the cluster is nested in it).
      key <- codes_by[[i]]
      for (k in seq_along(ctx$tables)) {
        if (!acc$nested[[i]][k] || identical(same[i], k)) next
        codes <- rows$codes[[k]]
        first_of <- acc$first[[i]][[k]]
        new <- is.na(first_of[codes])
        if (any(new)) first_of[codes[new]] <- key[new]
        if (any(first_of[codes] != key)) acc$nested[[i]][k] <- FALSE
        acc$first[[i]][[k]] <- first_of
      }
    }
  }
  for (i in seq_along(payload$by)) acc$sums[[i]] <- score_sums(codes_by[[i]], acc$sums[[i]])
  invisible()
}

# The coefficients and the bread's predictor columns folded into tables by
# level, for tolvane_fe_score_sums(): for each absorbed effect (A in its
# comment) theta's response less its kept columns times beta, and its kept
# columns times proj; for each effect folded as dummies (T) the (beta, proj)
# of its levels' columns (zero for the first level and columns not kept);
# bx and Px those of the predictors.
fe_score_tables <- function(ctx, payload) {
  keep <- as.integer(payload$keep)
  proj <- payload$proj
  kx <- ncol(proj)
  A <- lapply(payload$theta, function(th) {
    tk <- th[, 1L + keep, drop = FALSE]
    cbind(th[, 1L] - drop(tk %*% payload$beta), tk %*% proj)
  })
  L <- lengths(ctx$tables[ctx$dummies])
  nd <- sum(pmax(L - 1L, 0L))
  first <- 1L + cumsum(c(0L, pmax(L - 1L, 0L)))[seq_along(L)]
  p <- ncol(payload$theta[[1L]]) - 1L - nd
  by_column <- matrix(0, nd + p, 1L + kx)
  by_column[keep, ] <- cbind(payload$beta, proj)
  by_dummy <- lapply(seq_along(L), function(d) {
    m <- matrix(0, L[d], 1L + kx)
    if (L[d] > 1L) m[-1L, ] <- by_column[first[d] + seq_len(L[d] - 1L) - 1L, , drop = FALSE]
    m
  })
  xs <- nd + seq_len(p)
  list(absorbed = A, dummies = by_dummy, bx = by_column[xs, 1L],
       Px = by_column[xs, -1L, drop = FALSE])
}

fe_scores_step <- function(acc, rows, ctx, payload) {
  box <- new.env(parent = emptyenv())
  box$acc <- acc
  rm(acc)
  fe_scores_step_in(box, rows, ctx, payload)
  box$acc
}

fe_scores_merge <- function(a, b) {
  a$meat <- a$meat + b$meat
  a$n <- a$n + b$n
  for (i in seq_along(a$tables)) {
    g <- fe_codes_grow(a$tables[[i]], b$tables[[i]])
    a$tables[[i]] <- g$keys
    a$sums[[i]] <- fe_rows_for(a$sums[[i]], length(g$keys))
    gb <- length(b$tables[[i]])
    a$sums[[i]][g$codes, ] <- a$sums[[i]][g$codes, , drop = FALSE] +
        b$sums[[i]][seq_len(gb), , drop = FALSE]
    if (i <= 2L) {
      for (k in seq_along(a$first[[i]])) {
        fa <- a$first[[i]][[k]]
        fb <- g$codes[b$first[[i]][[k]]]
        both <- !is.na(fa) & !is.na(fb)
        a$nested[[i]][k] <- a$nested[[i]][k] && b$nested[[i]][k] && all(fa[both] == fb[both])
        fa[is.na(fa)] <- fb[is.na(fa)]
        a$first[[i]][[k]] <- fa
      }
    }
  }
  a
}

# The covariance of the kept coefficients (dummies' and predictors') for
# vcov = "hetero" or clusters, by a pass over ctx's source.  The residual
# degrees of freedom of the small-sample factor (n - 1) / (n - K) count K as
# the coefficients and the absorbed levels; with fixef_k = "nested" the
# levels of an effect nested in a cluster are left out of K (but for one,
# the constant they stand for), with "full" every level counts, as lm() with
# dummies counts them.  Two-way clustering adds the two clusters'
# covariances less the one of their cells, each times G / (G - 1) of the
# smallest G ("min") or of its own ("conventional").
fe_robust <- function(fit, ctx, vcov, fixef_k = "nested", cluster_df = "min", resid = NULL) {
  keep <- fit$keep
  beta <- fit$coef_all[keep]
  by <- vcov$cluster
  if (length(by) == 2L) {
    by <- c(by, list(list(vars = c(by[[1L]]$vars, by[[2L]]$vars), name = "cells")))
  }
  # The predictors' rows of the bread applied to every score, so that a
  # cluster's sums are one value per predictor (not per dummy too):
  # V = B_x. (sum s s') B_.x = sum (B_x. s)(B_x. s)'.
  bread <- tcrossprod(fit$rinv)
  nm <- names(fit$coef_all)[keep]
  xs <- which(nm %in% fit$xnames)
  proj <- bread[, xs, drop = FALSE]
  # A cluster that is one of the effects (the same variables) is coded by
  # that effect's codes.
  same <- vapply(seq_along(by), function(i) {
    if (i == 3L) return(NA_integer_)
    at <- which(vapply(ctx$effects, function(e) identical(e$vars, by[[i]]$vars), NA))
    if (length(at)) at[1L] else NA_integer_
  }, 0L)
  payload <- list(theta = fit$theta, beta = beta, keep = keep, by = by, clusters = vcov$cluster,
                  proj = proj, same = same)
  payload$tables <- fe_score_tables(list(tables = fit$tables, dummies = fit$dummies), payload)
  # A fit from a data frame's columns has its residuals at hand (see
  # R/fixed_effects_frame.R): no pass over the rows, but it counts as one.
  acc <- if (!is.null(resid)) fe_frame_scores(fit, ctx, resid, by, bread[xs, xs, drop = FALSE])
  if (is.null(acc)) {
    out <- fe_pass(ctx, "scores", payload)
    acc <- out$acc
  } else {
    out <- list(ctx = ctx)
    out$ctx$passes <- ctx$passes + 1L
  }
  n <- acc$n
  nested_levels <- 0
  if (length(by) && fixef_k == "nested") {
    # Levels of effects nested in a cluster variable are not parameters the
    # clusters' sums can see; the constant they stand for stays counted.
    nested <- Reduce(`|`, acc$nested[seq_len(min(2L, length(by)))])
    for (k in which(nested)) {
      levels_k <- sum(fit$level_weights[[k]] > 0)
      nested_levels <- nested_levels + levels_k - 1
    }
  }
  K <- fit$rank + fit$fe_params - nested_levels
  # HC0 leaves out the small-sample factor, as sandwich's type = "HC0".
  hc <- vcov$hc %||% "HC1"
  small <- hc == "HC1"
  if (!length(by)) {
    v <- if (small) acc$meat * n / (n - (fit$rank + fit$fe_params)) else acc$meat
    info <- list(type = "hetero", hc = hc, n = n)
  } else {
    Gs <- vapply(acc$tables, length, 0L)
    Gmin <- min(Gs[seq_len(min(2L, length(by)))])
    adj <- function(i) {
      G <- if (cluster_df == "min") Gmin else Gs[i]
      G / (G - 1)
    }
    meat <- 0
    for (i in seq_along(by)) {
      sign <- if (i == 3L) -1 else 1
      meat <- meat + sign * adj(i) * crossprod(acc$sums[[i]][seq_len(Gs[i]), , drop = FALSE])
    }
    v <- if (small) meat * (n - 1) / (n - K) else meat
    info <- list(type = "cluster", hc = hc,
                 clusters = stats::setNames(Gs[seq_len(min(2L, length(by)))],
                                                              vapply(vcov$cluster, `[[`, "",
                                                                  "name")),
                 n = n, K = K,
                 nested = which(Reduce(`|`, acc$nested[seq_len(min(2L, length(by)))])))
  }
  v <- (v + t(v)) / 2
  dimnames(v) <- list(nm[xs], nm[xs])
  list(v = v, info = info, passes = out$ctx$passes, reads = out$ctx$reads)
}

# The covariance of the coefficients in the fit's own terms (NA rows and
# columns for the aliased ones), of fits with absorbed effects and of
# instrumental variables alike.
fe_vcov_x <- function(fit, v) {
  nm <- names(fit$coefficients)
  full <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  kept <- intersect(nm, rownames(v))
  full[kept, kept] <- v[kept, kept]
  full
}

fe_iid <- function(fit) {
  sigma2 <- if (fit$df.residual > 0) fit$deviance / fit$df.residual else NaN
  v <- sigma2 * tcrossprod(fit$rinv)
  nm <- names(fit$coef_all)[fit$keep]
  dimnames(v) <- list(nm, nm)
  v
}

# The covariance asked for: the fit's own (vcov = NULL), iid from the
# factor, or a robust one by a pass over `data`.
fe_covariance <- function(object, vcov = NULL, data = NULL, fixef_k = c("nested", "full"),
                          cluster_df = c("min", "conventional"), chunk_rows = NULL, type = NULL,
                          cluster = NULL) {
  fixef_k <- check_match_arg(fixef_k)
  cluster_df <- check_match_arg(cluster_df)
  asked <- !is.null(vcov) || !is.null(type) || !is.null(cluster)
  if (!asked && fixef_k == "nested" && cluster_df == "min") {
    if (!is.null(data)) {
      arg_fail("data", sprintf(paste("is read only for a covariance other than the fit's own (%s):",
                                     "give vcov = \"hetero\", \"HC0\" or ~ g with it"),
                               describe_covariance(object$vcov_info)))
    }
    return(list(v = object$vcov_all, info = object$vcov_info))
  }
  wanted <- if (!asked) object$settings$vcov else fe_check_vcov(vcov, type, cluster)
  if (wanted$type == "iid") return(list(v = fe_iid(object), info = list(type = "iid")))
  if (is.null(data)) {
    arg_fail("data", sprintf(paste("must be given: a %s covariance is a pass over the rows the",
                                   "fit was fitted on, and the fit keeps none"), wanted$type))
  }
  ctx <- object$ctx
  if (!is.null(chunk_rows)) ctx$chunk_rows <- check_chunk_rows(chunk_rows)
  ctx$passes <- 0L
  ctx$src <- fe_open(data, ctx$model$request, ctx$chunk_rows, NULL, NULL,
                     ctx$read, NULL)
  if (ctx$src$kind == "stream") on.exit(ctx$src$source$close(), add = TRUE)
  fe_robust(object, ctx, wanted, fixef_k, cluster_df)[c("v", "info")]
}

#' @rdname fixef
#' @order 4
#' @export
vcov.foldlm_fe <- function(object, vcov = NULL, type = NULL, cluster = NULL, data = NULL,
                           fixef_k = c("nested", "full"), cluster_df = c("min", "conventional"),
                           chunk_rows = NULL, ...) {
  reject_dots("vcov()", names(formals(vcov.foldlm_fe)), ...)
  fe_vcov_x(object, fe_covariance(object, vcov, data, fixef_k, cluster_df, chunk_rows, type,
                                  cluster)$v)
}

# A method that takes no further arguments: any is an error naming it, and
# the method's argument it resembles.
fe_no_dots <- function(...) {
  if (!...length()) return(invisible(NULL))
  caller <- sys.call(sys.parent())[[1L]]
  fun <- sprintf("%s()", sub("\\.foldlm_fe$", "", deparse1(caller)))
  reject_dots(fun, names(formals(sys.function(sys.parent()))), ...)
}

#' @rdname fixef
#' @order 7
#' @export
coef.foldlm_fe <- function(object, ...) {
  check_dots_none(...)
  object$coefficients
}

#' @rdname fixef
#' @order 8
#' @export
nobs.foldlm_fe <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  object$nobs
}

#' @rdname fixef
#' @order 9
#' @export
deviance.foldlm_fe <- function(object, ...) {
  check_dots_none(...)
  object$deviance
}

#' @rdname fixef
#' @order 10
#' @export
df.residual.foldlm_fe <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

#' @rdname fixef
#' @order 11
#' @export
sigma.foldlm_fe <- function(object, ...) {
  check_dots_none(..., allowed = "use.fallback")
  if (object$df.residual > 0) sqrt(object$deviance / object$df.residual) else NaN
}

#' @rdname fixef
#' @order 12
#' @export
formula.foldlm_fe <- function(x, ...) x$full_formula

# --- fixed effects' levels --------------------------------------------------------

#' Fixed effects absorbed: foldlm(y ~ x | firm + year)
#'
#' @description
#' A formula \code{y ~ x1 + x2 | fe1 + fe2} in \code{\link{foldlm}} absorbs
#' the effects named after \code{|} (variables, or \code{a^b} for the cells
#' of \code{a} and \code{b}) instead of folding their dummies: the
#' coefficients, residual degrees of freedom and covariances are those of
#' \code{lm(y ~ x1 + x2 + factor(fe1) + factor(fe2))}, from any source
#' \code{foldlm} reads (data frame, file, database, chunk function,
#' partitions on a cluster), with \code{weights} and \code{subset}, in memory
#' of the order of the effects' levels times the predictors.
#' \code{fixef()} gives each level's estimate.
#' @param object,x a fit of \code{foldlm} with fixed effects (class
#'   \code{"foldlm_fe"}); for the print methods, what they print.
#' @param vcov the covariance, in the words every fit of the package takes:
#'   \code{"iid"}, \code{"hetero"} (heteroskedasticity-robust, HC1),
#'   \code{"HC0"}, \code{"HC1"} or a one-sided formula of one or two cluster
#'   variables (\code{~ firm}, \code{~ firm + year}, cells \code{~ a^b}).
#'   \code{"HC2"} and \code{"HC3"} need every row's leverage on the absorbed
#'   levels, which the fit does not keep: an error. Given to \code{foldlm} it
#'   is the fit's own covariance (one more pass over the data); given here
#'   with \code{data} it is computed by a pass over \code{data};
#'   \code{NULL} is the fit's own. A cluster missing in a row the fit uses
#'   is an error naming the cluster and the row.
#' @param type,cluster sandwich's words: \code{type = "HC0"} or
#'   \code{"HC1"} alone is \code{vcov = type}; \code{cluster = ~ g} is
#'   \code{vcov = ~ g}; with clusters, \code{type = "HC0"} leaves out the
#'   small-sample factor \eqn{(n - 1) / (n - K)}.
#' @param data the rows the fit was fitted on, as any source \code{foldlm}
#'   reads, for a covariance other than the fit's own.
#' @param fixef_k which absorbed levels the small-sample factor
#'   \eqn{(n - 1) / (n - K)} counts in \eqn{K}: \code{"nested"} leaves out
#'   the levels of an effect nested in a cluster (but one), \code{"full"}
#'   counts every level, as \code{lm} with dummies (and
#'   \code{sandwich::vcovCL} on it) counts them.
#' @param cluster_df with two-way clusters, the \eqn{G / (G - 1)} of the
#'   fewer clusters for every term (\code{"min"}) or each term's own
#'   (\code{"conventional"}, as \code{sandwich::vcovCL}).
#' @param chunk_rows rows per chunk of the pass (the fit's by default).
#' @param newdata a data frame of rows to predict; a row with a level the
#'   fit has not seen, or a missing value, gives \code{NA}.
#' @param parm,level the coefficients and level of the confidence
#'   intervals.
#' @param digits,n digits printed; levels printed per effect.
#' @param conf.int,conf.level confidence intervals in \code{tidy}.
#' @param ... for \code{confint} and \code{tidy}: passed on to
#'   \code{summary} (\code{vcov}, \code{data}, \dots); any other argument,
#'   and any argument of the other methods, is an error naming it (and the
#'   argument it resembles).
#' @details
#' The settings \code{foldlm} takes for a formula with \code{|}:
#' \describe{
#'   \item{\code{vcov = "iid"}}{the covariance of the fit, as above. The
#'     default is iid, as \code{lm}'s; the peer packages' fixed-effects
#'     regressions cluster by the first effect by default: give
#'     \code{vcov = ~ firm} for their standard errors. Every summary prints
#'     which covariance its standard errors use.}
#'   \item{\code{dummy_levels = 100}}{an effect with fewer levels is folded
#'     as dummy columns (its first level the reference), so that
#'     \code{firm + year} takes two passes; at least one effect, the one
#'     with most levels, is absorbed. \code{0} absorbs every effect.}
#'   \item{\code{fixef_tol = 1e-10}}{with two or more absorbed effects, the
#'     projection of every column on their dummies solves their normal
#'     equations \eqn{D'WD\theta = D'Wv}. The rows enter them only through
#'     the distinct combinations of their levels (with the combinations'
#'     summed weights), which are gathered once (from a data frame in
#'     memory, or in one more pass over any other source) and kept in
#'     memory; the equations are solved over them by conjugate gradients on
#'     the system left once the effect with most levels is eliminated
#'     exactly (the matrix of alternating projections between the effects,
#'     its diagonal the preconditioner), all columns at once on the fit's
#'     threads. The iterations stop when, for every column, the residual
#'     \eqn{r} of the normal equations (recomputed from the solution, not
#'     the recurrence's) has \eqn{\sum r^2 / w_l} at most
#'     \code{fixef_tol^2} times the same sum of their right-hand side, the
#'     sums over the levels \eqn{l} of every absorbed effect, \eqn{w_l} a
#'     level's summed weight. So \code{fixef_tol} is the relative residual
#'     of the equations, not the change of the effects between iterations:
#'     the projection, and so the coefficients, are then exact to about
#'     that fraction of each column's part explained by the effects. Beyond
#'     \code{options(tolvane.fe_max_tuples)} (default \code{2e7})
#'     distinct combinations they are not kept, and conjugate gradients on
#'     the whole system (the level weights the preconditioner) take one pass
#'     over the rows per iteration, to the same tolerance.}
#'   \item{\code{fixef_max_passes = NULL}}{at most this many iterations;
#'     by default 100,000 over the combinations kept in memory, or 1,000
#'     passes over the rows. A warning says when they did not reach
#'     \code{fixef_tol}.}
#'   \item{\code{drop_singletons = FALSE}}{\code{TRUE} drops the rows of
#'     levels seen once (and of levels left with one row once those are
#'     gone, until none is left); the summary says how many.}
#' }
#' With one absorbed effect the fit takes two passes: the first adds up
#' each level's weighted count and sums of the response and the
#' predictors, the second folds every row less its level's means (the
#' within estimator, exactly). The number of passes is \code{fit$passes}
#' and in the summary.
#'
#' From a stream (a CSV file, a database query, a chunk function) the
#' source is read once: the first pass writes each row's response,
#' predictors, weight and level codes (one 32-bit integer per absorbed or
#' dummy effect) to a binary file of the fit's own in \code{tempdir()}
#' (about \eqn{8(1 + p) + 4K} bytes a row for \eqn{p} predictors and
#' \eqn{K} effects, \eqn{8} more with weights), and the later passes (the
#' effects' solution, the fold, the robust or clustered scores) read that
#' back, one chunk at a time, so memory stays bounded by a chunk and the
#' level tables (the first chunk, read to describe the model, starts the
#' first pass), so a source that can be read only once, a database result
#' set, serves such a fit. \code{fit$reads} says how many times the source
#' itself was read. A clustered covariance whose clusters are not among the effects
#' reads the source once more, for the clusters' values. The file goes when
#' the fit ends, however it ends; when it cannot be written whole (no room
#' in \code{tempdir()}), the passes read the source again, and
#' \code{options(tolvane.fe_row_cache = FALSE)} always does. A predictor
#' constant within the levels of an
#' absorbed effect is aliased (\code{NA}), as in \code{lm}.
#'
#' The residual degrees of freedom count the absorbed levels as \code{lm}
#' counts the dummies it keeps: every level of one effect, and of a second
#' its levels less the groups of levels connected through shared rows;
#' beyond two absorbed effects, one level less per further effect.
#'
#' \code{summary} gives the full \eqn{R^2} (as \code{lm} with dummies) and
#' the within \eqn{R^2} (of the response less its projection on every
#' effect); with clusters, its t tests have the fewest clusters less one
#' degrees of freedom. \code{fixef} needs no pass: an absorbed effect's
#' levels come from the level sums the fit keeps; with two or more absorbed
#' effects every one after the first is 0 at its first level.
#'
#' The method is also registered for the \code{fixef} generics of
#' \pkg{nlme}, \pkg{plm} and \pkg{fixest}, each when that package is
#' loaded, so that \code{fixef(fit)} works whichever of them is attached
#' after \pkg{tolvane}.
#' @return
#' \code{fixef}: a list with one named vector per effect (class
#' \code{"fixef_foldlm_fe"}). \code{predict}: the fitted values of
#' \code{newdata}. \code{vcov}: the predictors' covariance.
#' \code{summary}: the coefficient table with the \eqn{R^2}s, passes and
#' levels. \code{tidy} and \code{glance} (registered for \pkg{generics}):
#' one row per coefficient, and one row of fit statistics.
#' @seealso
#' \code{\link{foldlm}}
#' @examples
#' if (requireNamespace("AER", quietly = TRUE)) {
#'   data("Grunfeld", package = "AER")
#'   fit <- foldlm(invest ~ value + capital | firm + year, Grunfeld, vcov = ~ firm)
#'   summary(fit)
#'   head(fixef(fit)$firm)
#'   predict(fit, Grunfeld[1:3, ])
#' }
#' @order 1
#' @export
# Estimates of each level of a fit's fixed effects (a generic of its own).
fixef <- function(object, ...) UseMethod("fixef")

# Registered too for the fixef() generics of packages a user may attach over
# ours, when each is loaded (no dependency on them). roxygen2 takes the
# function for a method of our own generic and refuses @exportS3Method
# pkg::fixef on it, so those directives are written out.
#' @rdname fixef
#' @order 2
#' @export
#' @rawNamespace S3method(nlme::fixef, foldlm_fe)
#' @rawNamespace S3method(plm::fixef, foldlm_fe)
#' @rawNamespace S3method(fixest::fixef, foldlm_fe)
# From the level sums kept by the fit: an absorbed effect's level is its
# projection of the response less that of the predictors times their
# coefficients; an effect folded as dummies has its dummies' coefficients
# (its first level 0).  With several absorbed effects each one after the
# first is shifted to be 0 at its first level, the first taking the shift.
fixef.foldlm_fe <- function(object, ...) {
  fe_no_dots(...)
  beta <- object$coef_all
  beta[is.na(beta)] <- 0
  cols <- names(beta)
  out <- vector("list", length(object$effects))
  names(out) <- names(object$effects)
  for (i in seq_along(object$absorbed)) {
    k <- object$absorbed[i]
    th <- object$theta[[i]]
    out[[k]] <- th[, 1L] - drop(th[, cols, drop = FALSE] %*% beta)
  }
  for (k in object$dummies) {
    levs <- object$tables[[k]]
    nm <- paste0(names(object$effects)[k], "::", fe_level_names(levs[-1L]))
    out[[k]] <- c(0, unname(beta[nm]))
  }
  a <- object$absorbed
  if (length(a) > 1L) {
    for (k in a[-1L]) {
      shift <- out[[k]][1L]
      out[[k]] <- out[[k]] - shift
      out[[a[1L]]] <- out[[a[1L]]] + shift
    }
  }
  for (k in seq_along(out)) names(out[[k]]) <- fe_level_names(object$tables[[k]])
  structure(out, class = "fixef_foldlm_fe")
}

# Level names: numbers written in full (1000000, not 1e+06).
fe_level_names <- function(keys) {
  if (is.numeric(keys)) format(keys, scientific = FALSE, trim = TRUE,
                               digits = 15) else as.character(keys)
}

#' @rdname fixef
#' @order 15
#' @export
print.fixef_foldlm_fe <- function(x, n = 5L, ...) {
  for (k in names(x)) {
    v <- x[[k]]
    cat(sprintf("%s: %d levels\n", k, length(v)))
    print(utils::head(v, n))
  }
  invisible(x)
}

# --- predictions ------------------------------------------------------------------

# The fitted value of new rows: the predictors' part and every effect's
# level estimate; a row with a level the fit has not seen, or a missing
# value, is NA.
# X b of newdata's rows from the predictors of a fit with absorbed effects
# (NA where a row lacks a value), before the effects' values are added.
fe_newdata_xb <- function(object, newdata) {
  n <- nrow(newdata)
  model <- object$description
  model$request$weights <- NULL
  model$request$subset <- NULL
  for (v in all.vars(model$terms[[2L]])) if (!v %in% names(newdata)) newdata[[v]] <- 1
  fr <- chunk_frame(model, prepare_chunk(model$request, newdata, "newdata"), "newdata")
  design <- final_design(model, fr, "newdata")
  rows <- if (is.null(design$rows)) seq_len(n) else design$rows
  x <- design$x
  if (model$intercept) x <- x[, -1L, drop = FALSE]
  b <- object$coefficients
  b[is.na(b)] <- 0
  eta <- rep(NA_real_, n)
  eta[rows] <- drop(x %*% b)
  eta
}

#' @rdname fixef
#' @order 5
#' @export
predict.foldlm_fe <- function(object, newdata, ...) {
  fe_no_dots(...)
  if (missing(newdata) || !is.data.frame(newdata)) {
    arg_fail("newdata", "must be a data frame of rows to predict (the fit keeps no rows)")
  }
  eta <- fe_newdata_xb(object, newdata)
  fe <- fixef(object)
  for (k in seq_along(object$effects)) {
    vals <- fe_values(newdata, object$effects[[k]]$vars, "newdata")
    codes <- fe_codes(object$tables[[k]], vals)
    eta <- eta + unname(fe[[k]])[codes]
  }
  names(eta) <- rownames(newdata)
  eta
}

# --- summary ----------------------------------------------------------------------

#' @rdname fixef
#' @order 3
#' @export
summary.foldlm_fe <- function(object, vcov = NULL, type = NULL, cluster = NULL, data = NULL,
                              fixef_k = c("nested", "full"), cluster_df = c("min", "conventional"),
                              chunk_rows = NULL, ...) {
  reject_dots("summary()", names(formals(summary.foldlm_fe)), ...)
  cov <- fe_covariance(object, vcov, data, fixef_k, cluster_df, chunk_rows, type, cluster)
  v <- fe_vcov_x(object, cov$v)
  est <- object$coefficients
  keep <- !is.na(est)
  se <- sqrt(diag(v))[keep]
  tval <- est[keep] / se
  # t tests on the residual degrees of freedom, or with clusters on the
  # fewest clusters less one.
  tdf <- if (identical(cov$info$type, "cluster")) min(cov$info$clusters) - 1 else object$df.residual
  table <- cbind(Estimate = est[keep], "Std. Error" = se, "t value" = tval,
                 "Pr(>|t|)" = 2 * stats::pt(abs(tval), tdf, lower.tail = FALSE))
  n <- object$nobs
  r2 <- 1 - object$deviance / object$tss
  within <- 1 - object$deviance / object$within_tss
  params <- n - object$df.residual
  structure(list(call = object$call, coefficients = table, vcov = v, vcov_info = cov$info,
                 sigma = sigma.foldlm_fe(object), df.residual = object$df.residual,
                 r.squared = r2, adj.r.squared = 1 - (1 - r2) * (n - 1) / object$df.residual,
                 within.r.squared = within,
                 adj.within.r.squared = 1 - (1 - within) * (n - params +
                                                            object$rank) / object$df.residual,
                 nobs = n, n_dropped = object$n_dropped, singletons = object$singletons %||% 0,
                 levels = stats::setNames(lengths(object$tables), names(object$effects)),
                 absorbed = names(object$effects)[object$absorbed],
                 dummies = names(object$effects)[object$dummies],
                 passes = object$passes, iterations = object$iterations,
                 fixef_tol = object$fixef_tol, fe_params = object$fe_params),
            class = "summary.foldlm_fe")
}

#' @rdname fixef
#' @order 14
#' @export
print.summary.foldlm_fe <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Observations: %d", as.integer(x$nobs)))
  if (x$n_dropped > 0) cat(sprintf(" (%d dropped with missing values)", as.integer(x$n_dropped)))
  if (x$singletons > 0) cat(sprintf(" (%d singletons dropped)", as.integer(x$singletons)))
  cat("\nFixed effects: ",
      paste(sprintf("%s (%d levels)", names(x$levels), x$levels), collapse = ", "),
      "\n", sep = "")
  cat(sprintf("  absorbed: %s%s\n", paste(x$absorbed, collapse = ", "),
              if (length(x$dummies)) sprintf("; folded as dummies: %s",
                                             paste(x$dummies, collapse = ", ")) else ""))
  cat(sprintf("Passes over the data: %d%s\n", x$passes,
              if (x$iterations > 0) sprintf(paste(" (the demeaning: %d iterations, to a relative",
                                                  "residual of %g)"),
                                            x$iterations, x$fixef_tol) else ""))
  info <- x$vcov_info
  cat("Standard errors: ", describe_covariance(info), "\n\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  cat(sprintf("\nResidual standard error: %s on %d degrees of freedom\n",
              format(signif(x$sigma, digits)), as.integer(x$df.residual)))
  cat(sprintf("R-squared: %s, adjusted: %s; within R-squared: %s\n",
              formatC(x$r.squared, digits = digits), formatC(x$adj.r.squared, digits = digits),
              formatC(x$within.r.squared, digits = digits)))
  invisible(x)
}

#' @rdname fixef
#' @order 13
#' @export
print.foldlm_fe <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  digits <- check_count(digits, upper = 22L)
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Fixed effects: ",
      paste(sprintf("%s (%d)", names(x$effects), lengths(x$tables)), collapse = ", "),
      sprintf("; %d passes\n", x$passes), sep = "")
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\n")
  invisible(x)
}

#' @rdname fixef
#' @order 6
#' @export
confint.foldlm_fe <- function(object, parm, level = 0.95, ...) {
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  covariance_args <- setdiff(names(formals(summary.foldlm_fe)), c("object", "..."))
  reject_dots("confint()", c("parm", "level", covariance_args), ..., allowed = covariance_args)
  s <- summary.foldlm_fe(object, ...)
  tab <- s$coefficients
  if (missing(parm)) parm <- rownames(tab)
  tdf <- if (identical(s$vcov_info$type,
                       "cluster")) min(s$vcov_info$clusters) - 1 else s$df.residual
  q <- stats::qt((1 + level) / 2, tdf)
  a <- (1 - level) / 2
  out <- cbind(tab[parm, 1L] - q * tab[parm, 2L], tab[parm, 1L] + q * tab[parm, 2L])
  dimnames(out) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                           digits = 3L), "%"))
  out
}

# --- broom ------------------------------------------------------------------------

#' @rdname fixef
#' @order 16
#' @usage \method{tidy}{foldlm_fe}(x, conf.int = FALSE, conf.level = 0.95, \dots)
#' @exportS3Method generics::tidy
tidy.foldlm_fe <- function(x, conf.int = FALSE,  # nolint: object_name_linter.
                           conf.level = 0.95, ...) {
  conf.int <- check_flag(conf.int)
  conf.level <- check_number(conf.level, lower = 0, upper = 1, open = "both")
  s <- summary.foldlm_fe(x, ...)
  tab <- s$coefficients
  out <- data.frame(term = rownames(tab), estimate = unname(tab[, 1L]),
                    std.error = unname(tab[, 2L]), statistic = unname(tab[, 3L]),
                    p.value = unname(tab[, 4L]), stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint.foldlm_fe(x, level = conf.level, ...)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  as_tidy_frame(out)
}

#' @rdname fixef
#' @order 17
#' @usage \method{glance}{foldlm_fe}(x, \dots)
#' @exportS3Method generics::glance
glance.foldlm_fe <- function(x, ...) {  # nolint: object_name_linter.
  fe_no_dots(...)
  s <- summary.foldlm_fe(x)
  as_tidy_frame(data.frame(r.squared = s$r.squared, adj.r.squared = s$adj.r.squared,
                           within.r.squared = s$within.r.squared, sigma = s$sigma,
                           nobs = as.integer(s$nobs), df.residual = s$df.residual,
                           deviance = x$deviance, passes = x$passes))
}
