# Growing a fit: update() folds more rows into a copy, merge() combines two
# fits of the same model over disjoint rows.

update.foldlm <- function(object, data, weights = NULL, chunk_rows = 100000L, y = NULL, ...) {
  if (missing(data)) arg_fail("data", "is missing: give the rows to fold in")
  chunk_rows <- check_chunk_rows(chunk_rows)
  state <- fit_state(object)
  model <- state$model
  if (is.null(model$terms)) {
    # A matrix fit: data is more rows of x, y their responses.
    if (is.null(y)) arg_fail("y", "must be given with the new rows of a matrix fit")
    return(finish_fit(fold_matrix(state, data, y, weights)))
  }
  if (is.null(weights)) weights <- model$weights_formula
  if (model$weighted && is.null(weights)) {
    arg_fail("weights", "must be given: the fit is weighted")
  }
  if (!model$weighted && !is.null(weights)) {
    arg_fail("weights", "cannot be given: the fit is not weighted")
  }
  weights <- check_weights_arg(weights, data)
  formula <- stats::formula(model$terms)
  if (is.data.frame(data)) {
    if (nrow(data) == 0L) return(object)
    state <- fold_frame(state, data, formula, weights, model$xlevels)
  } else {
    source <- chunk_source(data, chunk_rows)
    on.exit(source$close(), add = TRUE)
    state <- fold_source(state, source, formula, weights, model$xlevels)
  }
  finish_fit(state)
}

merge.foldlm <- function(x, y, ...) {
  if (!inherits(y, "foldlm")) arg_fail("y", "must be a foldlm fit")
  if (!same_model(x$model, y$model)) {
    stop("cannot merge fits of different models (terms, factor levels or weighting differ)",
         call. = FALSE)
  }
  finish_fit(merge_states(fit_state(x), fit_state(y)))
}

# The other factor and its z are a block of rows like any other: folding
# them into the first state gives the state of all rows of both.
merge_states <- function(state, other) {
  rows <- other$R
  rows[lower.tri(rows)] <- 0
  folded <- .Call(C_tolvane_fold_rows, state$R, state$z, rows, 0L, other$z, NULL,
                  FALSE, NA_integer_)
  state$R <- folded$R
  state$z <- folded$z
  state$rss <- state$rss + other$rss + folded$rss
  state$nobs <- state$nobs + other$nobs
  state$n_dropped <- state$n_dropped + other$n_dropped
  state$chunks <- state$chunks + other$chunks
  state
}
