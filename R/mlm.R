# Several responses in one fit, as lm()'s "mlm": foldlm(cbind(y1, y2) ~ x, data).
#
# One model is folded: the first response on the right-hand side's columns
# and the other responses as columns after them (as multiple estimation
# folds its union, R/multiple.R). Its factor is a square root of the Gram
# matrix of [X, Y2, ..., Yk, Y1], so every response's fit is cut from it
# (submodel_fit()), and the triangle of [X, Y] retriangulated from it gives
# the rest: its X-Y block holds Q'Y (each term's rows for anova()) and its
# trailing block R_YY the residual SSP, R_YY' R_YY.

# The responses of cbind(...) on a formula's left-hand side (NULL when it is
# not cbind()), each with the column name cbind() gives it.
mlm_responses <- function(formula) {
  lhs <- formula[[2L]]
  is_cbind <- function(e) is.call(e) && identical(e[[1L]], as.name("cbind"))
  # y ~ x | endo ~ z is (y ~ x | endo) ~ z
  if (is.call(lhs) && identical(lhs[[1L]], as.name("~")) && length(lhs) == 3L &&
      is_cbind(lhs[[2L]])) {
    arg_fail("formula", paste("cannot take instruments (| endo ~ z) with cbind() responses: fit",
                              "each response on its own, y1 ~ x | endo ~ z"))
  }
  if (!is_cbind(lhs)) return(NULL)
  responses <- as.list(lhs)[-1L]
  if (!length(responses)) arg_fail("formula", "cbind() on the left-hand side names no response")
  given <- names(responses) %||% rep("", length(responses))
  labels <- vapply(seq_along(responses), function(j) {
    if (nzchar(given[j])) return(given[j])
    e <- responses[[j]]
    if (is.symbol(e)) as.character(e) else ""
  }, "")
  list(responses = unname(responses), labels = labels)
}

