# One more pass over a foldglm fit's rows: residuals of every type glm()
# gives, fitted values, weights and leverages, and from the same pass the
# robust covariances (R/robust_vcov.R's robust_vcov() reads this pass for a
# foldglm fit).  The rows are read again through pass_source() (a data
# frame, a path, a database query, a chunk function that starts again,
# partitions), one chunk at a time, in the fit's own coding; the pass holds
# one chunk plus O(p^2).

# The rows of each chunk as the fit used them, and from the fit's
# coefficients their linear predictor, mean, working residuals, working
# weights and leverages.  The list handed to `each` has the fields
# pass_over() gives for a foldlm fit (x, xt, sw, resid, hat, rows, names,
# where), so the sandwich sums are the same code for both: for a GLM the
# score of a row is w r x with r its working residual and w its working
# weight, and `w` is NULL because sandwich counts every row of the model
# matrix.
glm_pass_over <- function(fit, data, chunk_rows, each, hat = TRUE, pass = "a pass over the data",
                          check = TRUE, names = TRUE) {
  read <- fit$setup$read
  if (inherits(data, "tolvane_pass_data")) {
    # Other read settings than the fit's (read = ); weights and offset are
    # evaluated in the rows as the fit evaluated them.
    if (!is.null(data$weights) || !is.null(data$offset)) {
      arg_fail("weights", paste("cannot be given again for a foldglm fit: its weights and",
                                "offset are evaluated in 'data' as the fit evaluated them"))
    }
    if (!is.null(data$read)) read <- data$read
    data <- data$data
  }
  if (is.null(data)) arg_fail("data", "is NULL: give the rows the fit was fitted on")
  model <- fit$description
  request <- model$request
  family <- fit$family
  if (!is.data.frame(data) && !is.null(request$subset) &&
      identical(request$reusable[["subset"]], FALSE)) {
    abort_argument(paste("the fit's subset was given as a vector, which a further pass over other",
                         "data cannot apply: refit with subset as an expression of the data's",
                         "columns (subset = x > 0)"))
  }
  # A data frame is in memory already: one chunk, its weights, offset and
  # subset evaluated on the whole frame as the fit evaluated them.
  frame <- is.data.frame(data)
  source <- if (frame) NULL else pass_source(data, chunk_rows, pass_read(read, fit))
  if (!frame) on.exit(source$close(), add = TRUE)
  keep <- !fit$aliased
  beta <- fit$coefficients[keep]
  rinv <- fit$rinv
  offset_rows <- 0
  done <- FALSE
  # The rows read must be the fitted ones (R/fingerprint.R).
  label <- source_label(data)
  seen <- NULL
  repeat {
    if (frame) {
      if (done) break
      chunk <- data
      where <- "data"
      done <- TRUE
      extras <- frame_extras(request, data)
    } else {
      chunk <- source$next_chunk()
      if (is.null(chunk)) break
      where <- source$where()
      extras <- NULL
    }
    design <- glm_chunk_design(model, chunk, where, extras)
    rows <- if (is.null(design$rows)) seq_len(nrow(chunk)) else design$rows
    d <- glm_initialize(family, design, where)
    seen <- rows_print_merge(seen, glm_chunk_print(d))
    x_all <- d$x
    x <- if (all(keep)) x_all else x_all[, keep, drop = FALSE]
    off <- if (is.null(d$offset)) 0 else d$offset
    eta <- drop(x %*% beta) + off
    mu <- family$linkinv(eta)
    me <- family$mu.eta(eta)
    eta_w <- glm_working_eta(fit, d, x_all)
    me_w <- family$mu.eta(eta_w)
    w <- d$prior * me_w^2 / family$variance(family$linkinv(eta_w))
    w[!(d$prior > 0 & me_w != 0)] <- 0
    sw <- sqrt(w)
    xt <- sw * x
    leverage <- if (!hat) NULL else if (length(rinv)) {
      rowSums((xt %*% rinv)^2)
    } else {
      numeric(length(eta))
    }
    # The rows of the subset: na.exclude keeps those of them with a missing
    # value, as NA.
    in_subset <- if (is.null(request$subset)) {
      seq_len(nrow(chunk))
    } else {
      keep_rows <- if (!is.null(extras$subset)) {
        extras$subset
      } else {
        check_extra_vector("subset", eval_extra(request$subset, request$env, chunk, "subset"),
                           nrow(chunk), where)
      }
      which(keep_rows)
    }
    chunk_names <- if (!names) {
      NULL
    } else if (frame) {
      rownames(chunk)
    } else {
      row_labels(offset_rows + seq_len(nrow(chunk)))
    }
    each(list(x = x, xt = xt, sw = sw, resid = (d$y - mu) / me, w = NULL, hat = leverage,
              eta = eta, mu = mu, y = d$y, prior = d$prior, working_w = w,
              names = chunk_names[rows], chunk_names = chunk_names, rows = rows,
              in_subset = in_subset, where = where, offset = offset_rows),
         chunk)
    offset_rows <- offset_rows + nrow(chunk)
  }
  if (check) check_pass_rows(fit_rows_print(fit), seen, pass, label)
  invisible(seen)
}

