# Running one function over partitions: in turn in this process, on the
# workers of a `parallel` cluster, or through the future framework (whatever
# future::plan() says: multisession, cluster of hosts, a batch scheduler).
# Whatever the means, the results come back as a list in partition order.

# FUN(part, ...) runs for each partition and returns its result (errors come
# back as values, see fold_partition()).  Errors raised here are the means'
# own: a worker that died, cannot be reached, or gave no result in `timeout`
# seconds; each names the partition and the worker.
run_partitions <- function(parts, FUN, cluster, ..., timeout = NULL) {
  if (is.null(cluster)) return(lapply(parts, FUN, ...))
  args <- list(...)
  if (identical(cluster, "future")) return(run_futures(parts, FUN, args, timeout))
  run_on_cluster(parts, FUN, args, cluster, timeout)
}

check_cluster <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (identical(cluster, "future")) {
    if (!requireNamespace("future", quietly = TRUE)) {
      arg_fail("cluster", "is \"future\", but the future package is not installed (Debian: r-cran-future)")
    }
    return(cluster)
  }
  if (!inherits(cluster, "cluster")) {
    arg_fail("cluster", "must be a cluster from the parallel package (makeCluster()) or \"future\" (the current future::plan())")
  }
  if (length(cluster) == 0L) arg_fail("cluster", "has no workers")
  cluster
}

check_timeout <- function(timeout) {
  if (is.null(timeout)) return(NULL)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0) {
    arg_fail("timeout", "must be NULL (no limit) or one positive number of seconds per partition")
  }
  as.double(timeout)
}

# How many partitions a data frame is split into: one per worker.
cluster_size <- function(cluster) {
  if (is.null(cluster)) return(1L)
  if (identical(cluster, "future")) {
    n <- future::nbrOfWorkers()
    return(as.integer(if (is.finite(n)) max(1, min(n, 1024)) else 1))
  }
  length(cluster)
}

# "partition 2 (rows 11-20)", "partition 3 ('b.csv')".
partition_label <- function(parts, i) {
  part <- parts[[i]]
  detail <- if (is.list(part) && is.character(part$label) && length(part$label) == 1L) {
    part$label
  } else if (is.list(part) && is.character(part$data) && length(part$data) == 1L) {
    sprintf("'%s'", part$data)
  }
  if (is.null(detail)) sprintf("partition %d", i) else sprintf("partition %d (%s)", i, detail)
}

elapsed <- function() proc.time()[["elapsed"]]

restart_hint <- "the cluster must be restarted (parallel::stopCluster() it and make a new one)"

# --- parallel clusters ----------------------------------------------------------

