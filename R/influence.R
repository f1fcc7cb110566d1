# Influence measures of a foldlm fit, as lm.influence() and the functions
# built on it define them, from one pass over the fit's rows: each row's
# leverage h, weighted residual e, leave-one-out sigma and change in the
# coefficients (X'WX)^-1 x_i w_i r_i / (1 - h_i) need only the fit's
# inverse triangle beside the row, so the pass holds one chunk and O(p^2).
# Rows of weight zero are no observations and are left out, as lm does.
# stats' dffits() and covratio() are not generics: dffits(fit, infl =
# influence(fit, data = d), res = infl$wt.res) gives lm's.

# The pieces lm.influence() returns: hat, coefficients (one row per
# observation, the estimable columns), sigma and wt.res.  Without `data`
# the fit's call is evaluated again for its rows, as update() does.
influence_pieces <- function(model, data, chunk_rows, do.coef = TRUE) {
  rinv <- model$rinv
  nm <- names(model$coefficients)[!model$aliased]
  sigma <- fit_sigma(model)
  rss <- model$deviance
  rdf <- model$df.residual
  parts <- list()
  pad <- excludes_na(model)
  pass_over(model, data, chunk_rows, function(p, chunk) {
    keep <- if (is.null(p$w)) rep(TRUE, length(p$resid)) else p$w != 0
    h <- p$hat[keep]
    h[h > 1 - 10 * .Machine$double.eps] <- 1
    e <- (p$sw * p$resid)[keep]
    loo <- ifelse(h < 1, sqrt(pmax(rss - e^2 / (1 - h), 0) / (rdf - 1)), sqrt(rss / (rdf - 1)))
    coef <- if (do.coef && length(rinv)) {
      # (X'WX)^-1 sqrt(w) x_i e_i / (1 - h_i), with (X'WX)^-1 = rinv rinv'.
      xt <- p$xt[keep, , drop = FALSE]
      scale <- ifelse(h < 1, e / (1 - h), 0)
      tcrossprod(xt %*% rinv, rinv) * scale
    }
    names <- p$names[keep]
    if (pad && length(p$rows) < length(p$in_subset)) {
      # na.exclude: the subset's rows dropped for missing values come back
      # as lm.influence() pads them (leverage and coefficient changes 0,
      # sigma the fit's, residual NA).
      # Rows of weight zero stay out, as above.
      wanted <- p$in_subset[!p$in_subset %in% p$rows[!keep]]
      at <- match(wanted, p$rows[keep])
      gone <- is.na(at)
      h <- replace(h[at], gone, 0)
      loo <- replace(loo[at], gone, sigma)
      e <- e[at]
      if (!is.null(coef)) {
        coef <- coef[at, , drop = FALSE]
        coef[gone, ] <- 0
      }
      names <- p$chunk_names[wanted]
    }
    parts[[length(parts) + 1L]] <<- list(hat = stats::setNames(h, names), coef = coef,
                                         sigma = stats::setNames(loo, names),
                                         wt.res = stats::setNames(e, names))
  })
  if (!length(parts)) abort_data("'data' holds no rows")
  pick <- function(what) unlist(lapply(parts, `[[`, what))
  out <- list(hat = pick("hat"), sigma = pick("sigma"), wt.res = pick("wt.res"))
  if (do.coef) {
    coef <- do.call(rbind, lapply(parts, `[[`, "coef"))
    if (is.null(coef)) coef <- matrix(0, length(out$hat), 0L)
    dimnames(coef) <- list(names(out$hat), nm)
    out <- c(out["hat"], list(coefficients = coef), out[c("sigma", "wt.res")])
  }
  out
}

# stats' influence.measures() and covratio() are not generics: they read
# the residuals and the QR decomposition an lm fit stores, which a fold does
# not keep.  The error of a method they call names what gives their table.
stats_influence_hint <- function() {
  fns <- list(stats::influence.measures, stats::covratio)
  for (i in rev(seq_len(sys.nframe()))) {
    if (any(vapply(fns, identical, NA, sys.function(i)))) {
      return(paste("stats' influence.measures() and covratio() read the residuals and QR an lm",
                   "or glm fit stores: influence_measures(fit) gives influence.measures()'",
                   "table (dffit, cov.r, ...) from one pass over the call's rows, or data = d"))
    }
  }
  NULL
}

influence_data <- function(model, data, what, ...) {
  if (missing(data) || is.null(data)) data <- fit_call_data(model, what)
  with_extras(data, ...)
}

