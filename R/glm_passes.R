# Readers for foldglm()'s passes.  Each is made with the model described
# (from the whole frame, or by one pass over the source that finds the
# factor levels) and offers run(ctx): one pass over all the data for the
# coefficients in ctx, returning the pass's sums (see glm_pass_chunk());
# model(); close().  Every read of a source goes through chunk_source() and
# its reset().

# `setup` is what any reader needs: the model request (formula, weights, offset,
# subset, na.action, contrasts, xlev), the family and chunk_rows.

# Whether a fit's chunks may take their design as the frame's columns the
# native loop reads (R/fold_native.R): stats' common families, without
# etastart (evaluated in the rows of the model matrix's path).
glm_native_design_ok <- function(setup) {
  glm_native_family(setup$family) && is.null(setup$request$etastart)
}

# A data frame in memory: its design is built (and initialized) once, and
# every pass is a native fold of the same model matrix.
# For stats' common families (R/glm_native.R) the native loop builds the
# design from the frame's columns where it can (R/fold_native.R): no model
# matrix of all rows is made unless a pass on the R path asks for one.
glm_frame_reader <- function(data, setup, model = NULL, extras = NULL,
                             native = glm_native_design_ok(setup)) {
  if (is.null(model)) {
    described <- glm_describe_frame(setup$request, data, extras, native = native,
                                    threads = setup$threads)
    model <- described$description
    design <- described$design
  } else {
    design <- glm_chunk_design(model, data, "data", extras, native = native)
  }
  d <- glm_initialize_native(setup$family, design)
  if (is.null(d)) {
    d <- glm_initialize(setup$family, design, "data")
    d$sums <- glm_chunk_sums(d)
  }
  d$rows_seen <- glm_chunk_print(d)
  list(
    run = function(ctx) glm_pass_chunk(glm_new_acc(model, ctx$cols), d, ctx, "data"),
    model = function() model,
    in_memory = TRUE,
    close = function() invisible(NULL)
  )
}

# A chunk source read on every pass.  With `cache`, the describing pass
# keeps the raw chunks, the first iteration reads those and writes the
# prepared designs, and later passes read the designs.  `fresh` says the
# source is at its first chunk (otherwise a pass starts it with reset()).
# The caller closes the source.
# For stats' common families each chunk's design is the frame's columns as
# the native loop takes them (R/fold_native.R) where native_design() can
# describe it, as for a data frame; the cache then keeps those columns
# instead of the model matrix where they are smaller (R/glm_cache.R).
glm_source_reader <- function(source, setup, model = NULL, cache = FALSE,
                              cache_dir = tempdir(), fresh = TRUE, cache_path = NULL,
                              native = glm_native_design_ok(setup)) {
  raw <- NULL
  store <- NULL
  passes <- 0L
  if (is.null(model)) {
    if (cache) raw <- raw_cache_new(cache_dir, "foldglm-chunks-")
    # Until the reader is handed over, an error or an interrupt here removes
    # what was kept.
    described <- FALSE
    on.exit(if (!described && !is.null(raw)) raw$remove(), add = TRUE)
    model <- glm_describe_source(setup$request, source, setup$chunk_rows,
                                 keep = if (!is.null(raw)) raw$keep)
    described <- TRUE
    fresh <- FALSE
  }
  run <- function(ctx) {
    passes <<- passes + 1L
    acc <- glm_new_acc(model, ctx$cols)
    # The source draws its own bar (chunk_source(progress = )); a pass over
    # the kept chunks or designs draws one here.
    bar <- NULL
    if (isTRUE(setup$bars) && (!is.null(raw) || (passes > 1L && !is.null(store)))) {
      bar <- progress_start(if (is.null(ctx$label)) "foldglm" else ctx$label)
      on.exit(progress_done(bar), add = TRUE)
    }
    rows <- 0
    visit <- function(d, where) {
      acc <<- glm_pass_chunk(acc, d, ctx, where)
      if (!is.null(bar)) {
        rows <<- rows + length(d$y)
        progress_update(bar, rows, acc$chunks)
      }
      # A deviance that is no longer finite decides the pass.
      !(ctx$evaluate && !acc$finite)
    }
    if (passes > 1L && !is.null(store)) {
      store$each(visit, model)
      return(acc)
    }
    if (passes == 1L && cache) store <<- glm_cache_new(cache_dir, cache_path)
    first_read <- function(chunk, where) {
      d <- glm_initialize(setup$family, glm_chunk_design(model, chunk, where, native = native),
                          where)
      if (passes > 1L) d$warnings <- character()
      if (!is.null(store)) {
        d$sums <- glm_chunk_sums(d)
        store$write(d, where)
      }
      visit(d, where) || passes == 1L
    }
    if (!is.null(raw)) {
      raw$each(first_read)
      raw$remove()
      raw <<- NULL
    } else {
      if (passes > 1L || !fresh) source$reset()
      repeat {
        chunk <- source$next_chunk()
        if (is.null(chunk)) break
        if (!first_read(chunk, source$where())) break
      }
    }
    acc
  }
  list(
    run = run,
    model = function() model,
    # Keeps the designs written under `path` (a partition's cache, read by
    # the later passes of whichever worker gets the partition).
    keep_cache = function(path) {
      if (is.null(store)) return(invisible(FALSE))
      store$finish()
      cache_new_path(path)
      kept <- file.rename(store$path(), path)
      if (!kept) store$remove()
      store <<- NULL
      invisible(kept)
    },
    close = function() {
      if (!is.null(store)) store$remove()
      if (!is.null(raw)) raw$remove()
    }
  )
}

