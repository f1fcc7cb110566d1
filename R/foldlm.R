# foldlm(): a linear model fitted by folding its data into a triangular factor
# chunk by chunk.  The fit keeps the factor R of the (weighted) model matrix,
# its transformed response z and the residual sum of squares accumulated from
# the folded responses; everything else is derived from those.

foldlm <- function(formula, data, weights = NULL, chunk_rows = 100000L,
                   xlev = NULL, tol = 1e-7, cluster = NULL, subset = NULL,
                   na.action = NULL, offset = NULL, contrasts = NULL,
                   threads = getOption("tolvane.threads", default_threads()), timeout = NULL,
                   read = NULL, progress = NULL, refine = FALSE, retries = 0L, split = NULL,
                   fsplit = NULL, checkpoint = NULL, cache = FALSE, ...) {
  call <- match.call()
  caller <- parent.frame()
  # A file read without chunk_rows from the caller is cut by size
  # (read_options(chunk_bytes)).
  by_bytes <- missing(chunk_rows)
  given_threads <- threads_given(missing(threads))
  formula <- check_formula(formula, caller)
  # Several models in one formula (c(y1, y2) on the left, sw() or csw() on
  # the right), fitted from one read: R/multiple.R.
  if (!is.null(models <- multiple_models(formula))) {
    if (!is.null(checkpoint)) {
      arg_fail("checkpoint", "is not available for several models in one formula")
    }
    if (!isFALSE(cache)) arg_fail("cache", "is not available for several models in one formula")
    # The models are cut from one fit of their union, whose covariance is
    # none of theirs.
    if (is.null(models$bar) && "vcov" %in% names(substitute(list(...)))[-1L]) {
      arg_fail("vcov", paste("is chosen after the fit for several models in one formula:",
                             "vcov(fits[[1]], vcov = \"hetero\", data = d)"))
    }
    return(fit_multiple(models, call, caller))
  }
  # fe_settings()'s `cluster` is never reached from here: foldlm()'s own
  # `cluster` is the workers.
  fe_args <- setdiff(names(formals(fe_settings)), "cluster")
  known <- setdiff(c(names(formals(foldlm)), fe_args), "...")
  # y ~ x | endo ~ z: instrumental variables, folded as y ~ x + z + endo
  # (R/iv.R).
  iv <- iv_parts(formula)
  if (!is.null(iv)) {
    formula <- iv$formula
    iv_args <- c(if (fe_has_bar(formula)) fe_args, "vcov")
    reject_dots("foldlm()", c(known, "vcov"), ..., allowed = iv_args)
    iv$settings <- iv_settings(fe_has_bar(formula), ...)
    if (refine) arg_fail("refine", "is not available for instrumental-variables fits")
  }
  # One model set per level of split = ~ g, from one read (R/multiple_split.R).
  by <- split_request(split, fsplit, caller)
  if (!is.null(by) && !is.null(iv)) {
    arg_fail(if (is.null(split)) "fsplit" else "split",
             "is not available for instrumental-variables fits")
  }
  chunk_rows <- check_chunk_rows(chunk_rows)
  tol <- check_tol(tol)
  if (!is.null(xlev) && (!is.list(xlev) || is.null(names(xlev)))) {
    arg_fail("xlev", "must be a named list of factor levels")
  }
  cluster <- check_cluster(cluster)
  threads <- check_threads(threads)
  timeout <- check_timeout(timeout)
  retries <- check_retries(retries)
  if (!is.logical(refine) || length(refine) != 1L || is.na(refine)) {
    arg_fail("refine", "must be TRUE or FALSE")
  }
  read <- check_read_options(read)
  cache_dir <- check_lm_cache(cache)
  # Without data, as lm(), the variables come from the formula's environment
  # (R/passes_setup.R).
  if (missing(data)) {
    data <- formula_env_frame(formula, list(substitute(weights), substitute(offset),
                                            substitute(subset)))
  }
  if (!is.null(checkpoint) && is.null(cluster) && !is_partitioned(data)) {
    arg_fail("checkpoint", paste("keeps the states of partitions: give the data as several files,",
                                 "chunk functions, data frames or sources, or a cluster"))
  }
  checkpoint <- check_checkpoint(checkpoint)
  if (!is.null(cache_dir) && (!is.null(cluster) || !lm_cacheable(data))) {
    arg_fail("cache", paste("keeps the chunks of one file read in this process: give 'data' as",
                            "one file path, without 'cluster'"))
  }
  if (!is.null(cache_dir) && (!is.null(iv) || fe_has_bar(formula) || !is.null(by))) {
    arg_fail("cache", "is not available for fits with fixed effects, instruments or split")
  }
  # weights, offset and subset are evaluated in the data, as lm() does.
  request <- model_request(formula, weights = substitute(weights), offset = substitute(offset),
                     subset = substitute(subset), na.action = na.action,
                     contrasts = contrasts, xlev = xlev, env = caller)
  request <- check_extra_exprs(request, data)
  if (!is.null(iv)) iv_check_request(request)
  threads <- fit_thread_count(threads, given_threads,
                              fit_rows_per_thread(data, cluster, chunk_rows, by_bytes))
  read <- read_for_request(read, request)
  # The passes after the fit read the data as the fit did.
  request$read <- read
  # y ~ x | fe: fixed effects absorbed (R/fixed_effects.R).
  if (fe_has_bar(formula)) {
    if (refine) arg_fail("refine", "is not available for fits with fixed effects (y ~ x | fe)")
    if (retries > 0L) arg_fail("retries",
                               "is not available for fits with fixed effects (y ~ x | fe)")
    if (!is.null(checkpoint)) {
      arg_fail("checkpoint", "is not available for fits with fixed effects (y ~ x | fe)")
    }
    if (!is.null(by)) return(fit_samples_refit(by, call, caller, data))
    if (is.null(iv)) reject_dots("foldlm()", known, ..., allowed = fe_args)
    settings <- if (is.null(iv)) fe_settings(...) else iv$settings$fe
    fit <- fe_foldlm(formula, data, request, call, chunk_rows, cluster, timeout, read,
                     progress, tol, settings, threads, by_bytes = by_bytes)
    if (!is.null(iv)) {
      # A robust covariance reads the rows again, as the fit read them.
      fe_request <- fit$ctx$model$request
      fit <- iv_finish(fit, iv, data, call, chunk_rows, tol, reopen = function() {
        fe_open(data, fe_request, chunk_rows, cluster, timeout, read, NULL)
      })
    }
    return(fit)
  }
  # A robust covariance asked for at fit time (vcov = "hetero", "HC0".."HC3"
  # or ~ g) comes from one more pass over the rows, read from the pass
  # cache where the data are a file.
  fit_vcov <- NULL
  if (is.null(iv)) {
    reject_dots("foldlm()", setdiff(known, fe_args), ..., allowed = fe_args)
    if (...length()) {
      nm <- names(substitute(list(...)))[-1L]
      other <- setdiff(nm, "vcov")
      if (length(other)) {
        arg_fail(other[1L], "is an argument of fits with fixed effects only (y ~ x | fe)")
      }
      fit_vcov <- covariance_request(list(...)$vcov)
      if (identical(fit_vcov$kind, "iid")) fit_vcov <- NULL
      # Clusters checked before the rows are read.
      if (!is.null(fit_vcov$cluster)) cluster_terms(fit_vcov$cluster)
    }
  }
  if (!is.null(by)) {
    if (!is.null(fit_vcov)) arg_fail("vcov", "is chosen after the fit with split or fsplit")
    if (retries > 0L) arg_fail("retries", "is not available with split or fsplit")
    if (!is.null(checkpoint)) arg_fail("checkpoint", "is not available with split or fsplit")
    return(fit_samples(by, request, data, call, chunk_rows, cluster, timeout, read, by_bytes,
                       threads, progress, tol, refine))
  }

  pass_cache <- NULL
  if (!is.null(cluster) || is_partitioned(data)) {
    state <- fold_partitions(request, data, chunk_rows, cluster, timeout,
                             read = read_for_fit(read, request), threads = threads,
                             retries = retries, checkpoint = checkpoint)
  } else if (is.data.frame(data)) {
    state <- fold_frame(NULL, data, request, threads = threads)
  } else {
    fit_read <- read_for_fit(read, request)
    fit_read$chunk_by_bytes <- by_bytes
    fit_read$parse_threads <- threads
    if (lm_cacheable(data) && (!is.null(cache_dir) || !is.null(fit_vcov))) {
      # The clusters' variables are read (and kept) with the model's.
      if (!is.null(fit_read$select_columns)) {
        fit_read$select_columns <- unique(c(fit_read$select_columns,
                                            all.vars(fit_vcov$cluster)))
      }
      pass_cache <- lm_cache_new(data, cache_dir %||% tempdir())
      # Removed however the fit ends, unless kept with the fit it made.
      on.exit(if (!isTRUE(pass_cache$kept)) pass_cache$remove(), add = TRUE)
    }
    source <- chunk_source(data, chunk_rows, fit_read, progress_wanted(progress))
    on.exit(source$close(), add = TRUE)
    start_chunk_function(source, data)
    if (!is.null(pass_cache)) source <- lm_cache_tee(source, pass_cache)
    state <- fold_source(NULL, source, request, threads = threads)
    if (!is.null(pass_cache)) pass_cache$raw$finish()
  }
  state$call <- call
  state$tol <- tol
  if (!is.null(state$description$basis_note)) tolvane_warn(state$description$basis_note, "data")
  fit <- finish_fit(state)
  # The passes after the fit (residuals, robust covariances) run on as many.
  fit$threads <- threads
  if (!is.null(iv)) return(iv_finish(fit, iv, data, call, chunk_rows, tol))
  fit$pass_cache <- pass_cache
  # Passes over the same rows again (R/refine.R).
  if (refine) fit <- refine_fit(fit, data, chunk_rows)
  if (!is.null(fit_vcov)) {
    fit$vcov_fit <- robust_vcov(fit, lm_fit_pass_data(data, request), fit_vcov$type %||% "HC1",
                                cluster = fit_vcov$cluster, chunk_rows = chunk_rows,
                                workers = if (!is.null(cluster) && is_partitioned(data)) cluster,
                                with_info = TRUE)
  }
  # A cache not asked to be kept goes with the fit's end (on.exit above).
  if (is.null(cache_dir)) {
    fit$pass_cache <- NULL
  } else if (!is.null(pass_cache)) {
    pass_cache$kept <- TRUE
  }
  fit
}

