# The rows of one chunk as foldglm() sees them: model matrix, response,
# prior weights and offset, then the family's own initialize applied to
# them, the way glm.fit() starts.  The model description (terms, levels
# found while streaming, contrasts, bases, columns, and how weights, offset
# and subset are evaluated) is the package's own, from R/model*.R; this file
# is the one place that asks for it.

# What the call says, as model_request() keeps it.  The family reads the
# response as it comes (two columns, a factor), so the description leaves
# it alone; levels given in xlev for a text response are kept apart.
glm_request <- function(formula, weights, offset, subset, na.action, contrasts, xlev, env, data) {
  response <- deparse1(formula[[2L]])
  ylev <- xlev[[response]]
  if (!is.null(xlev)) xlev <- xlev[names(xlev) != response]
  if (length(xlev) == 0L) xlev <- NULL
  request <- model_request(formula, weights = weights, offset = offset, subset = subset,
                     na.action = na.action, contrasts = contrasts, xlev = xlev, env = env)
  request <- check_extra_exprs(request, data)
  request$any_response <- TRUE
  request$ylev <- if (is.factor(ylev)) levels(ylev) else if (!is.null(ylev)) as.character(ylev)
  request
}

# A data frame described whole, and its design.
# With `native`, the design is the frame's columns as the native loop takes
# them where native_design() can describe it (the model matrix is then
# made only if asked for, by design$make_x()).
glm_describe_frame <- function(request, data, extras = NULL, native = FALSE, threads = 1L) {
  if (is.null(extras)) extras <- frame_extras(request, data)
  described <- describe_frame(request, data, extras, threads)
  model <- described$description
  model$ylevels <- glm_response_levels(request, described$frame$y)
  list(description = model,
       design = glm_with_starts(request, data,
                                glm_design_of(model, described$frame, "data", native),
                                "data"))
}

# A source described by one pass over it (levels discovered while streaming,
# as foldlm() finds them).  `keep(chunk, where)`, if given, sees every raw
# chunk on the way (the pass cache keeps them, so the first iteration need
# not read the source again).
glm_describe_source <- function(request, source, chunk_rows, keep = NULL) {
  seen <- NULL
  response <- request$formula[[2L]]
  last_where <- ""
  tee <- function() {
    # The source's own errors say where they happened: they pass through
    # the chunk function this is to the description unchanged.
    chunk <- tryCatch(source$next_chunk(), error = function(e) stop(passed_on(e)))
    if (is.null(chunk)) return(NULL)
    last_where <<- source$where()
    y <- tryCatch(eval(response, chunk, request$env), error = function(e) NULL)
    if (is.factor(y)) {
      seen <<- union(seen, levels(y))
    } else if (is.character(y)) {
      seen <<- sort(union(seen, unique(y[!is.na(y)])))
    }
    if (!is.null(keep)) keep(chunk, last_where)
    chunk
  }
  # Messages from the description name the chunk as a chunk function's;
  # the source says where it is.
  model <- tryCatch(describe_model(request, tee, chunk_rows), error = function(e) {
    if (inherits(e, "tolvane_passed_on")) {
      class(e) <- setdiff(class(e), "tolvane_passed_on")
      stop(e)
    }
    msg <- sub("^chunk [0-9]+: ", "", conditionMessage(e))
    abort_like(e, if (nzchar(last_where)) sprintf("%s: %s", last_where, msg) else msg)
  })
  model$ylevels <- if (!is.null(request$ylev)) request$ylev else seen
  model
}

# The levels of a factor or text response: given in xlev, a factor's own,
# or the sorted distinct values.
glm_response_levels <- function(request, y) {
  if (!is.null(request$ylev)) return(request$ylev)
  if (is.factor(y)) return(levels(y))
  if (is.character(y)) return(sort(unique(y[!is.na(y)])))
  NULL
}

# The design of one chunk of raw data in the model's final coding.  Rows
# outside the subset are left out silently (as glm() does); rows with a
# missing value are left out and counted, or are an error with na.fail.
# With `native`, the design is the chunk's columns as the native loop takes
# them where native_design() can describe it (as glm_describe_frame()).
glm_chunk_design <- function(model, chunk, where, extras = NULL, native = FALSE) {
  chunk <- prepare_chunk(model$request, chunk, where)
  glm_with_starts(model$request, chunk,
                  glm_design_of(model, chunk_frame(model, chunk, where, extras), where, native),
                  where)
}

