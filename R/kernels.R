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
