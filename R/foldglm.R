# foldglm(): a generalised linear model over data of any size, fitted by
# iteratively reweighted least squares where every iteration is one pass
# folding the working rows into a fresh factor (see R/glm_irls.R).  The
# result answers as a glm() fit on the same rows does.

foldglm <- function(formula, data, family = stats::gaussian(), weights = NULL,
                    offset = NULL, subset = NULL, na.action = NULL, start = NULL,
                    control = stats::glm.control(), contrasts = NULL, chunk_rows = 100000L,
                    xlev = NULL, tol = NULL, cluster = NULL, cache = NULL,
                    cache_dir = tempdir(), progress = NULL,
                    threads = getOption("tolvane.threads", default_threads()), timeout = NULL,
                    read = NULL, mustart = NULL, etastart = NULL, retries = 0L,
                    checkpoint = NULL, ...) {
  call <- match.call()
  caller <- parent.frame()
  # A text file read without chunk_rows from the caller is cut by size
  # (read_options(chunk_bytes)), as foldlm() cuts it.
  by_bytes <- missing(chunk_rows)
  formula <- check_formula(formula, caller)
  if (missing(data)) arg_fail("data", "is missing")
  # Several models in one formula (c(y1, y2) on the left, sw() or csw() on
  # the right): R/multiple.R.
  if (!is.null(wanted <- multiple_models(formula))) {
    if (!is.null(checkpoint)) {
      arg_fail("checkpoint", "is not available for several models in one formula")
    }
    return(fit_glm_multiple(wanted, call, caller))
  }
  check_glm_order(call, data, caller)
  family <- check_family(family, caller)
  # y ~ x | fe: fixed effects absorbed (R/fe_glm.R).
  if (fe_has_bar(formula)) {
    unused <- c(mustart = !missing(mustart), etastart = !missing(etastart), cache = !is.null(cache),
                tol = !is.null(tol), checkpoint = !is.null(checkpoint))
    if (any(unused)) {
      arg_fail(names(which(unused))[1L],
               "is not available with absorbed fixed effects (y ~ x | fe)")
    }
    fit <- fe_foldglm(call, formula, data, family, substitute(weights), substitute(offset),
                      substitute(subset), na.action, contrasts, xlev, control,
                      check_chunk_rows(chunk_rows), read, check_threads(threads), progress,
                      by_bytes, caller, cluster, start, ...)
    return(fit)
  }
  # glm.control()'s arguments (epsilon, maxit, trace) in `...` as glm()
  # takes them, or in `control`; anything else is an error.
  control_args <- names(formals(stats::glm.control))
  reject_dots("foldglm()", c(setdiff(names(formals(foldglm)), "..."), control_args), ...,
              allowed = control_args)
  control <- glm_control(control, list(...))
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
  if (!is.null(checkpoint) && is.null(cluster) && !is_partitioned(data)) {
    arg_fail("checkpoint", paste("keeps the states of partitions: give the data as several files,",
                                 "chunk functions or data frames, or a cluster"))
  }
  checkpoint <- check_checkpoint(checkpoint)
  threads <- fit_thread_count(check_threads(threads), threads_given(missing(threads)),
                              fit_rows_per_thread(data, cluster, chunk_rows, by_bytes))
  timeout <- check_timeout(timeout)
  retries <- check_retries(retries)
  progress <- glm_progress_wanted(progress)
  cache_dir <- check_cache_dir(cache_dir)
  # weights, offset and subset are evaluated in the data, as glm() does.
  request <- glm_request(formula, weights = substitute(weights), offset = substitute(offset),
                   subset = substitute(subset), na.action = na.action, contrasts = contrasts,
                   xlev = xlev, env = caller, data = data)
  # Evaluated in the rows, as glm() evaluates them (R/glm_design.R).
  request$mustart <- substitute(mustart)
  request$etastart <- substitute(etastart)
  read <- read_for_request(read, list(xlev = xlev, formula = formula), numeric_response = FALSE)
  setup <- list(request = request, family = family, chunk_rows = chunk_rows, threads = threads,
                timeout = timeout, read = read, chunk_by_bytes = by_bytes, retries = retries)
  fit <- foldglm_run(data, setup, start, control, tol, cluster, cache, cache_dir, progress,
                     checkpoint = checkpoint)
  fit$call <- call
  fit
}