# The linear predictor the fit's working weights come from: the
# coefficients its last factor was folded at, as glm()'s $weights and QR
# are (one step behind the final coefficients); for a fit that converged in
# its first iteration, the start.
glm_working_eta <- function(fit, d, x) {
  working <- fit$working
  if (!is.null(working$beta)) {
    off <- if (is.null(d$offset)) 0 else d$offset
    return(drop(x %*% working$beta) + off)
  }
  glm_eta(d, list(init = working$init, family = fit$family), NULL)
}

# Every row's values from one pass, for data that fits in memory.  With
# na.action = na.exclude the rows dropped for missing values are kept, NA,
# as glm()'s residuals keep them.
glm_collect <- function(fit, data, chunk_rows, hat = TRUE, with_data = FALSE) {
  out <- if (with_data) {
    glm_collect_with_data(fit, data, chunk_rows, hat)
  } else {
    glm_collect_columns(fit, data, chunk_rows, hat)
  }
  fam <- fit$family
  out$response <- out$y - out$mu
  dres <- sqrt(pmax(fam$dev.resids(out$y, out$mu, out$prior), 0))
  out$deviance <- ifelse(out$y > out$mu, dres, -dres)
  out$pearson <- (out$y - out$mu) * sqrt(out$prior) / sqrt(fam$variance(out$mu))
  if (hat) out$hat[!is.na(out$hat) & out$hat > 1 - 10 * .Machine$double.eps] <- 1
  out
}

# The rows' values, each column filled chunk by chunk into a vector sized
# from the fit's count of rows (grown should the source hold more, which
# the check of the rows names), the data frame made once at the end.
glm_collect_columns <- function(fit, data, chunk_rows, hat) {
  pad <- excludes_na(fit)
  what <- c("eta", "mu", "y", "prior", "w", "working", if (hat) "hat")
  expected <- fit_rows_print(fit)
  filled <- row_columns(what, if (is.null(expected)) 0 else expected[["kept"]])
  glm_pass_over(fit, data, chunk_rows, hat = hat, names = FALSE, function(p, chunk) {
    values <- list(eta = p$eta, mu = p$mu, y = p$y, prior = p$prior, w = p$working_w,
                   working = p$resid, hat = p$hat)[what]
    rows <- p$rows
    if (pad && length(rows) < length(p$in_subset)) {
      values <- lapply(values, `[`, match(p$in_subset, rows))
      rows <- p$in_subset
    }
    row_columns_add(filled, values, p$offset + rows)
  })
  cols <- row_columns_done(filled, data)
  if (!hat) cols$hat <- rep(NA_real_, filled$used)
  out <- data.frame(cols[c(".row", setdiff(names(cols), ".row"))], stringsAsFactors = FALSE)
  rownames(out) <- out$.row
  out
}

glm_collect_with_data <- function(fit, data, chunk_rows, hat) {
  parts <- list()
  glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
    out <- data.frame(.row = p$names, eta = p$eta, mu = p$mu, y = p$y, prior = p$prior,
                      w = p$working_w, working = p$resid,
                      hat = if (hat) p$hat else NA_real_, stringsAsFactors = FALSE)
    parts[[length(parts) + 1L]] <<- cbind(chunk[p$rows, , drop = FALSE], out)
  }, hat = hat)
  if (!length(parts)) abort_data("'data' holds no rows")
  out <- do.call(rbind, parts)
  rownames(out) <- out$.row
  out
}