# The native design of `n` rows again from the model frame's columns a
# pass cache kept (native_design()'s `frame`, named by the model's
# variables) and the response: the columns the loop takes, and the model
# matrix on demand, built by model.matrix() from the same columns as the
# first time. NULL where native_design() no longer takes them.
glm_native_frame <- function(model, frame, y, where) {
  vars <- rownames(attr(model$terms, "factors"))
  n <- length(y)
  mf <- vector("list", length(vars))
  names(mf) <- vars
  for (v in vars) mf[[v]] <- if (is.null(frame[[v]])) y else frame[[v]]
  class(mf) <- "data.frame"
  attr(mf, "row.names") <- c(NA_integer_, -n)
  fr <- list(mf = mf, y = as.double(y), w = NULL, offset = NULL, dropped = 0, rows = NULL, read = n)
  design <- glm_design_of(model, fr, where, native = TRUE)
  if (is.null(design$design)) return(NULL)
  design[c("design", "colnames", "make_x", "frame")]
}

# mustart and etastart, as glm() takes them: evaluated in the rows (a
# column, an expression of columns, or with a data frame a vector of one
# value per row), for the rows the design keeps.
glm_with_starts <- function(request, data, design, where) {
  for (what in c("mustart", "etastart")) {
    expr <- request[[what]]
    if (is.null(expr)) next
    value <- tryCatch(eval(expr, data, request$env), error = function(e) {
      abort_argument(sprintf("%s: '%s': %s", where, what, conditionMessage(e)))
    })
    if (is.null(value)) next
    if (!is.numeric(value) || !is.null(dim(value)) || length(value) != nrow(data)) {
      abort_argument(sprintf(paste("%s: '%s' must give one number per row (%d rows), not %s;",
                                   "for a source read in chunks give a column or an expression",
                                   "of columns"), where, what, nrow(data),
                             if (is.numeric(value)) sprintf("%d values",
                                                            length(value)) else class(value)[1L]))
    }
    if (!is.null(design$rows)) value <- value[design$rows]
    design[[what]] <- as.double(value)
  }
  design
}

glm_design_of <- function(model, fr, where, native = FALSE) {
  # Only the model matrix is wanted of final_design(): the response and
  # offset are taken as they are.
  # A chunk that keeps no row (all outside the subset, or missing) has no
  # model matrix to build: a factor response of no rows has no levels.
  make_x <- function() {
    x <- final_design(model, c(list(y = numeric(), offset = NULL),
                               fr[c("mf", "w", "dropped", "rows")]), where)$x
    if (!is.double(x)) storage.mode(x) <- "double"
    x
  }
  columns <- if (native && nrow(fr$mf) > 0L) native_design(model, fr, where)
  x <- if (!is.null(columns)) {
    NULL
  } else if (nrow(fr$mf) == 0L) {
    matrix(0, 0L, length(model$colnames), dimnames = list(NULL, model$colnames))
  } else {
    make_x()
  }
  y <- fr$y
  if (is.character(y) || is.factor(y)) {
    levs <- model$ylevels
    coded <- factor(as.character(y), levels = levs)
    if (anyNA(coded)) {
      bad <- as.character(y)[is.na(coded)][1L]
      abort_data(sprintf(paste("%s: the response has the value '%s', not among its levels (%s);",
                               "give all its levels with xlev = list(%s = c(...))"),
                         where, bad, paste(levs, collapse = ", "), deparse1(model$terms[[2L]])))
    }
    y <- coded
  } else if (is.logical(y)) {
    y <- as.double(y)
  }
  list(x = x, design = columns$columns, colnames = if (!is.null(columns)) model$colnames,
       make_x = if (!is.null(columns)) make_x, frame = columns$frame,
       y = y, w = fr$w, offset = if (!is.null(fr$offset)) as.double(fr$offset),
       dropped = fr$dropped, rows = fr$rows, read = fr$read, print = fr$print)
}