# Partitions (several files, chunk functions or data frames, or a data frame
# split for a cluster's workers): the workers describe their partitions
# (unless the model comes from the whole frame) and then, on each pass, read
# them for the coefficients they are sent: the model, the rules and the
# coefficients travel, each worker reads its own rows.  Their sums are
# merged in partition order.
# With `cache_dir`, a worker that reads a file or chunk function partition
# writes its designs to a file there (if it can reach the directory: the
# same machine), and later passes read that instead of the source.
glm_partition_reader <- function(parts, setup, cluster, model = NULL, cache_dir = NULL) {
  fail_on <- function(results) {
    for (i in seq_along(results)) {
      if (inherits(results[[i]], "tolvane_partition_error")) {
        tolvane_abort(sprintf("%s: %s", partition_name(parts, i), results[[i]]$message),
                      results[[i]]$kind %||% "data")
      }
    }
  }
  if (is.null(model)) {
    models <- run_partitions(parts, glm_partition_describe, cluster, setup = setup,
                             timeout = setup$timeout, retries = setup$retries %||% 0L)
    # Partitions that do not all hold every level (one may hold a single
    # level of a factor, which it cannot code alone) are described together.
    failed <- vapply(models, inherits, NA, "tolvane_partition_error")
    described <- models[!failed]
    levels_differ <- length(described) > 0L && any(vapply(described, function(m) {
      !identical(m$colnames, described[[1L]]$colnames) ||
        !identical(m$xlevels, described[[1L]]$xlevels)
    }, NA))
    if (length(models) > 1L && (any(failed) || levels_differ)) {
      whole <- tryCatch(glm_describe_partitions(parts, setup), error = function(e) NULL)
      if (!is.null(whole)) models <- list(whole)
    }
    fail_on(models)
    for (i in seq_along(models)[-1L]) {
      if (!same_model(models[[1L]], models[[i]])) {
        abort_data(sprintf(paste("%s and %s describe different models: %s; give every factor's",
                                 "levels with 'xlev'"), partition_name(parts, 1L),
                           partition_name(parts, i), model_difference(models[[1L]], models[[i]])))
      }
    }
    model <- models[[1L]]
    model$ylevels <- Reduce(union, lapply(models, `[[`, "ylevels"))
    model$covariates <- Reduce(merge_covariates, lapply(models, `[[`, "covariates"))
    if (is.character(model$ylevels) && is.null(setup$request$ylev)) {
      model$ylevels <- sort(model$ylevels)
    }
  }
  # Data frames on a cluster are sent once: each worker keeps the prepared
  # design of the partitions it was sent, and later passes send only their
  # numbers.  A partition a worker does not hold is sent again.
  key <- NULL
  if (inherits(cluster, "cluster") &&
      all(vapply(parts, function(p) is.data.frame(p$data), NA))) {
    key <- session_name("foldglm")
    for (i in seq_along(parts)) parts[[i]]$index <- i
  }
  stubs <- lapply(parts, function(p) {
    list(data = NULL, extras = NULL, index = p$index, label = p$label)
  })
  # `cache_dir` is the fit's own directory (see cache_fit_dir()): nothing
  # is there but what this fit writes.
  if (!is.null(cache_dir)) {
    for (i in seq_along(parts)) {
      if (!is.data.frame(parts[[i]]$data)) {
        parts[[i]]$cache_path <- file.path(cache_dir, sprintf("part%d.bin", i))
        parts[[i]]$cache_written <- FALSE
      }
    }
  }
  passes <- 0L
  run <- function(ctx) {
    passes <<- passes + 1L
    send <- if (!is.null(key) && passes > 1L) stubs else parts
    results <- run_partitions(send, glm_partition_pass, cluster, ctx = ctx, setup = setup,
                              model = model, key = key, timeout = setup$timeout,
                              retries = setup$retries %||% 0L)
    missing <- which(vapply(results, inherits, NA, "tolvane_glm_not_held"))
    if (length(missing)) {
      results[missing] <- run_partitions(parts[missing], glm_partition_pass, cluster, ctx = ctx,
                                         setup = setup, model = model, key = key,
                                         timeout = setup$timeout,
                                         retries = setup$retries %||% 0L)
    }
    fail_on(results)
    # A partition's designs are read from its cache only once its worker
    # said it wrote them, in this fit.
    for (i in seq_along(results)) {
      if (isTRUE(results[[i]]$cached)) parts[[i]]$cache_written <<- TRUE
      results[[i]]$cached <- NULL
    }
    by_partition <- lapply(results, `[[`, "rows_seen")
    acc <- results[[1L]]
    for (i in seq_along(results)[-1L]) acc <- glm_merge_acc(acc, results[[i]])
    acc$rows_by_partition <- by_partition
    acc
  }
  close <- function() {
    if (!is.null(key)) try(parallel::clusterCall(cluster, glm_release, key), silent = TRUE)
    for (p in parts) {
      if (!is.null(p$cache_path)) unlink(c(p$cache_path, Sys.glob(paste0(p$cache_path, ".*"))))
    }
    invisible(NULL)
  }
  list(run = run, model = function() model, close = close)
}

