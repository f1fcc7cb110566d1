# Describing a model over a whole source in one pass, or over a data frame
# whole, as lm() describes it.

# --- describing a model over a source in one pass -----------------------------

describe_model <- function(request, data, chunk_rows = 100000L, extras = NULL) {
  if (is.data.frame(data)) {
    if (is.null(extras)) extras <- frame_extras(request, data)
    return(describe_frame(request, data, extras)$description)
  }
  source <- chunk_source(data, chunk_rows)
  on.exit(source$close(), add = TRUE)
  describer <- model_describer(request)
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    describer$add(chunk, source$where())
  }
  describer$finish()
}

# The description of a stream grown one chunk at a time: add(chunk, where)
# for each chunk in order, then finish() for the model (several models can
# so be described from one read of their chunks).
model_describer <- function(request) {
  model <- NULL
  rows <- 0
  add <- function(chunk, where) {
    chunk <- prepare_chunk(request, chunk, where)
    if (is.null(model)) {
      model <<- start_model(request, chunk, where, whole = FALSE)
      model$levels <<- new_levels(model)
    }
    mf <- model_frame_all(model$terms, chunk, where)
    fr <- chunk_frame(model, chunk, where, NULL, mf)
    model$levels <<- observe_distinct(model$levels, model, chunk, mf)
    model$levels <<- observe_seen(model$levels, model, fr$mf, where)
    model$moments <<- observe_moments(model$moments, mf)
    model <<- observe_covariates(model, chunk, fr)
    rows <<- rows + nrow(fr$mf)
    invisible()
  }
  finish <- function() {
    if (is.null(model)) abort_data("'data' holds no rows")
    if (rows == 0) abort_data("0 (non-NA) cases: every row was dropped (missing values or subset)")
    if (!is.null(model$basis_note)) tolvane_warn(model$basis_note, "data")
    final_coding(model, model$levels)
  }
  list(add = add, finish = finish)
}

# A data frame in memory: the model from the whole frame, in lm()'s coding,
# and the frame's rows ready for the design.
describe_frame <- function(request, data, extras, threads = 1L) {
  data <- prepare_chunk(request, data, "data")
  mf <- model_frame_all(request$formula, data, "data")
  model <- start_model(request, data, "data", whole = TRUE, mf = mf)
  fr <- chunk_frame(model, data, "data", extras, mf)
  levels <- new_levels(model)
  for (v in names(model$factors)) {
    col <- mf[[v]]
    levels[[v]]$whole <- col[0L]
  }
  if (nrow(fr$mf) == 0L) {
    abort_data(sprintf("0 (non-NA) cases: every row was dropped%s; lm() stops here too",
                       if (fr$dropped > 0) sprintf(" (%d with missing values)",
                                                   fr$dropped) else ""))
  }
  levels <- observe_seen(levels, model, fr$mf, "data")
  model <- observe_covariates(model, data, fr, threads)
  list(description = final_coding(model, levels, "data"), frame = fr, data = data)
}

model_design <- function(model, chunk, where, extras = NULL) {
  chunk <- prepare_chunk(model$request, chunk, where)
  final_design(model, chunk_frame(model, chunk, where, extras), where)
}