# The rows of a fit-time covariance's pass: a data frame's weights and
# offset given as vectors go with it (the pass cannot evaluate them in the
# rows).
lm_fit_pass_data <- function(data, request) {
  if (!is.data.frame(data)) return(data)
  given <- function(what) {
    if (identical(request$reusable[[what]], FALSE)) eval(request[[what]], request$env)
  }
  with_extras(data, weights = given("weights"), offset = given("offset"))
}

# Weights, offsets and subsets given as expressions: NULL, a formula, a
# vector (with a data frame) or an expression in the data's columns.  Which
# of them can be evaluated again in new rows is kept for update().
check_extra_exprs <- function(request, data) {
  columns <- if (is.data.frame(data)) names(data)
  for (what in c("weights", "offset", "subset")) {
    expr <- request[[what]]
    if (is.null(expr)) next
    missing_value <- structure(list(), class = "tolvane_unevaluated")
    value <- tryCatch(eval(expr, request$env), error = function(e) missing_value)
    if (inherits(value, "formula") && length(value) != 2L) {
      arg_fail(what, "as a formula must be one-sided, like ~ w")
    }
    # A variable holding NULL means none, as for lm(); a data column of
    # the same name would come first.
    if (is.null(value) && !(is.symbol(expr) && as.character(expr) %in% columns)) {
      request[what] <- list(NULL)
    }
  }
  frame <- is.data.frame(data)
  request$reusable <- vapply(c("weights", "offset", "subset"), function(what) {
    !frame || reusable_extra(request[[what]], request$env, data)
  }, NA)
  request
}