#' Influence measures and lm's other accessors for a foldlm fit
#'
#' @description
#' Studentized residuals, changes in the coefficients when each row is left
#' out, and the pieces \code{lm.influence} returns, from one more pass over
#' the fit's rows; the accessors \code{kappa}, \code{labels},
#' \code{variable.names}, \code{case.names} and \code{weights} as for an
#' \code{lm} fit.
#' @param model,z,object,x a \code{"foldlm"} fit with a formula.
#' @param do.coef whether \code{influence} returns the changes in the
#'   coefficients.
#' @param data the rows again, any source \code{\link{residuals.foldlm}}
#'   takes. \code{influence} without it evaluates the fit's call's
#'   \code{data} again (as \code{update} does), so that functions calling
#'   \code{influence(fit)} find the rows.
#' @param chunk_rows rows read at a time.
#' @param full for \code{variable.names}, whether aliased coefficients are
#'   named too; \code{case.names(full = TRUE)} is not available (the fit
#'   keeps no record of the rows it dropped).
#' @param ... \code{weights} and \code{offset} vectors for a fit given
#'   them as vectors; for \code{kappa}, passed to \code{kappa.default}.
#' @details
#' The pass holds one chunk plus \eqn{O(p^2)} numbers beside the rows it
#' returns. Rows of weight zero are left out, as \code{lm.influence} leaves
#' them out. \code{stats::dffits} is not a generic: with
#' \code{infl <- influence(fit, data = d)},
#' \code{dffits(fit, infl, infl$wt.res)} gives lm's. \code{qr} and
#' \code{proj} need the orthogonal factor of all rows, which a fold does not
#' form: they are errors saying so (the triangle is \code{fit$factor$R}).
#' @return
#' As the methods for \code{lm} fits: named vectors per row, a matrix with a
#' row per observation and a column per estimable coefficient
#' (\code{dfbeta}, \code{dfbetas}), the list \code{lm.influence} returns
#' (\code{influence}), \code{NULL} weights for an unweighted fit.
#' @examples
#' fit <- foldlm(mpg ~ wt + hp, mtcars)
#' head(rstudent(fit, data = mtcars))
#' infl <- influence(fit)
#' head(dffits(fit, infl, infl$wt.res))
#' kappa(fit)
#' @order 1
#' @export
influence.foldlm <- function(model, do.coef = TRUE, data, chunk_rows = 100000L, ...) {
  do.coef <- check_flag(do.coef)
  chunk_rows <- check_chunk_rows(chunk_rows)
  influence_pieces(model, influence_data(model, data, "influence", ...), chunk_rows, do.coef)
}

#' @rdname influence.foldlm
#' @order 2
#' @export
rstudent.foldlm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("rstudent")
  infl <- influence_pieces(model, with_extras(data, ...), chunk_rows, do.coef = FALSE)
  r <- infl$wt.res / (infl$sigma * sqrt(1 - infl$hat))
  r[is.infinite(r)] <- NaN
  r
}

#' @rdname influence.foldlm
#' @order 3
#' @export
dfbeta.foldlm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("dfbeta")
  influence_pieces(model, with_extras(data, ...), chunk_rows)$coefficients
}

#' @rdname influence.foldlm
#' @order 4
#' @export
dfbetas.foldlm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("dfbetas")
  infl <- influence_pieces(model, with_extras(data, ...), chunk_rows)
  xxi <- rowSums(model$rinv^2)
  infl$coefficients / outer(infl$sigma, sqrt(xxi))
}

# --- what lm's other accessors give ------------------------------------------

#' @rdname influence.foldlm
#' @order 5
#' @export
# The condition number of the fit's triangle, as kappa() of an lm fit takes
# it from its QR's triangle.
kappa.foldlm <- function(z, ...) {
  # lm's triangle has the estimable columns first and the aliased ones after.
  base::kappa.default(factor_subset(z$factor, pivot_order(z))$R, ...)
}

pivot_order <- function(fit) c(which(!fit$aliased), which(fit$aliased))

#' @rdname influence.foldlm
#' @order 6
#' @export
labels.foldlm <- function(object, ...) {
  check_dots_none(...)
  check_has_terms(object, "labels")
  tl <- attr(object$terms, "term.labels")
  asgn <- object$assign[!object$aliased]
  tl[unique(asgn[asgn > 0L])]
}

#' @rdname influence.foldlm
#' @order 7
#' @export
variable.names.foldlm <- function(object, full = FALSE, ...) {
  full <- check_flag(full)
  check_dots_none(...)
  nm <- names(object$coefficients)
  if (full) nm[pivot_order(object)] else nm[!object$aliased]
}

#' @rdname influence.foldlm
#' @order 8
#' @export
# The names of the rows the fit used (as case.names() of an lm fit), from
# one pass over `data`.
case.names.foldlm <- function(object, full = FALSE, data, chunk_rows = 100000L, ...) {
  full <- check_flag(full)
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("case.names")
  if (full) arg_fail("full", "is not available: a foldlm fit keeps no record of rows dropped")
  out <- character()
  pass_over(object, with_extras(data, ...), chunk_rows, function(p, chunk) {
    out <<- c(out, p$names)
  }, hat = FALSE)
  out
}

#' @rdname influence.foldlm
#' @order 9
#' @export
# The prior weights of the rows the fit used, NULL for an unweighted fit,
# as weights() of an lm fit.
weights.foldlm <- function(object, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (!isTRUE(full_fit(object)$description$weighted)) return(NULL)
  if (missing(data)) stop_no_data("weights")
  out <- numeric()
  pass_over(object, with_extras(data, ...), chunk_rows, function(p, chunk) {
    out <<- c(out, p$w)
  }, hat = FALSE)
  out
}

#' @rdname influence.foldlm
#' @order 10
#' @export
qr.foldlm <- function(x, ...) {
  abort_argument(paste("qr(): a foldlm fit keeps the triangle R of its QR decomposition, not",
                       "the n x p orthogonal part, which needs every row at once: use",
                       "lm() on data that fit in memory for qr(); the triangle is",
                       "fit$factor$R"))
}

#' @rdname influence.foldlm
#' @order 11
#' @export
proj.foldlm <- function(object, ...) {
  abort_argument(paste("proj(): the projections are n x (terms) values built from the fit's",
                       "QR with every row: a foldlm fit keeps the triangle only; for each",
                       "term's contribution to given rows use predict(fit, newdata = d,",
                       "type = \"terms\")"))
}