# parallel's own functions have no deadline, and when a worker dies they
# cannot say which one or what it was doing.  So, where the workers are
# reached by sockets (makePSOCKcluster, makeForkCluster and the clusters of
# parallelly), the partitions are sent and collected here, over the
# workers' own connections, in the messages parallel's worker loop reads and
# writes (out: list(type = "EXEC", data = list(fun, args, return, tag)); back:
# list(type = "VALUE", value, success, tag)), one partition per free worker
# at a time, waiting on all of them with socketSelect().
run_on_cluster <- function(parts, FUN, args, cluster, timeout) {
  sockets <- all(vapply(cluster, function(node) inherits(node$con, "sockconn"), NA))
  if (!sockets) {
    if (!is.null(timeout)) {
      arg_fail("timeout", "needs a cluster whose workers are reached by sockets (makePSOCKcluster(), makeForkCluster())")
    }
    return(run_with_parallel(parts, FUN, args, cluster))
  }
  n <- length(parts)
  results <- vector("list", n)
  if (n == 0L) return(results)
  busy <- integer(length(cluster))     # partition each worker is folding, 0 if idle
  since <- numeric(length(cluster))    # when it was sent
  # Tags tell this call's results from any other's (without touching the
  # caller's random numbers).
  cluster_registry$calls <- cluster_registry$calls + 1
  tag <- sprintf("tolvane-%d-%.0f", Sys.getpid(), cluster_registry$calls)
  fail <- function(k, i, what) {
    force(i)
    mark_broken(cluster[c(k, which(busy > 0L))])
    busy[] <<- 0L
    abort_cluster(sprintf("%s: cluster worker %d %s; %s", partition_label(parts, i), k, what,
                          restart_hint))
  }
  # Left by an error or an interrupt with partitions still out, the workers
  # would answer a later call with these results: they are out of step.
  on.exit(if (any(busy > 0L)) mark_broken(cluster[busy > 0L]), add = TRUE)

  send <- function(k, i) {
    node <- cluster[[k]]
    state <- worker_state(node)
    if (!is.null(state)) fail(k, i, state)
    payload <- serialize(list(FUN, parts[[i]], args), NULL)
    # Writing more than a socket holds to a stopped worker would block for
    # ever: with a deadline, a partition goes only to a worker that answers
    # a ping within it (one round trip per partition).
    if (!is.null(timeout) && !answers_ping(node, timeout)) {
      fail(k, i, sprintf(paste("did not answer within the timeout of %g seconds before its",
                               "partition was sent: it is stopped or hung"), timeout))
    }
    msg <- list(type = "EXEC",
                data = list(fun = remote_call, args = list(payload), return = TRUE,
                            tag = paste(tag, i)),
                tag = NULL)
    sent <- tryCatch({
      serialize(msg, node$con, xdr = !inherits(node, "SOCK0node"))
      TRUE
    }, error = function(e) conditionMessage(e))
    if (!isTRUE(sent)) fail(k, i, sprintf("cannot be reached (%s): it has died or was stopped", sent))
    busy[k] <<- i
    since[k] <<- elapsed()
  }

  queue <- seq_len(n)
  for (k in seq_along(cluster)) {
    if (length(queue) == 0L) break
    send(k, queue[1L])
    queue <- queue[-1L]
  }
  while (any(busy > 0L)) {
    out <- which(busy > 0L)
    wait <- if (is.null(timeout)) NULL else max(0, min(since[out]) + timeout - elapsed())
    ready <- socketSelect(lapply(cluster[out], `[[`, "con"), timeout = wait)
    if (!any(ready)) {
      # Nothing to read: a deadline passed, or a signal (a child process
      # ending) cut the wait short.
      if (is.null(timeout) || min(since[out]) + timeout > elapsed()) next
      late <- out[which.min(since[out])]
      fail(late, busy[late], sprintf(paste("gave no result within the timeout of %g",
                                           "seconds: it is stopped, hung or too slow"),
                                     timeout))
    }
    for (k in out[ready]) {
      i <- busy[k]
      reply <- tryCatch(unserialize(cluster[[k]]$con), error = function(e) e)
      if (inherits(reply, "error")) {
        fail(k, i, sprintf("died while folding it (%s)", conditionMessage(reply)))
      }
      if (!is.list(reply) || !identical(reply$tag, paste(tag, i))) {
        fail(k, i, "answered out of step (a result of an earlier call)")
      }
      busy[k] <- 0L
      if (!isTRUE(reply$success)) {
        abort_cluster(sprintf("%s: cluster worker %d failed: %s", partition_label(parts, i), k,
                              paste(as.character(reply$value), collapse = " ")))
      }
      results[i] <- list(reply$value)
      if (length(queue) > 0L) {
        send(k, queue[1L])
        queue <- queue[-1L]
      }
    }
  }
  results
}

# What runs on the worker: the package is loaded before the function and its
# arguments are unserialised (a function of the package's namespace cannot be
# unserialised where the package cannot be loaded).  It lives in the base
# environment so that it unserialises anywhere.
remote_call <- function(payload) {
  if (!requireNamespace("tolvane", quietly = TRUE)) {
    stop("the tolvane package cannot be loaded on this worker: install it there, or set the worker's .libPaths()")
  }
  call <- unserialize(payload)
  do.call(call[[1L]], c(list(call[[2L]]), call[[3L]]))
}
environment(remote_call) <- baseenv()

# Workers found dead or out of step in this session, by their connection
# (ids), and how many calls have been sent to clusters (calls).
cluster_registry <- new.env(parent = emptyenv())
cluster_registry$ids <- character()
cluster_registry$calls <- 0

# A connection's identity: its address in memory and its description (the
# host and port), since the memory of a closed connection may be reused.
connection_key <- function(con) {
  description <- tryCatch(summary(con)$description, error = function(e) "")
  paste(format(attr(con, "conn_id")), description)
}

mark_broken <- function(nodes) {
  keys <- vapply(nodes, function(node) connection_key(node$con), "")
  cluster_registry$ids <- union(cluster_registry$ids, keys)
}

# NULL if the idle worker looks usable, otherwise what is wrong with it.  An
# idle worker whose connection is readable has closed it or holds a result
# nobody asked for.
worker_state <- function(node) {
  key <- connection_key(node$con)
  if (key %in% cluster_registry$ids) {
    # A new cluster may reuse a broken one's connection number and port:
    # a worker that answers a ping at once is a new, healthy one.
    if (!answers_ping(node)) {
      return(paste("failed or was left out of step in an earlier call (it died, was stopped,",
                   "timed out, or still held a partition when another worker failed)"))
    }
    cluster_registry$ids <- setdiff(cluster_registry$ids, key)
  }
  open <- tryCatch(isOpen(node$con), error = function(e) FALSE)
  if (!open) return("has a closed connection")
  readable <- tryCatch(socketSelect(list(node$con), timeout = 0), error = function(e) TRUE)
  if (isTRUE(readable)) return("has died or answered out of step (its connection is closed or holds an old result)")
  NULL
}