# --- argument checks ----------------------------------------------------------

# A formula, or one written as a string ("y ~ x"), as lm() takes it.
check_formula <- function(formula, env = parent.frame()) {
  if (is.character(formula) && length(formula) == 1L && !is.na(formula)) {
    formula <- tryCatch(stats::as.formula(formula, env = env), error = function(e) {
      arg_fail("formula", sprintf("cannot be read as a formula: %s", conditionMessage(e)))
    })
  }
  if (!inherits(formula, "formula")) arg_fail("formula", "must be a formula")
  if (length(formula) != 3L) arg_fail("formula", "must have a response (y ~ ...)")
  formula
}

check_chunk_rows <- function(chunk_rows) {
  if (!is.numeric(chunk_rows) || length(chunk_rows) != 1L || is.na(chunk_rows) ||
      chunk_rows < 1 || chunk_rows != round(chunk_rows) ||
      chunk_rows > .Machine$integer.max) {
    arg_fail("chunk_rows", "must be one positive whole number")
  }
  as.integer(chunk_rows)
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 || tol >= 1) {
    arg_fail("tol", "must be one number in [0, 1)")
  }
  as.double(tol)
}

check_weight_values <- function(w) {
  bad <- is.nan(w) | is.infinite(w) | (!is.na(w) & w < 0)
  if (any(bad)) {
    abort_data(sprintf("'weights' must be non-negative and finite: found %s",
                       format(w[which(bad)[1L]])))
  }
}

