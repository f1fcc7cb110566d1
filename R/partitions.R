# Data in partitions: a data frame split by rows, several CSV files, or a
# list of chunk functions (or data frames).  Each partition is folded on its
# own, on a cluster worker if a cluster is given, and the states are merged
# in partition order.

is_partitioned <- function(data) {
  (is.character(data) && length(data) > 1L) ||
    (is.list(data) && !is.data.frame(data) && !is_single_source(data))
}

# A list of partitions, each list(data, extras, label); the label says
# where a slice of a data frame came from (files and chunk functions say
# so in their own messages).  A data frame's extras (weights, offset,
# subset evaluated on the whole frame) are cut with its rows.
make_partitions <- function(data, extras, n_split) {
  if (is.data.frame(data)) {
    n <- nrow(data)
    if (n == 0L) abort_data("'data' holds no rows")
    k <- max(1L, min(n_split, n))
    bounds <- floor(seq(0, n, length.out = k + 1L))
    return(lapply(seq_len(k), function(i) {
      rows <- (bounds[i] + 1L):bounds[i + 1L]
      list(data = data[rows, , drop = FALSE],
           extras = lapply(extras, `[`, rows),
           label = sprintf("rows %d-%d", rows[1L], rows[length(rows)]),
           before = bounds[i])
    }))
  }
  if (is.character(data)) data <- as.list(data)
  # One database source given with a cluster is one partition.
  if (is_single_source(data)) data <- list(data)
  if (!is.list(data) || length(data) == 0L) {
    arg_fail("data", paste("must split into partitions for a cluster: a data frame,",
                           "several CSV files, or a list of chunk functions"))
  }
  lapply(seq_along(data), function(i) {
    part <- data[[i]]
    ok <- is.function(part) || is.data.frame(part) || is_single_source(part) ||
      (is.character(part) && length(part) == 1L && !is.na(part))
    if (!ok) {
      arg_fail("data", sprintf(paste("partition %d must be a CSV file path, a chunk",
                                     "function, a data frame or a db_source(), not %s"),
                               i, class(part)[1L]))
    }
    if (is.character(part) && !file.exists(part)) {
      abort_source(sprintf("'data' partition %d names a file that does not exist: '%s'", i, part),
                   argument = "data")
    }
    list(data = part, extras = NULL, label = NULL)
  })
}

