# foldlm(): a linear model fitted by folding its data into a triangular factor
# chunk by chunk.  The fit keeps the factor R of the (weighted) model matrix,
# its transformed response z and the residual sum of squares accumulated from
# the folded responses; everything else is derived from those.

foldlm <- function(formula, data, weights = NULL, chunk_rows = 100000L,
                   xlev = NULL, tol = 1e-10, cluster = NULL,
                   threads = getOption("tolvane.threads", 1L), timeout = NULL) {
  call <- match.call()
  check_formula(formula)
  chunk_rows <- check_chunk_rows(chunk_rows)
  tol <- check_tol(tol)
  if (!is.null(xlev) && (!is.list(xlev) || is.null(names(xlev)))) {
    arg_fail("xlev", "must be a named list of factor levels")
  }
  if (missing(data)) arg_fail("data", "is missing")
  cluster <- check_cluster(cluster)
  threads <- check_threads(threads)
  timeout <- check_timeout(timeout)
  weights <- check_weights_arg(weights, data)

  if (!is.null(cluster) || is_partitioned(data)) {
    if (is.data.frame(data)) {
      if (nrow(data) == 0L) stop("'data' holds no rows", call. = FALSE)
      # Every partition must code the factors alike: fix their levels from
      # the whole frame before it is split.
      model <- tryCatch(new_model(formula, data, weights, xlev), error = function(e) {
        stop(sprintf("data: %s", conditionMessage(e)), call. = FALSE)
      })
      xlev <- model$xlevels
    }
    parts <- make_partitions(data, weights, cluster_size(cluster))
    state <- fold_partitions(parts, formula, chunk_rows, xlev, cluster, timeout)
  } else if (is.data.frame(data)) {
    state <- fold_frame(NULL, data, formula, weights, xlev, threads)
  } else {
    source <- chunk_source(data, chunk_rows)
    on.exit(source$close(), add = TRUE)
    state <- fold_source(NULL, source, formula, weights, xlev)
  }
  state$call <- call
  state$tol <- tol
  finish_fit(state)
}

# --- argument checks ----------------------------------------------------------

check_formula <- function(formula) {
  if (!inherits(formula, "formula")) arg_fail("formula", "must be a formula")
  if (length(formula) != 3L) arg_fail("formula", "must have a response (y ~ ...)")
}

check_chunk_rows <- function(chunk_rows) {
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1L || is.na(chunk_rows) ||
      chunk_rows < 1 || chunk_rows != round(chunk_rows) ||
      chunk_rows > .Machine$integer.max) {
    arg_fail("chunk_rows", "must be one positive whole number")
  }
  as.integer(chunk_rows)
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 || tol >= 1) {
    arg_fail("tol", "must be one number in [0, 1)")
  }
  as.double(tol)
}

# A numeric vector (with a data frame) or a one-sided formula naming a column.
check_weights_arg <- function(weights, data) {
  if (is.null(weights)) return(NULL)
  if (inherits(weights, "formula")) {
    if (length(weights) != 2L) arg_fail("weights", "as a formula must be one-sided, like ~ w")
    return(weights)
  }
  if (!is.numeric(weights) || is.factor(weights) || !is.null(dim(weights))) {
    arg_fail("weights", "must be a numeric vector or a one-sided formula like ~ w")
  }
  if (!is.data.frame(data)) {
    arg_fail("weights", "as a vector needs 'data' to be a data frame; use a formula like ~ w with other sources")
  }
  if (length(weights) != nrow(data)) {
    arg_fail("weights", sprintf("must have one value per row of 'data' (%d), not %d",
                                nrow(data), length(weights)))
  }
  check_weight_values(weights)
  weights
}

check_weight_values <- function(w) {
  bad <- is.nan(w) | is.infinite(w) | (!is.na(w) & w < 0)
  if (any(bad)) {
    stop(sprintf("'weights' must be non-negative and finite: found %s",
                 format(w[which(bad)[1L]])), call. = FALSE)
  }
}

# --- the model description, fixed by the first chunk -------------------------

