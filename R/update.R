# update(): with rows (a data frame, a file, any source foldlm() reads) it
# folds them into a copy of the fit.

update.foldlm <- function(object, data, weights = NULL, chunk_rows = 25000L, y = NULL, ...) {
  if (missing(data)) arg_fail("data", "is missing: give the rows to fold in")
  fold_more(object, data, weights = weights, chunk_rows = chunk_rows, y = y, ...)
}