# The fit of cbind(...) ~ rhs; `call` is the caller's foldlm() call, evaluated
# in `env`.
fit_mlm <- function(formula, mlm, call, env) {
  rhs <- formula[[3L]]
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    arg_fail("formula", paste("cannot take absorbed effects (| fe) with cbind() responses: fit",
                              "each response by multiple estimation, c(y1, y2) ~ x | fe"))
  }
  responses <- mlm$responses
  if (length(responses) == 1L) {
    # lm() fits cbind(y) ~ x as the plain model of y.
    one <- call
    one$formula <- model_formula(responses[[1L]], rhs_parts(rhs), NULL, environment(formula))
    return(eval(one, env))
  }
  parts <- rhs_parts(rhs)
  if (any(vapply(parts, function(p) is_stepwise(p$expr), NA))) {
    arg_fail("formula", paste("cannot take sw(), csw() and the like with cbind() responses;",
                              "c(y1, y2) ~ csw(a, b) fits each model"))
  }
  if ("." %in% all.vars(rhs)) {
    arg_fail("formula", "cannot take '.' with cbind() responses: name the right-hand side's terms")
  }
  for (what in c("split", "fsplit", "refine")) {
    if (!is.null(call[[what]]) && !isFALSE(eval(call[[what]], env))) {
      arg_fail(what, "is not available with cbind() responses")
    }
  }
  rhs_vars <- vapply(as.list(attr(stats::terms(formula[-2L]), "variables"))[-1L], variable_name, "")
  both <- intersect(vapply(responses, variable_name, ""), rhs_vars)
  if (length(both)) {
    arg_fail("formula", sprintf("names %s both as a response and on the right-hand side",
                                paste(both, collapse = ", ")))
  }
  f_env <- environment(formula)
  # Offsets (offset() terms and the offset argument) apply to every
  # response, as lm() subtracts them from each column: the responses less
  # the offset are folded, and the offset itself as a column, whose sums
  # give lm()'s R^2 (about the fitted values with the offset) and whose
  # values the fitted values add back.
  is_offset <- vapply(parts, function(p) {
    is.call(p$expr) && identical(p$expr[[1L]], as.name("offset"))
  }, NA)
  offset_exprs <- c(lapply(parts[is_offset], function(p) p$expr[[2L]]),
                    if (!is.null(call$offset)) list(call$offset))
  parts <- parts[!is_offset]
  offset_expr <- NULL
  offset_column <- NULL
  if (length(offset_exprs)) {
    offset_expr <- Reduce(function(a, b) call("+", a, b), offset_exprs)
    responses <- lapply(responses, function(e) call("I", call("-", e, call("(", offset_expr))))
    offset_term <- call("I", offset_expr)
    offset_column <- variable_name(offset_term)
    call$offset <- NULL
  }
  others <- lapply(c(responses[-1L], if (!is.null(offset_expr)) list(offset_term)),
                   function(e) list(expr = e, sign = 1))
  one <- call
  one$formula <- model_formula(responses[[1L]], c(parts, others), NULL, f_env)
  union <- eval(one, env)
  classes <- attr(union$terms, "dataClasses")
  for (e in responses[-1L]) {
    name <- variable_name(e)
    if (!identical(unname(classes[name]), "numeric") || !name %in% names(union$coefficients)) {
      abort_data(sprintf("the response %s of cbind() must be a numeric variable (it is %s)", name,
                         if (is.na(classes[name])) "not one" else classes[name]))
    }
  }
  k <- length(responses)
  fits <- lapply(responses, function(e) {
    f <- model_formula(e, parts, NULL, f_env)
    sub <- submodel_fit(union, f)
    if (is.null(sub) || inherits(sub, "no_submodel")) {
      why <- if (inherits(sub, "no_submodel")) paste0(": ", attr(sub, "reason")) else ""
      abort_data(sprintf("the model of the response %s cannot be fitted from the fold%s",
                         variable_name(e), why))
    }
    sub$call <- union$call
    sub$call$formula <- f
    sub
  })
  labels <- mlm$labels
  names(fits) <- labels
  # The triangle of [X, Y1, ..., Yk] without the aliased columns of X (as
  # each response's own fit judges them), from the union's square root of
  # the Gram matrix of its columns (X and Y2.., Yk, in the union's order)
  # and Y1.
  union_names <- names(union$coefficients)
  q <- length(union_names)
  x_names <- names(fits[[1L]]$coefficients)
  p <- length(x_names)
  aliased <- fits[[1L]]$aliased
  keep <- which(!aliased)
  r <- length(keep)
  x_cols <- match(x_names[keep], union_names)
  y_cols <- c(q + 1L, match(vapply(responses[-1L], variable_name, ""), union_names))
  if (anyNA(x_cols) || anyNA(y_cols)) {
    abort_data("internal error: the fold of cbind() responses lacks a column of the model")
  }
  R <- union$factor$R
  R[lower.tri(R)] <- 0
  full <- matrix(0, q + 1L, q + 1L)
  full[seq_len(q), seq_len(q)] <- R
  full[seq_len(q), q + 1L] <- union$factor$z
  full[q + 1L, q + 1L] <- sqrt(union$factor$rss)
  tri <- qr.R(qr(full[, c(x_cols, y_cols), drop = FALSE], tol = 0))
  yy <- r + seq_len(k)
  effects <- tri[seq_len(r), yy, drop = FALSE]
  ssp <- crossprod(tri[yy, yy, drop = FALSE])
  dimnames(ssp) <- list(labels, labels)
  dimnames(effects) <- list(x_names[keep], labels)
  coef <- vapply(fits, function(f) f$coefficients[x_names], numeric(p))
  if (p == 1L) coef <- matrix(coef, 1L)
  dimnames(coef) <- list(x_names, labels)
  unscaled <- matrix(NA_real_, p, p, dimnames = list(x_names, x_names))
  if (r > 0L) unscaled[keep, keep] <- chol2inv(tri[seq_len(r), seq_len(r), drop = FALSE])
  if (!is.null(offset_column)) {
    fits <- mlm_offset_mss(fits, full, x_cols, match(offset_column, union_names), keep, x_names)
  }
  first <- fits[[1L]]
  # The first response's terms (their bases fixed by the fit) with the
  # cbind() of every response as their response, as lm()'s mlm has them.
  tt <- first$terms
  lhs <- formula[[2L]]
  tt[[2L]] <- lhs
  for (a in c("variables", "predvars")) {
    v <- attr(tt, a)
    if (!is.null(v)) {
      v[[2L]] <- lhs
      attr(tt, a) <- v
    }
  }
  fac <- attr(tt, "factors")
  if (length(fac)) {
    rownames(fac)[1L] <- variable_name(lhs)
    attr(tt, "factors") <- fac
  }
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) {
    names(classes)[1L] <- variable_name(lhs)
    classes[1L] <- paste0("nmatrix.", k)
    attr(tt, "dataClasses") <- classes  # nolint: object_name_linter.
  }
  structure(list(coefficients = coef, fits = fits, union = union, offset_expr = offset_expr,
                 offset_column = offset_column,
                 y_columns = union_names[y_cols[-1L]], ssp = ssp, effects = effects,
                 cov_unscaled = unscaled, aliased = aliased,
                 rank = r, assign = first$assign, df.residual = first$df.residual,
                 nobs = first$nobs, n_dropped = union$n_dropped, weighted = !is.null(call$weights),
                 terms = tt, formula = formula, call = call,
                 reads = attr(union, "reads") %||% 1L),
            class = "foldlm_mlm")
}