new_model <- function(formula, chunk, weights, xlev) {
  mf <- stats::model.frame(formula, chunk, xlev = xlev, na.action = stats::na.pass,
                           drop.unused.levels = FALSE)
  terms <- attr(mf, "terms")
  xlevels <- stats::.getXlevels(terms, mf)
  if (!is.null(xlev)) xlevels[names(xlev)] <- xlev[names(xlev) %in% names(xlevels)]
  # The columns and contrasts need one row only: factor levels are fixed
  # above, and the whole model matrix is built once, when the rows are folded.
  mf <- stats::model.frame(terms, chunk[seq_len(min(nrow(chunk), 1L)), , drop = FALSE],
                           xlev = xlevels, na.action = stats::na.pass)
  x <- stats::model.matrix(terms, mf)
  list(terms = terms,
       xlevels = xlevels,
       contrasts = attr(x, "contrasts"),
       colnames = colnames(x),
       assign = attr(x, "assign"),
       intercept = attr(terms, "intercept") == 1L,
       weighted = !is.null(weights),
       weights_formula = if (inherits(weights, "formula")) weights else NULL)
}

same_model <- function(a, b) {
  same_terms <- if (is.null(a$terms) || is.null(b$terms)) {
    is.null(a$terms) && is.null(b$terms)
  } else {
    identical(deparse(stats::formula(a$terms)), deparse(stats::formula(b$terms)))
  }
  same_terms &&
    identical(a$colnames, b$colnames) &&
    identical(a$xlevels, b$xlevels) &&
    identical(a$contrasts, b$contrasts) &&
    identical(a$weighted, b$weighted)
}

new_state <- function(model) {
  p <- length(model$colnames)
  list(model = model,
       R = matrix(0, p, p, dimnames = list(NULL, model$colnames)),
       z = numeric(p),
       rss = 0,
       nobs = 0,
       n_dropped = 0,
       chunks = 0L)
}

# --- folding -------------------------------------------------------------------

# Model matrix, response and weights of one chunk, complete cases only.
chunk_design <- function(model, chunk, weights, where) {
  fail <- function(e) {
    stop(sprintf("%s: %s", where, conditionMessage(e)), call. = FALSE)
  }
  tryCatch({
    mf <- stats::model.frame(model$terms, chunk, xlev = model$xlevels,
                             na.action = stats::na.pass)
    w <- NULL
    if (!is.null(model$weights_formula)) {
      w <- eval(model$weights_formula[[2L]], chunk, environment(model$weights_formula))
      if (!is.numeric(w) || length(w) != nrow(mf)) {
        stop("the weights formula must give one number per row")
      }
      check_weight_values(w)
    } else if (is.numeric(weights)) {
      w <- weights  # checked when the call began
    }
    ok <- stats::complete.cases(mf)
    if (!is.null(w)) ok <- ok & !is.na(w)
    dropped <- sum(!ok)
    if (dropped > 0L) {
      mf <- mf[ok, , drop = FALSE]
      if (!is.null(w)) w <- w[ok]
    }
    y <- stats::model.response(mf)
    if (is.matrix(y)) stop("the response must be a single numeric variable")
    if (!is.numeric(y) || is.factor(y)) stop("the response must be numeric")
    x <- stats::model.matrix(model$terms, mf, contrasts.arg = model$contrasts)
    if (!identical(colnames(x), model$colnames)) {
      stop(sprintf("the model matrix has columns %s, but the first chunk gave %s",
                   paste(colnames(x), collapse = ", "),
                   paste(model$colnames, collapse = ", ")))
    }
    list(x = x, y = as.double(y), w = if (is.null(w)) NULL else as.double(w),
         dropped = dropped, rows = if (dropped > 0L) which(ok))
  }, error = fail)
}

# A data frame in memory: one model matrix, folded by the native loop in
# cache-sized sub-blocks.
fold_frame <- function(state, data, formula, weights, xlev, threads = 1L) {
  if (nrow(data) == 0L) stop("'data' holds no rows", call. = FALSE)
  if (is.null(state)) {
    model <- tryCatch(new_model(formula, data, weights, xlev), error = function(e) {
      stop(sprintf("data: %s", conditionMessage(e)), call. = FALSE)
    })
    state <- new_state(model)
  }
  design <- chunk_design(state$model, data, weights, "data")
  fold_design(state, design, "data", threads = threads)
}

