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
# cannot say which one or what it was doing.  So each exchange with a worker
# (one partition sent, its result read) is parallel's public clusterCall()
# on that worker alone, made in a child of this process (parallel's
# mcparallel()), which inherits the workers' socket connections; this process
# waits on its children with mccollect() and so keeps a deadline for every
# partition, stays interruptible, and knows which partition each worker holds.
# A child that cannot be answered in time is ended and its worker marked out of
# step.  Partitions go one at a time to the free workers, in order.  This needs
# fork() (not on Windows) and workers reached by sockets (makePSOCKcluster(),
# makeForkCluster(), parallelly's clusters), whose connections survive a fork.
# Results are factors of O(p^2) numbers: passing them back through the child's
# pipe costs little (bench/results/cluster-dispatch.md).
run_on_cluster <- function(parts, FUN, args, cluster, timeout) {
  if (!inherits(cluster, "SOCKcluster") || .Platform$OS.type != "unix") {
    if (!is.null(timeout)) {
      arg_fail("timeout", "needs a cluster whose workers are reached by sockets (makePSOCKcluster(), makeForkCluster()) on a Unix-alike")
    }
    return(run_with_parallel(parts, FUN, args, cluster))
  }
  n <- length(parts)
  results <- vector("list", n)
  if (n == 0L) return(results)
  busy <- integer(length(cluster))     # partition each worker is folding, 0 if idle
  since <- numeric(length(cluster))    # when it was sent
  jobs <- vector("list", length(cluster))
  # Left by an error or an interrupt with partitions still out, the workers
  # would answer a later call with these results: they are out of step.
  on.exit(if (any(busy > 0L)) {
    out <- which(busy > 0L)
    end_jobs(jobs[out])
    mark_broken(cluster[out])
  }, add = TRUE)
  fail <- function(k, i, what) {
    force(i)
    # The other workers finish their partitions (briefly) so that they stay
    # in step; those that do not are ended and marked.
    others <- setdiff(which(busy > 0L), k)
    until <- elapsed() + 1
    while (length(others) > 0L && elapsed() < until) {
      got <- suppressWarnings(parallel::mccollect(jobs[others], wait = FALSE,
                                                  timeout = max(0, until - elapsed())))
      if (length(got) == 0L) break
      pids <- vapply(jobs[others], function(job) as.character(job$pid), "")
      done <- others[match(names(got), pids)]
      jobs[done] <<- list(NULL)
      others <- setdiff(others, done)
      fine <- vapply(got, function(reply) is.list(reply) && !inherits(reply, "try-error") &&
                       is.null(reply$lost), NA)
      busy[done[fine]] <<- 0L
    }
    out <- which(busy > 0L)
    end_jobs(jobs[out])
    mark_broken(cluster[union(k, out)])
    busy[] <<- 0L
    abort_cluster(sprintf("%s: cluster worker %d %s; %s", partition_label(parts, i), k, what,
                          restart_hint))
  }
  launch <- function(k, i) {
    if (!worker_in_step(cluster[k])) {
      fail(k, i, paste("failed or was left out of step in an earlier call (it died, was stopped,",
                       "timed out, or still held a partition when another worker failed)"))
    }
    part <- parts[[i]]
    # (mc.set.seed = FALSE: the caller's random stream is not advanced.)
    jobs[[k]] <<- parallel::mcparallel(cluster_exchange(cluster[k], FUN, part, args),
                                       mc.set.seed = FALSE)
    busy[k] <<- i
    since[k] <<- elapsed()
  }

  queue <- seq_len(n)
  for (k in seq_along(cluster)) {
    if (length(queue) == 0L) break
    launch(k, queue[1L])
    queue <- queue[-1L]
  }
  while (any(busy > 0L)) {
    out <- which(busy > 0L)
    # Waits of at most half a second let an interrupt through.
    wait <- if (is.null(timeout)) 0.5 else max(0, min(0.5, min(since[out]) + timeout - elapsed()))
    got <- suppressWarnings(parallel::mccollect(jobs[out], wait = FALSE, timeout = wait))
    if (length(got) == 0L) {
      if (is.null(timeout)) next
      late <- out[since[out] + timeout <= elapsed()]
      if (length(late) == 0L) next
      k <- late[which.min(since[late])]
      fail(k, busy[k], timed_out(cluster, k, timeout))
    }
    pids <- vapply(jobs[out], function(job) as.character(job$pid), "")
    for (pid in names(got)) {
      k <- out[match(pid, pids)]
      i <- busy[k]
      reply <- got[[pid]]
      busy[k] <- 0L
      jobs[k] <- list(NULL)
      if (!is.list(reply) || inherits(reply, "try-error")) {
        busy[k] <- i
        fail(k, i, sprintf("could not be reached: the process that sent its partition %s",
                           if (is.null(reply)) "ended without a result"
                           else paste("failed:", paste(as.character(reply), collapse = " "))))
      }
      if (!is.null(reply$lost)) {
        busy[k] <- i
        fail(k, i, sprintf("died while folding it (%s)", reply$lost))
      }
      if (inherits(reply$value, "tolvane_worker_failure")) {
        abort_cluster(sprintf("%s: cluster worker %d failed: %s", partition_label(parts, i), k,
                              reply$value$message))
      }
      results[i] <- list(reply$value)
      if (length(queue) > 0L) {
        launch(k, queue[1L])
        queue <- queue[-1L]
      }
    }
  }
  results
}