# Each response's model sum of squares as lm() has it with an offset o:
# the weighted sum of squares of f = X b + o about its weighted mean (about
# zero without an intercept), from the Gram matrix of the model's columns
# and the offset column (the rows of `full`, a square root of it).
mlm_offset_mss <- function(fits, full, x_cols, o_col, keep, x_names) {
  gram <- crossprod(full[, c(x_cols, o_col), drop = FALSE])
  r <- length(x_cols)
  xo <- gram[seq_len(r), r + 1L]
  oo <- gram[r + 1L, r + 1L]
  lapply(fits, function(fit) {
    b <- fit$coefficients[x_names[keep]]
    xb <- drop(gram[seq_len(r), seq_len(r), drop = FALSE] %*% b)
    ff <- sum(b * xb) + 2 * sum(b * xo) + oo
    intercept <- attr(fit$terms, "intercept") == 1L && r > 0L &&
      x_names[keep][1L] == "(Intercept)"
    fit$mss <- if (intercept) ff - (xb[1L] + xo[1L])^2 / gram[1L, 1L] else ff
    fit
  })
}

#' Several responses in one linear model
#'
#' @description
#' With \code{cbind()} on the left-hand side, \code{\link{foldlm}} fits one
#' linear model of several responses, as \code{lm()} fits an \code{"mlm"}:
#' \code{foldlm(cbind(y1, y2) ~ x + g, data)} reads the data once, from any
#' source (a data frame, a file in chunks, partitions, a chunk function),
#' and returns a fit of class \code{"foldlm_mlm"}.
#' @param object,x,formula a \code{"foldlm_mlm"} fit.
#' @param newdata a data frame of rows to predict.
#' @param parm which coefficients, by name (\code{"y1:x"}) or number.
#' @param level the confidence level.
#' @param complete whether aliased coefficients are kept (as \code{NA}).
#' @param test the multivariate test: \code{"Pillai"}, \code{"Wilks"},
#'   \code{"Hotelling-Lawley"} or \code{"Roy"}.
#' @param tol the tolerance of the residual SSP's rank, as \code{anova.mlm}'s.
#' @param data the rows the fit was fitted on, read again (a data frame, a
#'   file, partitions, a chunk function that can start again), for
#'   \code{residuals} and \code{fitted}.
#' @param chunk_rows rows read at a time by that pass.
#' @param ... for \code{anova}, further nested \code{"foldlm_mlm"} fits;
#'   for \code{print}, passed to \code{print}; otherwise unused.
#' @details
#' The first response is folded on the right-hand side's columns and the
#' other responses as columns after them, so the triangular factor is that
#' of \eqn{[X, Y]}: every response's fit is cut from it, and its trailing
#' block \eqn{R_{YY}} gives the residual sums of squares and products,
#' \eqn{R_{YY}' R_{YY}} (\code{SSD()}, \code{estVar()}). Each fit is equal to
#' \code{lm()}'s on the same rows: a row missing in any response is dropped
#' for all of them, as \code{lm()} drops it.
#'
#' \code{coef} is the matrix of coefficients, a column per response;
#' \code{vcov} the Kronecker product of the residual covariance and
#' \eqn{(X'X)^{-1}}, named \code{"y1:(Intercept)"} as \code{lm}'s;
#' \code{sigma}, \code{deviance} give one value per response; \code{summary}
#' a \code{"listof"} of each response's \code{\link{summary.foldlm}},
#' named \code{"Response y1"}; \code{predict} a matrix; \code{anova} the
#' multivariate tests of \code{anova.mlm}, of each term in turn, or of
#' nested fits against the largest. With weights each of these is the
#' weighted fit's: \code{lm()}'s \code{vcov}, \code{SSD} and \code{anova}
#' stop for a weighted \code{"mlm"}, here the residual SSP is that of the
#' weighted residuals, and \code{sigma} is \code{summary}'s.
#'
#' Offsets (\code{offset()} terms and the \code{offset} argument) are
#' subtracted from every response, as \code{lm()} subtracts them: the
#' responses less the offset are folded, with the offset as one more column,
#' so that \code{summary}'s \eqn{R^2} and F are \code{lm()}'s (about the
#' fitted values with the offset), and \code{predict} and \code{fitted} add
#' it back.
#'
#' Not available with \code{cbind()}: absorbed effects
#' (\code{| fe}), stepwise right-hand sides, \code{split} and \code{refine}
#' (fit each response by multiple estimation, \code{c(y1, y2) ~ x}, see
#' \code{\link{foldlm_multi}}), and instruments (fit each response on its
#' own). \code{residuals(fit, data = )} and
#' \code{fitted(fit, data = )} read the rows again once, as for one
#' response (\code{\link{residuals.foldlm}}), and give a matrix with a
#' column per response. A response must be a numeric variable. \code{cbind()} of
#' one response is that response's plain fit, as for \code{lm()}.
#' @return
#' \code{foldlm} returns a list of class \code{"foldlm_mlm"} with
#' \code{coefficients} (a matrix), \code{fits} (each response's
#' \code{"foldlm"} fit), \code{ssp} (the residual SSP), \code{effects} (the
#' X-Y block of the triangle), \code{rank}, \code{df.residual}, \code{nobs},
#' \code{terms} and \code{call}.
#' @seealso \code{\link{foldlm}}, \code{\link{lm}}, \code{\link{foldlm_multi}}
#' @examples
#' fit <- foldlm(cbind(mpg, qsec) ~ wt + factor(cyl), mtcars, chunk_rows = 10)
#' coef(fit)
#' all.equal(vcov(fit), vcov(lm(cbind(mpg, qsec) ~ wt + factor(cyl), mtcars)))
#' summary(fit)[["Response qsec"]]
#' anova(fit, test = "Wilks")
#' predict(fit, mtcars[1:3, ])
#' @keywords regression multivariate
#' @name foldlm_mlm
#' @order 1
#' @export
print.foldlm_mlm <- function(x, ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  print(format(x$coefficients, digits = max(3L, getOption("digits") - 3L)), print.gap = 2L,
        quote = FALSE, ...)
  cat("\n")
  invisible(x)
}

