# foldlm.fit(): the matrix interface, as lm.fit() is to lm().  The predictors
# are folded straight from the caller's matrix, a cache-sized sub-block at a
# time; no copy of the data is made.

#' Linear least squares from a matrix, by folding
#'
#' @description
#' The matrix interface to \code{\link{foldlm}}, as \code{\link{lm.fit}} is to
#' \code{lm}: fits \code{y} on the columns of \code{x} (and an intercept) by
#' folding the rows, a cache-sized block at a time, into the triangular factor
#' of the model matrix. The data is not copied.
#' @param x a numeric matrix of predictors, without a column of ones; or
#'   with one, written as for \code{lm.fit} (\code{cbind(1, X)}): see
#'   \code{intercept}.
#' @param y a numeric vector of responses, one per row of \code{x}.
#' @param weights \code{NULL} or non-negative finite weights, one per row.
#' @param intercept whether to fit an intercept; it is folded without
#'   building a column of ones. When it is not given and \code{x} has a
#'   column of ones, no second intercept is added: the fit is
#'   \code{lm.fit(x, y)}'s, its coefficients named as \code{lm.fit} names
#'   them (\code{x}'s column names, \code{""} for an unnamed one, or
#'   \code{x1}, \code{x2}, ... when \code{x} has none); a first column of ones
#'   is the fit's intercept (for \eqn{R^2} and the F statistic of
#'   \code{summary}). Given as \code{TRUE}, an intercept is added whatever
#'   \code{x} holds.
#' @param tol the tolerance for aliased columns, as for \code{foldlm}.
#' @param threads how many threads fold the rows: each folds a contiguous
#'   range into its own factor and the factors are merged in range order, so
#'   a given count gives the same bits on every run. The BLAS is kept to one
#'   thread meanwhile where it is OpenBLAS; with another threaded BLAS set
#'   its own thread count to 1. The default is \code{\link{foldlm}}'s, no
#'   more than one thread per 10,000 rows of \code{x}.
#' @param refine \code{TRUE} refines the coefficients over
#'   \code{x} again, as \code{foldlm(refine = TRUE)} does.
#' @details
#' Missing and infinite values are errors naming the row and column; drop
#' incomplete rows first. So is a finite value that overflows once multiplied
#' by the square root of its weight: rescale the column or the weights. The columns are named after
#' those of \code{x}
#' (\code{x1}, \code{x2}, \dots if it has none), the intercept
#' \code{(Intercept)}.
#' @return
#' A \code{"foldlm"} fit with no terms: \code{predict} takes a matrix shaped
#' like \code{x}, \code{update(fit, x2, y = y2)} folds more rows, and
#' \code{merge} combines fits of matrices with the same columns.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{lm.fit}}
#' @examples
#' x <- as.matrix(mtcars[, c("wt", "hp")])
#' fit <- foldlm.fit(x, mtcars$mpg)
#' coef(fit)
#' coef(lm.fit(cbind(1, x), mtcars$mpg))
#' predict(fit, x[1:3, ])
#' all.equal(coef(foldlm.fit(x, mtcars$mpg, threads = 2)), coef(fit))
#' @keywords regression
#' @export
foldlm.fit <- function(x, y, weights = NULL, intercept = TRUE, tol = 1e-7,
                       threads = getOption("tolvane.threads", default_threads()), refine = FALSE) {
  call <- match.call()
  x <- check_predictors(x)
  y <- check_response(y, nrow(x))
  if (!is.null(weights)) {
    weights <- check_fit_weights(weights, nrow(x))
  }
  # Not assigned: whether `intercept` was given is read below.
  check_flag(intercept)
  tol <- check_tol(tol)
  threads <- fit_thread_count(check_threads(threads), threads_given(missing(threads)), nrow(x))
  refine <- check_flag(refine)
  if (nrow(x) == 0L) arg_fail("x", "has no rows")

  # x written as for lm.fit(), with its own column of ones: without
  # `intercept` given, no second one is added, and the fit is lm.fit()'s
  # (its coefficients named as lm.fit() names them); a first column of ones
  # is the intercept (for R^2 and the F statistic).
  ones <- if (missing(intercept)) ones_columns(x) else integer()
  model <- if (length(ones)) {
    names <- colnames(x)
    if (is.null(names)) names <- paste0("x", seq_len(ncol(x)))
    m <- matrix_model(names[-1L], ncol(x) - 1L, TRUE, !is.null(weights))
    m$colnames <- names
    if (ones[1L] == 1L) {
      m$x_intercept <- TRUE
    } else {
      m$intercept <- FALSE
    }
    m
  } else {
    matrix_model(colnames(x), ncol(x), intercept, !is.null(weights))
  }
  state <- new_state(model)
  design <- list(x = x, y = y, w = weights, dropped = 0)
  state <- fold_design(state, design, "x", threads = threads)
  state$call <- call
  state$tol <- tol
  fit <- finish_fit(state)
  # One more pass over x (R/refine.R).
  if (refine) fit <- refine_matrix(fit, x, y, weights, ones = !length(ones) && model$intercept)
  fit
}

