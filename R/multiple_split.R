# Samples: foldlm(y ~ x, data, split = ~ g) fits y ~ x on the rows of each
# level of g; fsplit = ~ g fits it on all rows first.  A source is read
# once: each chunk's rows are split by g and folded into one state per
# level as the chunk is read.  Each fit remembers its sample as a subset,
# (subset) & (g %in% level), so every later pass over the data (residuals,
# covariances, update()) reads that level's rows alone.

# What split or fsplit asks for: NULL, or the expression whose values are
# the samples, its text, and whether the full sample comes first.
split_request <- function(split, fsplit, env) {
  if (!is.null(split) && !is.null(fsplit)) arg_fail("split", "cannot be given with 'fsplit'")
  what <- if (!is.null(split)) "split" else "fsplit"
  given <- if (!is.null(split)) split else fsplit
  if (is.null(given)) return(NULL)
  if (is.character(given) && length(given) == 1L && !is.na(given)) {
    given <- stats::reformulate(given)
  }
  if (!inherits(given, "formula") || length(given) != 2L) {
    arg_fail(what,
             paste("must be a one-sided formula naming the variable whose levels are the samples,",
                   "like ~ g"))
  }
  expr <- given[[2L]]
  if (!length(all.vars(expr))) arg_fail(what, "must name a variable of the data")
  list(expr = expr, label = paste(deparse(expr, width.cutoff = 500L), collapse = " "),
       full = what == "fsplit", what = what, env = environment(given) %||% env)
}

# The request of one sample: the caller's subset and the sample's level.
sample_request <- function(request, by, value) {
  if (is.factor(value)) value <- as.character(value)
  test <- call("%in%", by$expr, value)
  user <- request$subset
  if (!is.null(user)) {
    v <- tryCatch(eval(user, request$env), error = function(e) NULL)
    if (inherits(v, "formula")) user <- v[[2L]]
    test <- call("&", call("(", user), test)
  }
  request$subset <- test
  request
}

sample_label <- function(by, value) {
  if (is.null(value)) return("sample: Full sample")
  sprintf("sample: %s = %s", by$label, format(value))
}

# The values of the split expression in a chunk (or frame).
split_values <- function(by, chunk, where) {
  g <- tryCatch(eval(by$expr, chunk, by$env), error = function(e) {
    abort_data(sprintf("%s: '%s' (%s) cannot be evaluated: %s", where, by$what, by$label,
                       conditionMessage(e)))
  })
  if (!is.atomic(g) || length(g) != nrow(chunk) || !is.null(dim(g))) {
    abort_data(sprintf("%s: '%s' (%s) must give one value per row (%d), not %d", where, by$what,
                       by$label, nrow(chunk), length(g)))
  }
  g
}

# The samples' values in their order: a factor's levels, or sorted values.
sort_samples <- function(values) {
  if (!length(values)) return(values)
  first <- values[[1L]]
  o <- if (is.factor(first)) {
    order(match(vapply(values, as.character, ""), levels(first)))
  } else {
    order(do.call(c, lapply(values, function(v) if (is.factor(v)) as.character(v) else v)))
  }
  values[o]
}

# One read of a source into a state per sample (and the full sample's
# first when `by$full`): list(states, values), states named by key.
fold_source_samples <- function(source, request, by, threads = 1L) {
  states <- list()
  values <- list()
  requests <- list()
  full <- NULL
  rows_read <- 0
  with_fold_workspace(repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    rows_read <- rows_read + nrow(chunk)
    if (by$full) full <- fold_next_chunk(full, chunk, where, request, threads = threads)
    g <- split_values(by, chunk, where)
    keys <- as.character(g)
    keys[is.na(g)] <- NA_character_
    for (k in unique(keys[!is.na(keys)])) {
      rows <- which(keys == k)
      if (is.null(requests[[k]])) {
        values[[k]] <- g[rows[1L]]
        requests[[k]] <- sample_request(request, by, g[rows[1L]])
      }
      piece <- chunk[rows, , drop = FALSE]
      states[k] <-
          list(fold_next_chunk(states[[k]], piece, where, requests[[k]], threads = threads))
    }
  })
  list(states = lapply(states, set_rows_read, rows_read), values = values, full = full,
       rows_read = rows_read)
}

# A sample's state was given its level's rows alone, but the passes after
# the fit read every row and keep the sample's: its fingerprint counts every
# row read.
set_rows_read <- function(state, n) {
  if (!is.null(state$rows_seen)) state$rows_seen[["read"]] <- as.double(n)
  state
}