#' @rdname foldlm_mlm
#' @order 2
#' @export
coef.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  object$coefficients
}

#' @rdname foldlm_mlm
#' @order 3
#' @export
vcov.foldlm_mlm <- function(object, complete = TRUE, ...) {
  complete <- check_flag(complete)
  check_dots_none(...)
  unscaled <- object$cov_unscaled
  if (!complete) unscaled <- unscaled[!object$aliased, !object$aliased, drop = FALSE]
  kronecker(mlm_est_var(object), unscaled, make.dimnames = TRUE)
}

mlm_est_var <- function(object) object$ssp / object$df.residual

#' @rdname foldlm_mlm
#' @order 4
#' @export
sigma.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  sqrt(diag(object$ssp) / object$df.residual)
}

#' @rdname foldlm_mlm
#' @order 5
#' @export
deviance.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  diag(object$ssp)
}

#' @rdname foldlm_mlm
#' @order 6
#' @export
nobs.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  object$nobs
}

#' @rdname foldlm_mlm
#' @order 7
#' @export
df.residual.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  object$df.residual
}

#' @rdname foldlm_mlm
#' @order 8
#' @export
formula.foldlm_mlm <- function(x, ...) x$formula

#' @rdname foldlm_mlm
#' @order 8
#' @export
terms.foldlm_mlm <- function(x, ...) x$terms

