# Refinement of a fit's coefficients over the data again.
#
# The folded factor R carries the rounding of every fold, and how much of
# it reaches the coefficients depends on how the rows were cut into chunks
# (Longley folded 3 rows at a time loses three digits to one block).  A
# pass computes the residuals r = y - X b and the gradient X'W r without
# that rounding: each product x * b is split exactly into two doubles
# (Dekker's product through Veltkamp's split), the residual is summed in
# two doubles, and the gradient's sums are accumulated with R's
# extended-precision sum() and carried from chunk to chunk in two doubles.
# The correction solves R'R d = X'W r with the fit's inverse triangle.
# Solved with the folded R, one correction removes all but about a share
# cond(X)^2 eps of the error:
# one pass leaves well-conditioned designs at the last digit, and further
# passes are taken while that share says one more would still move the
# coefficients and each correction is smaller than the one before (at
# most refine_max_passes).  The refined coefficients are the least-squares
# solution of the design to nearly the last digit, whatever the chunking;
# the factor, the residual sum of squares and the covariance stay those of
# the fold.

# a = hi + lo exactly, each half with at most 26 significant bits.
split_double <- function(a) {
  t <- a * 134217729  # 2^27 + 1
  hi <- t - (t - a)
  list(hi = hi, lo = a - hi)
}

# a * b = p + e exactly (for products that neither overflow nor underflow).
exact_product <- function(a, b) {
  p <- a * b
  sa <- split_double(a)
  sb <- split_double(b)
  e <- ((sa$hi * sb$hi - p) + sa$hi * sb$lo + sa$lo * sb$hi) + sa$lo * sb$lo
  list(p = p, e = e)
}

# a + b = s + e exactly.
exact_sum <- function(a, b) {
  s <- a + b
  bb <- s - a
  list(s = s, e = (a - (s - bb)) + (b - bb))
}

# y - offset - x %*% b, each row summed in two doubles and kept as two
# (hi + lo): rounded to one double, an ill-conditioned design's large
# residuals would put their rounding into the gradient.
exact_residuals <- function(x, y, b, offset = NULL) {
  s <- y
  err <- numeric(length(y))
  if (!is.null(offset)) {
    t <- exact_sum(s, -offset)
    s <- t$s
    err <- t$e
  }
  for (j in seq_along(b)) {
    pr <- exact_product(x[, j], -b[[j]])
    t <- exact_sum(s, pr$p)
    s <- t$s
    err <- err + (t$e + pr$e)
  }
  t <- exact_sum(s, err)
  list(hi = t$s, lo = t$e)
}

# X'W r of one slice of rows (r in two doubles) as two doubles per column (hi + lo, a 2 x p
# matrix): the products split exactly, the column sums taken by colSums()'s
# extended-precision accumulation, and what rounding the sum of the leading
# parts to a double leaves over summed again into lo.
exact_gradient <- function(x, r, w = NULL) {
  rlo <- r$lo
  r <- r$hi
  if (!is.null(w)) {
    wr <- exact_product(w, r)
    r <- wr$p
    rlo <- wr$e + w * rlo
  }
  small <- x * rlo
  pr <- exact_product(x, r)
  hi <- colSums(pr$p)
  first <- exact_sum(pr$p[1L, ], -hi)
  pr$p[1L, ] <- first$s
  lo <- colSums(pr$p) + colSums(pr$e + small) + first$e
  rbind(hi, lo, deparse.level = 0)
}

refine_slice_rows <- 8192L

# The fit with its coefficients refined by passes over `data` (the rows
# it was fitted on).
refine_fit <- function(fit, data, chunk_rows) {
  # A data frame's weights, offset and subset may be vectors: its design is
  # made again as the fit made it, in one piece, and served to every pass.
  frame_design <- NULL
  if (is.data.frame(data) && !is_partitioned(data)) {
    model <- fit$description
    frame_design <- model_design(model, data, "data", frame_extras(model$request, data))
    if (!is.null(frame_design$offset)) frame_design$y <- frame_design$y + frame_design$offset
  }
  source <- NULL
  on.exit(if (!is.null(source)) source$close(), add = TRUE)
  refine_from(fit, function() {
    if (!is.null(frame_design)) return(serve_once(frame_design))
    if (!is.null(source)) source$close()
    source <<- NULL
    source <<- pass_source(data, chunk_rows, pass_read(model_read(fit), fit))
    function() {
      design <- source$next_chunk()
      if (is.data.frame(design)) design <- fit_design(fit, design, source$where())
      design
    }
  })
}

# A next_design() that returns `design` once and then NULL.
serve_once <- function(design) {
  function() {
    out <- design
    design <<- NULL
    out
  }
}

# The matrix fit of foldlm.fit() refined over its x, y and weights; `ones`
# says whether the coefficients begin with an intercept x does not hold.
refine_matrix <- function(fit, x, y, w, ones) {
  design <- list(x = x, y = y, w = w, ones = ones)
  refine_from(fit, function() serve_once(design))
}

refine_max_passes <- 4L

# The refinement over the designs each pass's next_design() returns (NULL
# at the end), each with x (in the coefficients' columns, or without the
# leading intercept when its `ones` is TRUE), y, and w and offset or NULL.
# open_pass() starts a pass over the rows and returns its next_design.
refine_from <- function(fit, open_pass) {
  keep <- !fit$aliased
  if (!any(keep)) return(fit)
  beta <- fit$coefficients[keep]
  # The share of the error a correction leaves, at most 1 (taken from the
  # unscaled condition: the correction is solved in doubles with R as it
  # is, and the scaled figure promised more than ill-conditioned designs
  # gave).
  rinv <- fit$rinv
  share <- min(1, .kappa_tri(rinv, exact = FALSE)^2 * .Machine$double.eps)
  last <- Inf
  passes <- 0L
  repeat {
    gradient <- refine_gradient(beta, keep, open_pass())
    delta <- drop(rinv %*% crossprod(rinv, gradient))
    size <- max(0, abs(delta) / (abs(beta) + abs(delta)), na.rm = TRUE)
    # A correction no smaller than the last one is rounding, not progress.
    if (size >= last) break
    beta <- beta + delta
    passes <- passes + 1L
    last <- size
    if (passes >= refine_max_passes || size * share <= 2 * .Machine$double.eps) break
  }
  fit$coefficients[keep] <- beta
  fit$refined <- TRUE
  fit$refine_passes <- passes
  fit
}

# X'W (y - X beta) over one pass's designs, in two doubles rounded once.
refine_gradient <- function(beta, keep, next_design) {
  hi <- lo <- numeric(sum(keep))
  repeat {
    design <- next_design()
    if (is.null(design)) break
    if (nrow(design$x) == 0L) next
    # Slices of rows keep the split products' matrices small.
    n <- nrow(design$x)
    for (from in seq.int(1L, n, by = refine_slice_rows)) {
      rows <- from:min(n, from + refine_slice_rows - 1L)
      x <- design$x[rows, , drop = FALSE]
      if (isTRUE(design$ones)) x <- cbind(1, x)
      x <- x[, keep, drop = FALSE]
      if (!is.double(x)) storage.mode(x) <- "double"
      r <- exact_residuals(x, design$y[rows], beta, design$offset[rows])
      g <- exact_gradient(x, r, design$w[rows])
      t <- exact_sum(hi, g[1L, ])
      hi <- t$s
      lo <- lo + t$e + g[2L, ]
    }
  }
  hi + lo
}

# How the fit read its data (read = of foldlm()), for reading it again.
model_read <- function(fit) fit$description$request$read
