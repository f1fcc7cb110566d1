# Aliased columns of a folded factor, found in one pass.
#
# Column j of the triangular factor R is aliased when what it adds to the
# columns kept before it, the length of its residual against them, is at
# most tol times its own length (or when it is zero).  Left to right, as
# lm()'s limited pivoting moves such a column aside and goes on.  With the
# columns deleted, column c of what is left reaches down to row keep[c]: a
# staircase that one rstrup() call makes triangular again.
#
# Deciding takes one sweep of Householder reflections over R (O(p^3) once,
# and next to nothing when the aliased columns come last, as with more
# columns than rows).  The sweep is skipped when a guessed pattern (the
# columns whose diagonal is small, or the pattern of the previous GLM
# iteration) is confirmed by the staircase call itself: the reduced factor
# holds each kept column's residual on its diagonal, and with the deleted
# columns put after the kept ones, each deleted column's residual against
# the kept columns before it is the length of its part below them.

# Column lengths of M: the plain sum of squares where it can neither
# overflow nor lose the entries that matter to underflow, the scaled length
# (scaled_norm()) of the other columns.
column_lengths <- function(M) {
  if (ncol(M) == 0L) return(numeric())
  out <- sqrt(colSums(M^2))
  redo <- which(!is.finite(out) | out < 1e-140)
  for (j in redo) out[j] <- scaled_norm(M[, j])
  out
}

# The columns kept by the left-to-right rule: Householder reflections of the
# kept columns, each over the rows its column reaches, applied to the columns
# after it.  R is triangular; `lengths` its column lengths.
aliased_sweep <- function(R, tol, lengths) {
  p <- ncol(R)
  keep <- logical(p)
  k <- 0L
  for (j in seq_len(p)) {
    if (lengths[j] == 0) next
    rows <- (k + 1L):j
    segment <- R[rows, j]
    b <- scaled_norm(segment)
    if (b <= tol * lengths[j]) next
    keep[j] <- TRUE
    k <- k + 1L
    # A segment of one row is already in place.
    if (j > k && j < p) {
      v <- segment
      v[1L] <- v[1L] + if (v[1L] < 0) -b else b
      v <- v / scaled_norm(v)
      cols <- (j + 1L):p
      block <- R[rows, cols, drop = FALSE]
      R[rows, cols] <- block - v %o% (2 * drop(crossprod(v, block)))
    }
  }
  which(keep)
}

# The factor without the columns not in `keep`: R and z of the kept columns,
# the part of z pushed out of their span (extra_rss), and whether the
# pattern is the one the rule decides (`holds`), from one rstrup() call.
reduce_to <- function(R, z, keep, tol, lengths) {
  p <- ncol(R)
  k <- length(keep)
  if (k == p) {
    holds <- all(abs(diag(R)) > tol * lengths & lengths > 0)
    return(list(R = R, z = z, keep = keep, extra_rss = 0, holds = holds))
  }
  gone <- setdiff(seq_len(p), keep)
  order <- c(keep, gone)
  tri <- rstrup(R[, order, drop = FALSE], order, z)
  Rk <- tri$R[seq_len(k), seq_len(k), drop = FALSE]
  Rk[lower.tri(Rk)] <- 0
  kept_ok <- all(abs(diag(Rk)) > tol * lengths[keep] & lengths[keep] > 0)
  # Rows after the kept columns before a deleted column hold its residual
  # against them: the kept columns' reflections after it, and the deleted
  # columns' own, only turn those rows among themselves.
  below <- tri$R[, k + seq_along(gone), drop = FALSE]
  below[row(below) <= rep(findInterval(gone, keep), each = p)] <- 0
  residual <- column_lengths(below)
  gone_ok <- all(residual <= tol * lengths[gone] | lengths[gone] == 0)
  list(R = Rk, z = tri$z[seq_len(k)], keep = keep,
       extra_rss = sum(tri$z[seq_len(p) > k]^2), holds = kept_ok && gone_ok)
}

# Deletes the aliased columns of a triangular factor and restores its
# triangle.  `pattern` is a guess of the kept columns (the previous
# iteration's); by default the columns whose diagonal is not small.
drop_aliased <- function(R, z, tol, pattern = NULL) {
  lengths <- column_lengths(R)
  if (is.null(pattern)) pattern <- which(abs(diag(R)) > tol * lengths & lengths > 0)
  reduced <- reduce_to(R, z, as.integer(pattern), tol, lengths)
  if (!reduced$holds) {
    reduced <- reduce_to(R, z, aliased_sweep(R, tol, lengths), tol, lengths)
  }
  reduced$holds <- NULL
  reduced
}