#' @rdname foldlm_mlm
#' @order 9
#' @export
summary.foldlm_mlm <- function(object, ...) {
  labels <- names(object$fits)
  empty <- !nzchar(labels)
  labels[empty] <- paste0("Y", seq_along(labels))[empty]
  out <- lapply(object$fits, summary, ...)
  names(out) <- paste("Response", labels)
  structure(out, class = "listof")
}

#' @rdname foldlm_mlm
#' @order 10
#' @export
confint.foldlm_mlm <- function(object, parm, level = 0.95, ...) {
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  check_dots_none(...)
  v <- vcov(object)
  est <- stats::setNames(as.vector(object$coefficients), rownames(v))
  if (missing(parm)) parm <- names(est) else if (is.numeric(parm)) parm <- names(est)[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  t <- stats::qt(a, object$df.residual)
  se <- sqrt(diag(v))[parm]
  out <- cbind(est[parm] + se * t[1L], est[parm] + se * t[2L])
  dimnames(out) <- list(parm, paste(format(100 * a, trim = TRUE, scientific = FALSE,
                                           digits = 3L), "%"))
  out
}

#' @rdname foldlm_mlm
#' @order 11
#' @export
predict.foldlm_mlm <- function(object, newdata, ...) {
  check_dots_none(...)
  if (missing(newdata) || !is.data.frame(newdata)) {
    arg_fail("newdata", "must be a data frame of rows to predict (the fit keeps no rows)")
  }
  # Each response's fit warns alike (a rank-deficient design): once is enough.
  seen <- character()
  out <- withCallingHandlers(vapply(object$fits, function(f) {
    p <- stats::predict(f, newdata)
    if (length(p) != nrow(newdata)) arg_fail("newdata", "has missing values in the model's terms")
    p
  }, numeric(nrow(newdata))), warning = function(w) {
    if (conditionMessage(w) %in% seen) invokeRestart("muffleWarning")
    seen <<- c(seen, conditionMessage(w))
  })
  if (nrow(newdata) == 1L) out <- matrix(out, 1L, dimnames = list(NULL, names(object$fits)))
  if (!is.null(object$offset_expr)) {
    out <- out + eval(object$offset_expr, newdata, environment(object$formula))
  }
  rownames(out) <- rownames(newdata)
  out
}

#' @rdname foldlm_mlm
#' @order 12
#' @export
residuals.foldlm_mlm <- function(object, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("residuals")
  mlm_pass(object, method_extras("residuals()", data, ...), chunk_rows, "residuals")
}

#' @rdname foldlm_mlm
#' @order 12
#' @export
fitted.foldlm_mlm <- function(object, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("fitted")
  mlm_pass(object, method_extras("fitted()", data, ...), chunk_rows, "fitted")
}

# Residuals or fitted values of every response from one pass over the rows
# of the fit: each chunk's design of the folded model holds the model's
# columns and the responses after the first, so X B and Y come from it.
mlm_pass <- function(object, data, chunk_rows, what) {
  union <- object$union
  # Every column of the fold is wanted, a response aliased with the
  # model's columns too (the pass's own coefficients are not used).
  union$aliased[] <- FALSE
  pad <- excludes_na(union)
  keep <- !object$aliased
  B <- object$coefficients[keep, , drop = FALSE]
  x_names <- rownames(B)
  parts <- list()
  pass_over(union, data, chunk_rows, hat = FALSE, pass = paste0(what, "()"), function(p, chunk) {
    fit <- p$x[, x_names, drop = FALSE] %*% B
    out <- if (what == "fitted") {
      if (is.null(object$offset_column)) fit else fit + p$x[, object$offset_column]
    } else {
      cbind(p$y, p$x[, object$y_columns, drop = FALSE]) - fit
    }
    names <- p$names
    if (pad && length(p$rows) < length(p$in_subset)) {
      # na.exclude: the subset's rows with a missing value kept as NA, as lm's naresid().
      at <- match(p$in_subset, p$rows)
      out <- out[at, , drop = FALSE]
      names <- p$chunk_names[p$in_subset]
    }
    dimnames(out) <- list(names, colnames(B))
    parts[[length(parts) + 1L]] <<- out
  })
  if (!length(parts)) abort_data("'data' holds no rows")
  do.call(rbind, parts)
}

#' @rdname foldlm_mlm
#' @order 13
#' @importFrom stats SSD
#' @export
SSD.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  structure(list(SSD = object$ssp, call = object$call, df = object$df.residual), class = "SSD")
}

