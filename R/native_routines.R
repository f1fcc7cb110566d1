#' Fold a block of rows into a triangular factor
#'
#' @description
#' Folds the rows of a block \code{X} with responses \code{y} into the
#' upper-triangular factor \code{R} and its transformed response \code{z} by
#' Householder reflections, so that \eqn{R^T R} grows by \eqn{X^T X}.
#' @param R numeric matrix with at least as many rows as columns; only its
#'   upper triangle is used.
#' @param z numeric vector of length \code{ncol(R)}.
#' @param X numeric matrix, the block of rows. With \code{ncol(X) == ncol(R)}
#'   the columns match those of \code{R}; with \code{ncol(X) == ncol(R) - 1}
#'   the block is folded as if it carried a leading column of ones (an
#'   intercept), which is not stored.
#' @param y numeric vector of length \code{nrow(X)}.
#' @details
#' Integer and logical inputs are coerced to double. The inputs are never
#' modified: the routine works on copies. The elements of \code{R} below the
#' diagonal, and any rows beyond \code{ncol(R)}, are returned as they came in.
#' Any other relation between the column counts is an error,
#' \code{"ncol(X) incompatible with ncol(R)"}.
#' @return
#' A list with the updated \code{R} and \code{z}, the consumed block \code{X}
#' (left at rounding level) and the block's transformed responses \code{y},
#' whose squares sum to what the block adds to the residual sum of squares.
#' @seealso
#' \code{\link{rstrup}}, \code{\link{foldlm}}
#' @examples
#' X <- cbind(1, c(1, 2, 3, 4))
#' y <- c(2.1, 3.9, 6.2, 7.8)
#' f <- rblock(matrix(0, 2, 2), c(0, 0), X, y)
#' backsolve(f$R, f$z)          # least-squares coefficients
#' coef(lm(y ~ X[, 2]))
#'
#' # the same fit in intercept mode, and in two blocks
#' g <- rblock(matrix(0, 2, 2), c(0, 0), X[1:2, 2, drop = FALSE], y[1:2])
#' g <- rblock(g$R, g$z, X[3:4, 2, drop = FALSE], y[3:4])
#' backsolve(g$R, g$z)
#' @keywords regression
#' @export
rblock <- function(R, z, X, y) {
  R <- as_real_matrix(R, "R")
  X <- as_real_matrix(X, "X")
  z <- as_real_vector(z, "z")
  y <- as_real_vector(y, "y")
  ncolr <- ncol(R)
  ncolx <- ncol(X)
  if (nrow(R) < ncolr) {
    arg_fail("R", sprintf("must have at least as many rows as columns (%d < %d)",
                          nrow(R), ncolr))
  }
  if (ncolx != ncolr && ncolx + 1L != ncolr) {
    abort_argument("ncol(X) incompatible with ncol(R)")
  }
  check_length(z, ncolr, "z", "ncol(R)")
  check_length(y, nrow(X), "y", "nrow(X)")
  check_int_dims(R, "R")
  check_int_dims(X, "X")
  nrow <- nrow(X)
  if (nrow == 0L || ncolr == 0L) {
    return(list(R = R, z = z, X = X, y = y))
  }
  out <- .Fortran(C_rblock,
                  ncolr = as.integer(ncolr), r = R, ldr = as.integer(nrow(R)),
                  nrow = as.integer(nrow), ncolx = as.integer(ncolx), x = X,
                  ldx = as.integer(max(nrow, 1L)), v = double(nrow),
                  w = double(ncolr), z = z, y = y, NAOK = TRUE)
  list(R = matrix(out$r, nrow(R), ncolr, dimnames = dimnames(R)),
       z = out$z,
       X = matrix(out$x, nrow, ncolx, dimnames = dimnames(X)),
       y = out$y)
}

#' Restore triangular form to a staircase factor
#'
#' @description
#' Restores \code{R} to upper-triangular form when column \code{j} holds
#' non-zero entries below the diagonal down to row \code{lastrow[j]}, and
#' applies the same orthogonal transformation to \code{z}.
#' @param R numeric matrix.
#' @param lastrow whole numbers, one per column of \code{R}: the last row of
#'   each column that may hold a non-zero, at most \code{nrow(R)} and
#'   \code{length(z)}. A column whose \code{lastrow} does not exceed its own
#'   number is left alone.
#' @param z numeric vector, the transformed response belonging to the rows of
#'   \code{R}.
#' @details
#' Typical use: after deleting column \code{k} of a triangular factor, the
#' columns after it reach one row below the diagonal (an upper Hessenberg
#' shape); \code{rstrup} makes the factor triangular again and moves the
#' matching part of \code{z} into its last element. The inputs are never
#' modified.
#' @return
#' A list with the transformed \code{R} and \code{z}.
#' @seealso
#' \code{\link{rblock}}
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(40), 10, 4)
#' y <- rnorm(10)
#' f <- rblock(matrix(0, 4, 4), numeric(4), X, y)
#' # drop column 2 and restore triangular form
#' h <- rstrup(f$R[, -2], c(1, 3, 4), f$z)
#' round(h$R, 12)
#' backsolve(h$R[1:3, ], h$z[1:3])
#' coef(lm(y ~ X[, -2] - 1))
#' @keywords regression
#' @export
rstrup <- function(R, lastrow, z) {
  R <- as_real_matrix(R, "R")
  z <- as_real_vector(z, "z")
  if (is.factor(lastrow) || !(is.numeric(lastrow) || is.logical(lastrow)) ||
      is.complex(lastrow)) {
    arg_fail("lastrow", "must be a numeric vector of row numbers")
  }
  ncol <- ncol(R)
  check_length(lastrow, ncol, "lastrow", "ncol(R)")
  if (anyNA(lastrow)) arg_fail("lastrow", "must not contain missing values")
  if (any(lastrow != round(lastrow))) arg_fail("lastrow", "must be whole numbers")
  cols <- seq_len(ncol)
  # A column with lastrow below its own number is left alone by the routine.
  if (any(lastrow < 1)) arg_fail("lastrow", "must be positive row numbers")
  if (any(lastrow > nrow(R))) arg_fail("lastrow", "must not exceed nrow(R)")
  if (any(lastrow > length(z))) arg_fail("lastrow", "must not exceed length(z)")
  check_int_dims(R, "R")
  if (ncol == 0L) return(list(R = R, z = z))
  longest <- max(1, lastrow - cols + 1)
  out <- .Fortran(C_rstrup,
                  reserved = 0L, ncol = as.integer(ncol), r = R,
                  ldr = as.integer(nrow(R)), lastrow = as.integer(lastrow),
                  v = double(longest), w = double(ncol), z = z, NAOK = TRUE)
  list(R = matrix(out$r, nrow(R), ncol, dimnames = dimnames(R)), z = out$z)
}
