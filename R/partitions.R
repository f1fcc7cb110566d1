# Data in partitions: a data frame split by rows, several CSV files, or a
# list of chunk functions (or data frames).  Each partition is folded on its
# own, on a cluster worker if a cluster is given, and the states are merged
# in partition order.

is_partitioned <- function(data) {
  (is.character(data) && length(data) > 1L) ||
    (is.list(data) && !is.data.frame(data) && !inherits(data, "DBIResult"))
}

# A list of partitions, each list(data, weights, label); the label says
# where a slice of a data frame came from (files and chunk functions say
# so in their own messages).
make_partitions <- function(data, weights, n_split) {
  if (is.data.frame(data)) {
    n <- nrow(data)
    if (n == 0L) stop("'data' holds no rows", call. = FALSE)
    k <- max(1L, min(n_split, n))
    bounds <- floor(seq(0, n, length.out = k + 1L))
    return(lapply(seq_len(k), function(i) {
      rows <- (bounds[i] + 1L):bounds[i + 1L]
      list(data = data[rows, , drop = FALSE],
           weights = if (is.numeric(weights)) weights[rows] else weights,
           label = sprintf("rows %d-%d", rows[1L], rows[length(rows)]))
    }))
  }
  if (is.character(data)) data <- as.list(data)
  if (!is.list(data) || length(data) == 0L) {
    arg_fail("data", paste("must split into partitions for a cluster: a data frame,",
                           "several CSV files, or a list of chunk functions"))
  }
  lapply(seq_along(data), function(i) {
    part <- data[[i]]
    ok <- is.function(part) || is.data.frame(part) ||
      (is.character(part) && length(part) == 1L && !is.na(part))
    if (!ok) {
      arg_fail("data", sprintf(paste("partition %d must be a CSV file path, a chunk",
                                     "function or a data frame, not %s"), i, class(part)[1L]))
    }
    if (is.character(part) && !file.exists(part)) {
      arg_fail("data", sprintf("partition %d names a file that does not exist: '%s'", i, part))
    }
    list(data = part, weights = weights, label = NULL)
  })
}

# Folds one partition into a new state (NULL if it holds no rows).  Runs on
# a worker: errors come back as values, so the caller can say which
# partition failed and why.
fold_partition <- function(part, formula, chunk_rows, xlev) {
  tryCatch({
    if (is.data.frame(part$data)) {
      fold_frame(NULL, part$data, formula, part$weights, xlev)
    } else {
      source <- chunk_source(part$data, chunk_rows)
      on.exit(source$close(), add = TRUE)
      fold_source(NULL, source, formula, part$weights, xlev, empty_ok = TRUE)
    }
  }, error = function(e) {
    structure(list(message = conditionMessage(e)), class = "tolvane_partition_error")
  })
}

partition_name <- function(parts, i) {
  if (is.null(parts[[i]]$label)) sprintf("partition %d", i)
  else sprintf("partition %d (%s)", i, parts[[i]]$label)
}

fold_partitions <- function(parts, formula, chunk_rows, xlev, cluster, timeout = NULL) {
  states <- run_partitions(parts, fold_partition, cluster, formula = formula,
                           chunk_rows = chunk_rows, xlev = xlev, timeout = timeout)
  for (i in seq_along(states)) {
    if (inherits(states[[i]], "tolvane_partition_error")) {
      stop(sprintf("%s: %s", partition_name(parts, i), states[[i]]$message), call. = FALSE)
    }
    if (!is.null(states[[i]]) && (!is.list(states[[i]]) || is.null(states[[i]]$R))) {
      stop(sprintf("%s: the worker returned no fit", partition_name(parts, i)), call. = FALSE)
    }
  }
  filled <- which(!vapply(states, is.null, NA))
  if (length(filled) == 0L) stop("'data' holds no rows: every partition is empty", call. = FALSE)
  first <- filled[1L]
  state <- states[[first]]
  for (i in filled[-1L]) {
    if (!same_model(state$model, states[[i]]$model)) {
      stop(sprintf(paste("%s and %s describe different models: their factor levels",
                         "differ; give every factor's levels with 'xlev'"),
                   partition_name(parts, first), partition_name(parts, i)), call. = FALSE)
    }
    state <- merge_states(state, states[[i]])
  }
  state
}
