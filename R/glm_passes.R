# Readers for foldglm()'s passes.  Each offers run(ctx): one pass over all
# the data for the coefficients in ctx, returning the pass's sums (see
# glm_pass_chunk()); spec(): the model and the rules for weights, offset
# and subset, fixed by the first chunk; close().  Every read of a source
# goes through chunk_source() and its reset().

# `setup` is what any reader needs to turn raw chunks into designs:
# formula, xlev, family, the weights/offset/subset expressions and their
# environment, na_action and chunk_rows.
glm_make_spec <- function(setup, chunk, where) {
  model <- tryCatch(glm_describe(setup$formula, chunk, setup$xlev), error = function(e) {
    stop(sprintf("%s: %s", where, conditionMessage(e)), call. = FALSE)
  })
  glm_spec(model, setup$weights, setup$offset, setup$subset, setup$env, setup$na_action)
}

glm_prepare <- function(spec, family, chunk, where) {
  glm_initialize(family, glm_chunk_design(spec, chunk, where), where)
}

# A data frame in memory: its design is built (and initialized) once, and
# every pass is a native fold of the same model matrix.
glm_frame_reader <- function(data, setup, spec = NULL) {
  if (is.null(spec)) spec <- glm_make_spec(setup, data, "data")
  d <- glm_prepare(spec, setup$family, data, "data")
  list(
    run = function(ctx) glm_pass_chunk(glm_new_acc(spec$model, ctx$cols), d, ctx, "data"),
    spec = function() spec,
    in_memory = TRUE,
    close = function() invisible(NULL)
  )
}

# A chunk source read on every pass; with `cache`, the first pass writes
# the prepared chunks to a file in cache_dir and later passes read that.
# `fresh` says the source is at its first chunk (otherwise the first pass
# starts it again with reset()).
glm_source_reader <- function(source, setup, spec = NULL, cache = FALSE,
                              cache_dir = tempdir(), fresh = TRUE) {
  passes <- 0L
  store <- NULL
  run <- function(ctx) {
    passes <<- passes + 1L
    acc <- NULL
    visit <- function(d, where) {
      if (is.null(acc)) acc <<- glm_new_acc(spec$model, ctx$cols)
      acc <<- glm_pass_chunk(acc, d, ctx, where)
      # A deviance that is no longer finite decides the pass.
      !(ctx$evaluate && !acc$finite)
    }
    if (passes > 1L && !is.null(store)) {
      store$each(visit, spec$model$colnames)
    } else {
      if (passes > 1L || !fresh) source$reset()
      if (passes == 1L && cache) store <<- glm_cache_new(cache_dir)
      repeat {
        chunk <- source$next_chunk()
        if (is.null(chunk)) break
        where <- source$where()
        if (is.null(spec)) spec <<- glm_make_spec(setup, chunk, where)
        d <- glm_prepare(spec, setup$family, chunk, where)
        if (passes > 1L) d$warnings <- character()
        if (!is.null(store)) store$write(d, where)
        if (!visit(d, where) && passes > 1L) break
      }
    }
    if (is.null(acc) && !is.null(spec)) acc <- glm_new_acc(spec$model, ctx$cols)
    acc
  }
  list(
    run = run,
    spec = function() spec,
    close = function() {
      if (!is.null(store)) store$remove()
      source$close()
    }
  )
}

# Partitions (several files, chunk functions or data frames, or a data frame
# split for a cluster's workers): each pass runs on the workers through
# run_partitions(); the model, the rules and the coefficients travel, and
# each worker reads its own partitions.  Their sums are merged in partition
# order.
glm_partition_reader <- function(parts, setup, cluster) {
  spec <- NULL
  passes <- 0L
  run <- function(ctx) {
    passes <<- passes + 1L
    results <- run_partitions(parts, glm_partition_pass, cluster, ctx = ctx, setup = setup,
                              spec = spec, again = passes > 1L)
    for (i in seq_along(results)) {
      if (inherits(results[[i]], "tolvane_partition_error")) {
        stop(sprintf("%s: %s", partition_name(parts, i), results[[i]]$message), call. = FALSE)
      }
    }
    filled <- which(!vapply(results, is.null, NA))
    if (length(filled) == 0L) stop("'data' holds no rows: every partition is empty", call. = FALSE)
    first <- filled[1L]
    if (is.null(spec)) {
      for (i in filled[-1L]) {
        if (!same_model(results[[first]]$spec$model, results[[i]]$spec$model)) {
          stop(sprintf(paste("%s and %s describe different models: their factor levels",
                             "differ; give every factor's levels with 'xlev'"),
                       partition_name(parts, first), partition_name(parts, i)), call. = FALSE)
        }
      }
      spec <<- results[[first]]$spec
    }
    acc <- results[[first]]
    for (i in filled[-1L]) acc <- glm_merge_acc(acc, results[[i]])
    acc$spec <- NULL
    acc
  }
  list(run = run, spec = function() spec, close = function() invisible(NULL))
}

# One partition's pass, on a worker; errors come back as values so the
# master can say which partition failed.
glm_partition_pass <- function(part, ctx, setup, spec, again) {
  tryCatch({
    reader <- if (is.data.frame(part$data)) {
      glm_frame_reader(part$data, setup, spec)
    } else {
      glm_source_reader(chunk_source(part$data, setup$chunk_rows), setup, spec,
                        fresh = !again)
    }
    on.exit(reader$close(), add = TRUE)
    acc <- reader$run(ctx)
    if (!is.null(acc)) acc$spec <- reader$spec()
    acc
  }, error = function(e) {
    structure(list(message = conditionMessage(e)), class = "tolvane_partition_error")
  })
}
