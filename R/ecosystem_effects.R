# effects' effSources() for foldlm and foldglm fits (registered when effects
# is loaded).  For a model class of its own, effects refits a glm() of one
# iteration on the call's data, puts the fit's coefficients and covariance
# in it and computes the effects from that; the call's data must then be a
# data frame.  The call's source (a data frame, a file path, a db_source,
# partitions) is read again here into the data frame of its rows, read as
# the fit read them (its read settings, xlev's levels), so that the effects
# are those of the lm or glm fit of the same rows.  Effects need every row
# in memory, as they do for an lm fit.

# Every row of the call's source as one data frame, in the fit's reading.
fit_source_frame <- function(fit, what, chunk_rows = 100000L) {
  data <- fit_call_data(fit, what)
  if (is.data.frame(data)) return(data)
  glm <- inherits(fit, "foldglm")
  request <- if (glm) fit$description$request else full_fit(fit)$description$request
  read <- if (glm) fit$setup$read else request$read
  source <- pass_source(data, chunk_rows, read)
  on.exit(source$close(), add = TRUE)
  parts <- list()
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    parts[[length(parts) + 1L]] <- prepare_chunk(request, as.data.frame(chunk), source$where())
  }
  if (!length(parts)) abort_data(sprintf("%s: the fit's data holds no rows", what))
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

eff_sources_fold <- function(mod) {
  call <- mod$call
  call$data <- fit_source_frame(mod, "effects")
  list(call = call)
}

#' @exportS3Method effects::effSources
effSources.foldlm <- function(mod) eff_sources_fold(mod)  # nolint: object_name_linter.

#' @exportS3Method effects::effSources
effSources.foldglm <- function(mod) eff_sources_fold(mod)  # nolint: object_name_linter.