# A partition (file, chunk function, data frame) read once into a state
# per sample; runs on a worker, so errors come back as values.
fold_partition_samples <- function(part, request, by, chunk_rows, read = NULL, threads = 1L) {
  tryCatch({
    source <- chunk_source(part$data, chunk_rows, read)
    on.exit(source$close(), add = TRUE)
    start_chunk_function(source, part$data)
    fold_source_samples(source, request, by, threads = threads)
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}

# Each sample's states of several partitions merged in partition order.
merge_partition_samples <- function(parts, results, full) {
  out <- list(states = list(), values = list(), full = NULL)
  rows_read <- 0
  name <- NULL
  for (i in seq_along(results)) {
    r <- results[[i]]
    if (inherits(r, "tolvane_partition_error")) {
      tolvane_abort(sprintf("%s: %s", partition_name(parts, i), r$message), r$kind %||% "data")
    }
    merge_one <- function(a, b, what) {
      if (is.null(a)) return(b)
      if (is.null(b)) return(a)
      tryCatch(merge_fit_states(a, b, "partitions before", partition_name(parts, i)),
               error = function(e) {
                 abort_like(e, sprintf("%s of %s cannot be merged with the partitions before: %s",
                                       what, partition_name(parts, i), conditionMessage(e)))
               })
    }
    rows_read <- rows_read + r$rows_read
    if (full) out$full <- merge_one(out$full, r$full, "the full sample")
    for (k in names(r$states)) {
      if (is.null(out$values[[k]])) out$values[[k]] <- r$values[[k]]
      out$states[k] <- list(merge_one(out$states[[k]], r$states[[k]], sprintf("sample %s", k)))
    }
  }
  out$states <- lapply(out$states, set_rows_read, rows_read)
  out
}

# The fits of every sample (foldlm()'s arguments checked, `request` built).
fit_samples <- function(by, request, data, call, chunk_rows, cluster, timeout, read, by_bytes,
                        threads, progress, tol, refine) {
  if (!is.null(request$subset) && !isTRUE(request$reusable[["subset"]])) {
    arg_fail("subset", paste("must be an expression in the data's columns with 'split' or 'fsplit'",
                             "(each sample's fit keeps it to read its rows again)"))
  }
  reads <- 1L
  fit_read <- read_for_fit(read, sample_request(request, by, NA))
  if (is.data.frame(data)) {
    if (nrow(data) == 0L) abort_data("'data' holds no rows")
    g <- split_values(by, data, "data")
    values <- if (is.factor(g)) {
      lapply(levels(droplevels(g[!is.na(g)])), function(v) factor(v, levels = levels(g)))
    } else {
      sort_samples(as.list(unique(g[!is.na(g)])))
    }
    fold_one <- function(req) {
      if (!is.null(cluster)) {
        fold_partitions(req, data, chunk_rows, cluster, timeout, read = read_for_fit(read, req),
                        threads = threads)
      } else {
        fold_frame(NULL, data, req, threads = threads)
      }
    }
    full <- if (by$full) fold_one(request)
    states <- lapply(values, function(v) {
      tryCatch(fold_one(sample_request(request, by, v)), error = function(e) {
        abort_like(e, sprintf("%s: %s", sample_label(by, v), conditionMessage(e)))
      })
    })
  } else {
    if (!is.null(cluster) || is_partitioned(data)) {
      parts <- make_partitions(data, NULL, cluster_size(cluster))
      results <- run_partitions(parts, fold_partition_samples, cluster, request = request, by = by,
                                chunk_rows = chunk_rows, read = fit_read, threads = threads,
                                timeout = timeout)
      folded <- merge_partition_samples(parts, results, by$full)
    } else {
      fit_read$chunk_by_bytes <- by_bytes
      fit_read$parse_threads <- threads
      source <- chunk_source(data, chunk_rows, fit_read, progress_wanted(progress))
      on.exit(source$close(), add = TRUE)
      start_chunk_function(source, data)
      folded <- fold_source_samples(source, request, by, threads = threads)
    }
    values <- sort_samples(folded$values)
    states <- folded$states[vapply(values, function(v) as.character(v), "")]
    full <- folded$full
    if (!length(states) && is.null(full)) {
      abort_data(sprintf("'data' holds no rows with a value of '%s' (%s)", by$what, by$label))
    }
  }
  finish <- function(state, value) {
    req <- if (is.null(value)) request else sample_request(request, by, value)
    one <- call
    one$split <- NULL
    one$fsplit <- NULL
    one["subset"] <- list(req$subset)
    tryCatch({
      if (is.null(state)) abort_data("0 (non-NA) cases: every row was dropped")
      state$call <- one
      state$tol <- tol
      if (!is.null(state$description$basis_note)) tolvane_warn(state$description$basis_note, "data")
      fit <- finish_fit(state)
      if (refine) fit <- refine_fit(fit, data, chunk_rows)
      fit
    }, error = function(e) {
      abort_like(e, sprintf("%s: %s", sample_label(by, value), conditionMessage(e)))
    })
  }
  fits <- mapply(finish, states, values, SIMPLIFY = FALSE, USE.NAMES = FALSE)
  labels <- vapply(values, function(v) sample_label(by, v), "")
  if (by$full) {
    fits <- c(list(finish(full, NULL)), fits)
    labels <- c(sample_label(by, NULL), labels)
  }
  names(fits) <- labels
  structure(fits, class = "foldlm_multi", reads = reads, samples = labels)
}

# Samples of a formula with absorbed effects (y ~ x | fe): each sample
# fitted on its own, from a data frame in memory.
fit_samples_refit <- function(by, call, caller, data) {
  if (!is.data.frame(data)) {
    arg_fail(by$what, paste("with absorbed effects (y ~ x | fe) needs a data frame; for other",
                            "sources give subset = g == level for each level"))
  }
  g <- split_values(by, data, "data")
  values <- if (is.factor(g)) {
    lapply(levels(droplevels(g[!is.na(g)])), function(v) factor(v, levels = levels(g)))
  } else {
    sort_samples(as.list(unique(g[!is.na(g)])))
  }
  if (by$full) values <- c(list(NULL), values)
  user <- call$subset
  fits <- lapply(values, function(v) {
    one <- call
    one$split <- NULL
    one$fsplit <- NULL
    if (!is.null(v)) {
      if (is.factor(v)) v <- as.character(v)
      test <- call("%in%", by$expr, v)
      one$subset <- if (is.null(user)) test else call("&", call("(", user), test)
    }
    tryCatch(eval(one, caller), error = function(e) {
      abort_like(e, sprintf("%s: %s", sample_label(by, v), conditionMessage(e)))
    })
  })
  labels <- vapply(values, function(v) sample_label(by, v), "")
  names(fits) <- labels
  structure(fits, class = "foldlm_multi", reads = length(values), samples = labels)
}