glm_stop_no_data <- function(what) {
  abort_argument(sprintf("%s: a foldglm fit keeps no rows; give them again as 'data'", what),
                 stats_influence_hint() %||%
                   sprintf(paste("a data frame, a CSV file path, db_source() or a chunk function",
                                 "that can start again: %s(fit, data = d); for more rows than",
                                 "fit in memory, stream_residuals(fit, data, file =)"), what))
}

# Arguments a method does not know are errors, not silently dropped.
glm_no_extra <- function(what, ...) {
  if (...length()) {
    nm <- names(substitute(list(...)))[-1L]
    if (is.null(nm)) nm <- rep("", ...length())
    # A misspelling names the caller's argument it resembles.
    known <- names(formals(sys.function(sys.parent())))
    near <- vapply(nm, function(a) if (nzchar(a)) closest_argument(a, known) else "", "")
    nm[!nzchar(nm)] <- "(unnamed)"
    abort_argument(sprintf("%s(): unused argument%s %s for a foldglm fit", what,
                           if (length(nm) > 1L) "s" else "",
                           paste0(sQuote(nm, FALSE),
                                  ifelse(nzchar(near), sprintf(" (did you mean '%s'?)", near), ""),
                                  collapse = ", ")),
                   argument = nm[1L])
  }
  invisible(NULL)
}

named_values <- function(d, col) stats::setNames(d[[col]], d$.row)

# --- residuals, fitted values, weights ---------------------------------------