# --- states -------------------------------------------------------------------

same_model <- function(a, b) is.null(model_difference(a, b))

# What makes two models different, in words, or NULL when they are the
# same model (their codings may still differ: levels seen, see merge_states).
model_difference <- function(a, b) {
  if (is.null(a$terms) || is.null(b$terms)) {
    if (is.null(a$terms) && is.null(b$terms) && identical(a$colnames, b$colnames) &&
        identical(a$weighted, b$weighted)) return(NULL)
    return("the fits have different columns or weighting")
  }
  if (!identical(deparse(stats::formula(a$terms)), deparse(stats::formula(b$terms)))) {
    return("the fits have different formulas")
  }
  vars <- basis_difference(a, b)
  if (length(vars)) {
    return(sprintf(paste("the fits have different bases for %s (each fixed from its own data);",
                         "give the basis explicitly (knots, Boundary.knots, coefs) and fit again"),
                   paste(vars, collapse = ", ")))
  }
  if (!identical(a$weighted, b$weighted)) return("one fit is weighted and the other is not")
  if (!identical(isTRUE(a$has_offset), isTRUE(b$has_offset))) {
    return("one fit has an offset and the other has not")
  }
  if (!identical(names(a$factors), names(b$factors))) return("the fits have different factors")
  NULL
}

# The variables whose bases differ between two models.  poly() and scale()
# of two streamed fits are not fixed yet (their bases come from the power
# sums of all rows at the end), so they do not differ as long as they are
# the same terms.
basis_difference <- function(a, b) {
  pa <- as.list(attr(a$terms, "predvars"))[-1L]
  pb <- as.list(attr(b$terms, "predvars"))[-1L]
  names_v <- vapply(as.list(attr(a$terms, "variables"))[-1L], deparse1, "")
  if (length(pa) != length(pb)) return(names_v)
  differ <- !mapply(identical, pa, pb)
  open <- intersect(names(a$moments), names(b$moments))
  open <- open[vapply(open, function(v) {
    identical(a$moments[[v]][c("kind", "degree")], b$moments[[v]][c("kind", "degree")])
  }, NA)]
  names_v[differ & !names_v %in% open]
}

new_state <- function(model) {
  p <- length(model$colnames)
  list(description = model,
       R = matrix(0, p, p, dimnames = list(NULL, model$colnames)),
       z = numeric(p),
       rss = 0,
       nobs = 0,
       n_dropped = 0,
       chunks = 0L,
       sum_log_weights = 0,
       offset_sums = NULL,
       rows_seen = NULL)
}