# glm.control() of `control` and the control arguments given in `...`; one
# given both ways is an error, not a silent choice of one.
glm_control <- function(control, dots) {
  if (!is.list(control)) arg_fail("control", "must be a list, such as glm.control(maxit = 50)")
  both <- intersect(names(control)[!vapply(names(control), function(a) {
    identical(control[[a]], formals(stats::glm.control)[[a]])
  }, NA)], names(dots))
  if (length(both)) {
    arg_fail(both[1L], sprintf("is given both in 'control' and as an argument: give it once"))
  }
  control[names(dots)] <- dots
  tryCatch(do.call(stats::glm.control, as.list(control)), error = function(e) {
    abort_argument(sprintf("control: %s", conditionMessage(e)), argument = "control")
  })
}

# The fit itself, given the checked arguments; update() comes back here.
# `checkpoint`, a directory for the passes' states of partitions
# (R/glm_checkpoint.R).
foldglm_run <- function(data, setup, start, control, tol, cluster, cache, cache_dir, progress,
                        checkpoint = NULL) {
  partitioned <- !is.null(cluster) || is_partitioned(data)
  # Besides its lines, progress shows the package's bar for each pass read
  # here (not on workers).
  setup$bars <- progress_wanted(progress)
  if (is.data.frame(data) && nrow(data) == 0L) abort_data("'data' holds no rows")
  # Partitions on a socket cluster or the future framework's workers are
  # served by workers that keep their rows for the whole fit (R/glm_workers.R).
  workers <- partitioned && glm_workers_ok(cluster)
  base_dir <- cache_dir
  # Files and databases are cached by default, chunk functions (often
  # cheap to read) are not, except by the workers that keep their rows; a
  # data frame is in memory already.
  if (is.null(cache)) {
    cache <- if (workers) {
      !is.data.frame(data)
    } else if (partitioned && !is.data.frame(data)) {
      all(vapply(if (is.list(data)) data else as.list(data), is.character, NA))
    } else {
      !is.data.frame(data) && !is.function(data)
    }
  }
  if (!is.logical(cache) || length(cache) != 1L || is.na(cache)) {
    arg_fail("cache", "must be TRUE or FALSE")
  }
  if (cache && is.data.frame(data)) {
    arg_fail("cache", paste("applies to data read from a source: a data frame is held in",
                            "memory (on a cluster, each worker keeps its part)"))
  }
  if (cache) {
    # The fit's own directory for its cache files, removed however the fit
    # ends (see cache_fit_dir()).
    fit_dir <- cache_fit_dir(cache_dir)
    on.exit(fit_dir$remove(), add = TRUE)
    cache_dir <- fit_dir$path
  }
  if (partitioned) {
    model <- NULL
    extras <- NULL
    if (is.data.frame(data)) {
      # Every partition codes the factors alike: the model comes from the
      # whole frame, and its weights, offset and subset go with its rows.
      extras <- frame_extras(setup$request, data)
      model <- glm_describe_frame(setup$request, data, extras)$description
    }
    parts <- make_partitions(data, extras, cluster_size(cluster))
    ck <- if (!is.null(checkpoint)) glm_checkpoint_for(checkpoint, parts, setup)
    kept_model <- FALSE
    if (!is.null(ck) && is.null(model)) {
      model <- glm_checkpoint_read(ck, parts, 0L, NULL)
      kept_model <- !is.null(model)
    }
    reader <- if (workers) glm_worker_reader_for(parts, setup, cluster, model, cache, base_dir)
    if (is.null(reader)) {
      reader <- glm_partition_reader(parts, setup, cluster, model,
                                     cache_dir = if (cache) cache_dir)
    }
    if (!is.null(ck)) {
      if (!kept_model) glm_checkpoint_write(ck, 0L, NULL, reader$model())
      reader <- glm_checkpoint_reader(reader, ck, parts)
    }
  } else if (is.data.frame(data)) {
    reader <- glm_frame_reader(data, setup)
  } else {
    if (inherits(data, "DBIResult")) {
      arg_fail("data", paste("is a database result set already sent, which can be read once",
                             "only, and a fit reads its data on every iteration: give",
                             "db_source(con, query = \"SELECT ...\") so the query can be run",
                             "again"))
    }
    # The fit's own text source: cut by size unless chunk_rows was given,
    # parsed on the fit's threads (partitions, and the passes after the
    # fit, read with setup$read as it is).
    fit_read <- setup$read
    fit_read$chunk_by_bytes <- isTRUE(setup$chunk_by_bytes)
    fit_read$parse_threads <- setup$threads
    source <- chunk_source(data, setup$chunk_rows, fit_read, setup$bars)
    on.exit(source$close(), add = TRUE)
    # Without a cache every pass starts the source again: find out now, not
    # after the first pass, whether it can.
    if (!cache) source$reset()
    t0 <- proc.time()[["elapsed"]]
    reader <- glm_source_reader(source, setup, cache = cache, cache_dir = cache_dir)
    glm_note(progress, sprintf("model described from the data (levels, columns), %.2f s",
                               proc.time()[["elapsed"]] - t0))
  }
  on.exit(reader$close(), add = TRUE, after = FALSE)
  model <- reader$model()

  # glm.fit's check of the length, and of the names when named.
  start <- glm_check_start(start, model$colnames)
  init <- if (is.null(start)) list(type = "initialize") else list(type = "start", start = start)
  in_memory <- isTRUE(reader$in_memory)
  # Every pass reads the rows of the first (R/fingerprint.R): data that
  # change during the fit are an error, not coefficients of other rows.
  label <- source_label(data)
  expected <- NULL
  run <- function(ctx) {
    acc <- reader$run(ctx)
    if (is.null(expected)) {
      expected <<- acc$rows_seen
    } else if (acc$finite) {
      check_pass_rows(expected, acc$rows_seen, sprintf("foldglm, %s", ctx$label), label)
    }
    acc
  }
  main <- glm_irls(run, setup$family, control, NULL, init, tol, null_mu = "auto",
                   progress, in_memory = in_memory, threads = setup$threads)
  main$init <- init
  has_offset <- main$first$has_offset
  # The null deviance: with an intercept and an offset, glm() fits the
  # intercept-only model from the model's fitted values (more passes);
  # otherwise the passes after the first summed it.
  nulldev <- main$acc$nulldev
  if (model$intercept && has_offset) {
    null_fit <- glm_irls(run, setup$family, control, 1L,
                         list(type = "fitted", beta = main$sol$coef), tol, null_mu = NULL,
                         progress, what = "null deviance: ", in_memory = in_memory,
                         threads = setup$threads)
    if (!null_fit$converged) {
      tolvane_warn("fitting to calculate the null deviance did not converge -- increase 'maxit'?",
                   "data")
    }
    nulldev <- null_fit$acc$dev
  }
  glm_finish(main, model, setup, control, tol, nulldev, data)
}