# Whether an idle worker answers a trivial call within `wait` seconds with
# that call's own result (a worker still busy with an old partition answers
# with the old result, a stopped one not at all).
answers_ping <- function(node, wait = 2) {
  cluster_registry$calls <- cluster_registry$calls + 1
  tag <- sprintf("tolvane-ping-%d-%.0f", Sys.getpid(), cluster_registry$calls)
  msg <- list(type = "EXEC", data = list(fun = function() TRUE, args = list(), return = TRUE,
                                         tag = tag), tag = NULL)
  environment(msg$data$fun) <- baseenv()
  tryCatch({
    serialize(msg, node$con, xdr = !inherits(node, "SOCK0node"))
    until <- elapsed() + wait
    # (A signal may cut a wait short: wait again until the deadline.)
    while (!isTRUE(socketSelect(list(node$con), timeout = max(0, until - elapsed())))) {
      if (elapsed() >= until) return(FALSE)
    }
    reply <- unserialize(node$con)
    is.list(reply) && identical(reply$tag, tag) && isTRUE(reply$value)
  }, error = function(e) FALSE)
}

# Clusters of other kinds (MPI and the like): parallel's own load balancing.
run_with_parallel <- function(parts, FUN, args, cluster) {
  worker_failed <- function(e) {
    abort_cluster(sprintf("a cluster worker failed while folding partitions: %s; %s",
                          conditionMessage(e), restart_hint))
  }
  loaded <- tryCatch(
    unlist(parallel::clusterCall(cluster, requireNamespace, "tolvane", quietly = TRUE)),
    error = worker_failed)
  if (!all(loaded)) {
    abort_cluster(sprintf("the tolvane package cannot be loaded on cluster worker(s) %s",
                          paste(which(!loaded), collapse = ", ")))
  }
  tryCatch(do.call(parallel::clusterApplyLB, c(list(cluster, parts, FUN), args)),
           error = worker_failed)
}

# --- the future framework -----------------------------------------------------

# One future per partition, as many at a time as the plan has workers, each
# watched with resolved() so that a partition can have a deadline and a
# failed future is tied to its partition.  (future.apply resolves a whole
# list as one call: it can give neither.)  Each future carries the function,
# the partition (its file name or chunk function; the rows only for a data
# frame) and the model arguments; it returns a factor.
run_futures <- function(parts, FUN, args, timeout) {
  n <- length(parts)
  results <- vector("list", n)
  if (n == 0L) return(results)
  workers <- future::nbrOfWorkers()
  limit <- if (is.finite(workers)) max(1L, as.integer(workers)) else n
  futures <- vector("list", n)
  since <- numeric(n)
  queue <- seq_len(n)
  running <- integer()
  fail <- function(i, what) {
    abort_cluster(sprintf("%s: %s %s; %s", partition_label(parts, i), future_worker(futures[[i]]), what,
                          future_hint(futures[[i]])))
  }
  # The label becomes a batch job's name: letters, digits and dashes only.
  launch <- function(i) {
    made <- tryCatch(future::future(
      quote(do.call(FUN, c(list(part), args))), substitute = FALSE,
      globals = list(FUN = FUN, part = parts[[i]], args = args),
      packages = "tolvane", label = sprintf("tolvane-partition-%d", i)),
      error = function(e) e)
    if (inherits(made, "error")) {
      abort_cluster(sprintf("%s: the future could not be started: %s", partition_label(parts, i),
                            conditionMessage(made)))
    }
    futures[[i]] <<- made
    since[i] <<- elapsed()
    running <<- c(running, i)
  }
  while (length(queue) > 0L || length(running) > 0L) {
    while (length(queue) > 0L && length(running) < limit) {
      launch(queue[1L])
      queue <- queue[-1L]
    }
    done <- running[vapply(running, function(i) future::resolved(futures[[i]]), NA)]
    for (i in done) {
      value <- tryCatch(future::value(futures[[i]]), error = function(e) e)
      if (inherits(value, "error")) fail(i, sprintf("failed: %s", conditionMessage(value)))
      results[i] <- list(value)
      futures[i] <- list(NULL)
    }
    running <- setdiff(running, done)
    if (length(done) == 0L && length(running) > 0L) {
      if (!is.null(timeout)) {
        late <- running[since[running] + timeout < elapsed()]
        if (length(late) > 0L) {
          fail(late[1L], sprintf("gave no result within the timeout of %g seconds", timeout))
        }
      }
      Sys.sleep(0.05)
    }
  }
  results
}

# Which worker runs a future, as far as the future says: a worker of the
# plan's cluster, or a scheduler's job (batchtools keeps the scheduler's id).
future_worker <- function(f) {
  if (!is.null(f$node)) return(sprintf("the future on worker %s of the plan", f$node))
  reg <- tryCatch(f$config$reg, error = function(e) NULL)
  if (!is.null(reg) && requireNamespace("batchtools", quietly = TRUE)) {
    job <- tryCatch(batchtools::getJobTable(reg = reg)$batch.id, error = function(e) NULL)
    if (length(job) == 1L && !is.na(job)) return(sprintf("the future in batch job %s", job))
  }
  sprintf("the %s", class(f)[1L])
}

future_hint <- function(f) {
  if (!is.null(f$node)) return("the plan's workers may have to be restarted (set the plan() again)")
  "fit again once the workers or the scheduler can run it"
}