# --- folding -------------------------------------------------------------------

# A data frame in memory: its model in lm()'s coding from the whole frame,
# one model matrix, folded by the native loop in cache-sized sub-blocks.
# With a state, the frame's rows are folded into it in its coding.
fold_frame <- function(state, data, request, extras = NULL, threads = 1L) {
  if (nrow(data) == 0L) abort_data("'data' holds no rows")
  if (is.null(extras)) extras <- frame_extras(request, data)
  if (is.null(state)) {
    described <- describe_frame(request, data, extras, threads)
    state <- new_state(described$description)
    # Numeric columns and factors: the design is built inside the native
    # loop (R/fold_native.R), without a model matrix.
    native <- native_design(described$description, described$frame, "data")
    if (!is.null(native)) return(fold_native(state, described$frame, native, "data", threads))
    return(fold_design(state, final_design(described$description, described$frame, "data"), "data",
                       threads = threads))
  }
  fold_chunk(state, data, "data", extras)
}

# One chunk folded into the state in the state's coding; in the grown
# coding a chunk may bring levels not seen before.
fold_chunk <- function(state, chunk, where, extras = NULL, threads = 1L) {
  model <- state$description
  chunk <- prepare_chunk(model$request, chunk, where)
  mf <- model_frame_all(model$terms, chunk, where)
  fr <- chunk_frame(model, chunk, where, extras, mf)
  model <- observe_covariates(model, chunk, fr)
  if (identical(model$coding, "final")) {
    state$description <- model
    # The design built inside the native loop where it can be (R/fold_native.R).
    native <- native_design(model, fr, where)
    if (!is.null(native)) return(fold_native(state, fr, native, where, threads))
    return(fold_design(state, final_design(model, fr, where), where, threads = threads))
  }
  model$levels <- observe_distinct(model$levels, model, chunk, mf)
  model$levels <- observe_seen(model$levels, model, fr$mf, where)
  model$moments <- observe_moments(model$moments, mf)
  if (nrow(fr$mf) == 0L) {
    state$description <- model
    state$rows_seen <- rows_print_merge(state$rows_seen, fr$print)
    state$n_dropped <- state$n_dropped + fr$dropped
    return(state)
  }
  model <- grow_columns(model, where)
  native <- native_design(model, fr, where)
  if (!is.null(native)) {
    return(fold_native(grow_state(state, model, model$colnames), fr, native, where, threads))
  }
  design <- grow_design(model, fr, where, keep_columns = TRUE)
  columns <- colnames(design$x)
  if (!is.null(design$keep_columns)) columns <- columns[design$keep_columns]
  state <- grow_state(state, model, columns)
  fold_design(state, design, where, threads = threads)
}

# The state with the columns of a grown coding: columns of new levels are
# zero on every row folded so far, so they go in as zero rows and columns
# (the factor stays triangular when the old columns keep their order).
grow_state <- function(state, model, columns) {
  old <- state$description$colnames
  state$description <- model
  if (identical(old, columns)) return(state)
  pos <- match(old, columns)
  gone <- which(is.na(pos))
  if (length(gone)) {
    # Columns of the never-seen level are zero on every row folded: their
    # rows and columns of the factor are zero and leave it exactly.
    zero <- all(state$R[gone, ] == 0) && all(state$R[, gone] == 0) && all(state$z[gone] == 0)
    if (!zero || !all(grepl(unseen_level, old[gone], fixed = TRUE))) {
      abort_data(sprintf("internal error: the grown coding lost columns %s",
                         paste(old[gone], collapse = ", ")))
    }
    state$R <- state$R[-gone, -gone, drop = FALSE]
    state$z <- state$z[-gone]
    if (!is.null(state$offset_sums)) {
      state$offset_sums$xtw <- state$offset_sums$xtw[-gone]
      state$offset_sums$xtwo <- state$offset_sums$xtwo[-gone]
    }
    old <- old[-gone]
    pos <- pos[-gone]
  }
  p <- length(columns)
  R <- matrix(0, p, p, dimnames = list(NULL, columns))
  z <- numeric(p)
  if (!is.unsorted(pos)) {
    R[pos, pos] <- state$R
    z[pos] <- state$z
    state$R <- R
    state$z <- z
  } else {
    E <- matrix(0, length(old), p)
    E[cbind(seq_along(old), pos)] <- 1
    rows <- state$R %*% E
    y <- state$z
    state$R <- R
    state$z <- z
    state <- fold_block(state, rows, y)
  }
  acc <- state$offset_sums
  if (!is.null(acc)) {
    for (k in c("xtw", "xtwo")) {
      v <- numeric(p)
      v[pos] <- acc[[k]]
      acc[[k]] <- v
    }
    state$offset_sums <- acc
  }
  state
}

