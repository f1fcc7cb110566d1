# Argument checks shared by the exported functions.  Each returns the value
# coerced to what the native code needs, or stops with a message naming the
# argument.

arg_fail <- function(arg, what, hint = NULL) {
  fun <- user_fun_name()
  abort_argument(sprintf("%s'%s' %s", if (nzchar(fun)) paste0(fun, ": ") else "", arg, what),
                 hint = hint, argument = arg, fun = sub("\\(\\)$", "", fun))
}

as_real_matrix <- function(x, arg) {
  if (is.data.frame(x) || is.factor(x) || !(is.numeric(x) || is.logical(x)) ||
      is.complex(x)) {
    arg_fail(arg, "must be a numeric matrix")
  }
  d <- dim(x)
  if (is.null(d)) arg_fail(arg, "must be a matrix (it has no dimensions)")
  if (length(d) != 2L) arg_fail(arg, "must be a matrix with two dimensions")
  if (anyNA(d) || any(d < 0)) arg_fail(arg, "has invalid dimensions")
  out <- matrix(as.double(x), nrow = d[1L], ncol = d[2L])
  out
}

as_real_vector <- function(x, arg) {
  if (is.factor(x) || !(is.numeric(x) || is.logical(x)) || is.complex(x) ||
      is.list(x)) {
    arg_fail(arg, "must be a numeric vector")
  }
  d <- dim(x)
  if (!is.null(d) && sum(d > 1L) > 1L) {
    arg_fail(arg, "must be a vector, not a matrix")
  }
  as.double(x)
}

check_length <- function(x, n, arg, what) {
  if (length(x) != n) {
    arg_fail(arg, sprintf("must have length %d (%s), not %d", n, what,
                          length(x)))
  }
}

# Dimensions passed to the native routines are 32-bit integers.
check_int_dims <- function(x, arg) {
  if (length(x) > .Machine$integer.max) {
    arg_fail(arg, "is too large for the native routines")
  }
}
