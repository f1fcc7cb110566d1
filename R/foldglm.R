# foldglm(): a generalised linear model over data of any size, fitted by
# iteratively reweighted least squares where every iteration is one pass
# folding the working rows into a fresh factor (see R/glm_irls.R).  The
# result answers as a glm() fit on the same rows does.

foldglm <- function(formula, data, family = stats::gaussian(), weights = NULL,
                    offset = NULL, subset = NULL, na.action = "na.omit", start = NULL,
                    control = stats::glm.control(), chunk_rows = 100000L, xlev = NULL,
                    tol = NULL, cluster = NULL, cache = NULL, cache_dir = tempdir(),
                    progress = interactive()) {
  call <- match.call()
  check_formula(formula)
  if (missing(data)) arg_fail("data", "is missing")
  family <- check_family(family)
  control <- do.call(stats::glm.control, as.list(control))
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (is.null(tol)) tol <- min(1e-7, control$epsilon / 1000)
  tol <- check_tol(tol)
  if (!is.null(xlev) && (!is.list(xlev) || is.null(names(xlev)))) {
    arg_fail("xlev", "must be a named list of factor levels")
  }
  if (!is.null(start) && (!is.numeric(start) || anyNA(start))) {
    arg_fail("start", "must be a numeric vector of starting coefficients without NA")
  }
  cluster <- check_cluster(cluster)
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    arg_fail("progress", "must be TRUE or FALSE")
  }
  setup <- list(formula = formula, xlev = xlev, family = family,
                weights = substitute(weights), offset = substitute(offset),
                subset = substitute(subset), env = parent.frame(),
                na_action = check_na_action(na.action), chunk_rows = chunk_rows)
  fit <- foldglm_run(data, setup, start, control, tol, cluster, cache, cache_dir, progress)
  fit$call <- call
  fit
}

# The fit itself, given the checked arguments; update() comes back here.
foldglm_run <- function(data, setup, start, control, tol, cluster, cache, cache_dir, progress) {
  partitioned <- !is.null(cluster) || is_partitioned(data)
  if (is.data.frame(data) && nrow(data) == 0L) stop("'data' holds no rows", call. = FALSE)
  kept_setup <- setup
  if (is.null(cache)) cache <- !partitioned && !is.data.frame(data) && !is.function(data)
  if (!is.logical(cache) || length(cache) != 1L || is.na(cache)) {
    arg_fail("cache", "must be TRUE or FALSE")
  }
  if (cache && (partitioned || is.data.frame(data))) {
    arg_fail("cache", paste("applies to one streamed source: a data frame is held in memory",
                            "and partitions are read by their workers on every pass"))
  }
  if (partitioned) {
    spec <- NULL
    if (is.data.frame(data)) {
      # Every partition codes the factors alike: fix the levels from the
      # whole frame before it is split, and take its weights, offset and
      # subset along with its rows.
      frozen <- freeze_frame_args(data, setup)
      data <- frozen$data
      setup <- frozen$setup
      spec <- glm_make_spec(setup, data, "data")
      setup$xlev <- spec$model$xlevels
    }
    parts <- make_partitions(data, NULL, if (is.null(cluster)) 1L else length(cluster))
    reader <- glm_partition_reader(parts, setup, cluster)
  } else if (is.data.frame(data)) {
    reader <- glm_frame_reader(data, setup)
  } else {
    if (inherits(data, "DBIResult")) {
      arg_fail("data", paste("is a database result set already sent, which can be read once",
                             "only, and a fit reads its data on every iteration: give a",
                             "chunk function with a 'reset' argument that runs the query",
                             "again (see ?foldglm)"))
    }
    source <- chunk_source(data, setup$chunk_rows)
    # Without a cache every pass starts the source again: find out now, not
    # after the first pass, whether it can.
    if (!cache) {
      tryCatch(source$reset(), error = function(e) {
        source$close()
        stop(conditionMessage(e), call. = FALSE)
      })
    }
    reader <- glm_source_reader(source, setup, cache = cache, cache_dir = cache_dir)
  }
  on.exit(reader$close(), add = TRUE)

  init <- if (is.null(start)) list(type = "initialize") else list(type = "start", start = start)
  # The null deviance: an intercept-only model with an offset is fitted by
  # its own iterations (after the model's, from its fitted values, as glm()
  # does); otherwise it is a sum over rows, found in the same passes.
  main <- glm_irls(reader$run, setup$family, control, NULL, init, tol,
                   null_mu = "auto", progress, in_memory = isTRUE(reader$in_memory))
  spec <- reader$spec()
  model <- spec$model
  intercept <- model$intercept
  has_offset <- main$first$has_offset
  nulldev <- NA_real_
  if (!intercept || !has_offset) {
    # The passes after the first summed the deviance of the weighted mean
    # (or of the offset alone, without an intercept).
    nulldev <- main$acc$nulldev
  }
  coef0 <- main$sol$coef
  if (intercept && has_offset) {
    null_fit <- glm_irls(reader$run, setup$family, control, 1L,
                         list(type = "fitted", beta = coef0), tol, null_mu = NULL,
                         progress, what = "null deviance: ",
                         in_memory = isTRUE(reader$in_memory))
    if (!null_fit$converged) {
      warning("fitting to calculate the null deviance did not converge -- increase 'maxit'?",
              call. = FALSE)
    }
    nulldev <- null_fit$acc$dev
  }
  glm_finish(main, spec, setup, kept_setup, control, tol, nulldev, data)
}

