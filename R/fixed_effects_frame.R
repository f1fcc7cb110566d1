# A data frame whose model is plain numeric columns, with one absorbed
# effect and at most one small effect folded as dummies (firm and year,
# say), fitted from its columns without a model frame or matrix and
# without folding the dummies row by row:
#
#   the absorbed effect's level means of the response, the predictors and
#   the small effect's dummies (from the cross counts) are the projection
#   on its dummies; the small effect's dummies less those means, D~, have
#   the cross products A = D~'D~, summed level by level from the cross
#   counts, and D~'v~ is the sum by small level of the centred rows;
#   A = R11'R11 (Cholesky) gives the dummies' rows of the factor,
#   R12 = R11^-T D~'x~ and z1 = R11^-T D~'y~, and the rows less their
#   projection on both effects, r = v~ - D~ A^-1 D~'v~, folded alone give
#   R22, z2 and the residual sum of squares: the factor of the rows less
#   their absorbed means with the dummies first, as the fold of every
#   column would make it (R'R and R'z are the same products).
#
# The clustered (or heteroskedasticity-robust) scores of the predictors are
# by the same token their residuals r_x times e = r_y - r_x beta (Frisch
# and Waugh), summed by cluster in native code, with no further pass over
# the data frame.  Anything else (weights, a subset, missing values, terms
# that are not columns, factors among the predictors, two absorbed effects,
# a small effect whose dummies the absorbed one nearly takes) goes the
# general way, through the passes of R/fixed_effects.R.

# The response and the predictors' names when they are plain numeric
# columns of the data frame (each once, no term but the columns, an
# intercept), or NULL.
fe_plain_vars <- function(tt, data) {
  if (is.null(tt) || !identical(attr(tt, "intercept"), 1L) || !is.null(attr(tt, "offset")) ||
      !identical(attr(tt, "response"), 1L)) {
    return(NULL)
  }
  vars <- as.list(attr(tt, "variables"))[-1L]
  if (!length(vars) || !all(vapply(vars, is.symbol, NA))) return(NULL)
  vars <- vapply(vars, as.character, "")
  if (length(vars) < 2L || !identical(attr(tt, "term.labels"), vars[-1L]) || anyDuplicated(vars) ||
      !all(vars %in% names(data))) {
    return(NULL)
  }
  plain <- function(v) (is.double(v) || is.integer(v)) && is.null(attributes(v))
  if (!all(vapply(vars, function(v) plain(data[[v]]), NA))) return(NULL)
  vars
}

# The description of such a model (what describe_frame() makes of the
# whole frame) from its first rows, and the predictors' sums and ranges
# from every row; NULL for anything else, or when a value is missing (rows
# would be dropped).
fe_frame_description <- function(request, data) {
  if (!is.null(request$weights) || !is.null(request$subset) ||
      !is.null(request$offset)) return(NULL)
  n <- nrow(data)
  if (n < 2L) return(NULL)
  tt <- tryCatch(stats::terms(request$formula), error = function(e) NULL)
  vars <- fe_plain_vars(tt, data)
  if (is.null(vars)) return(NULL)
  stats <- .Call(C_tolvane_fe_column_stats, unname(as.list(data[vars])))
  if (is.null(stats)) return(NULL)
  head <- data[seq_len(min(n, 50L)), , drop = FALSE]
  model <- tryCatch(describe_frame(request, head, frame_extras(request, head))$description,
                    error = function(e) NULL)
  cov <- model$covariates
  if (is.null(cov) || !all(names(cov$sum) %in% vars[-1L])) return(NULL)
  for (v in names(cov$sum)) {
    at <- match(v, vars)
    cov$sum[[v]] <- stats[1L, at]
    cov$min[[v]] <- stats[2L, at]
    cov$max[[v]] <- stats[3L, at]
  }
  cov$n <- as.double(n)
  model$covariates <- cov
  model
}

# The response and predictors as columns of the data frame, or NULL.
fe_frame_columns <- function(ctx) {
  request <- ctx$model$request
  if (!is.null(request$weights) || !is.null(request$subset) ||
      !is.null(request$offset)) return(NULL)
  if (isTRUE(ctx$settings$drop_singletons)) return(NULL)
  data <- ctx$src$data
  vars <- fe_plain_vars(ctx$model$terms, data)
  if (is.null(vars) || !identical(ctx$xnames, vars[-1L])) return(NULL)
  y <- data[[vars[1L]]]
  if (!is.double(y)) y <- as.double(y)
  x <- lapply(vars[-1L], function(v) if (is.double(data[[v]])) data[[v]] else as.double(data[[v]]))
  names(x) <- vars[-1L]
  list(y = y, x = x)
}