# Partitions that do not all hold every level (or column): one description
# of all of them, read in partition order on the master, as foldlm merges
# the levels its partitions saw.
glm_describe_partitions <- function(parts, setup) {
  source <- partitions_source(lapply(parts, `[[`, "data"), setup$chunk_rows, setup$read)
  on.exit(source$close(), add = TRUE)
  glm_describe_source(setup$request, source, setup$chunk_rows)
}

# Prepared designs of data-frame partitions, kept by a cluster worker
# between passes (see glm_partition_reader()).
glm_held <- new.env(parent = emptyenv())

glm_release <- function(key) {
  held <- ls(glm_held, all.names = TRUE)
  rm(list = held[startsWith(held, key)], envir = glm_held)
  invisible(NULL)
}

# One partition described, on a worker.
glm_partition_describe <- function(part, setup) {
  tryCatch({
    if (is.data.frame(part$data)) {
      # Only the description is wanted: the native design spares the
      # model matrix.
      glm_describe_frame(setup$request, part$data, part$extras, native = TRUE)$description
    } else {
      source <- chunk_source(part$data, setup$chunk_rows, setup$read)
      on.exit(source$close(), add = TRUE)
      glm_describe_source(setup$request, source, setup$chunk_rows)
    }
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}

# One partition's pass, on a worker; errors come back as values so the
# master can say which partition failed.
glm_partition_pass <- function(part, ctx, setup, model, key = NULL) {
  tryCatch({
    if (!is.null(key)) {
      name <- paste(key, part$index)
      if (is.null(part$data)) {
        d <- glm_held[[name]]
        if (is.null(d)) return(structure(list(), class = "tolvane_glm_not_held"))
        d$warnings <- character()
      } else {
        design <- glm_chunk_design(model, part$data, part$label, part$extras,
                                   native = glm_native_design_ok(setup))
        d <- glm_initialize(setup$family, design, part$label)
        d$sums <- glm_chunk_sums(d)
        d$rows_seen <- glm_chunk_print(d)
        assign(name, d, envir = glm_held)
      }
      return(glm_pass_chunk(glm_new_acc(model, ctx$cols), d, ctx, part$label))
    }
    if (is.data.frame(part$data)) {
      glm_frame_reader(part$data, setup, model, part$extras)$run(ctx)
    } else {
      path <- part$cache_path
      if (isTRUE(part$cache_written)) {
        # Written by this fit's first pass: a regular file, not a link.
        if (!file.exists(path) || is_link(path) || dir.exists(path)) {
          abort_source(sprintf("the pass cache '%s' written by this fit is gone or was replaced",
                               path))
        }
        acc <- glm_new_acc(model, ctx$cols)
        glm_cache_each(path, function(d, where) {
          acc <<- glm_pass_chunk(acc, d, ctx, where)
          !(ctx$evaluate && !acc$finite)
        }, model)
        acc$cached <- TRUE
        return(acc)
      }
      source <- chunk_source(part$data, setup$chunk_rows, setup$read)
      on.exit(source$close(), add = TRUE)
      # A worker that cannot reach the directory (another machine) reads
      # the source on every pass.
      write <- !is.null(path) && dir.exists(dirname(path))
      # The description read the source already (a chunk function here is
      # the same one, or a copy of it): start it again.
      reader <- glm_source_reader(source, setup, model, cache = write,
                                  cache_dir = if (write) dirname(path) else tempdir(),
                                  fresh = FALSE,
                                  cache_path = if (write) paste0(path, ".", Sys.getpid()))
      on.exit(reader$close(), add = TRUE, after = FALSE)
      acc <- reader$run(ctx)
      if (write) acc$cached <- reader$keep_cache(path)
      acc
    }
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}