# Maps a state to another coding by the linear map Tm between their columns:
# the mapped factor is a block of rows, folded into a fresh factor.
map_state <- function(state, Tm, model) {
  out <- new_state(model)
  R <- state$R
  R[lower.tri(R)] <- 0
  out <- fold_block(out, R %*% Tm, state$z)
  out$rss <- out$rss + state$rss
  for (k in c("nobs", "n_dropped", "chunks", "sum_log_weights", "call", "tol", "rows_seen")) {
    out[k] <- state[k]
  }
  acc <- state$offset_sums
  if (!is.null(acc)) {
    acc$xtw <- drop(crossprod(Tm, acc$xtw))
    acc$xtwo <- drop(crossprod(Tm, acc$xtwo))
    out$offset_sums <- acc
  }
  out
}

# A grown state in lm()'s coding of its final levels.  A model without
# factors or data-dependent bases has one coding: its state is the final
# one as it stands (mapping it would cost two products and a fold of
# p x p matrices, most of a wide fit's time).
final_state <- function(state) {
  if (!identical(state$description$coding, "grow")) return(state)
  grown <- state$description
  final <- final_coding(grown, grown$levels)
  if (!length(grown$factors) && !length(grown$moments) &&
      identical(final$colnames, grown$colnames) &&
      identical(grown$reduction$colnames %||% grown$colnames, grown$colnames)) {
    return(relabel_state(state, final))
  }
  map_state(state, grow_to_final_map(grown, final), final)
}

# A state as map_state() would make it for the identity map: its factor
# and sums under the final model's description.
relabel_state <- function(state, model) {
  out <- new_state(model)
  R <- state$R
  R[lower.tri(R)] <- 0
  dimnames(R) <- list(NULL, model$colnames)
  out$R <- R
  out$z <- state$z
  out$rss <- state$rss
  for (k in c("nobs", "n_dropped", "chunks", "sum_log_weights", "call", "tol", "rows_seen",
              "offset_sums")) {
    out[k] <- state[k]
  }
  out
}

# A new state in the grown coding (nothing folded yet).
new_grow_state <- function(model) {
  model$coding <- "grow"
  model$levels <- new_levels(model)
  for (v in names(model$moments)) model$moments[[v]]$sums[] <- 0
  model$covariates <- NULL
  model$colnames <- character()
  model$assign <- integer()
  model$reduction <- NULL
  new_state(model)
}

# Reads every chunk of the source into the state (a new one if NULL).  The
# model is fixed by the first chunk that has rows to fold (or given).
fold_source <- function(state, source, request, model = NULL, empty_ok = FALSE, threads = 1L) {
  on.exit(terms_index_forget(), add = TRUE)
  # The chunks' folds share their buffers (fold_workspace()).
  with_fold_workspace(repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    state <- fold_next_chunk(state, chunk, source$where(), request, model, threads)
  })
  if (is.null(state) && !empty_ok) abort_data("'data' holds no rows")
  state
}

