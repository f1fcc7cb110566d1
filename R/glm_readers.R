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
  run <- function(ctx) glm_pass_chunk(glm_new_acc(model, ctx$cols), d, ctx, "data")
  list(
    run = run,
    run_many = function(ctxs) lapply(ctxs, run),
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
# `raw`, the raw chunks of the source kept already (by a worker that
# described its partition): the first pass reads those.
glm_source_reader <- function(source, setup, model = NULL, cache = FALSE,
                              cache_dir = tempdir(), fresh = TRUE, cache_path = NULL,
                              native = glm_native_design_ok(setup), raw = NULL) {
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
  # One pass for each of `ctxs` (several fits iterating together, see
  # glm_irls_together()): every chunk is read once and goes to each of them.
  run_many <- function(ctxs) {
    passes <<- passes + 1L
    accs <- lapply(ctxs, function(ctx) glm_new_acc(model, ctx$cols))
    live <- rep.int(TRUE, length(ctxs))
    # The source draws its own bar (chunk_source(progress = )); a pass over
    # the kept chunks or designs draws one here.
    bar <- NULL
    if (isTRUE(setup$bars) && (!is.null(raw) || (passes > 1L && !is.null(store)))) {
      label <- ctxs[[1L]]$label
      bar <- progress_start(if (is.null(label)) "foldglm" else label)
      on.exit(progress_done(bar), add = TRUE)
    }
    rows <- 0
    chunks <- 0L
    visit <- function(d, where) {
      chunks <<- chunks + 1L
      for (j in which(live)) {
        ctx <- ctxs[[j]]
        accs[[j]] <<- glm_pass_chunk(accs[[j]], d, ctx, where)
        # A deviance that is no longer finite decides that fit's pass.
        if (ctx$evaluate && !accs[[j]]$finite) live[j] <<- FALSE
      }
      if (!is.null(bar)) {
        rows <<- rows + length(d$y)
        progress_update(bar, rows, chunks)
      }
      any(live)
    }
    if (passes > 1L && !is.null(store)) {
      store$each(visit, model)
      return(accs)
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
    accs
  }
  run <- function(ctx) run_many(list(ctx))[[1L]]
  list(
    run = run,
    run_many = run_many,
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
    model <- glm_merge_descriptions(parts, models, setup,
                                    function() glm_describe_partitions(parts, setup))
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
  # The pass over the partitions `these` only, for each of `ctxs` (several
  # fits iterating together): each partition's sums, a list by ctx in its
  # `accs` (NULL for the partitions not read); `keep(i, result)` sees each
  # that did not fail before a failed one stops the pass.
  run_parts_many <- function(ctxs, these = seq_along(parts), keep = NULL) {
    passes <<- passes + 1L
    send <- (if (!is.null(key) && passes > 1L) stubs else parts)[these]
    results <- run_partitions(send, glm_partition_pass, cluster, ctxs = ctxs, setup = setup,
                              model = model, key = key, timeout = setup$timeout,
                              retries = setup$retries %||% 0L)
    missing <- which(vapply(results, inherits, NA, "tolvane_glm_not_held"))
    if (length(missing)) {
      results[missing] <- run_partitions(parts[these][missing], glm_partition_pass, cluster,
                                         ctxs = ctxs, setup = setup, model = model, key = key,
                                         timeout = setup$timeout,
                                         retries = setup$retries %||% 0L)
    }
    out <- vector("list", length(parts))
    out[these] <- results
    # A partition's designs are read from its cache only once its worker
    # said it wrote them, in this fit.
    for (i in these) {
      if (inherits(out[[i]], "tolvane_partition_error")) next
      if (isTRUE(out[[i]]$cached)) parts[[i]]$cache_written <<- TRUE
      out[[i]]$cached <- NULL
      if (!is.null(keep)) keep(i, out[[i]])
    }
    fail_on(out)
    out
  }
  # The same for one fit: each partition's sums themselves.
  run_parts <- function(ctx, these = seq_along(parts), keep = NULL) {
    each <- if (!is.null(keep)) function(i, r) keep(i, r$accs[[1L]])
    out <- run_parts_many(list(ctx), these, each)
    lapply(out, function(r) if (is.null(r)) NULL else r$accs[[1L]])
  }
  run_many <- function(ctxs) {
    out <- run_parts_many(ctxs)
    lapply(seq_along(ctxs), function(j) glm_merge_partitions(lapply(out, function(r) r$accs[[j]])))
  }
  run <- function(ctx) run_many(list(ctx))[[1L]]
  close <- function() {
    if (!is.null(key)) try(parallel::clusterCall(cluster, glm_release, key), silent = TRUE)
    for (p in parts) {
      if (!is.null(p$cache_path)) unlink(c(p$cache_path, Sys.glob(paste0(p$cache_path, ".*"))))
    }
    invisible(NULL)
  }
  list(run = run, run_many = run_many, run_parts = run_parts, model = function() model,
       close = close)
}

# The fit's model from its partitions' own descriptions (each a model or
# the partition's error).  Partitions that do not all hold every level (one
# may hold a single level of a factor, which it cannot code alone) are
# described together, by `whole()`.
glm_merge_descriptions <- function(parts, models, setup, whole) {
  failed <- vapply(models, inherits, NA, "tolvane_partition_error")
  described <- models[!failed]
  levels_differ <- length(described) > 0L && any(vapply(described, function(m) {
    !identical(m$colnames, described[[1L]]$colnames) ||
      !identical(m$xlevels, described[[1L]]$xlevels)
  }, NA))
  if (length(models) > 1L && (any(failed) || levels_differ)) {
    together <- tryCatch(whole(), error = function(e) NULL)
    if (!is.null(together)) models <- list(together)
  }
  for (i in seq_along(models)) {
    if (inherits(models[[i]], "tolvane_partition_error")) {
      tolvane_abort(sprintf("%s: %s", partition_name(parts, i), models[[i]]$message),
                    models[[i]]$kind %||% "data")
    }
  }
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
  model
}

# One pass's sums over every partition, merged in partition order.
glm_merge_partitions <- function(results) {
  by_partition <- lapply(results, `[[`, "rows_seen")
  acc <- results[[1L]]
  for (i in seq_along(results)[-1L]) acc <- glm_merge_acc(acc, results[[i]])
  acc$rows_by_partition <- by_partition
  acc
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

# One partition's pass for each of `ctxs`, on a worker; errors come back as
# values so the master can say which partition failed.
glm_partition_pass <- function(part, ctxs, setup, model, key = NULL) {
  done <- function(accs, cached = FALSE) list(accs = accs, cached = cached)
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
      return(done(lapply(ctxs, function(ctx) {
        glm_pass_chunk(glm_new_acc(model, ctx$cols), d, ctx, part$label)
      })))
    }
    if (is.data.frame(part$data)) {
      return(done(glm_frame_reader(part$data, setup, model, part$extras)$run_many(ctxs)))
    }
    path <- part$cache_path
    if (isTRUE(part$cache_written)) {
      # Written by this fit's first pass: a regular file, not a link.
      if (!file.exists(path) || is_link(path) || dir.exists(path)) {
        abort_source(sprintf("the pass cache '%s' written by this fit is gone or was replaced",
                             path))
      }
      accs <- lapply(ctxs, function(ctx) glm_new_acc(model, ctx$cols))
      live <- rep.int(TRUE, length(ctxs))
      glm_cache_each(path, function(d, where) {
        for (j in which(live)) {
          accs[[j]] <<- glm_pass_chunk(accs[[j]], d, ctxs[[j]], where)
          if (ctxs[[j]]$evaluate && !accs[[j]]$finite) live[j] <<- FALSE
        }
        any(live)
      }, model)
      return(done(accs, TRUE))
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
    accs <- reader$run_many(ctxs)
    done(accs, if (write) reader$keep_cache(path) else FALSE)
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}

# Several models of one source read together (a multiple estimation): the
# models are described from one read, and each pass reads the source once,
# every chunk's design built for each model with a fit still iterating and
# handed to its passes.  With `cache`, the describing read keeps the raw
# chunks, the first pass reads those and writes each model's designs to a
# pass cache of its own, and later passes read the designs of the models
# still iterating, chunk by chunk.  Each ctx of run_many() names its model
# by `ctx$model`.  The caller closes the source.
glm_group_source_reader <- function(source, setups, labels, cache = FALSE,
                                    cache_dir = tempdir()) {
  raw <- if (cache) raw_cache_new(cache_dir, "foldglm-chunks-")
  stores <- NULL
  remove <- function() {
    if (!is.null(raw)) raw$remove()
    for (st in stores) st$remove()
  }
  described <- FALSE
  on.exit(if (!described) remove(), add = TRUE)
  models <- glm_describe_source_many(lapply(setups, `[[`, "request"), source, labels,
                                     keep = if (!is.null(raw)) raw$keep)
  described <- TRUE
  native <- vapply(setups, glm_native_design_ok, NA)
  named <- function(k, e) {
    abort_like(e, sprintf("model %d (%s): %s", k, labels[k], conditionMessage(e)))
  }
  passes <- 0L
  run_many <- function(ctxs) {
    passes <<- passes + 1L
    which_model <- vapply(ctxs, function(ctx) as.integer(ctx$model), 0L)
    accs <- lapply(ctxs, function(ctx) glm_new_acc(models[[ctx$model]], ctx$cols))
    live <- rep.int(TRUE, length(ctxs))
    feed <- function(k, d, where) {
      for (j in which(live & which_model == k)) {
        accs[[j]] <<- glm_pass_chunk(accs[[j]], d, ctxs[[j]], where)
        # A deviance that is no longer finite decides that fit's pass.
        if (ctxs[[j]]$evaluate && !accs[[j]]$finite) live[j] <<- FALSE
      }
    }
    if (!is.null(stores) && passes > 1L) {
      wanted <- sort(unique(which_model))
      cursors <- list()
      on.exit(for (cur in cursors) cur$close(), add = TRUE)
      for (k in wanted) cursors[[as.character(k)]] <- stores[[k]]$cursor(models[[k]])
      repeat {
        got <- lapply(wanted, function(k) cursors[[as.character(k)]]$next_design())
        if (is.null(got[[1L]])) break
        for (i in seq_along(wanted)) {
          if (any(live & which_model == wanted[i])) feed(wanted[i], got[[i]]$d, got[[i]]$where)
        }
        if (!any(live)) break
      }
      return(accs)
    }
    if (passes == 1L && cache) {
      stores <<- lapply(seq_along(models), function(k) glm_cache_new(cache_dir))
    }
    # Every model's design of the chunk (all of them on the first pass,
    # which writes them to the caches).
    visit <- function(chunk, where) {
      if (!any(live) && is.null(stores)) return(FALSE)
      for (k in if (!is.null(stores)) seq_along(models) else unique(which_model[live])) {
        d <- tryCatch(
          glm_initialize(setups[[k]]$family,
                         glm_chunk_design(models[[k]], chunk, where, native = native[k]), where),
          error = function(e) named(k, e))
        if (passes > 1L) d$warnings <- character()
        if (!is.null(stores)) {
          d$sums <- glm_chunk_sums(d)
          stores[[k]]$write(d, where)
        }
        feed(k, d, where)
      }
      any(live) || !is.null(stores)
    }
    if (!is.null(raw)) {
      raw$each(visit)
      raw$remove()
      raw <<- NULL
    } else {
      source$reset()
      repeat {
        chunk <- source$next_chunk()
        if (is.null(chunk)) break
        if (!visit(chunk, source$where())) break
      }
    }
    accs
  }
  list(run_many = run_many, models = function() models, passes = function() passes,
       close = remove)
}

# Several models of one multiple estimation on a cluster's workers: a data
# frame is cut once for all models (each model described from the whole
# frame, its weights, offset and subset cut with the rows; each worker
# keeps every model's design of its rows between passes), other
# partitions are described together on this process, and on every pass
# each worker reads its partition once for all the ctxs sent (each naming
# its model by `ctx$model`). Sums are merged in partition order.
glm_group_partition_reader <- function(data, setups, labels, cluster) {
  first <- setups[[1L]]
  named <- function(k, e) {
    abort_like(e, sprintf("model %d (%s): %s", k, labels[k], conditionMessage(e)))
  }
  size <- cluster_size(cluster)
  key <- NULL
  if (is.data.frame(data)) {
    extras <- lapply(seq_along(setups), function(k) {
      tryCatch(frame_extras(setups[[k]]$request, data), error = function(e) named(k, e))
    })
    models <- lapply(seq_along(setups), function(k) {
      tryCatch(glm_describe_frame(setups[[k]]$request, data, extras[[k]])$description,
               error = function(e) named(k, e))
    })
    parts <- make_partitions(data, NULL, size)
    cut <- lapply(extras, function(e) make_partitions(data, e, size))
    for (i in seq_along(parts)) {
      parts[[i]]$extras_by_model <- lapply(cut, function(p) p[[i]]$extras)
      parts[[i]]$index <- i
    }
    if (inherits(cluster, "cluster")) key <- session_name("foldglm")
  } else {
    source <- partitions_source(if (is_partitioned(data)) data else list(data),
                                first$chunk_rows, first$read)
    on.exit(source$close(), add = TRUE)
    models <- glm_describe_source_many(lapply(setups, `[[`, "request"), source, labels)
    parts <- make_partitions(data, NULL, size)
  }
  stubs <- lapply(parts, function(p) list(data = NULL, index = p$index, label = p$label))
  fail_on <- function(results) {
    for (i in seq_along(results)) {
      if (inherits(results[[i]], "tolvane_partition_error")) {
        tolvane_abort(sprintf("%s: %s", partition_name(parts, i), results[[i]]$message),
                      results[[i]]$kind %||% "data")
      }
    }
  }
  passes <- 0L
  run_many <- function(ctxs) {
    passes <<- passes + 1L
    send <- if (!is.null(key) && passes > 1L) stubs else parts
    go <- function(which_parts) {
      run_partitions(which_parts, glm_group_partition_pass, cluster, ctxs = ctxs,
                     setups = setups, models = models, labels = labels, key = key,
                     first_pass = passes == 1L,
                     timeout = first$timeout,
                     retries = first$retries %||% 0L)
    }
    results <- go(send)
    missing <- which(vapply(results, inherits, NA, "tolvane_glm_not_held"))
    if (length(missing)) results[missing] <- go(parts[missing])
    fail_on(results)
    lapply(seq_along(ctxs), function(j) {
      each <- lapply(results, function(r) r[[j]])
      acc <- each[[1L]]
      for (i in seq_along(each)[-1L]) acc <- glm_merge_acc(acc, each[[i]])
      acc$rows_by_partition <- lapply(each, `[[`, "rows_seen")
      acc
    })
  }
  close <- function() {
    if (!is.null(key)) try(parallel::clusterCall(cluster, glm_release, key), silent = TRUE)
    invisible(NULL)
  }
  list(run_many = run_many, models = function() models, close = close)
}

# One partition's pass for every ctx sent, on a worker: each model's
# design of the partition's rows (a data frame's kept between passes under
# `key`), or a file or chunk function read once, each chunk's design built
# for every model with a ctx (the family's warnings kept on the first pass
# only). Errors come back as values.
glm_group_partition_pass <- function(part, ctxs, setups, models, labels, key = NULL,
                                     first_pass = TRUE) {
  # Each model's design and start, named by its model when they fail.
  prepared <- function(k, chunk, where, extras = NULL) {
    tryCatch({
      design <- glm_chunk_design(models[[k]], chunk, where, extras,
                                 native = glm_native_design_ok(setups[[k]]))
      glm_initialize(setups[[k]]$family, design, where)
    }, error = function(e) {
      abort_like(e, sprintf("model %d (%s): %s", k, labels[k], conditionMessage(e)))
    })
  }
  tryCatch({
    which_model <- vapply(ctxs, function(ctx) as.integer(ctx$model), 0L)
    accs <- lapply(ctxs, function(ctx) glm_new_acc(models[[ctx$model]], ctx$cols))
    if (is.null(part$data) || is.data.frame(part$data)) {
      for (k in unique(which_model)) {
        name <- paste(key, part$index, k)
        d <- if (!is.null(key) && is.null(part$data)) glm_held[[name]]
        if (is.null(d)) {
          if (is.null(part$data)) return(structure(list(), class = "tolvane_glm_not_held"))
          d <- prepared(k, part$data, part$label, part$extras_by_model[[k]])
          d$sums <- glm_chunk_sums(d)
          d$rows_seen <- glm_chunk_print(d)
          if (!is.null(key)) assign(name, d, envir = glm_held)
        } else {
          d$warnings <- character()
        }
        for (j in which(which_model == k)) {
          accs[[j]] <- glm_pass_chunk(accs[[j]], d, ctxs[[j]], part$label)
        }
      }
      return(accs)
    }
    setup <- setups[[1L]]
    source <- chunk_source(part$data, setup$chunk_rows, setup$read)
    on.exit(source$close(), add = TRUE)
    start_chunk_function(source, part$data)
    live <- rep.int(TRUE, length(ctxs))
    repeat {
      chunk <- source$next_chunk()
      if (is.null(chunk)) break
      where <- source$where()
      for (k in unique(which_model[live])) {
        d <- prepared(k, chunk, where)
        if (!first_pass) d$warnings <- character()
        for (j in which(live & which_model == k)) {
          accs[[j]] <- glm_pass_chunk(accs[[j]], d, ctxs[[j]], where)
          if (ctxs[[j]]$evaluate && !accs[[j]]$finite) live[j] <- FALSE
        }
      }
      if (!any(live)) break
    }
    accs
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}