#' Residuals, influence and robust covariances of a foldglm fit
#'
#' @description
#' A \code{"foldglm"} fit keeps no rows, so it has no \code{$y},
#' \code{$fitted.values}, \code{$linear.predictors}, \code{$prior.weights},
#' \code{$weights} or \code{$residuals}: what \code{glm()} derives from them
#' takes one more pass over the rows, given again as \code{data} (without
#' it each method is an error saying so, but for those other packages call
#' without rows: \code{influence()}, \code{model.frame()},
#' \code{model.matrix()}, \code{influence_measures()} and \pkg{sandwich}'s
#' methods read the call's data again, as for a \code{glm} fit). The values equal those of
#' \code{glm()} on the same rows: residuals of every type, fitted values,
#' prior and working weights, leverages, standardised and studentised
#' residuals, Cook's distances, \code{influence()} and the table of
#' \code{influence.measures()}, the model frame and model matrix, and \pkg{sandwich}'s
#' heteroscedasticity-consistent and clustered covariances.
#' @param object,model,formula a \code{"foldglm"} fit
#'   (\code{influence_measures()}: a \code{"foldlm"} fit too, for the table
#'   \code{influence.measures()} gives an \code{lm} fit).
#' @param data the fit's rows again: a data frame, a CSV file path, a
#'   \code{\link{db_source}}, a chunk function that can start again, or
#'   partitioned data (several paths, a list of sources) read in turn. Files
#'   are read with the fit's own \code{read} settings. The fit's weights,
#'   offset and subset are evaluated in these rows as the fit evaluated
#'   them. Where it may be left out (see above), the fit's call's data is
#'   evaluated again where the formula was made; data that cannot be found
#'   again is an error saying to give \code{data =}.
#' @param type the kind of residual or weight, as for \code{glm()}; for
#'   \code{vcovHC}, \code{"HC0"} to \code{"HC3"}; for \code{vcovCL},
#'   \code{"HC0"} (the default for a glm) or \code{"HC1"}.
#' @param do.coef whether \code{influence()} gives each row's change in the
#'   coefficients.
#' @param chunk_rows rows read at a time from a source.
#' @param ... not used: an argument given here is an error.
#' @details
#' The working weights are those of the coefficients the fit's last factor
#' was folded at, and the residuals those of the final coefficients, as in
#' \code{glm()}; so leverages and the sandwich's estimating functions match
#' \code{glm()}'s. A pass holds one chunk plus \eqn{O(p^2)} numbers (with
#' clusters \eqn{O(G p)}). \code{\link{stream_residuals}} writes the same
#' per-row values chunk by chunk, for more rows than fit in memory.
#' \code{vcov(fit, type = , cluster = , data = )} gives the same robust
#' covariances, and \code{summary(fit, vcov = V)} tests with any of them.
#' When \pkg{sandwich} is loaded, \code{sandwich::vcovHC(fit, type =, data =)}
#' reads the same pass (default \code{"HC3"}); \code{vcovCL(x, cluster =,
#' type =, cadjust =, data =)} too where it is a generic (default type
#' \code{"HC0"}, as for a glm). When \pkg{lmtest} is loaded,
#' \code{lmtest::coeftest(fit, vcov. =)} tests with the normal distribution
#' (\code{df = Inf}) as it does for a glm. When \pkg{generics} is loaded,
#' \code{augment(fit, data = d)} gives \pkg{broom}'s columns for a glm
#' (\code{type.predict}, \code{type.residuals}, \code{se_fit}) and
#' \code{augment(fit, newdata = d)} predictions. Partitioned \code{data}
#' can be read by a cluster's workers (\code{workers =}).
#' Where \code{sandwich::vcovCL} is not a generic (\pkg{sandwich} 3.0), it
#' takes the scores from \code{estfun()}, which called from it evaluates a
#' cluster formula (\code{cluster = ~ g}) in the rows of its own pass; every
#' pass reads a file with the fit's read settings, so a factor written as
#' integers and named in \code{xlev} is the fit's factor.
#' \code{vcov(fit, cluster = ~ g, data = )} streams the same sums.
#' @return
#' Named vectors as \code{glm()}'s methods give (a matrix for
#' partial residuals); \code{influence()} a list as \code{influence.glm};
#' \code{influence_measures()} an object of class \code{"infl"} as
#' \code{stats::influence.measures} returns; covariance matrices with the
#' estimated coefficients' names.
#' @examples
#' d <- datasets::mtcars
#' fit <- foldglm(am ~ wt, d, binomial())
#' head(residuals(fit, d, type = "pearson"))
#' head(hatvalues(fit, d))
#' vcov(fit, type = "HC1", data = d)
#' @aliases vcovHC.foldglm vcovCL.foldglm coeftest.foldglm augment.foldglm
#' @order 1
#' @export
residuals.foldglm <- function(object, data, type = c("deviance", "pearson", "working",
                                                    "response", "partial"),
                              chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_match_arg(type)
  glm_no_extra("residuals", ...)
  if (missing(data)) glm_stop_no_data("residuals")
  if (type == "partial") return(glm_partial_residuals(object, data, chunk_rows))
  named_values(glm_collect(object, data, chunk_rows, hat = FALSE), type)
}

#' @rdname residuals.foldglm
#' @order 2
#' @export
fitted.foldglm <- function(object, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  glm_no_extra("fitted", ...)
  if (missing(data)) glm_stop_no_data("fitted")
  named_values(glm_collect(object, data, chunk_rows, hat = FALSE), "mu")
}

#' @rdname residuals.foldglm
#' @order 3
#' @export
# glm's weights(fit, "prior") are its $prior.weights (times the totals of a
# two-column binomial response), "working" its $weights.
weights.foldglm <- function(object, data, type = c("prior", "working"), chunk_rows = 100000L,
                            ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_match_arg(type)
  glm_no_extra("weights", ...)
  if (missing(data)) glm_stop_no_data("weights")
  d <- glm_collect(object, data, chunk_rows, hat = FALSE)
  named_values(d, if (type == "prior") "prior" else "w")
}