#' @rdname foldlm_mlm
#' @order 13
#' @importFrom stats estVar
#' @export
estVar.foldlm_mlm <- function(object, ...) {
  check_dots_none(...)
  mlm_est_var(object)
}

mlm_tests <- c("Pillai", "Wilks", "Hotelling-Lawley", "Roy")

# The statistic, its approximate F and degrees of freedom from the
# eigenvalues of H E^-1, for hypothesis df q and residual df `df_res`.
mlm_statistic <- function(test, eig, q, df_res) {
  p <- length(eig)
  switch(test,
    Pillai = {
      stat <- sum(eig / (1 + eig))
      s <- min(p, q)
      n <- 0.5 * (df_res - p - 1)
      m <- 0.5 * (abs(p - q) - 1)
      a <- 2 * m + s + 1
      b <- 2 * n + s + 1
      c(stat, (b / a * stat) / (s - stat), s * a, s * b)
    },
    Wilks = {
      stat <- prod(1 / (1 + eig))
      a <- df_res - 0.5 * (p - q + 1)
      b <- (p * q - 2) / 4
      d <- p^2 + q^2 - 5
      d <- if (d > 0) sqrt(((p * q)^2 - 4) / d) else 1
      c(stat, ((stat^(-1 / d) - 1) * (a * d - 2 * b)) / p / q, p * q, a * d - 2 * b)
    },
    "Hotelling-Lawley" = {
      stat <- sum(eig)
      m <- 0.5 * (abs(p - q) - 1)
      n <- 0.5 * (df_res - p - 1)
      s <- min(p, q)
      a <- 2 * m + s + 1
      b <- 2 * (s * n + 1)
      c(stat, (b * stat) / s / s / a, s * a, b)
    },
    Roy = {
      stat <- max(eig)
      a <- max(p, q)
      b <- df_res - a + q
      c(stat, (b * stat) / a, a, b)
    })
}

# Each hypothesis SSP in `hyp` tested against the residual SSP `resid`
# (scaled as anova.mlm scales them, so that responses of any magnitude are
# judged alike): a matrix of the statistic, approximate F, its df and p.
mlm_test_table <- function(hyp, df, resid, df_res, test, tol, scale_with) {
  sc <- sqrt(diag(resid))
  D <- sqrt(sc^2 + scale_with)
  sc <- ifelse(sc / D < 1e-06, 1, 1 / sc)
  scm <- tcrossprod(sc)
  rss_qr <- qr(resid * scm, tol = tol)
  if (rss_qr$rank < ncol(resid)) {
    abort_data(sprintf(paste("the residual SSP has rank %d < %d: a response is a linear function",
                             "of the others or of the model's columns"), rss_qr$rank, ncol(resid)))
  }
  out <- matrix(NA_real_, length(hyp), 5L,
                dimnames = list(NULL, c(test, "approx F", "num Df", "den Df", "Pr(>F)")))
  for (i in seq_along(hyp)) {
    if (is.null(hyp[[i]])) next
    sg <- sign(df[i])
    eig <- Re(eigen(qr.coef(rss_qr, sg * hyp[[i]] * scm), symmetric = FALSE,
                    only.values = TRUE)$values)
    out[i, 1:4] <- mlm_statistic(test, eig, sg * df[i], df_res)
    ok <- out[i, 2L] >= 0 && out[i, 3L] > 0 && out[i, 4L] > 0
    if (!is.na(ok) && ok) out[i, 5L] <- stats::pf(out[i, 2L], out[i, 3L], out[i, 4L],
                                                  lower.tail = FALSE)
  }
  out
}