# Reads every chunk of the source into the state (a new one if NULL).
fold_source <- function(state, source, formula, weights, xlev, empty_ok = FALSE) {
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    if (is.null(state)) {
      model <- tryCatch(new_model(formula, chunk, weights, xlev), error = function(e) {
        stop(sprintf("%s: %s", source$where(), conditionMessage(e)), call. = FALSE)
      })
      state <- new_state(model)
    }
    design <- chunk_design(state$model, chunk, NULL, source$where())
    state <- fold_design(state, design, source$where())
  }
  if (is.null(state) && !empty_ok) stop("'data' holds no rows", call. = FALSE)
  state
}

# The design of a chunk in the coefficients' coding, for a pass over data
# after the fit: x has one column per coefficient (names(coef(fit))), y is
# the response, w the weights (NULL if unweighted), offset NULL or one value
# per row; rows dropped as incomplete are counted in `dropped` and `rows`
# says which chunk rows were kept (NULL when none was dropped).
design_for_fit <- function(fit, chunk, where) {
  design <- chunk_design(fit$model, chunk, NULL, where)
  design$offset <- NULL
  design
}

# --- from the factor to the fit ----------------------------------------------

# Removes aliased columns (|R(j, j)| at most tol times the length of column j)
# by deleting each from R and restoring triangular form, which also moves the
# matching part of z into the residual sum of squares.
drop_aliased <- function(R, z, tol) {
  keep <- seq_len(ncol(R))
  extra_rss <- 0
  repeat {
    k <- length(keep)
    if (k == 0L) break
    lengths <- sqrt(colSums(R^2))
    bad <- which(abs(diag(R)[seq_len(k)]) <= tol * lengths | lengths == 0)
    if (length(bad) == 0L) break
    j <- bad[1L]
    # Column c of R reaches down to row c: without column j, the columns
    # after it reach one row below the diagonal.
    rest <- seq_len(k)[-j]
    tri <- rstrup(R[, -j, drop = FALSE], rest, z)
    extra_rss <- extra_rss + tri$z[k]^2
    R <- tri$R[seq_len(k - 1L), , drop = FALSE]
    R[lower.tri(R)] <- 0
    z <- tri$z[seq_len(k - 1L)]
    keep <- keep[-j]
  }
  list(R = R, z = z, keep = keep, extra_rss = extra_rss)
}

finish_fit <- function(state) {
  model <- state$model
  R <- state$R
  R[lower.tri(R)] <- 0
  reduced <- drop_aliased(R, state$z, state$tol)
  keep <- reduced$keep
  rank <- length(keep)
  p <- length(model$colnames)
  coef <- rep(NA_real_, p)
  names(coef) <- model$colnames
  rinv <- matrix(0, 0, 0)
  if (rank > 0L) {
    coef[keep] <- backsolve(reduced$R, reduced$z)
    rinv <- backsolve(reduced$R, diag(rank))
    dimnames(rinv) <- list(model$colnames[keep], NULL)
  }
  rss <- state$rss + reduced$extra_rss
  df_residual <- state$nobs - rank
  intercept_kept <- model$intercept && rank > 0L && keep[1L] == 1L
  mss <- if (intercept_kept) sum(reduced$z[-1L]^2) else sum(reduced$z^2)
  structure(
    c(state[state_fields],
      list(coefficients = coef,
           aliased = stats::setNames(!seq_len(p) %in% keep, model$colnames),
           rank = rank,
           rinv = rinv,
           deviance = rss,
           mss = mss,
           df.residual = df_residual,
           factor = list(R = R, z = state$z, rss = state$rss),
           assign = model$assign,
           terms = model$terms,
           xlevels = model$xlevels,
           contrasts = model$contrasts)),
    class = "foldlm")
}

# What a fit carries of its folding state, so update and merge can go on.
state_fields <- c("model", "R", "z", "rss", "nobs", "n_dropped", "chunks", "call", "tol")

fit_state <- function(fit) unclass(fit)[state_fields]