# Partial residuals: working residuals plus each term's part of the linear
# predictor, centred on the columns' means as predict(type = "terms")
# centres them in a model with an intercept (a first pass finds the means).
glm_partial_residuals <- function(fit, data, chunk_rows) {
  keep <- !fit$aliased
  tt <- fit$terms
  labels <- attr(tt, "term.labels")
  assign <- fit$assign[keep]
  beta <- fit$coefficients[keep]
  intercept <- fit$description$intercept
  means <- numeric(sum(keep))
  if (intercept) {
    total <- numeric(sum(keep))
    n <- 0
    glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
      total <<- total + colSums(p$x)
      n <<- n + nrow(p$x)
    }, hat = FALSE)
    means <- total / n
  }
  parts <- list()
  glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
    xc <- sweep(p$x, 2L, means, check.margin = FALSE)
    terms <- vapply(seq_along(labels), function(i) {
      at <- which(assign == i)
      if (!length(at)) return(numeric(nrow(xc)))
      drop(xc[, at, drop = FALSE] %*% beta[at])
    }, numeric(nrow(xc)))
    terms <- matrix(terms, nrow(xc), length(labels), dimnames = list(p$names, labels))
    parts[[length(parts) + 1L]] <<- terms + p$resid
  }, hat = FALSE)
  if (!length(parts)) abort_data("'data' holds no rows")
  out <- do.call(rbind, parts)
  attr(out, "constant") <- if (intercept) sum(means * beta) else 0
  out
}

# predict() over a source: the linear predictor or mean of every row of
# `newdata` (a data frame keeps predict.foldglm()'s own path; a path,
# db_source or chunk function is read chunk by chunk here).
glm_predict_source <- function(object, newdata, type, se.fit, dispersion, chunk_rows) {
  source <- pass_source(newdata, chunk_rows, pass_read(object$setup$read, object))
  on.exit(source$close(), add = TRUE)
  parts <- list()
  offset_rows <- 0
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    p <- predict.foldglm(object, chunk, type = type, se.fit = se.fit, dispersion = dispersion)
    at <- row_labels(offset_rows + seq_len(nrow(chunk)))
    if (se.fit) {
      names(p$fit) <- names(p$se.fit) <- at
    } else {
      names(p) <- at
    }
    parts[[length(parts) + 1L]] <- p
    offset_rows <- offset_rows + nrow(chunk)
  }
  if (!se.fit) return(unlist(parts))
  list(fit = unlist(lapply(parts, `[[`, "fit")), se.fit = unlist(lapply(parts, `[[`, "se.fit")),
       residual.scale = parts[[1L]]$residual.scale)
}

# --- leverages and influence -------------------------------------------------

# influence() of a glm: lm.influence on the weighted fit (leverages, the
# leave-one-out coefficient changes and dispersions) with the deviance and
# Pearson residuals of the rows of nonzero prior weight.
glm_influence_frame <- function(fit, data, chunk_rows, do.coef = FALSE) {
  coefs <- list()
  keep <- !fit$aliased
  d <- glm_collect(fit, data, chunk_rows)
  d <- d[is.na(d$prior) | d$prior != 0, , drop = FALSE]
  n <- sum(!is.na(d$hat))
  e <- d$deviance
  e[!is.na(e) & abs(e) < 100 * .Machine$double.eps * stats::median(abs(e), na.rm = TRUE)] <- 0
  total <- sum(e^2, na.rm = TRUE)
  denom <- n - fit$rank - 1
  d$sigma <- ifelse(d$hat < 1, sqrt((total - e^2 / (1 - d$hat)) / denom), sqrt(total / denom))
  d$dev.res <- e
  # na.exclude's padded rows: as lm.influence() pads them, a leverage of 0
  # and the fit's sigma (the residuals stay NA).
  padded <- is.na(d$hat)
  d$hat[padded] <- 0
  d$sigma[padded] <- sqrt(fit$deviance / fit$df.residual)
  if (do.coef) {
    # Row i's change in the coefficients: (X'WX)^-1 x_i sqrt(w_i) e_i / (1 - h_i).
    mats <- list()
    glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
      use <- p$prior != 0
      m <- (p$xt[use, , drop = FALSE] %*% fit$rinv) %*% t(fit$rinv)
      mats[[length(mats) + 1L]] <<- m
    }, hat = FALSE)
    m <- do.call(rbind, mats)
    ok <- !padded
    scale <- ifelse(d$hat[ok] == 1, 0, e[ok] / (1 - d$hat[ok]))
    cf <- matrix(0, nrow(d), ncol(m))
    cf[ok, ] <- m * scale
    dimnames(cf) <- list(d$.row, names(fit$coefficients)[keep])
    attr(d, "coefficients") <- cf
  }
  d
}