# One chunk folded into `state` (NULL before the first): a state is started
# from the first chunk with rows to fold (or from `model`, when given), and
# what chunks without rows to fold showed is kept (R/first_rows.R).
fold_next_chunk <- function(state, chunk, where, request, model = NULL, threads = 1L) {
  chunk <- prepare_chunk(request, chunk, where)
  if (is.null(state) || (state$chunks == 0L && is.null(model))) {
    dropped <- if (is.null(state)) 0 else state$n_dropped
    start <- if (!is.null(model)) model else start_model(request, chunk, where, whole = FALSE)
    state <- carry_observed(new_grow_state(start), state)
    state$n_dropped <- dropped
  }
  fold_chunk(state, chunk, where, threads = threads)
}

# The design of a chunk in the coefficients' coding, for a pass over data
# after the fit: x has one column per coefficient (names(coef(fit))), y is
# the response, w the weights (NULL if unweighted), offset NULL or one value
# per row; rows dropped as incomplete are counted in `dropped` and `rows`
# says which chunk rows were kept (NULL when none was dropped).  The fit's
# subset and na.action apply.  weights (and offset) give the chunk's values
# where the fit's were a vector, which cannot be evaluated in new rows.
design_for_fit <- function(fit, chunk, where, weights = NULL, offset = NULL) {
  model <- fit$description
  if (is.null(model$terms)) abort_argument("a matrix fit has no model to build designs from")
  extras <- reuse_extras(model, chunk, weights, offset)
  design <- model_design(model, chunk, where, extras)
  design$y <- design$y + if (is.null(design$offset)) 0 else design$offset
  design
}

# Extras for new rows: given vectors, or the fit's expressions where they
# can be evaluated again; an error where the fit used a vector.
reuse_extras <- function(model, chunk, weights = NULL, offset = NULL) {
  request <- model$request
  extras <- list()
  n <- nrow(chunk)
  if (!is.null(weights)) extras$weights <- check_extra_vector("weights", weights, n, "data")
  if (!is.null(offset)) extras$offset <- check_extra_vector("offset", offset, n, "data")
  for (what in c("weights", "offset", "subset")) {
    if (is.null(request[[what]]) || !is.null(extras[[what]]) ||
        isTRUE(request$reusable[[what]])) next
    if (what == "subset") {
      extras$subset <- rep(TRUE, n)
      next
    }
    arg_fail(what, sprintf(paste("must be given: the fit's %s were a vector, which cannot",
                                 "be evaluated in new rows"), what))
  }
  extras
}

# --- from the factor to the fit ----------------------------------------------

# A column's length without overflow or underflow: measured on the column
# divided by its largest magnitude, as the BLAS's own norm does.
scaled_norm <- function(x) {
  s <- max(abs(x))
  if (!is.finite(s) || s == 0) return(s)
  s * sqrt(sum((x / s)^2))
}

# The estimable part of a folded factor: R with its lower triangle cleared,
# the factor with its aliased columns deleted (drop_aliased), which columns
# were kept, their coefficients and the inverse of their triangle.  `pattern`
# is a guess of the kept columns (see drop_aliased(), R/aliased.R).
solve_factor <- function(R, z, tol, pattern = NULL) {
  R[lower.tri(R)] <- 0
  reduced <- drop_aliased(R, z, tol, pattern)
  k <- length(reduced$keep)
  list(R = R, reduced = reduced, keep = reduced$keep,
       coef = if (k > 0L) backsolve(reduced$R, reduced$z) else numeric(),
       rinv = if (k > 0L) backsolve(reduced$R, diag(k)) else matrix(0, 0, 0))
}