# The family's initialize in the native loop (tolvane_glm_start()): for
# binomial and poisson fits of stats' own families on links whose linkfun
# the loop computes, with a numeric response and no starting values given,
# when glm.fit's initialize would neither stop, warn nor change the
# response. NULL otherwise (glm_initialize() then runs it).
glm_initialize_native <- function(family, design) {
  links <- list(binomial = c("logit", "cloglog"), poisson = "log")
  fam <- family$family
  if (!(is.character(fam) && length(fam) == 1L && fam %in% names(links)) ||
      !(family$link %in% links[[fam]]) || !glm_native_family(family)) return(NULL)
  y <- design$y
  if (!(is.double(y) || is.integer(y)) || !is.null(dim(y)) || is.factor(y) ||
      !is.null(design$mustart) || !is.null(design$etastart)) return(NULL)
  y <- as.double(y)
  prior <- if (is.null(design$w)) rep.int(1, length(y)) else as.double(design$w)
  sums <- .Call(C_tolvane_glm_start, y, prior, fam)
  if (is.null(sums)) return(NULL)
  list(x = design$x, design = design$design, colnames = design$colnames, frame = design$frame,
       make_x = design$make_x, y = y, prior = prior,
       offset = design$offset, n = NULL, mustart = NULL, from_start = TRUE, etastart = NULL,
       dropped = design$dropped, read = design$read, print = design$print, warnings = character(),
       all_positive = sums[[4L]] == 1,
       sums = c(n_ok = sums[[1L]], sum_wy = sums[[2L]], sum_w = sums[[3L]], n_gt1 = 0))
}

# The family's initialize on one chunk, evaluated as glm.fit() evaluates it:
# it sees y, nobs, weights, start, etastart and mustart, and sets y (for
# example a two-column binomial response becomes proportions), weights
# (times the binomial totals), n and mustart.  Warnings are returned, not
# raised, so a pass can give each once.
glm_initialize <- function(family, design, where) {
  y <- design$y
  nobs <- NROW(y)
  weights <- if (is.null(design$w)) rep.int(1, nobs) else design$w
  start <- NULL
  # Given starting values, kept through the family's initialize as
  # glm.fit keeps them.
  etastart <- design$etastart
  mustart <- design$mustart
  mukeep <- mustart
  warnings <- character()
  env <- environment()
  withCallingHandlers(
    tryCatch(eval(family$initialize, env), error = function(e) {
      abort_like(e, sprintf("%s: %s", where, conditionMessage(e)))
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (!is.null(mukeep)) mustart <- mukeep
  if (is.matrix(y)) y <- drop(y)
  if (!exists("n", envir = env, inherits = FALSE)) n <- rep.int(1, nobs)
  list(x = design$x, design = design$design, colnames = design$colnames, frame = design$frame,
       make_x = design$make_x, y = as.double(y), prior = as.double(weights),
       offset = design$offset, n = as.double(n), mustart = as.double(mustart),
       etastart = design$etastart,
       dropped = design$dropped, read = design$read, print = design$print, warnings = warnings,
       all_positive = all(weights > 0))
}

# Several models' descriptions from one read of a source: each chunk goes
# to every model's describer (model_describer()) in turn, and to `keep`.
# `labels` name the models in errors.
glm_describe_source_many <- function(requests, source, labels, keep = NULL) {
  describers <- lapply(requests, model_describer)
  seen <- vector("list", length(requests))
  named <- function(k, e) {
    abort_like(e, sprintf("model %d (%s): %s", k, labels[k], conditionMessage(e)))
  }
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    for (k in seq_along(requests)) {
      request <- requests[[k]]
      y <- tryCatch(eval(request$formula[[2L]], chunk, request$env), error = function(e) NULL)
      if (is.factor(y)) {
        seen[[k]] <- union(seen[[k]], levels(y))
      } else if (is.character(y)) {
        seen[[k]] <- sort(union(seen[[k]], unique(y[!is.na(y)])))
      }
      tryCatch(describers[[k]]$add(chunk, where), error = function(e) named(k, e))
    }
    if (!is.null(keep)) keep(chunk, where)
  }
  lapply(seq_along(requests), function(k) {
    model <- tryCatch(describers[[k]]$finish(), error = function(e) named(k, e))
    model$ylevels <- if (!is.null(requests[[k]]$ylev)) requests[[k]]$ylev else seen[[k]]
    model
  })
}