# The columns of x that are all ones. Only the columns whose first value is
# 1 are read whole: testing every column copied all of x (a million rows,
# 25 columns: 0.3 s, twice the fold itself).
ones_columns <- function(x) {
  if (nrow(x) == 0L) return(which(rep(TRUE, ncol(x))))
  first <- which(x[1L, ] == 1)
  first[vapply(first, function(j) all(x[, j] == 1), NA)]
}

# How many columns a matrix fit puts in front of x: the intercept it adds.
matrix_adds_intercept <- function(model) {
  as.integer(isTRUE(model$intercept) && !isTRUE(model$x_intercept))
}

# The model description of a matrix fit: no terms, columns named after x's
# columns (x1, x2, ... if it has none), an intercept in front if asked for.
matrix_model <- function(names, p, intercept, weighted) {
  if (is.null(names)) names <- if (p > 0L) paste0("x", seq_len(p)) else character()
  list(terms = NULL,
       xlevels = NULL,
       contrasts = NULL,
       colnames = c(if (intercept) "(Intercept)", names),
       intercept = intercept,
       weighted = weighted,
       weights_formula = NULL)
}

# A numeric (double, integer or logical) matrix; doubles pass through as
# they are, so a large matrix is not copied.
check_predictors <- function(x, arg = "x") {
  if (is.data.frame(x)) arg_fail(arg,
                                 paste("must be a numeric matrix, not a data frame (use foldlm()",
                                       "with a formula)"))
  if (!is.matrix(x) || !(is.double(x) || is.integer(x) || is.logical(x)) || is.factor(x)) {
    arg_fail(arg, "must be a numeric matrix")
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_response <- function(y, n, arg = "y") {
  y <- as_real_vector(y, arg)
  if (length(y) != n) {
    arg_fail(arg, sprintf("must have one value per row of 'x' (%d), not %d", n, length(y)))
  }
  y
}

check_fit_weights <- function(weights, n) {
  if (!is.numeric(weights) || is.factor(weights) || !is.null(dim(weights))) {
    arg_fail("weights", "must be a numeric vector")
  }
  if (length(weights) != n) {
    arg_fail("weights", sprintf("must have one value per row of 'x' (%d), not %d",
                                n, length(weights)))
  }
  if (anyNA(weights)) arg_fail("weights", "must not hold missing values")
  check_weight_values(weights)
  as.double(weights)
}

# Folds more rows of a matrix fit (update() of a foldlm.fit result).
fold_matrix <- function(state, x, y, weights) {
  x <- check_predictors(x)
  expected <- length(state$description$colnames) - matrix_adds_intercept(state$description)
  if (ncol(x) != expected) {
    arg_fail("x", sprintf("must have %d columns, like the fit's, not %d", expected, ncol(x)))
  }
  y <- check_response(y, nrow(x))
  if (state$description$weighted) {
    if (is.null(weights)) arg_fail("weights", "must be given: the fit is weighted")
    weights <- check_fit_weights(weights, nrow(x))
  } else if (!is.null(weights)) {
    arg_fail("weights", "cannot be given: the fit is not weighted")
  }
  fold_design(state, list(x = x, y = y, w = weights, dropped = 0), "x")
}

# Threads for the native loop: one positive whole number.  Each thread folds
# a contiguous range of rows into its own factor and the factors are merged
# in range order, so a given count gives the same bits on every run; other
# counts agree to rounding.  More threads than cores only adds switching.
check_threads <- function(threads, call = rlang::caller_env()) {
  check_count(threads, positive = TRUE, upper = 1024,
              hint = "its default is the option 'tolvane.threads'", arg = "threads", call = call)
}

# The thread count a fit takes when neither its `threads` argument nor the
# option tolvane.threads is given: data.table's (getDTthreads(), which
# follows setDTthreads()), at most OMP_THREAD_LIMIT, and at most 2 under
# R CMD check's _R_CHECK_LIMIT_CORES_, which allows a package no more.
default_threads <- function() {
  n <- if (isNamespaceLoaded("data.table")) data.table::getDTthreads() else dt_start_threads()
  limit <- env_count("OMP_THREAD_LIMIT")
  if (!is.na(limit)) n <- min(n, limit)
  if (toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_", "")) %in% c("TRUE", "T", "YES", "1")) {
    n <- min(n, 2L)
  }
  as.integer(max(1L, min(n, 1024L)))
}

# The count data.table starts with, where it is not loaded yet (loading it
# only to ask would set its options in the caller's session): its
# R_DATATABLE_NUM_THREADS, else R_DATATABLE_NUM_PROCS_PERCENT (50 unless
# given) of the cores, within OMP_NUM_THREADS.
dt_start_threads <- function() {
  cores <- parallel::detectCores()
  if (is.na(cores)) cores <- 1L
  n <- env_count("R_DATATABLE_NUM_THREADS")
  if (!is.na(n)) {
    n <- min(n, cores)
  } else {
    percent <- env_count("R_DATATABLE_NUM_PROCS_PERCENT")
    if (is.na(percent) || percent <= 1 || percent > 100) percent <- 50
    n <- max((cores * percent) %/% 100, 1)
  }
  omp <- env_count("OMP_NUM_THREADS")
  if (!is.na(omp)) n <- min(n, omp)
  max(1, n)
}

# A whole number of at least 1 in an environment variable, else NA.
env_count <- function(name) {
  v <- suppressWarnings(as.numeric(Sys.getenv(name, "")))
  if (is.na(v) || v < 1) NA_real_ else floor(v)
}

# The default count is for many rows: a data frame or chunk of fewer rows
# than this per thread folds as fast on fewer threads, and on one keeps
# every digit an ill-conditioned design has (merging many factors of a
# few rows each loses some).  A count given is taken as it is.
default_thread_rows <- 10000

# The threads a fit runs on: `threads` as given (the argument or the
# option) when `given`, else the default for chunks of `rows` rows.
fit_thread_count <- function(threads, given, rows = Inf) {
  if (given) return(threads)
  as.integer(max(1, min(threads, floor(rows / default_thread_rows))))
}

# The rows of a chunk the default count is for: a data frame's, a chunk
# of chunk_rows, or a chunk cut by size (as many as fit); none with a
# cluster, whose workers are the fit's parallelism (as many threads on
# each would share out the cores again).
fit_rows_per_thread <- function(data, cluster, chunk_rows, by_bytes) {
  if (!is.null(cluster)) return(0)
  if (is.data.frame(data)) nrow(data) else if (by_bytes) Inf else chunk_rows
}

threads_given <- function(missing_threads) {
  !missing_threads || !is.null(getOption("tolvane.threads"))
}

# The threads of a fit's passes after it (residuals, leverages, robust
# covariances): the fit's own, or the default for a fit that kept none.
fit_threads <- function(fit) {
  full <- full_fit(fit)
  threads <- full$threads %||% full$setup$threads
  if (is.null(threads)) threads <- getOption("tolvane.threads", default_threads())
  check_threads(threads)
}