# glm() takes (formula, family, data), foldglm() (formula, data, family):
# a family given second is named as such, with the call to write instead.
check_glm_order <- function(call, data, env) {
  # A family function (binomial) is told by its link argument, without
  # calling it: a chunk function given as data must not be called here.
  is_family <- inherits(data, "family") ||
    (is.function(data) && "link" %in% names(formals(data)))
  if (!is_family) return(invisible(NULL))
  args <- as.list(call)
  fixed <- if (!is.null(args$family)) {
    sprintf(" (here %s(%s, %s, %s))", deparse1(args[[1L]]), deparse1(args$formula),
            deparse1(args$family), deparse1(args$data))
  } else {
    ""
  }
  arg_fail("data",
           sprintf(paste("is a family, %s: foldglm(formula, data, family) takes the data second,",
                         "where glm(formula, family, data) takes the family"),
                           deparse1(args$data)),
           hint = sprintf("give the data second and the family third%s, or name the arguments",
                          fixed))
}

check_family <- function(family, env) {
  if (is.character(family)) {
    family <- tryCatch(get(family, mode = "function", envir = env), error = function(e) {
      arg_fail("family", sprintf("'%s' is not a family", family))
    })
  }
  if (is.function(family)) family <- family()
  if (!inherits(family, "family") || is.null(family$family)) {
    arg_fail("family", "must be a family such as binomial() or poisson(link = \"log\")")
  }
  family
}