#' @rdname foldlm_mlm
#' @order 14
#' @export
anova.foldlm_mlm <- function(object, ..., test = c("Pillai", "Wilks", "Hotelling-Lawley", "Roy"),
                             tol = 1e-7) {
  test <- check_match_arg(test, mlm_tests)
  tol <- check_number(tol, lower = 0, upper = 1)
  others <- list(...)
  if (length(others)) return(mlm_anova_list(c(list(object), others), test, tol))
  asgn <- object$assign[!object$aliased]
  if (!length(asgn)) abort_data("the model has no estimable coefficient to test")
  labels <- c("(Intercept)", attr(object$terms, "term.labels"))[1L + unique(asgn)]
  rows <- split(seq_along(asgn), factor(asgn, levels = unique(asgn)))
  ss <- lapply(rows, function(i) crossprod(object$effects[i, , drop = FALSE]))
  df <- lengths(rows)
  scale_with <- rowSums(vapply(ss, diag, numeric(ncol(object$ssp))))
  stats <- mlm_test_table(ss, df, object$ssp, object$df.residual, test, tol, scale_with)
  table <- data.frame(Df = c(df, object$df.residual), rbind(stats, NA), check.names = FALSE)
  row.names(table) <- c(labels, "Residuals")
  structure(table, heading = "Analysis of Variance Table\n", class = c("anova", "data.frame"))
}

mlm_anova_list <- function(fits, test, tol) {
  if (!all(vapply(fits, inherits, NA, "foldlm_mlm"))) {
    arg_fail("...", "must be further fits of cbind() responses (\"foldlm_mlm\")")
  }
  lhs <- vapply(fits, function(f) deparse1(f$formula[[2L]]), "")
  if (any(lhs != lhs[1L])) {
    arg_fail("...", sprintf("holds fits of other responses (%s) than the first's (%s)",
                            paste(unique(lhs[lhs != lhs[1L]]), collapse = ", "), lhs[1L]))
  }
  n <- vapply(fits, function(f) f$nobs, 1)
  if (any(n != n[1L])) abort_data("the models were not all fitted to the same number of rows")
  m <- length(fits)
  resdf <- vapply(fits, function(f) as.numeric(f$df.residual), 1)
  df <- c(NA, diff(resdf))
  delta <- lapply(seq_len(m - 1L), function(i) fits[[i + 1L]]$ssp - fits[[i]]$ssp)
  pp <- ncol(fits[[1L]]$ssp)
  gen_var <- vapply(fits, function(f) det(mlm_est_var(f))^(1 / pp), 1)
  table <- data.frame(resdf, df, gen_var)
  dimnames(table) <- list(seq_len(m), c("Res.Df", "Df", "Gen.var."))
  big <- order(resdf)[1L]
  scale_with <- apply(abs(vapply(delta, diag, numeric(pp))), 1L, max)
  stats <- mlm_test_table(c(list(NULL), delta), df, fits[[big]]$ssp, resdf[big], test, tol,
                          scale_with)
  rownames(stats) <- seq_len(m)
  table <- cbind(table, stats)
  variables <- vapply(fits, function(f) paste(deparse(f$formula), collapse = "\n"), "")
  topnote <- paste0("Model ", format(seq_len(m)), ": ", variables, collapse = "\n")
  structure(table, heading = c("Analysis of Variance Table\n", topnote),
            class = c("anova", "data.frame"))
}
