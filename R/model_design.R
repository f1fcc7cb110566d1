# Model matrices of a chunk: in the final coding, and in the grown
# indicator coding that takes new levels as they come.

# --- designs ------------------------------------------------------------------

# A factor coded against given levels; a value outside them is an error.
recode_factor <- function(vals, levs, v, where, ordered = FALSE) {
  if (is.factor(vals)) {
    m <- match(levels(vals), levs)
    codes <- m[as.integer(vals)]
    lost <- if (anyNA(codes)) !is.na(vals) & is.na(codes)
  } else {
    chr <- as.character(vals)
    codes <- match(chr, levs)
    lost <- if (anyNA(codes)) !is.na(chr) & is.na(codes)
  }
  if (any(lost)) {
    abort_data(sprintf("%s: factor %s has new level %s, not among the fit's levels (%s)", where, v,
                       as.character(vals[which(lost)[1L]]), paste(levs, collapse = ", ")))
  }
  structure(codes, levels = levs, class = if (ordered) c("ordered", "factor") else "factor")
}

final_design <- function(model, fr, where) {
  mf <- fr$mf
  for (v in names(model$factors)) {
    if (model$factors[[v]]$logical) next
    levs <- model$final$levels[[v]]
    vals <- mf[[v]]
    if (!(is.factor(vals) && identical(levels(vals), levs))) {
      mf[[v]] <- recode_factor(vals, levs, v, where, isTRUE(model$final$ordered[[v]]))
    }
  }
  attr(mf, "terms") <- model$terms
  x <- tryCatch(stats::model.matrix(model$terms, mf, contrasts.arg = model$contrasts),
                error = function(e) abort_like(e, sprintf("%s: %s", where, conditionMessage(e))))
  observe_design(x)
  if (!identical(colnames(x), model$colnames)) {
    abort_data(sprintf("%s: the model matrix has columns %s, where the fit has %s", where,
                       paste(colnames(x), collapse = ", "), paste(model$colnames, collapse = ", ")))
  }
  design_of(fr, x)
}

design_of <- function(fr, x) {
  y <- fr$y
  if (!is.null(fr$offset)) y <- y - fr$offset
  # `print` is the chunk's fingerprint (R/fingerprint.R); `read` and
  # `response` (before the offset) make one where a design has none.
  list(x = x, y = y, w = fr$w, offset = fr$offset, dropped = fr$dropped, rows = fr$rows,
       read = fr$read, response = fr$y, print = fr$print)
}

# The grown indicator coding of a chunk: every factor by one column per level
# seen (in the order seen), and the never-seen level last while fewer than
# two levels have been seen (its columns are zero on every row, so they
# leave the factor exactly when the second level comes).
grow_levels <- function(levels, v) {
  seen <- levels[[v]]$seen
  if (length(seen) < 2L) c(seen, unseen_level) else seen
}

grow_design <- function(model, fr, where, keep_columns = FALSE) {
  mf <- fr$mf
  ca <- list()
  for (v in names(model$factors)) {
    levs <- grow_levels(model$levels, v)
    vals <- mf[[v]]
    if (is.logical(vals)) vals <- as.character(vals)
    mf[[v]] <- recode_factor(vals, levs, v, where)
    ca[[v]] <- diag(length(levs))
    dimnames(ca[[v]]) <- list(levs, levs)
  }
  attr(mf, "terms") <- model$terms
  if (!length(ca)) ca <- NULL
  x <- tryCatch(stats::model.matrix(model$terms, mf, contrasts.arg = ca),
                error = function(e) abort_like(e, sprintf("%s: %s", where, conditionMessage(e))))
  observe_design(x)
  keep <- model$reduction$keep
  if (all(keep)) return(design_of(fr, x))
  # For the fold, the columns kept are named, not copied (fold_design()).
  if (keep_columns) return(c(design_of(fr, x), list(keep_columns = keep)))
  design_of(fr, x[, keep, drop = FALSE])
}