# Assembles the fit from the last pass of the iterations.
glm_finish <- function(main, model, setup, control, tol, nulldev, data) {
  family <- setup$family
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

  if (!main$converged) tolvane_warn("glm.fit: algorithm did not converge", "data")
  if (main$boundary) tolvane_warn("glm.fit: algorithm stopped at boundary value", "data")
  if (family$family == "binomial" && acc$mu01) {
    tolvane_warn("glm.fit: fitted probabilities numerically 0 or 1 occurred", "data")
  }
  if (family$family == "poisson" && acc$mu0) {
    tolvane_warn("glm.fit: fitted rates numerically 0 occurred", "data")
  }

  dev <- acc$dev
  # Counts are integers as glm's are.
  n_ok <- as_count(first$n_ok)
  df_residual <- as_count(n_ok - rank)
  df_null <- as_count(n_ok - as.integer(model$intercept))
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
         rows_seen = first$rows_seen,
         rows_by_partition = first$rows_by_partition,
         iter = main$iter,
         converged = main$converged,
         boundary = main$boundary,
         offset = first$has_offset,
         assign = model$assign,
         terms = model$terms,
         xlevels = model$xlevels,
         contrasts = model$contrasts,
         description = model,
         setup = setup,
         control = control,
         tol = tol,
         # Where the last factor was folded (see glm_working_eta()).
         working = list(beta = main$beta_w, init = main$init),
         # What update() reads again: a path or a chunk function; a data
         # frame is found again through the call.
         source = if (!is.data.frame(data)) data),
    class = "foldglm")
}

# Whether to report: NULL means getOption("tolvane.progress"), by default
# in interactive sessions only.  Asked for (the argument or the option), the
# lines start at once; by default they start only once the fit has run as
# long as the package's bar waits before it shows (cli's
# cli.progress_show_after, two seconds), so that a quick fit stays quiet.
glm_progress_wanted <- function(progress) {
  asked <- !is.null(progress) || !is.null(getOption("tolvane.progress"))
  if (is.null(progress)) progress <- getOption("tolvane.progress", rlang::is_interactive())
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    arg_fail("progress", "must be TRUE or FALSE")
  }
  structure(progress, after = if (asked) 0 else getOption("cli.progress_show_after", 2),
            since = proc.time()[["elapsed"]])
}

# One progress line, if progress is wanted and its wait is over.
glm_note <- function(progress, text) {
  if (!isTRUE(as.vector(progress))) return(invisible(NULL))
  waited <- proc.time()[["elapsed"]] - (attr(progress, "since") %||% -Inf)
  if (waited >= (attr(progress, "after") %||% 0)) message(text)
  invisible(NULL)
}

# One progress line per pass: deviance, relative change and seconds.
glm_progress <- function(progress, what, iter, dev, change, seconds) {
  glm_note(progress, sprintf("%siteration %d: deviance %.10g%s, %.2f s", what, iter, dev,
                             if (is.na(change)) "" else sprintf(", change %.3g", change), seconds))
}
