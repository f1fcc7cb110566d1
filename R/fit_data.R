# How a fit and the passes after it find and start their data.

# A chunk function that can start again (function(reset = FALSE)) is started
# from its first chunk before a fit reads it, as foldglm() does: a caller
# who looked at a chunk first, or fitted it before, gets all its rows.  One
# without `reset` is read from where it stands (it cannot do otherwise).
start_chunk_function <- function(source, data) {
  if (is.function(data) && "reset" %in% names(formals(data))) source$reset()
  invisible(source)
}

# foldlm(y ~ x) without data, as lm(): the formula's variables (and those of
# weights, offset and subset) taken from the formula's environment, as a
# data frame of the variables with one value per row; anything else there
# (a constant, a function) stays where the formula finds it.
formula_env_frame <- function(formula, extra_exprs = list()) {
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  y <- tryCatch(eval(formula[[2L]], env), error = function(e) {
    arg_fail("data", sprintf(paste("is missing, and the response %s cannot be found in the",
                                   "formula's environment: %s"),
                             deparse1(formula[[2L]]), conditionMessage(e)))
  })
  n <- NROW(y)
  vars <- unique(c(all.vars(formula), unlist(lapply(extra_exprs, all.vars))))
  columns <- list()
  for (v in vars) {
    if (!exists(v, envir = env)) next
    value <- get(v, envir = env)
    if (is.function(value) || is.environment(value) || NROW(value) != n) next
    if (!is.atomic(value) && !is.data.frame(value) && !is.matrix(value)) next
    columns[[v]] <- if (is.matrix(value) || is.data.frame(value)) I(value) else value
  }
  if (!length(columns)) arg_fail("data",
                                 "is missing, and the formula names no variables of its own")
  out <- structure(columns, class = "data.frame", row.names = .set_row_names(n))
  out
}
