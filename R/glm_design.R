# The rows of one chunk as foldglm() sees them: model matrix, response,
# prior weights and offset, then the family's own initialize applied to
# them, the way glm.fit() starts.  The model description (terms, levels,
# contrasts, columns) is the package's own (new_model() in R/foldlm.R);
# glm_describe() is the one place that asks for it.

glm_describe <- function(formula, chunk, xlev) {
  model <- new_model(formula, chunk, NULL, xlev)
  # A factor (or text) response: binomial counts every level but the first
  # as a success, so its levels are fixed here like a predictor's.
  mf <- stats::model.frame(model$terms, chunk, xlev = model$xlevels, na.action = stats::na.pass)
  y <- stats::model.response(mf, "any")
  yname <- deparse(attr(model$terms, "variables")[[2L]])
  if (!is.null(xlev[[yname]])) {
    model$ylevels <- xlev[[yname]]
  } else if (is.factor(y)) {
    model$ylevels <- levels(y)
  } else if (is.character(y)) {
    model$ylevels <- sort(unique(y[!is.na(y)]))
  }
  model
}

# What foldglm() needs besides the model to turn a chunk into a design:
# weights, offset and subset are expressions evaluated in each chunk (in the
# formula's environment otherwise), as glm() evaluates them in its data.
glm_spec <- function(model, weights, offset, subset, env, na_action) {
  list(model = model, weights = weights, offset = offset, subset = subset,
       env = env, na_action = na_action)
}

# Evaluates one of weights/offset/subset in the chunk; NULL when not given.
eval_in_chunk <- function(expr, chunk, env, what) {
  if (is.null(expr)) return(NULL)
  if (inherits(expr, "formula")) expr <- expr[[length(expr)]]
  value <- eval(expr, chunk, env)
  if (inherits(value, "formula")) value <- eval(value[[length(value)]], chunk, environment(value))
  if (is.null(value)) return(NULL)
  if (length(value) != nrow(chunk)) {
    stop(sprintf(paste("'%s' gives %d values for a chunk of %d rows: name a column of the",
                       "data (for example %s = ~ w); a vector of values can only be given",
                       "with a data frame"), what, length(value), nrow(chunk), what),
         call. = FALSE)
  }
  value
}

# The design of one chunk of raw data.  Rows outside the subset are left
# out silently (as glm() does); rows with a missing value in the model,
# the weights or the offset are left out and counted, or are an error with
# na.action = na.fail.
glm_chunk_design <- function(spec, chunk, where) {
  model <- spec$model
  tryCatch({
    keep <- rep.int(TRUE, nrow(chunk))
    sub <- eval_in_chunk(spec$subset, chunk, spec$env, "subset")
    if (!is.null(sub)) {
      if (!is.logical(sub)) stop("'subset' must be logical (TRUE for the rows to fit)")
      keep <- !is.na(sub) & sub
    }
    mf <- stats::model.frame(model$terms, chunk, xlev = model$xlevels,
                             na.action = stats::na.pass)
    w <- eval_in_chunk(spec$weights, chunk, spec$env, "weights")
    if (!is.null(w)) {
      if (!is.numeric(w)) stop("'weights' must be numeric")
      check_weight_values(w)
    }
    off <- eval_in_chunk(spec$offset, chunk, spec$env, "offset")
    if (!is.null(off) && !is.numeric(off)) stop("'offset' must be numeric")
    complete <- stats::complete.cases(mf)
    if (!is.null(w)) complete <- complete & !is.na(w)
    if (!is.null(off)) complete <- complete & !is.na(off)
    missing_rows <- keep & !complete
    if (any(missing_rows) && identical(spec$na_action, "na.fail")) {
      stop(sprintf("missing values in row %d (na.action = na.fail)", which(missing_rows)[1L]))
    }
    ok <- keep & complete
    dropped <- sum(missing_rows)
    if (!all(ok)) {
      mf <- mf[ok, , drop = FALSE]
      if (!is.null(w)) w <- w[ok]
      if (!is.null(off)) off <- off[ok]
    }
    # The response column itself: model.response() would name it after the
    # row names, which costs more than the fit for a large frame.
    y <- mf[[1L]]
    if (is.character(y)) y <- factor(y, levels = model$ylevels)
    if (is.factor(y)) {
      if (anyNA(y)) {
        stop(sprintf(paste("the response has a value outside the levels (%s) of the first",
                           "chunk; give all its levels with xlev = list(%s = c(...))"),
                     paste(model$ylevels, collapse = ", "),
                     deparse(attr(model$terms, "variables")[[2L]])))
      }
      if (!identical(levels(y), model$ylevels)) y <- factor(as.character(y), levels = model$ylevels)
    } else if (is.logical(y)) {
      y <- as.double(y)
    }
    x <- stats::model.matrix(model$terms, mf, contrasts.arg = model$contrasts)
    if (!identical(colnames(x), model$colnames)) {
      stop(sprintf("the model matrix has columns %s, but the first chunk gave %s",
                   paste(colnames(x), collapse = ", "), paste(model$colnames, collapse = ", ")))
    }
    if (!is.double(x)) storage.mode(x) <- "double"
    offset <- stats::model.offset(mf)
    if (!is.null(off)) offset <- if (is.null(offset)) as.double(off) else offset + off
    list(x = x, y = y, w = if (is.null(w)) NULL else as.double(w),
         offset = if (is.null(offset)) NULL else as.double(offset),
         dropped = dropped, rows = which(ok))
  }, error = function(e) {
    stop(sprintf("%s: %s", where, conditionMessage(e)), call. = FALSE)
  })
}

# The family's initialize on one chunk, evaluated as glm.fit() evaluates it:
# it sees y, nobs, weights, start, etastart and mustart, and sets y (for
# example a two-column binomial response becomes proportions), weights
# (times the binomial totals), n and mustart.  With `mustart` given, its
# values are kept (as glm.fit keeps a supplied mustart).  Warnings are
# returned, not raised, so a pass can give each once.
glm_initialize <- function(family, design, where, mustart = NULL) {
  y <- design$y
  nobs <- NROW(y)
  weights <- if (is.null(design$w)) rep.int(1, nobs) else design$w
  start <- NULL
  etastart <- NULL
  mukeep <- mustart
  warnings <- character()
  env <- environment()
  withCallingHandlers(
    tryCatch(eval(family$initialize, env), error = function(e) {
      stop(sprintf("%s: %s", where, conditionMessage(e)), call. = FALSE)
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (!is.null(mukeep)) mustart <- mukeep
  if (is.matrix(y)) y <- drop(y)
  if (!exists("n", envir = env, inherits = FALSE)) n <- rep.int(1, nobs)
  list(x = design$x, y = as.double(y), prior = as.double(weights),
       offset = design$offset, n = as.double(n), mustart = as.double(mustart),
       dropped = design$dropped, warnings = warnings, all_positive = all(weights > 0))
}