# One effect's (or cluster's) codes and level table as the first pass makes
# them (fe_codes_grow() from no levels); NULL when a value is missing.
fe_frame_code <- function(data, vars, what = "fixed effect") {
  if (length(vars) == 1L && vars %in% names(data)) {
    v <- data[[vars]]
    out <- .Call(C_tolvane_fe_code, v)
    if (!is.null(out)) {
      keys <- if (is.factor(v)) levels(v)[out[[2L]]] else out[[2L]]
      return(list(codes = out[[1L]], keys = keys))
    }
  }
  vals <- fe_values(data, vars, "data", what)
  if (anyNA(vals)) return(NULL)
  g <- fe_codes_grow(integer(), vals)
  list(codes = g$codes, keys = g$keys)
}

# The fit's sums, factor and level values for a data frame that qualifies
# (see above), or NULL.  Returns list(ctx, sums, state, theta, resid).
fe_frame_fit <- function(ctx) {
  if (ctx$src$kind != "frame") return(NULL)
  cols <- fe_frame_columns(ctx)
  if (is.null(cols)) return(NULL)
  data <- ctx$src$data
  y <- cols$y
  x <- cols$x
  n <- length(y)
  p <- length(x)
  threads <- as.integer(ctx$threads %||% 1L)
  K <- length(ctx$effects)
  coded <- vector("list", K)
  for (k in seq_len(K)) {
    code <- fe_frame_code(data, ctx$effects[[k]]$vars)
    if (is.null(code)) return(NULL)
    coded[[k]] <- code
  }
  codes <- lapply(coded, `[[`, "codes")
  tables <- lapply(coded, `[[`, "keys")
  G <- lengths(tables)
  small <- G < ctx$settings$dummy_levels
  if (all(small)) small[which.max(G)] <- FALSE
  a <- which(!small)
  j <- which(small)
  if (length(a) != 1L || length(j) > 1L) return(NULL)
  if (length(j) && as.double(G[a]) * G[j] >= 2^31 - 1) return(NULL)
  # Effect a first: its sums give the totals too.
  order <- c(a, setdiff(seq_len(K), a))
  summed <- .Call(C_tolvane_fe_level_sums, codes[order], as.integer(G[order]), y, x, threads)
  level_sums <- vector("list", K)
  level_sums[order] <- summed[[1L]]
  totals <- summed[[2L]]
  # A missing or infinite value (or sums that overflow) is left to the
  # general way, which names it.
  if (!all(is.finite(level_sums[[a]])) || !all(is.finite(totals))) return(NULL)
  nf <- level_sums[[a]][, 1L]
  means <- level_sums[[a]][, -1L, drop = FALSE] / nf
  L <- if (length(j)) G[j] else 0L
  D <- max(L - 1L, 0L)
  xnames <- ctx$xnames
  tf <- means
  tl <- NULL
  W <- matrix(0, 0L, 1L + p)
  R11 <- matrix(0, 0L, 0L)
  if (D > 0L) {
    cross <- .Call(C_tolvane_fe_cross_counts, codes[[a]], G[a], codes[[j]], L)
    A <- .Call(C_tolvane_fe_dummy_gram, cross, nf, threads)[-1L, -1L, drop = FALSE]
    nl <- level_sums[[j]][-1L, 1L]
    R11 <- tryCatch(chol(A), error = function(e) NULL)
    # Dummies the absorbed effect takes (nearly) whole are aliased: the
    # general fold finds which.
    if (is.null(R11) || !all(diag(A) > 1e-14 * nl) ||
        !all(diag(R11)^2 > 1e-8 * diag(A))) return(NULL)
    B <- .Call(C_tolvane_fe_centred_sums, codes[[a]], means, codes[[j]], L, y, x, threads)[-1L, ,
        drop = FALSE]
    W <- backsolve(R11, B, transpose = TRUE)
    tl <- rbind(0, backsolve(R11, W))
    tf <- .Call(C_tolvane_fe_shift, means, cross, nf, tl)
  }
  resid <- .Call(C_tolvane_fe_residuals, codes[[a]], tf, if (D > 0L) codes[[j]], tl, y, x, threads)
  names(resid) <- c("y", "x")
  colnames(resid$x) <- xnames

  ctx$tables <- tables
  ctx$lookups <- lapply(tables, fe_lookup)
  ctx$weighted <- FALSE
  ctx$absorbed <- a
  ctx$dummies <- j
  ctx$dnames <- if (length(j) && G[j] > 1L) {
    paste0(names(ctx$effects)[j], "::", fe_level_names(tables[[j]][-1L]))
  } else {
    character()
  }
  # The passes a fit of the general way makes: the sums and the fold.
  ctx$passes <- ctx$passes + 2L
  sums <- list(tables = tables, sums = level_sums, counts = lapply(level_sums, function(s) s[, 1L]),
               nobs = n, dropped = 0, singletons = 0, chunks = 1L, sw = n, swy = totals[1L, 1L],
               swyy = totals[2L, 1L], swxx = totals[2L, -1L], sum_log_weights = 0, weighted = FALSE)
  theta <- if (D > 0L) .Call(C_tolvane_fe_theta, means, cross, nf, threads) else means
  dimnames(theta) <- list(NULL, c("(response)", ctx$dnames, xnames))

  sub <- new_state(list(colnames = xnames, intercept = FALSE, terms = NULL, weighted = FALSE))
  sub <- fold_design(sub, list(x = resid$x, y = resid$y, w = NULL, offset = NULL, dropped = 0,
                               rows = NULL), "data", threads = threads)
  state <- fe_fold_start(ctx)
  d <- seq_len(D)
  xs <- D + seq_len(p)
  state$R[d, d] <- R11
  state$R[d, xs] <- W[, -1L]
  state$R[xs, xs] <- sub$R
  state$z <- c(W[, 1L], sub$z)
  state$rss <- sub$rss
  state$nobs <- sub$nobs
  state$chunks <- 1L
  # The response less its absorbed means: its length is z's and the
  # residuals'.
  state$syy <- sub$rss + sum(sub$z^2) + sum(W[, 1L]^2)
  list(ctx = ctx, sums = sums, state = state, theta = list(theta),
       resid = list(y = resid$y, x = resid$x, codes = codes, data = data, D = D))
}

