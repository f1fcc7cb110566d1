# The native folding loop as R sees it: rows of a design folded into a
# state, and one state folded into another.

# Folds the rows of one design into the state; returns the new state.  A
# model matrix's own intercept column is passed over: the native loop folds
# it implicitly.  block_rows NA leaves the sub-block size to the native rule;
# threads > 1 folds that many contiguous row ranges at once (see
# check_threads()).
fold_design <- function(state, design, where, block_rows = NA_integer_, threads = 1L) {
  n <- nrow(design$x)
  # The rows of the data (not a GLM's working rows) make the fit's
  # fingerprint (R/fingerprint.R).
  if (!is.null(design$read)) {
    state$rows_seen <- rows_print_merge(state$rows_seen, design_rows_print(design))
  }
  if (n == 0L) {
    state$n_dropped <- state$n_dropped + design$dropped
    return(state)
  }
  model <- state$description
  x <- design$x
  if (!is.double(x)) storage.mode(x) <- "double"
  # A formula's model matrix carries its intercept column; a matrix fit's x
  # does not.
  first_col <-
      if (model$intercept && (!is.null(model$terms) || isTRUE(model$x_intercept))) 1L else 0L
  # The columns kept of a wider model matrix (grow_design()) are folded
  # where they are, without a copy of them; the intercept column comes first.
  keep <- design$keep_columns
  # (Checked here, where a bad option is the caller's, not the data's.)
  panel <- fold_panel()
  if (!is.null(keep) && first_col == 1L && !keep[1L]) {
    x <- x[, keep, drop = FALSE]
    keep <- NULL
  }
  folded <- if (is.null(keep)) {
    tryCatch(
      .Call(C_tolvane_fold_rows, state$R, state$z, x, first_col, design$y,
            design$w, model$intercept, as.integer(block_rows), as.integer(threads),
            panel, fold_workspace()),
      error = function(e) {
        msg <- name_bad_value(conditionMessage(e), x, seq_len(ncol(x)), design$rows)
        abort_data(sprintf("%s: %s", where, msg))
      })
  } else {
    cols <- which(keep)
    if (first_col == 1L) cols <- cols[-1L]
    tryCatch(
      .Call(C_tolvane_fold_columns, state$R, state$z, x, as.integer(cols - 1L), design$y,
            design$w, model$intercept, as.integer(block_rows), as.integer(threads),
            panel, fold_workspace()),
      error = function(e) {
        msg <- name_bad_value(conditionMessage(e), x, cols, design$rows)
        abort_data(sprintf("%s: %s", where, msg))
      })
  }
  state$R <- folded$R
  state$z <- folded$z
  state$rss <- state$rss + folded$rss
  # The offset's sums need the columns folded; the counts only the rows.
  if (!is.null(keep) && !is.null(design$offset)) x <- x[, keep, drop = FALSE]
  count_rows(state, design, x)
}

# Columns per panel of the native loop's block reflectors: NA for its own
# rule, 0 for rblock_ a column at a time (the loop before block reflectors;
# the tests compare the two, the benchmarks sweep the width) through the
# internal option tolvane.fold_panel.
#
# The internal option tolvane.fold_kernels = "portable" has the panels run
# the portable build of their vector kernels and of their trailing updates'
# products, and "avx2" the AVX2 build of both where the processor has
# AVX-512 too ("auto", or unset: the processor's widest); the builds give
# the same bits (src/fold_blocked.cpp, src/fold_products.cpp), which the
# tests check. "blas" takes the BLAS's dgemm for the trailing updates, as
# processors without AVX2 do (the benchmarks compare). The native loop
# reads it itself; it is checked here, before every native fold.
fold_panel <- function() {
  kernels <- getOption("tolvane.fold_kernels")
  if (!is.null(kernels) &&
      !(is.character(kernels) && length(kernels) == 1L &&
        kernels %in% c("auto", "avx2", "portable", "blas"))) {
    arg_fail("options(tolvane.fold_kernels)",
             "must be \"auto\", \"avx2\", \"portable\" or \"blas\"")
  }
  panel <- getOption("tolvane.fold_panel", NA_integer_)
  if (length(panel) != 1L || !(is.na(panel) || (is.numeric(panel) && panel >= 0))) {
    arg_fail("options(tolvane.fold_panel)", "must be NA or a count of columns (0 for rblock_)")
  }
  as.integer(panel)
}

# The buffers a stream's folds share (tolvane_fold_workspace(): a raw vector
# held by an external pointer): a stream (fold_source()) makes one for its
# chunks with with_fold_workspace(), so that each chunk's fold reuses memory
# the one before touched rather than fresh pages; everywhere else (NULL)
# each fold has buffers of its own.
fold_scratch <- new.env(parent = emptyenv())

fold_workspace <- function() fold_scratch$current

# Runs expr with a new workspace as the current one, dropped (and the one
# before put back) however expr ends.
with_fold_workspace <- function(expr) {
  before <- fold_scratch$current
  ws <- .Call(C_tolvane_fold_workspace)
  fold_scratch$current <- ws
  on.exit({
    fold_scratch$current <- before
    .Call(C_tolvane_fold_workspace_free, ws)
  })
  expr
}

