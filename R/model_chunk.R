# One chunk's rows: its model frame, weights, offset and subset, and the
# check of its column classes against the model's.

# --- one chunk's rows -----------------------------------------------------------

# The chunk's model frame (rows kept by subset and na.action), response,
# weights and offset.  Column classes are checked first, before anything
# is built from them.  threads: the fingerprint's.
chunk_frame <- function(model, chunk, where, extras = NULL, mf = NULL, threads = 1L) {
  if (is.null(mf)) mf <- model_frame_all(model$terms, chunk, where)
  check_chunk_classes(model, mf, where)
  n <- nrow(mf)
  request <- model$request
  extra <- function(what) {
    if (!is.null(extras[[what]])) return(extras[[what]])
    if (is.null(request[[what]])) return(NULL)
    value <- tryCatch(eval_extra(request[[what]], request$env, chunk, what), error = function(e) {
      abort_like(e, sprintf("%s: '%s': %s", where, what, conditionMessage(e)))
    })
    if (is.null(value)) NULL else check_extra_vector(what, value, n, where)
  }
  keep <- extra("subset")
  w <- extra("weights")
  if (!is.null(w) && !is.null(keep)) check_weight_values(w[keep])
  offset <- stats::model.offset(mf)
  extra_offset <- extra("offset")
  if (!is.null(extra_offset)) offset <- if (is.null(offset)) extra_offset else offset + extra_offset
  # Most chunks have no missing value, which anyNA() sees column by column
  # without complete.cases()' pass over every row of every column.
  ok <- if (all(vapply(mf, is.atomic, NA)) && !anyNA(mf, recursive = TRUE)) {
    rep.int(TRUE, n)
  } else {
    stats::complete.cases(mf)
  }
  if (!is.null(w)) ok <- ok & !is.na(w)
  if (!is.null(offset)) ok <- ok & !is.na(offset)
  missing_rows <- !ok
  if (!is.null(keep)) {
    missing_rows <- missing_rows & keep
    ok <- ok & keep
  }
  if (request$na_action == "na.fail" && any(missing_rows)) {
    abort_data(sprintf("%s: missing values in object (row %d) and na.action is na.fail", where,
                       which(missing_rows)[1L]))
  }
  all_ok <- all(ok)
  if (!all_ok) {
    mf <- mf[ok, , drop = FALSE]
    if (!is.null(w)) w <- w[ok]
    if (!is.null(offset)) offset <- offset[ok]
  }
  # A GLM's family reads the response as it comes (two columns, a factor)
  # and checks it itself: request$any_response.
  any_response <- isTRUE(request$any_response)
  # The response column itself, as model.response() finds it, without the
  # row names it would attach (turning them into strings costs more per
  # chunk than building the model matrix).
  y <- if (any_response || attr(attr(mf, "terms"), "response") == 1L) mf[[1L]]
  if (!any_response && !is.null(dim(y))) y <- stats::model.response(mf)
  if (!any_response && is.matrix(y)) {
    abort_data(sprintf("%s: the response must be a single numeric variable", where))
  }
  # A response of missing values only is read as logical; its rows are gone.
  if (!any_response && nrow(mf) == 0L && is.logical(y)) y <- numeric()
  # A logical response is 0/1, as lm() fits it.
  if (!any_response && is.logical(y) && is.null(dim(y))) y <- as.double(y)
  if (!any_response && (!is.numeric(y) || is.factor(y))) {
    abort_data(sprintf("%s: the response must be numeric", where))
  }
  rows <- if (!all_ok) which(ok)
  if (!is.null(offset) && any(!is.finite(offset))) {
    bad <- which(!is.finite(offset))[1L]
    abort_data(sprintf("%s: the offset holds a non-finite value (row %d)", where,
                       if (is.null(rows)) bad else rows[bad]))
  }
  w <- if (!is.null(w)) as.double(w)
  # The fingerprint of the kept rows, of every column the fit reads
  # (R/fingerprint.R).
  print <- chunk_rows_print(model$terms, chunk, rows, n, w, offset, threads)
  list(mf = mf, y = if (any_response) y else as.double(y), w = w, offset = offset,
       dropped = sum(missing_rows), rows = rows, read = n, print = print)
}

# Like lm()'s .checkMFClasses, for every chunk after the first: a column of
# another type is an error before any model matrix is built from it.  A
# factor and a character column are the same to a model (a database gives
# one, a data frame the other); so are an ordered and a plain factor; a
# column holding nothing but missing values fits any type.
check_chunk_classes <- function(model, mf, where) {
  old <- model$classes
  if (is.null(old)) return(invisible())
  new <- vapply(mf, stats::.MFclass, "")
  common <- intersect(names(old), names(new))
  norm <- function(cl) {
    cl[cl %in% c("ordered", "character")] <- "factor"
    cl
  }
  wrong <- common[norm(old[common]) != norm(new[common])]
  wrong <- wrong[!vapply(wrong, function(v) all(is.na(mf[[v]])), NA)]
  if (length(wrong)) {
    v <- wrong[1L]
    abort_data(sprintf(paste("%s: variable '%s' was fitted with type \"%s\" but type \"%s\" was",
                             "supplied; give the column the same type in every chunk"),
                       where, v, old[[v]], new[[v]]))
  }
  invisible()
}