# The scores' pass of fe_robust() for a fit made by fe_frame_fit(), from its
# residuals: by is the clusters (none for the heteroskedasticity-robust
# meat; two and their cells for two-way clustering); NULL when a cluster
# value is missing (the general pass drops those rows).
fe_frame_scores <- function(fit, ctx, resid, by, proj_x) {
  K <- length(ctx$effects)
  D <- resid$D
  keep <- fit$keep
  kx <- keep[keep > D] - D
  beta <- fit$coef_all[D + kx]
  threads <- as.integer(ctx$threads %||% 1L)
  n <- length(resid$y)
  acc <- list(n = n, meat = NULL, tables = list(), sums = list(), nested = list())
  if (!length(by)) {
    meat <- .Call(C_tolvane_fe_scores, NULL, 0L, resid$y, resid$x, as.integer(kx), beta, threads)
    acc$meat <- proj_x %*% meat %*% proj_x
    return(acc)
  }
  if (length(by) > 3L) return(NULL)
  for (i in seq_along(by)) {
    same <- integer()
    if (i == 3L) {
      # The cells of the two clusters, coded from their codes.
      first <- acc$tables[[1L]]
      pair <- as.double(codes_by[[1L]]) + length(first) * (as.double(codes_by[[2L]]) - 1)
      cl <- fe_frame_code(data.frame(cell = pair), "cell", "cluster")
    } else {
      vars <- by[[i]]$vars
      same <- which(vapply(ctx$effects, function(e) identical(e$vars, vars), NA))
      cl <- if (length(same)) {
        list(codes = resid$codes[[same[1L]]], keys = ctx$tables[[same[1L]]])
      } else {
        fe_frame_code(resid$data, vars, "cluster")
      }
    }
    if (is.null(cl)) return(NULL)
    if (i == 1L) codes_by <- list()
    codes_by[[i]] <- cl$codes
    Gc <- length(cl$keys)
    s <- .Call(C_tolvane_fe_scores, cl$codes, Gc, resid$y, resid$x, as.integer(kx), beta, threads)
    acc$tables[[i]] <- cl$keys
    acc$sums[[i]] <- s %*% proj_x
    acc$nested[[i]] <- if (i == 3L) rep(TRUE, K) else vapply(seq_len(K), function(k) {
      k %in% same || .Call(C_tolvane_fe_nested, resid$codes[[k]], length(ctx$tables[[k]]), cl$codes)
    }, NA)
  }
  acc
}