#' @rdname residuals.foldglm
#' @order 4
#' @export
influence.foldglm <- function(model, data, do.coef = TRUE, chunk_rows = 100000L, ...) {
  do.coef <- check_flag(do.coef)
  chunk_rows <- check_chunk_rows(chunk_rows)
  glm_no_extra("influence", ...)
  # influence()'s callers pass no rows: the call's, as for a foldlm fit.
  if (missing(data) || is.null(data)) data <- fit_call_data(model, "influence")
  d <- glm_influence_frame(model, data, chunk_rows, do.coef = do.coef)
  out <- list(hat = named_values(d, "hat"))
  if (do.coef) out$coefficients <- attr(d, "coefficients")
  out$sigma <- named_values(d, "sigma")
  out$dev.res <- named_values(d, "dev.res")
  out$pear.res <- named_values(d, "pearson")
  out
}

#' @rdname residuals.foldglm
#' @order 5
#' @export
hatvalues.foldglm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  glm_no_extra("hatvalues", ...)
  if (missing(data)) glm_stop_no_data("hatvalues")
  named_values(glm_influence_frame(model, data, chunk_rows), "hat")
}

nan_for_inf <- function(v) replace(v, is.infinite(v), NaN)

#' @rdname residuals.foldglm
#' @order 6
#' @export
rstandard.foldglm <- function(model, data, type = c("deviance", "pearson"),
                              chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_match_arg(type)
  glm_no_extra("rstandard", ...)
  if (missing(data)) glm_stop_no_data("rstandard")
  d <- glm_influence_frame(model, data, chunk_rows)
  res <- if (type == "pearson") d$pearson else d$dev.res
  stats::setNames(nan_for_inf(res / sqrt(summary(model)$dispersion * (1 - d$hat))), d$.row)
}

#' @rdname residuals.foldglm
#' @order 7
#' @export
rstudent.foldglm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  glm_no_extra("rstudent", ...)
  if (missing(data)) glm_stop_no_data("rstudent")
  d <- glm_influence_frame(model, data, chunk_rows)
  stats::setNames(glm_rstudent(model, d), d$.row)
}

glm_rstudent <- function(fit, d) {
  r <- d$dev.res
  r <- sign(r) * sqrt(r^2 + (d$hat * d$pearson^2) / (1 - d$hat))
  r <- nan_for_inf(r)
  if (glm_free_dispersion(fit)) r / d$sigma else r
}

glm_cooks <- function(fit, d) {
  nan_for_inf((d$pearson / (1 - d$hat))^2 * d$hat / (summary(fit)$dispersion * fit$rank))
}

#' @rdname residuals.foldglm
#' @order 8
#' @export
cooks.distance.foldglm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  glm_no_extra("cooks.distance", ...)
  if (missing(data)) glm_stop_no_data("cooks.distance")
  d <- glm_influence_frame(model, data, chunk_rows)
  stats::setNames(glm_cooks(model, d), d$.row)
}