# Folds one partition into a new state (NULL if it holds no rows).  The
# model is given (the whole frame's, or the first partition's, so every
# partition uses one basis for data-dependent terms), or NULL to fix it
# from the partition's own first chunk.  Runs on a worker: errors come back
# as values, so the caller can say which partition failed and why.
fold_partition <- function(part, request, chunk_rows, model, read = NULL, threads = 1L) {
  tryCatch({
    if (is.data.frame(part$data)) {
      if (nrow(part$data) == 0L) return(NULL)
      state <- if (identical(model$coding, "final")) {
        new_state(model)
      } else {
        new_grow_state(if (is.null(model)) {
          start_model(request, part$data, "data", whole = FALSE)
        } else {
          model
        })
      }
      fold_chunk(state, part$data, "data", part$extras, threads = threads)
    } else {
      source <- chunk_source(part$data, chunk_rows, read)
      on.exit(source$close(), add = TRUE)
      start_chunk_function(source, part$data)
      fold_source(NULL, source, request, model = model, empty_ok = TRUE, threads = threads)
    }
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}

partition_name <- function(parts, i) {
  if (is.null(parts[[i]]$label)) sprintf("partition %d", i)
  else sprintf("partition %d (%s)", i, parts[[i]]$label)
}

check_partition_state <- function(parts, states, i) {
  if (is_merged_partition(states[[i]])) return(invisible())
  if (inherits(states[[i]], "tolvane_partition_error")) {
    tolvane_abort(sprintf("%s: %s", partition_name(parts, i), states[[i]]$message),
                  states[[i]]$kind %||% "data")
  }
  if (!is.null(states[[i]]) && (!is.list(states[[i]]) || is.null(states[[i]]$R))) {
    abort_cluster(sprintf("%s: the worker returned no fit", partition_name(parts, i)))
  }
}

# A request's environments (the caller's frame, a formula's own) travel
# to a worker whole, with everything in them (the caller's data, the other
# partitions), with every partition sent and again with every state that
# comes back (and into each checkpoint file).  For a cluster or a
# checkpoint each is replaced by a small one holding only the variables
# the formula, weights, offset and subset name that are found in it or its
# enclosures below the global environment or a namespace (which travel as
# references, as they always did, and stay the parent); the states that
# come back get the caller's environments again (restore_envs()).
# Returns list(value, envs): `value` is `x` with the small environments,
# `envs` the caller's, in the order of their marks.
light_envs <- function(x, request) {
  names <- unique(unlist(lapply(request[c("formula", "weights", "offset", "subset")],
                                function(e) if (is.language(e)) all.names(e))))
  originals <- request_envs(request)
  smalls <- list()
  for (env in originals) {
    # The frames below the first shared environment (the global one, or a
    # namespace where a package's function made the call), which stays
    # the parent: what the formula finds there it finds as before.
    frames <- list()
    top <- env
    while (!shared_env(top)) {
      frames[[length(frames) + 1L]] <- top
      top <- parent.env(top)
    }
    small <- new.env(parent = top)
    for (name in names) {
      for (where in frames) {
        if (!exists(name, envir = where, inherits = FALSE)) next
        value <- tryCatch(list(get(name, envir = where, inherits = FALSE)),
                          error = function(e) NULL)
        if (!is.null(value)) assign(name, value[[1L]], envir = small)
        break
      }
    }
    assign(".tolvane_env", length(smalls) + 1L, envir = small)
    smalls[[length(smalls) + 1L]] <- small
  }
  if (length(originals) == 0L) return(list(value = x, envs = list()))
  list(value = swap_envs(x, function(e) {
    k <- which(vapply(originals, identical, NA, e))
    if (length(k)) smalls[[k[1L]]] else e
  }), envs = originals)
}

# The request's own environments, each once, in the order of their marks.
request_envs <- function(request) {
  envs <- list()
  for (env in list(request$env, environment(request$formula))) {
    if (!is.environment(env) || shared_env(env) || any(vapply(envs, identical, NA, env))) next
    envs[[length(envs) + 1L]] <- env
  }
  envs
}

shared_env <- function(env) {
  identical(env, globalenv()) || identical(env, emptyenv()) || identical(env, baseenv()) ||
    isNamespace(env) || !is.null(attr(env, "name", exact = TRUE))
}

# The caller's environments put back in a state (or any value) that came
# back from a worker, in place of the small ones light_envs() made.
restore_envs <- function(x, envs) {
  if (length(envs) == 0L) return(x)
  swap_envs(x, function(e) {
    k <- get0(".tolvane_env", envir = e, inherits = FALSE)
    if (is.numeric(k) && length(k) == 1L && k >= 1L && k <= length(envs)) envs[[k]] else e
  })
}

# x with each environment e in it (an element of its lists, or the
# environment of a formula or terms object) replaced by swap(e).
swap_envs <- function(x, swap) {
  if (is.environment(x)) return(swap(x))
  if (is.function(x) || is.null(x)) return(x)
  env <- attr(x, ".Environment", exact = TRUE)
  if (is.environment(env)) attr(x, ".Environment") <- swap(env)
  if (is.list(x) && !is.data.frame(x)) {
    for (i in seq_along(x)) {
      if (!is.null(x[[i]])) x[i] <- list(swap_envs(x[[i]], swap))
    }
  }
  x
}

# Whether a partition's result holds rows of its own to merge (not empty,
# nor merged into another's on its worker).
has_state <- function(x) !is.null(x) && !is_merged_partition(x)

# The model a partition's state was started from (its levels not yet seen).
start_of <- function(state) {
  model <- state$description
  model$levels <- NULL
  model
}

fold_partitions <- function(request, data, chunk_rows, cluster, timeout = NULL, read = NULL,
                            threads = 1L, retries = 0L, checkpoint = NULL) {
  n_split <- cluster_size(cluster)
  # With a checkpoint directory, partitions whose state is kept there are
  # not read; the others write theirs as they end (R/checkpoint.R).
  fold <- if (is.null(checkpoint)) fold_partition else fold_partition_kept
  kept_states <- function(parts) {
    lapply(seq_along(parts), function(i) checkpoint_read(parts, i))
  }
  # Runs the partitions `which` that have no kept state, and fills in the
  # kept ones.
  fold_missing <- function(parts, which, kept, model) {
    states <- vector("list", length(which))
    todo <- which[vapply(kept[which], is.null, NA)]
    # (A state a worker wrote holds the small environments.)
    for (j in seq_along(which)) {
      if (!is.null(kept[[which[j]]])) {
        states[j] <- list(restore_envs(kept[[which[j]]]$state, request_envs(request)))
      }
    }
    if (length(todo)) {
      # (Merged on the workers only without a checkpoint: a worker that
      # cannot reach the directory leaves each state to the caller to write.)
      # (And in a checkpoint's files, which would hold them as well.)
      light <- if (is.null(cluster) && is.null(checkpoint)) {
        list(value = list(request = request, model = model), envs = list())
      } else {
        light_envs(list(request = request, model = model), request)
      }
      done <- run_partition_batches(parts[todo], fold, cluster, request = light$value$request,
                                    chunk_rows = chunk_rows, model = light$value$model,
                                    timeout = timeout, read = read, threads = threads,
                                    retries = retries, merge = is.null(checkpoint))
      done <- restore_envs(done, light$envs)
      for (j in which(vapply(done, is_merged_partition, NA))) {
        done[[j]]$into <- todo[done[[j]]$into]
      }
      if (!is.null(checkpoint)) checkpoint_catch_up(parts[todo], done)
      states[match(todo, which)] <- done
    }
    states
  }
  if (is.data.frame(data)) {
    if (nrow(data) == 0L) abort_data("'data' holds no rows")
    # Every partition codes the model alike: levels and bases come from the
    # whole frame before it is split.
    extras <- frame_extras(request, data)
    described <- describe_frame(request, data, extras)
    model <- described$description
    # Each partition makes the model's factors from its own rows.
    check_row_factors(model$factors, described$data, NULL, request$env,
                      "data (split into partitions for the cluster)")
    parts <- checkpoint_parts(make_partitions(data, extras, n_split), request, checkpoint)
    states <- fold_missing(parts, seq_along(parts), kept_states(parts), model)
  } else {
    parts <- checkpoint_parts(make_partitions(data, NULL, n_split), request, checkpoint)
    kept <- kept_states(parts)
    if (is.null(cluster)) {
      # In turn: the first partition with rows fixes the model for the rest.
      states <- vector("list", length(parts))
      model <- NULL
      for (i in seq_along(parts)) {
        states[i] <- fold_missing(parts, i, kept, model)
        check_partition_state(parts, states, i)
        if (is.null(model) && !is.null(states[[i]]) && states[[i]]$chunks > 0L) {
          model <- start_of(states[[i]])
        }
      }
    } else {
      # At once, each from its own first chunk; partitions whose bases
      # differ from the first's (ns(), bs() and the like, fixed by a first
      # chunk) are folded again with the first's model.
      states <- fold_missing(parts, seq_along(parts), kept, NULL)
      for (i in seq_along(states)) check_partition_state(parts, states, i)
      filled <- which(vapply(states, has_state, NA))
      if (length(filled)) {
        base <- start_of(states[[filled[1L]]])
        again <- filled[-1L][vapply(filled[-1L], function(i) {
          length(basis_difference(states[[i]]$description, base)) > 0L
        }, NA)]
        # (With the partitions merged into theirs on a worker.)
        again <- sort(c(again, which(vapply(states, function(s) {
          is_merged_partition(s) && s$into %in% again
        }, NA))))
        if (length(again)) {
          # (Their kept states are of their own bases: written again.)
          unlink(vapply(parts[again], function(p) p$checkpoint$path %||% "", ""))
          states[again] <- fold_missing(parts, again, vector("list", length(parts)), base)
        }
      }
    }
  }
  for (i in seq_along(states)) check_partition_state(parts, states, i)
  filled <- which(vapply(states, has_state, NA))
  if (length(filled) == 0L) abort_data("'data' holds no rows: every partition is empty")
  first <- filled[1L]
  state <- states[[first]]
  for (i in filled[-1L]) {
    state <- tryCatch(merge_fit_states(state, states[[i]], partition_name(parts, first),
                                       partition_name(parts, i)),
                      error = function(e) {
                        abort_like(e, sprintf("%s and %s cannot be merged: %s",
                                              partition_name(parts, first),
                                              partition_name(parts, i), conditionMessage(e)))
                      })
  }
  state
}