finish_fit <- function(state) {
  if (state$chunks == 0L) {
    abort_data(sprintf(paste("0 (non-NA) cases: every row was dropped%s; lm() stops here too"),
                       if (state$n_dropped > 0) sprintf(" (%d with missing values)",
                                                        state$n_dropped) else ""))
  }
  working <- state
  state <- final_state(state)
  model <- state$description
  solved <- solve_factor(state$R, state$z, state$tol)
  R <- solved$R
  reduced <- solved$reduced
  keep <- solved$keep
  rank <- length(keep)
  p <- length(model$colnames)
  coef <- rep(NA_real_, p)
  names(coef) <- model$colnames
  coef[keep] <- solved$coef
  rinv <- solved$rinv
  if (rank > 0L) dimnames(rinv) <- list(model$colnames[keep], NULL)
  rss <- state$rss + reduced$extra_rss
  # Counts are integers as lm's are (the folding state keeps doubles).
  state$nobs <- as_count(state$nobs)
  df_residual <- as_count(state$nobs - rank)
  intercept_kept <- model$intercept && rank > 0L && keep[1L] == 1L
  mss <- if (!is.null(state$offset_sums) && rank > 0L) {
    offset_mss(state$offset_sums, reduced, coef[keep], keep, model$intercept)
  } else if (intercept_kept) {
    sum(reduced$z[-1L]^2)
  } else {
    sum(reduced$z^2)
  }
  top <- state[state_fields]
  # One copy of each p x p matrix (a fit of thousands of columns is
  # otherwise mostly copies): the folded triangle is the solved one when
  # nothing was aliased, and the state kept for update() and merge() keeps
  # only what differs from the fit (nothing, where the fit was folded in
  # its final coding already).  fit_state() puts them back.
  if (identical(top$R, R)) top$R <- NULL
  working <- share_state(working, state)
  structure(
    c(top,
      list(coefficients = coef,
           aliased = stats::setNames(!seq_len(p) %in% keep, model$colnames),
           rank = rank,
           rinv = rinv,
           deviance = rss,
           mss = mss,
           df.residual = df_residual,
           factor = list(R = R, z = state$z, rss = state$rss),
           assign = model$assign,
           terms = model$terms,
           xlevels = model$xlevels,
           contrasts = model$contrasts,
           sum_log_weights = state$sum_log_weights,
           na_action = model$request$na_action,
           state = working)),
    class = "foldlm")
}

# lm()'s model sum of squares when the fitted values include an offset o:
# the weighted sum of squares of f = X b + o about its weighted mean (or
# about zero without an intercept), from sums kept while folding.
offset_mss <- function(acc, reduced, b, keep, intercept) {
  xb2 <- sum((reduced$R %*% b)^2)
  s1 <- sum(acc$xtw[keep] * b) + acc$swo
  s2 <- xb2 + 2 * sum(acc$xtwo[keep] * b) + acc$swoo
  if (intercept) s2 - s1^2 / acc$sw else s2
}

# What a fit carries of its folding state at its top level (in the
# coefficients' coding).
state_fields <- c("description", "R", "z", "rss", "nobs", "n_dropped", "chunks", "call", "tol",
                  "rows_seen")

# The state update() and merge() go on from: the one folded (in the grown
# coding for a streamed fit).
fit_state <- function(fit) {
  folded_r <- function() if (is.null(unclass(fit)$R)) fit$factor$R else unclass(fit)$R
  if (!is.null(fit$state)) return(unshare_state(fit$state, fit, folded_r))
  fields <- c(state_fields, "sum_log_weights")
  state <- stats::setNames(lapply(fields, function(f) unclass(fit)[[f]]), fields)
  state$R <- folded_r()
  state$nobs <- as.double(state$nobs)
  state
}

# The state's triangle and the parts of its description that are the
# fit's own, left out (`shared` names them) and put back.
description_parts <- c("terms", "lm_terms", "template")

share_state <- function(working, final) {
  shared <- character()
  if (identical(working$R, final$R)) {
    working$R <- NULL
    shared <- "R"
  }
  if (identical(working$description, final$description)) {
    working$description <- NULL
    shared <- c(shared, "description")
  } else {
    for (part in description_parts) {
      if (!is.null(working$description[[part]]) &&
          identical(working$description[[part]], final$description[[part]])) {
        working$description[part] <- list(NULL)
        shared <- c(shared, part)
      }
    }
  }
  working$shared <- shared
  working
}

unshare_state <- function(state, fit, folded_r) {
  shared <- state$shared
  state$shared <- NULL
  if ("R" %in% shared) state$R <- folded_r()
  if ("description" %in% shared) state$description <- fit$description
  for (part in intersect(description_parts, shared)) {
    state$description[part] <- list(fit$description[[part]])
  }
  state
}