#' @rdname residuals.foldglm
#' @order 11
#' @export
# influence.measures() for a folded fit: the table stats::influence.measures
# gives an lm or a glm (dfbetas, dffit, cov.r, cook.d, hat) and its flags,
# printed by stats' own print method for class "infl".  Without `data`, the
# rows of the fit's call, as influence() reads them.
influence_measures <- function(model, data, chunk_rows = 100000L) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (!inherits(model, c("foldlm", "foldglm"))) arg_fail("model", "must be a foldlm or foldglm fit")
  if (missing(data) || is.null(data)) data <- fit_call_data(model, "influence_measures")
  p <- model$rank
  if (inherits(model, "foldglm")) {
    d <- glm_influence_frame(model, data, chunk_rows, do.coef = TRUE)
    e <- d$dev.res
    si <- d$sigma
    h <- d$hat
    coefs <- attr(d, "coefficients")
    rows <- d$.row
    s <- sqrt(sum(e^2, na.rm = TRUE) / model$df.residual)
    cooks <- (d$pearson / (1 - h))^2 * h / (summary(model)$dispersion * p)
  } else {
    infl <- influence_pieces(model, data, chunk_rows, do.coef = TRUE)
    e <- infl$wt.res
    si <- infl$sigma
    h <- infl$hat
    coefs <- infl$coefficients
    rows <- names(e)
    s <- sqrt(sum(e^2, na.rm = TRUE) / model$df.residual)
    cooks <- ((e / (s * (1 - h)))^2 * h) / p
  }
  xxi <- tcrossprod(model$rinv)
  dfbetas <- coefs / outer(si, sqrt(diag(xxi)))
  vn <- names(model$coefficients)[!model$aliased]
  vn[vn == "(Intercept)"] <- "1_"
  colnames(dfbetas) <- paste0("dfb.", abbreviate(vn))
  dffits <- nan_for_inf(e * sqrt(h) / (si * (1 - h)))
  cov_ratio <- (si / s)^(2 * p) / (1 - h)
  infmat <- cbind(dfbetas, dffit = dffits, cov.r = cov_ratio, cook.d = cooks, hat = h)
  infmat[is.infinite(infmat)] <- NaN
  rownames(infmat) <- rows
  k <- ncol(infmat) - 4L
  n <- sum(h > 0, na.rm = TRUE)
  if (n <= k) abort_data("too few cases i with h_ii > 0), n < k")
  absmat <- abs(infmat)
  flags <- cbind(absmat[, seq_len(k), drop = FALSE] > 1, absmat[, k + 1] > 3 * sqrt(k / (n - k)),
                 abs(1 - infmat[, k + 2]) > (3 * k) / (n - k),
                 stats::pf(infmat[, k + 3], k, n - k) > 0.5, infmat[, k + 4] > (3 * k) / n)
  attributes(flags) <- attributes(infmat)
  structure(list(infmat = infmat, is.inf = flags, call = model$call), class = "infl")
}

# --- robust covariances ------------------------------------------------------

#' @exportS3Method sandwich::vcovHC
# vcovHC and vcovCL of a glm: sandwich's estimating functions w r x (working
# weights and residuals) and its bread, whose dispersion cancels; the
# covariance is robust_vcov()'s, read from glm_pass_over().
vcovHC.foldglm <- function(x, type = "HC3", data,  # nolint: object_name_linter.
                           chunk_rows = 100000L, workers = NULL, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_string(type, choices = hc_types)
  glm_no_extra("vcovHC", ...)
  # sandwich's generics take no rows: the call's, as vcovCL and vcovHAC find them.
  if (missing(data)) data <- fit_call_data(x, "vcovHC")
  robust_vcov(x, data, type, chunk_rows = chunk_rows, workers = workers)
}

#' @exportS3Method sandwich::vcovCL
# sandwich's default type for a glm's clustered covariance is HC0.
vcovCL.foldglm <- function(x, cluster = NULL, type = NULL,  # nolint: object_name_linter.
                           cadjust = TRUE, data,
                           chunk_rows = 100000L, workers = NULL, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_string(type %||% "HC0", choices = c("HC0", "HC1"), arg = "type")
  glm_no_extra("vcovCL", ...)
  if (missing(data)) data <- fit_call_data(x, "vcovCL")
  robust_vcov(x, data, type, cluster = cluster, cadjust = cadjust, chunk_rows = chunk_rows,
              rowwise = is.null(cluster), workers = workers)
}

# --- augment and streaming ----------------------------------------------------