# The native loop's message about a bad value, with the column it counted
# (the cols[k]-th of x) named, and the row as the chunk counts it (before
# incomplete rows were dropped) where `rows` says.
name_bad_value <- function(msg, x, cols, rows) {
  m <- regmatches(msg, regexec("column ([0-9]+)", msg))[[1L]]
  if (length(m) == 2L && !is.null(colnames(x))) {
    msg <- sub("column [0-9]+", sprintf("column '%s'", colnames(x)[cols[as.integer(m[2L])]]),
               msg)
  }
  m <- regmatches(msg, regexec("row ([0-9]+)", msg))[[1L]]
  if (length(m) == 2L && !is.null(rows)) {
    msg <- sub("row [0-9]+", sprintf("row %d", rows[as.integer(m[2L])]), msg)
  }
  msg
}

# The bookkeeping beside the factor: observations, dropped rows, the sum of
# log weights (for the log-likelihood), and with an offset the sums that
# give lm()'s R^2, whose fitted values include the offset: X'w and X'(w o)
# of the columns folded, from x, or from `cross`, a function of a matrix v
# of two columns giving X'v (the intercept's row first), where the design
# has no matrix (fold_native()).
count_rows <- function(state, design, x, cross = NULL) {
  n <- nrow(x)
  w <- design$w
  state$nobs <- state$nobs + if (is.null(w)) n else sum(w != 0)
  state$n_dropped <- state$n_dropped + design$dropped
  state$chunks <- state$chunks + 1L
  if (!is.null(w)) {
    state$sum_log_weights <- state$sum_log_weights + sum(log(w[w > 0]))
  }
  if (!is.null(design$offset)) {
    o <- design$offset
    wt <- if (is.null(w)) rep(1, n) else w
    acc <- state$offset_sums
    if (is.null(acc)) acc <- list(sw = 0, swo = 0, swoo = 0, xtw = numeric(ncol(state$R)),
                                  xtwo = numeric(ncol(state$R)))
    acc$sw <- acc$sw + sum(wt)
    acc$swo <- acc$swo + sum(wt * o)
    acc$swoo <- acc$swoo + sum(wt * o^2)
    if (is.null(cross)) {
      xm <- if (ncol(state$R) == ncol(x) + 1L) cbind(1, x) else x
      acc$xtw <- acc$xtw + drop(crossprod(xm, wt))
      acc$xtwo <- acc$xtwo + drop(crossprod(xm, wt * o))
    } else {
      sums <- cross(cbind(wt, wt * o, deparse.level = 0L))
      acc$xtw <- acc$xtw + sums[, 1L]
      acc$xtwo <- acc$xtwo + sums[, 2L]
    }
    state$offset_sums <- acc
  }
  state
}

# Folds a block of rows into the factor as they are (no implicit intercept),
# adding what it leaves over to the residual sum of squares.
fold_block <- function(state, rows, y) {
  folded <- .Call(C_tolvane_fold_rows, state$R, state$z, rows, 0L, y, NULL,
                  FALSE, NA_integer_, 1L, fold_panel(), NULL)
  state$R <- folded$R
  state$z <- folded$z
  state$rss <- state$rss + folded$rss
  state
}

# The other factor and its z are a block of rows like any other: folding
# them into the first state gives the state of all rows of both.
merge_states <- function(state, other) {
  rows <- other$R
  rows[lower.tri(rows)] <- 0
  folded <- .Call(C_tolvane_fold_rows, state$R, state$z, rows, 0L, other$z, NULL,
                  FALSE, NA_integer_, 1L, fold_panel(), NULL)
  state$R <- folded$R
  state$z <- folded$z
  state$rss <- state$rss + other$rss + folded$rss
  state$nobs <- state$nobs + other$nobs
  state$n_dropped <- state$n_dropped + other$n_dropped
  state$chunks <- state$chunks + other$chunks
  state$sum_log_weights <- state$sum_log_weights + other$sum_log_weights
  state["rows_seen"] <- list(rows_print_merge(state$rows_seen, other$rows_seen))
  state$offset_sums <- add_offset_sums(state$offset_sums, other$offset_sums)
  state$description$covariates <- merge_covariates(state$description$covariates,
                                                   other$description$covariates)
  state
}

add_offset_sums <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  Map(`+`, a, b)
}

# A count of rows (or degrees of freedom) as lm() and glm() give it: an
# integer, unless it is past the largest integer R has (folding streams more
# rows than a data frame can hold), where it stays a double.
as_count <- function(n) {
  if (is.finite(n) && abs(n) <= .Machine$integer.max) as.integer(round(n)) else as.double(n)
}

# Each model matrix built from a chunk is shown to
# getOption("tolvane.observe_design"), a function of the matrix, when that
# internal option is set: the tests see through it which chunks were turned
# into designs (an error about a chunk's types comes before its design).
observe_design <- function(x) {
  observer <- getOption("tolvane.observe_design")
  if (is.function(observer)) observer(x)
  invisible(NULL)
}
