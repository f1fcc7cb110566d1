# Growing a fit: update() folds more rows into a copy, merge() combines two
# fits of the same model over disjoint rows.

# Folds more rows into a copy of the fit (update(fit, more_data)).
fold_more <- function(object, data, weights = NULL, chunk_rows = 25000L, y = NULL,
                      read = NULL, progress = NULL) {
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
    source <- chunk_source(data, chunk_rows, read, progress_wanted(progress))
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