#' @exportS3Method generics::augment
# augment(fit, data): broom's columns for a glm (.fitted on the link scale
# or the response's, .resid deviance or other, .std.resid, .hat, .sigma,
# .cooksd) beside the rows; augment(fit, newdata = d): predictions.
augment.foldglm <- function(x, data = NULL, newdata = NULL,
                            type.predict = c("link", "response", "terms"),
                            type.residuals = c("deviance", "pearson"), se_fit = FALSE,
                            chunk_rows = 100000L, ...) {
  se_fit <- check_flag(se_fit)
  chunk_rows <- check_chunk_rows(chunk_rows)
  type.predict <- check_match_arg(type.predict)
  type.residuals <- check_match_arg(type.residuals)
  glm_no_extra("augment", ...)
  if (type.predict == "terms") {
    arg_fail("type.predict",
             "\"terms\" is not available for a foldglm fit: use \"link\" or \"response\"")
  }
  if (!is.null(newdata)) {
    p <- predict(x, newdata, type = type.predict, se.fit = se_fit)
    out <- newdata
    out$.fitted <- unname(if (se_fit) p$fit else p)
    if (se_fit) out$.se.fit <- unname(p$se.fit)
    return(as_tidy_frame(glm_with_rownames(out, newdata)))
  }
  if (is.null(data)) glm_stop_no_data("augment")
  d <- glm_collect(x, data, chunk_rows, with_data = TRUE)
  d$.zero <- !is.na(d$prior) & d$prior == 0
  infl <- glm_influence_frame(x, data, chunk_rows)
  vars <- setdiff(names(d), c(".row", "eta", "mu", "y", "prior", "w", "working", "hat",
                              "response", "deviance", "pearson", ".zero"))
  out <- d[vars]
  out$.fitted <- if (type.predict == "link") d$eta else d$mu
  if (se_fit) {
    out$.se.fit <- unname(predict(x, d[vars], type = type.predict, se.fit = TRUE)$se.fit)
  }
  out$.resid <- d[[type.residuals]]
  at <- match(d$.row, infl$.row)
  # broom's .std.resid is the standardised deviance residual, whatever
  # type.residuals says.
  out$.std.resid <- nan_for_inf(infl$dev.res / sqrt(summary(x)$dispersion * (1 - infl$hat)))[at]
  out$.hat <- infl$hat[at]
  out$.sigma <- infl$sigma[at]
  out$.cooksd <- glm_cooks(x, infl)[at]
  rownames(out) <- d$.row
  as_tidy_frame(glm_with_rownames(out, data))
}

# broom keeps the rows' names as a first column .rownames when they are
# not 1, 2, ..., n (rows were left out, or the frame has its own names).
glm_with_rownames <- function(out, data) {
  if (!identical(rownames(out), as.character(seq_len(nrow(out))))) {
    out <- cbind(.rownames = rownames(out), out)
  }
  out
}

# stream_residuals() for a foldglm fit: every row's linear predictor, mean,
# residuals (deviance, Pearson, working, response) and leverage, chunk by
# chunk to `write(rows, where)`, never all rows at once.  Standardised
# residuals and Cook's distance need only the fit's totals, so they come in
# the same pass.
glm_stream_rows <- function(fit, data, chunk_rows, write) {
  fam <- fit$family
  disp <- summary(fit)$dispersion
  glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
    dres <- sqrt(pmax(fam$dev.resids(p$y, p$mu, p$prior), 0))
    dres <- ifelse(p$y > p$mu, dres, -dres)
    pear <- (p$y - p$mu) * sqrt(p$prior) / sqrt(fam$variance(p$mu))
    h <- p$hat
    h[h > 1 - 10 * .Machine$double.eps] <- 1
    out <- data.frame(.row = p$names, .fitted = p$eta, .mu = p$mu, .resid = dres,
                      .pearson = pear, .working = p$resid, .response = p$y - p$mu,
                      .hat = h, .std.resid = nan_for_inf(dres / sqrt(disp * (1 - h))),
                      .cooksd = nan_for_inf((pear / (1 - h))^2 * h / (disp * fit$rank)),
                      stringsAsFactors = FALSE)
    write(out, p$where)
  })
}

# --- the model frame -----------------------------------------------------------

#' @rdname residuals.foldglm
#' @order 9
#' @export
# model.frame(fit, data): the rows the fit used, as glm()'s model frame
# (the fit itself keeps none).
model.frame.foldglm <- function(formula, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  fit <- formula
  glm_no_extra("model.frame", ...)
  # As model.frame() of a glm fit, the call's data evaluated again where
  # the formula was made.
  if (missing(data) || is.null(data)) data <- fit_call_data(fit, "model.frame")
  tt <- fit$terms
  parts <- list()
  glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
    chunk <- prepare_chunk(fit$description$request, chunk, p$where)
    mf <- stats::model.frame(tt, chunk, xlev = fit$xlevels, na.action = stats::na.pass)
    mf <- mf[p$rows, , drop = FALSE]
    rownames(mf) <- p$names
    parts[[length(parts) + 1L]] <<- mf
  }, hat = FALSE)
  if (!length(parts)) abort_data("'data' holds no rows")
  out <- do.call(rbind, parts)
  attr(out, "terms") <- tt
  out
}