# In the child: one partition to one worker (a cluster of one node) and its
# result back.  An error here is the connection's (the worker's own errors
# come back as values from remote_call()).
cluster_exchange <- function(node, FUN, part, args) {
  payload <- serialize(list(FUN, part, args), NULL)
  tryCatch(list(value = parallel::clusterCall(node, remote_call, payload)[[1L]]),
           error = function(e) list(lost = conditionMessage(e)))
}

# What the late worker is, as far as parallelly can tell (it knows the
# process of the workers of its own clusters): one found alive is ended, since
# it can no longer be used.  Of parallel's own workers nothing is known.
timed_out <- function(cluster, k, timeout) {
  alive <- if (requireNamespace("parallelly", quietly = TRUE)) {
    tryCatch(parallelly::isNodeAlive(cluster[[k]]), error = function(e) NA)
  } else NA
  if (identical(alive, FALSE)) {
    return(sprintf("gave no result within the timeout of %g seconds: its process has died",
                   timeout))
  }
  what <- "it is stopped, hung or too slow"
  if (isTRUE(alive)) {
    ended <- tryCatch(parallelly::killNode(cluster[[k]], signal = tools::SIGKILL),
                      error = function(e) NA)
    if (isTRUE(ended)) what <- paste(what, "(it was ended)")
  }
  sprintf("did not answer within the timeout of %g seconds: %s", timeout, what)
}

# Ends children still talking to their workers, and reaps them.
end_jobs <- function(jobs) {
  jobs <- Filter(Negate(is.null), jobs)
  if (length(jobs) == 0L) return(invisible())
  tools::pskill(vapply(jobs, function(job) job$pid, 0L), tools::SIGKILL)
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
}

# What runs on the worker: the package is loaded before the function and its
# arguments are unserialised (a function of the package's namespace cannot be
# unserialised where the package cannot be loaded).  It lives in the base
# environment so that it unserialises anywhere.  Its errors come back as
# values, apart from a dead connection.
remote_call <- function(payload) {
  tryCatch({
    if (!requireNamespace("tolvane", quietly = TRUE)) {
      stop("the tolvane package cannot be loaded on this worker: install it there, or set the worker's .libPaths()")
    }
    call <- unserialize(payload)
    do.call(call[[1L]], c(list(call[[2L]]), call[[3L]]))
  }, error = function(e) {
    structure(list(message = conditionMessage(e)), class = "tolvane_worker_failure")
  })
}
environment(remote_call) <- baseenv()

# Workers found dead or out of step in this session.  A node is known by
# identical(): its connection (number and address in memory), host and rank.
cluster_registry <- new.env(parent = emptyenv())
cluster_registry$nodes <- list()
cluster_registry$calls <- 0

mark_broken <- function(nodes) {
  for (node in nodes) {
    if (!is_marked(node)) cluster_registry$nodes <- c(cluster_registry$nodes, list(node))
  }
}

is_marked <- function(node) {
  any(vapply(cluster_registry$nodes, identical, NA, node))
}

# Whether a worker (a cluster of one node) can be sent a partition.  One
# marked in an earlier call is asked a trivial question: a new cluster may
# reuse a broken one's connection number and memory, and a worker that
# answers at once with this question's own answer is a new, healthy one (one
# out of step answers with an old result, a stopped or dead one not at all).
worker_in_step <- function(node) {
  if (!is_marked(node[[1L]])) return(TRUE)
  cluster_registry$calls <- cluster_registry$calls + 1
  token <- sprintf("tolvane-ping-%d-%.0f", Sys.getpid(), cluster_registry$calls)
  job <- parallel::mcparallel(
    tryCatch(parallel::clusterCall(node, identity, token)[[1L]], error = function(e) NULL),
    mc.set.seed = FALSE)
  until <- elapsed() + 2
  repeat {
    got <- suppressWarnings(parallel::mccollect(job, wait = FALSE,
                                                timeout = max(0, min(0.5, until - elapsed()))))
    if (length(got) > 0L || elapsed() >= until) break
  }
  if (length(got) == 0L) end_jobs(list(job))
  if (length(got) == 0L || !identical(got[[1L]], token)) return(FALSE)
  cluster_registry$nodes <- Filter(function(x) !identical(x, node[[1L]]), cluster_registry$nodes)
  TRUE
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