# Weights, offset and subset given with a data frame split into partitions
# are evaluated once, in the whole frame, and travel with its rows as
# hidden columns, so every piece keeps its own values.
freeze_frame_args <- function(data, setup) {
  for (arg in c("weights", "offset", "subset")) {
    expr <- setup[[arg]]
    if (is.null(expr)) next
    value <- eval_in_chunk(expr, data, setup$env, arg)
    if (is.null(value)) {
      setup[arg] <- list(NULL)
      next
    }
    if (arg == "subset" && is.numeric(value)) {
      stop("'subset' must be logical (TRUE for the rows to fit)", call. = FALSE)
    }
    column <- paste0(".foldglm_", arg)
    data[[column]] <- value
    setup[[arg]] <- as.name(column)
  }
  list(data = data, setup = setup)
}

check_family <- function(family) {
  if (is.character(family)) {
    family <- tryCatch(get(family, mode = "function", envir = parent.frame(2L)),
                       error = function(e) arg_fail("family", sprintf("'%s' is not a family", family)))
  }
  if (is.function(family)) family <- family()
  if (!inherits(family, "family") || is.null(family$family)) {
    arg_fail("family", "must be a family such as binomial() or poisson(link = \"log\")")
  }
  family
}

check_na_action <- function(na.action) {
  if (is.function(na.action)) {
    for (name in c("na.omit", "na.exclude", "na.fail")) {
      if (identical(na.action, get(name, envir = asNamespace("stats")))) return(name)
    }
  } else if (is.character(na.action) && length(na.action) == 1L &&
             na.action %in% c("na.omit", "na.exclude", "na.fail")) {
    return(na.action)
  }
  arg_fail("na.action", "must be na.omit, na.exclude or na.fail")
}

# Assembles the fit from the last pass of the iterations.
glm_finish <- function(main, spec, setup, kept_setup, control, tol, nulldev, data) {
  family <- setup$family
  model <- spec$model
  acc <- main$acc
  first <- main$first
  sol <- main$sol
  p <- length(model$colnames)
  keep <- sol$keep
  rank <- sol$rank
  coef <- rep(NA_real_, p)
  names(coef) <- model$colnames
  coef[keep] <- sol$coef[keep]
  rinv <- sol$rinv
  if (rank > 0L) dimnames(rinv) <- list(model$colnames[keep], NULL)

  if (!main$converged) warning("glm.fit: algorithm did not converge", call. = FALSE)
  if (main$boundary) warning("glm.fit: algorithm stopped at boundary value", call. = FALSE)
  if (family$family == "binomial" && acc$mu01) {
    warning("glm.fit: fitted probabilities numerically 0 or 1 occurred", call. = FALSE)
  }
  if (family$family == "poisson" && acc$mu0) {
    warning("glm.fit: fitted rates numerically 0 occurred", call. = FALSE)
  }

  dev <- acc$dev
  n_ok <- first$n_ok
  df_residual <- n_ok - rank
  df_null <- n_ok - as.integer(model$intercept)
  aic <- glm_aic_total(family, acc$aic, first$n_rows, dev) + 2 * rank
  free_dispersion <- !family$family %in% c("poisson", "binomial")
  dispersion <- if (!free_dispersion) 1 else if (df_residual > 0) acc$pearson / df_residual else NaN

  structure(
    list(coefficients = coef,
         aliased = stats::setNames(!seq_len(p) %in% keep, model$colnames),
         rank = rank,
         rinv = rinv,
         factor = list(R = sol$R, z = sol$z, rss = NA_real_),
         family = family,
         deviance = dev,
         null.deviance = nulldev,
         aic = aic,
         dispersion = dispersion,
         pearson = acc$pearson,
         zero_working = acc$zero_working,
         df.residual = df_residual,
         df.null = df_null,
         nobs = n_ok,
         n_rows = first$n_rows,
         n_dropped = first$dropped,
         iter = main$iter,
         converged = main$converged,
         boundary = main$boundary,
         offset = first$has_offset,
         assign = model$assign,
         terms = model$terms,
         xlevels = model$xlevels,
         contrasts = model$contrasts,
         model = model,
         setup = kept_setup[c("formula", "xlev", "weights", "offset", "subset", "na_action", "env",
                              "chunk_rows")],
         control = control,
         tol = tol,
         # What update() reads again: a path or a chunk function; a data
         # frame is found again through the call.
         source = if (!is.data.frame(data)) data),
    class = "foldglm")
}

# One progress line per pass: deviance, relative change and seconds.
glm_progress <- function(progress, what, iter, dev, change, seconds) {
  if (!progress) return(invisible(NULL))
  message(sprintf("%siteration %d: deviance %.10g%s, %.2f s", what, iter, dev,
                  if (is.na(change)) "" else sprintf(", change %.3g", change), seconds))
}
