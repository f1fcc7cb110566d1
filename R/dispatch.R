# Running one function over partitions: in turn in this process, on the
# workers of a `parallel` cluster, or through the future framework (whatever
# future::plan() says: multisession, cluster of hosts, a batch scheduler).
# Whatever the means, the results come back as a list in partition order.

# FUN(part, ...) runs for each partition and returns its result (errors come
# back as values, see fold_partition()).  Errors raised here are the means'
# own: a worker that died, cannot be reached, or gave no result in `timeout`
# seconds; each names the partition and the worker.
# With `retries`, a partition whose read or fold failed (FUN returned a
# "tolvane_partition_error"), or whose parallel worker died or missed its
# deadline (that worker is set aside, see run_on_cluster()), is run again,
# up to `retries` more times, on another worker of a cluster where there
# is one; one that fails every time comes back with the errors of all its
# tries in its message.
run_partitions <- function(parts, FUN, cluster, ..., timeout = NULL, retries = 0L) {
  args <- list(...)
  if (!is.null(cluster)) check_remote_parts(parts)
  results <- run_partitions_once(parts, FUN, cluster, args, timeout, tolerate = retries > 0L)
  retry_partitions(parts, FUN, cluster, args, timeout, retries, results)
}

# The rounds of `retries` after a first one that gave `results`: the
# partitions that failed are sent again, one by one, and those that fail
# every time say so with each try's error.
retry_partitions <- function(parts, FUN, cluster, args, timeout, retries, results) {
  history <- vector("list", length(parts))
  for (round in seq_len(retries)) {
    bad <- which(vapply(results, is_partition_error, NA))
    # In this process a chunk function is the one that failed, where it
    # stopped: read again, it must start from its first chunk.
    if (is.null(cluster)) bad <- bad[vapply(parts[bad], can_start_again, NA)]
    if (length(bad) == 0L) break
    ran_on <- attr(results, "workers")
    for (i in bad) {
      history[[i]] <- c(history[[i]], list(list(error = results[[i]], worker = ran_on[i])))
    }
    again <- run_partitions_once(parts[bad], FUN, cluster, args, timeout,
                                 avoid = if (!is.null(ran_on)) ran_on[bad], tolerate = TRUE)
    results[bad] <- again
    if (!is.null(ran_on)) {
      ran_on[bad] <- attr(again, "workers") %||% NA_integer_
      attr(results, "workers") <- ran_on
    }
  }
  for (i in which(vapply(results, is_partition_error, NA))) {
    if (length(history[[i]]) == 0L) next
    tries <- c(history[[i]], list(list(error = results[[i]], worker = attr(results, "workers")[i])))
    results[[i]]$message <- sprintf("failed on all %d tries: %s", length(tries), paste(vapply(
      seq_along(tries), function(t) {
        w <- tries[[t]]$worker
        sprintf("try %d%s: %s", t,
                if (length(w) && !is.na(w)) sprintf(" (cluster worker %d)", w) else "",
                tries[[t]]$error$message)
      }, ""), collapse = "; "))
  }
  results
}

is_partition_error <- function(x) inherits(x, "tolvane_partition_error")

can_start_again <- function(part) {
  data <- if (is.list(part) && !is.data.frame(part) && !is_single_source(part)) part$data else part
  !is.function(data) || "reset" %in% names(formals(data))
}

# Sending a partition to a worker and taking its result back costs two
# messages, and on R's sockets a message of more than a few kilobytes
# waits tens of milliseconds for the other side's acknowledgement whatever
# its size: with many partitions a worker, the messages, not the folds,
# would take the time.  So where there are at least two partitions a worker
# (and no deadline, which is a partition's own: the caller must see each
# partition end), each worker is sent one batch: a run of consecutive
# partitions, with the function and its arguments once, which it folds in
# turn before it replies.  With `merge`, the worker merges the states of
# consecutive partitions into the first one's, in partition order (the
# batches are fixed by the number of partitions and workers, never by which
# worker is free first, so the fit's bits do not depend on the schedule),
# and the others come back as "tolvane_merged_partition" markers that name
# the partition holding their rows (`into`).  A partition that fails, is
# empty or cannot be merged (another basis, other levels' coding) is kept
# on its own and ends the run.  With retries, the partitions that failed
# (a batch whose worker died or could not be reached: all of them) are
# sent again one by one.
run_partition_batches <- function(parts, FUN, cluster, ..., timeout = NULL, retries = 0L,
                                  merge = FALSE) {
  groups <- partition_batches(parts, cluster, timeout)
  if (is.null(groups)) {
    return(run_partitions(parts, FUN, cluster, ..., timeout = timeout, retries = retries))
  }
  args <- list(...)
  check_remote_parts(parts)
  batches <- lapply(groups, function(at) {
    list(parts = parts[at], at = at,
         name = sprintf("partitions %d-%d (sent to one worker together)", at[1L],
                        at[length(at)]))
  })
  sent <- run_partitions_once(batches, fold_batch, cluster,
                              list(FUN = FUN, args = args, merge = merge), NULL,
                              tolerate = retries > 0L)
  results <- vector("list", length(parts))
  workers <- rep(NA_integer_, length(parts))
  for (b in seq_along(groups)) {
    at <- groups[[b]]
    got <- sent[[b]]
    if (inherits(got, "tolvane_partition_batch") && length(got$results) == length(at)) {
      results[at] <- got$results
    } else if (is_partition_error(got)) {
      results[at] <- rep(list(got), length(at))
    } else {
      abort_cluster(sprintf("%s: the worker returned no fit", batches[[b]]$name))
    }
    workers[at] <- attr(sent, "workers")[b] %||% NA_integer_
  }
  if (!is.null(attr(sent, "workers"))) attr(results, "workers") <- workers
  retry_partitions(parts, FUN, cluster, args, timeout, retries, results)
}

# The runs of consecutive partitions the workers are sent: one a worker
# where there are at least two partitions a worker, NULL (one partition a
# message) otherwise, with a deadline, or in this process.  A run of data
# frames is cut where its rows pass `limit` bytes: a batch's message stays
# with its future until the result is back, and all the batches are out at
# once (at that size a message takes far longer than its wait anyway).
partition_batches <- function(parts, cluster, timeout, limit = 64 * 2^20) {
  n <- length(parts)
  if (is.null(cluster) || !is.null(timeout)) return(NULL)
  workers <- if (identical(cluster, "future")) {
    w <- future::nbrOfWorkers()
    if (is.finite(w)) as.integer(w) else n
  } else {
    length(cluster)
  }
  if (workers < 1L || n < 2L * workers) return(NULL)
  bytes <- vapply(parts, function(part) {
    if (is.list(part) && is.data.frame(part$data)) {
      as.numeric(utils::object.size(part$data)) + as.numeric(utils::object.size(part$extras))
    } else {
      0
    }
  }, 0)
  bounds <- floor(seq(0, n, length.out = workers + 1L))
  runs <- lapply(seq_len(workers), function(b) seq.int(bounds[b] + 1L, bounds[b + 1L]))
  unlist(lapply(runs, function(run) {
    out <- list()
    start <- 1L
    total <- 0
    for (j in seq_along(run)) {
      if (j > start && total + bytes[run[j]] > limit) {
        out[[length(out) + 1L]] <- run[start:(j - 1L)]
        start <- j
        total <- 0
      }
      total <- total + bytes[run[j]]
    }
    c(out, list(run[start:length(run)]))
  }), recursive = FALSE)
}

# Runs on the worker: FUN on each partition of the batch in turn (its
# errors come back as values, as each partition's own), the states of
# consecutive partitions merged where `merge` asks.
fold_batch <- function(batch, FUN, args, merge) {
  out <- vector("list", length(batch$parts))
  run <- 0L
  for (j in seq_along(batch$parts)) {
    state <- do.call(FUN, c(list(batch$parts[[j]]), args))
    if (is.null(state)) next
    if (!is_fold_state(state)) {
      out[j] <- list(state)
      run <- 0L
      next
    }
    merged <- if (merge && run > 0L) merge_run(out[[run]], state)
    if (is.null(merged)) {
      out[j] <- list(state)
      run <- j
    } else {
      out[[run]] <- merged
      out[j] <- list(structure(list(into = batch$at[run]), class = "tolvane_merged_partition"))
    }
  }
  structure(list(results = out), class = "tolvane_partition_batch")
}

is_fold_state <- function(x) is.list(x) && !is_partition_error(x) && !is.null(x$R)

is_merged_partition <- function(x) inherits(x, "tolvane_merged_partition")

# A partition's state merged into the run's, or NULL where the caller
# must see it on its own: folded with another basis (which the caller
# folds again with the first partition's), or not mergeable at all (the
# caller says why, naming both partitions).
merge_run <- function(run, state) {
  if (length(basis_difference(state$description, start_of(run))) > 0L) return(NULL)
  tryCatch(merge_fit_states(run, state, "", ""), error = function(e) NULL)
}

run_partitions_once <- function(parts, FUN, cluster, args, timeout, avoid = NULL,
                                tolerate = FALSE) {
  if (is.null(cluster)) return(lapply(parts, function(part) do.call(FUN, c(list(part), args))))
  if (identical(cluster, "future")) return(run_futures(parts, FUN, args, timeout))
  run_on_cluster(parts, FUN, args, cluster, timeout, avoid, tolerate = tolerate)
}

check_retries <- function(retries, call = rlang::caller_env()) {
  check_count(retries, hint = "the times a failed partition is sent again", arg = "retries",
              call = call)
}

# A partition read by another process must carry what that process needs
# to read it: a database connection does not travel (the worker would get
# a dead pointer), a function that makes one does.
check_remote_parts <- function(parts) {
  for (i in seq_along(parts)) {
    part <- parts[[i]]
    if (is.list(part) && !is_single_source(part) && !is.data.frame(part)) part <- part$data
    if (inherits(part, c("tbl_lazy", "DBIResult"))) {
      arg_fail("data", sprintf(paste("partition %d is a %s on this process's connection, which a",
                                     "cluster worker cannot use: give",
                                     "db_source(connect = function() DBI::dbConnect(...),",
                                     "query = ...)"),
                               i,
                               if (inherits(part, "tbl_lazy")) {
                                 "dbplyr table"
                               } else {
                                 "database result set"
                               }))
    }
    if (inherits(part, "tolvane_db_source") && is.null(part$connect)) {
      arg_fail("data", sprintf(paste("partition %d is a db_source() on this process's connection,",
                                     "which a cluster worker cannot use: give",
                                     "db_source(connect = function() DBI::dbConnect(...),",
                                     "query = ...) so that each worker connects itself"), i))
    }
  }
  invisible(parts)
}

check_cluster <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (identical(cluster, "future")) {
    if (!requireNamespace("future", quietly = TRUE)) {
      arg_fail("cluster", paste("is \"future\", but the future package is not installed",
                                "(Debian: r-cran-future)"))
    }
    return(cluster)
  }
  if (!inherits(cluster, "cluster")) {
    arg_fail("cluster", paste("must be a cluster from the parallel package (makeCluster()) or",
                              "\"future\" (the current future::plan())"))
  }
  if (length(cluster) == 0L) arg_fail("cluster", "has no workers")
  cluster
}

check_timeout <- function(timeout, call = rlang::caller_env()) {
  check_number(timeout, lower = 0, open = "lower", null_ok = TRUE,
               must = "must be NULL (no limit) or one positive number of seconds per partition",
               arg = "timeout", call = call)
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
  # (A batch of partitions names itself.)
  if (is.list(part) && is.character(part$name) && length(part$name) == 1L) return(part$name)
  detail <- if (is.list(part) && is.character(part$label) && length(part$label) == 1L) {
    part$label
  } else if (is.list(part) && is.character(part$data) && length(part$data) == 1L) {
    sprintf("'%s'", part$data)
  }
  if (is.null(detail)) sprintf("partition %d", i) else sprintf("partition %d (%s)", i, detail)
}

elapsed <- function() proc.time()[["elapsed"]]

# parallel::stopCluster(cl) stops at the first worker it cannot write to,
# leaving the workers after it running: the advice stops them one by one.
restart_hint <- paste("the cluster must be restarted: make a new one and give that; the old one's",
                      "workers that still run end with",
                      "`for (k in seq_along(cl)) try(parallel::stopCluster(cl[k]), silent = TRUE)`",
                      "(parallel::stopCluster(cl) itself fails at a dead worker)")

# --- parallel clusters ----------------------------------------------------------

# parallel's own functions have no deadline, and when a worker dies they
# cannot say which one or what it was doing.  So, where the workers are
# reached by sockets (makePSOCKcluster(), makeForkCluster() and parallelly's
# makeClusterPSOCK()), each partition is a future of the future package on
# one worker of the caller's cluster (future::ClusterFuture() with that
# worker alone as its `workers`), launched with future::run() and watched
# with future::resolved(): one partition per free worker at a time, each with
# its deadline.  The caller's future::plan() is left as it is.
# The futures are persistent (future would otherwise empty the worker's
# global environment, the caller's variables there included), carry no
# globals (the partition travels inside the expression, so that launching
# one is a single message to the worker and nothing waits for an answer),
# and leave nothing behind in the worker's global environment
# (tidy_worker()).  With a deadline, every worker must first answer a
# trivial future within it (once a call, all at the same time), and each
# later partition goes to a worker that has just given a result: writing a
# data frame's rows to a stopped worker would block for ever.  The workers
# need the future package, as they need this one.
# `avoid`, one worker per partition (or NA), names the worker a partition
# should not go to while another is free (the one it failed on).  The
# results carry the worker that gave each as their "workers" attribute.
# With `tolerate` (the caller will send failed partitions again), a worker
# that dies, cannot be reached or misses its deadline is set aside (marked
# out of step, as always) and its partition comes back as a partition error
# of kind "cluster"; the other workers go on, and only when none is left
# does the call stop.
run_on_cluster <- function(parts, FUN, args, cluster, timeout, avoid = NULL, tolerate = FALSE) {
  if (!inherits(cluster, "SOCKcluster") || !requireNamespace("future", quietly = TRUE)) {
    if (!is.null(timeout)) {
      arg_fail("timeout", paste("needs a cluster whose workers are reached by sockets",
                                "(makePSOCKcluster(), makeForkCluster()) and the future package"))
    }
    return(run_with_parallel(parts, FUN, args, cluster))
  }
  n <- length(parts)
  results <- vector("list", n)
  if (n == 0L) return(results)
  ran_on <- rep(NA_integer_, n)
  if (is.null(avoid)) avoid <- rep(NA_integer_, n)
  busy <- integer(length(cluster))     # partition each worker is folding, 0 if idle
  since <- numeric(length(cluster))    # when it was sent
  futures <- vector("list", length(cluster))
  lost <- rep(FALSE, length(cluster))
  fail <- function(k, i, what) {
    force(i)
    # The other workers get a moment to finish their partitions (their
    # results are dropped), so that they stay in step; those that do not
    # are marked with this one.
    others <- setdiff(which(busy > 0L), k)
    until <- elapsed() + 1
    while (length(others) > 0L && elapsed() < until) {
      for (j in others) {
        done <- tryCatch(future::resolved(futures[[j]]), error = function(e) NA)
        if (isFALSE(done)) next
        others <- setdiff(others, j)
        if (is.na(done) || !drop_result(futures[[j]], cluster[j])) next
        busy[j] <<- 0L
      }
    }
    abandon(cluster[c(k, which(busy > 0L))])
    busy[] <<- 0L
    abort_cluster(sprintf("%s: cluster worker %d %s; %s", partition_label(parts, i), k, what,
                          restart_hint))
  }
  # Left by an error or an interrupt with partitions still out, the workers
  # would answer a later call with these results: they are out of step.
  on.exit(if (any(busy > 0L)) abandon(cluster[busy > 0L]), add = TRUE)
  # Worker k lost (i: its partition, 0 for none): the call stops (fail()),
  # or with `tolerate` goes on without it while another worker is left.
  # Returns TRUE when the call goes on.
  lose <- function(k, i, what) {
    force(i)  # (often busy[k], which is cleared below)
    if (!tolerate || all(lost | seq_along(lost) == k)) fail(k, if (i > 0L) i else k, what)
    abandon(cluster[k])
    lost[k] <<- TRUE
    busy[k] <<- 0L
    futures[k] <<- list(NULL)
    if (i > 0L) {
      results[i] <<- list(structure(list(message = sprintf("cluster worker %d %s", k, what),
                                         kind = "cluster"),
                                    class = "tolvane_partition_error"))
      ran_on[i] <<- k
    }
    TRUE
  }

  # Before its first partition, a worker marked in an earlier call must
  # answer a trivial future at once (a new cluster may reuse a broken one's
  # connection number and port: one that answers is a new, healthy one), and
  # with a deadline every worker must answer one within it.  Later, each
  # partition goes to a worker that has just given a result.
  check_workers <- function(ks) {
    marked <- vapply(ks, function(k) is_marked(cluster[k]), NA)
    asked <- marked | !is.null(timeout)
    if (!any(asked)) return(invisible())
    ks <- ks[asked]
    marked <- marked[asked]
    waits <- if (is.null(timeout)) rep(2, length(ks)) else ifelse(marked, min(2, timeout), timeout)
    answered <- answer_pings(cluster[ks], waits)
    for (j in which(answered & marked)) unmark(cluster[ks[j]])
    for (j in which(!answered)) {
      lose(ks[j], 0L, if (marked[j]) {
        paste("failed or was left out of step in an earlier call (it died, was stopped,",
              "timed out, or still held a partition when another worker failed)")
      } else {
        sprintf(paste("did not answer within the timeout of %g seconds before its",
                      "partition was sent: it is stopped or hung"), timeout)
      })
    }
    invisible()
  }
  send <- function(k, i) {
    # (Busy from here: interrupted while it is sent, it is out of step.)
    busy[k] <<- i
    ran_on[i] <<- k
    since[k] <<- elapsed()
    payload <- serialize(list(FUN, parts[[i]], args), NULL)
    made <- tryCatch(future::run(worker_future(cluster[k], as.call(list(remote_call, payload)),
                                               sprintf("tolvane-partition-%d", i))),
                     error = function(e) e)
    if (inherits(made, "error")) {
      lose(k, i, sprintf("cannot be reached (%s): it has died or was stopped", future_reason(made)))
      return(invisible())
    }
    futures[[k]] <<- made
    since[k] <<- elapsed()
  }
  # The result of worker k's partition; the worker is idle again.
  collect <- function(k) {
    i <- busy[k]
    value <- tryCatch(future::value(futures[[k]]), error = function(e) e)
    if (inherits(value, "FutureError")) {
      return(lose(k, i, sprintf("died while folding it (%s)", future_reason(value))))
    }
    tidy <- tryCatch(parallel::clusterCall(cluster[k], tidy_worker), error = function(e) e)
    if (inherits(tidy, "error")) {
      return(lose(k, i, sprintf("died after folding it (%s)", conditionMessage(tidy))))
    }
    busy[k] <<- 0L
    futures[k] <<- list(NULL)
    if (inherits(value, "error")) {
      abort_cluster(sprintf("%s: cluster worker %d failed: %s", partition_label(parts, i), k,
                            conditionMessage(value)))
    }
    results[i] <<- list(value)
    FALSE
  }

  # The workers the first partitions go to: the first n, or with partitions
  # to keep off some workers, any.
  first <- if (tolerate || any(!is.na(avoid))) {
    seq_along(cluster)
  } else {
    seq_len(min(n, length(cluster)))
  }
  check_workers(first)
  if (!tolerate) {
    check_versions(cluster[first])
  } else {
    # (Another version stops the call; a worker that cannot answer is lost.)
    for (k in first[!lost[first]]) {
      asked <- tryCatch(check_versions(cluster[k]), tolvane_error_cluster = function(e) e)
      if (inherits(asked, "tolvane_error_version")) stop(asked)
      if (inherits(asked, "tolvane_error_cluster")) {
        lose(k, 0L, sprintf("cannot be reached: %s", conditionMessage(asked)))
      }
    }
  }
  queue <- seq_len(n)
  # The next partition for worker k: the first waiting one that did not
  # fail on k, else the first.
  take <- function(k, strict = FALSE) {
    j <- which(is.na(avoid[queue]) | avoid[queue] != k)[1L]
    if (is.na(j)) {
      if (strict) return(NA_integer_)
      j <- 1L
    }
    i <- queue[j]
    queue <<- queue[-j]
    i
  }
  # At the start every worker is free: a partition goes to one it did not
  # fail on, and to that one only if no other is left.
  for (strict in c(TRUE, FALSE)) {
    for (k in first[busy[first] == 0L & !lost[first]]) {
      if (length(queue) == 0L) break
      i <- take(k, strict)
      if (!is.na(i)) send(k, i)
    }
  }
  while (any(busy > 0L)) {
    # (resolved() waits a little on each worker's connection.)
    for (k in which(busy > 0L)) {
      done <- tryCatch(future::resolved(futures[[k]]), error = function(e) e)
      if (inherits(done, "error")) {
        lose(k, busy[k], sprintf("died while folding it (%s)", future_reason(done)))
        next
      }
      if (!isTRUE(done)) next
      if (isTRUE(collect(k))) next
      if (length(queue) > 0L) send(k, take(k))
    }
    if (!is.null(timeout)) {
      out <- which(busy > 0L)
      late <- out[since[out] + timeout <= elapsed()]
      if (length(late) > 0L) {
        k <- late[which.min(since[late])]
        lose(k, busy[k], timed_out(cluster[[k]], timeout))
      }
    }
    # A worker lost with partitions waiting: the others take them as they
    # come free; one idle already (none left to give it) takes one now.
    if (length(queue) > 0L && any(lost)) {
      for (k in first[busy[first] == 0L & !lost[first]]) {
        if (length(queue) == 0L) break
        send(k, take(k))
      }
      if (length(queue) > 0L && !any(busy > 0L)) {
        abort_cluster(sprintf("%s: no cluster worker is left to fold it; %s",
                              partition_label(parts, queue[1L]), restart_hint))
      }
    }
  }
  attr(results, "workers") <- ran_on
  results
}

# The version of this package a worker loads must be the caller's: the
# partition, the model and the functions sent to it are this version's.
# Each worker is asked once a session (by its connection), before its first
# partition is sent; a worker that cannot load the package says so.
check_versions <- function(nodes) {
  keys <- node_keys(nodes)
  ask <- which(!(keys %in% cluster_registry$versions))
  if (length(ask) == 0L) return(invisible())
  theirs <- tryCatch(parallel::clusterCall(nodes[ask], worker_version), error = function(e) e)
  if (inherits(theirs, "error")) {
    abort_cluster(sprintf("a cluster worker did not say which version of tolvane it has: %s; %s",
                          conditionMessage(theirs), restart_hint))
  }
  for (j in seq_along(ask)) {
    check_version(theirs[[j]], sprintf("cluster worker %d", ask[j]))
    cluster_registry$versions <- union(cluster_registry$versions, keys[ask[j]])
  }
  invisible()
}

# The error for a worker (`who`) whose tolvane is version `v` (NA: it has
# none it can load), unless v is this session's.
check_version <- function(v, who) {
  mine <- as.character(utils::packageVersion("tolvane"))
  if (identical(v, mine)) return(invisible())
  abort_cluster(sprintf(paste("%s %s, where this session has tolvane %s: a partition is folded",
                              "by the caller's version; install tolvane %s on the worker or set",
                              "its .libPaths()"),
                        who, if (is.na(v)) "cannot load tolvane" else sprintf("has tolvane %s", v),
                        mine, mine),
                class = "tolvane_error_version")
}

# What a worker says of its tolvane: its version, or NA where it cannot be
# loaded (in the base environment, so that it unserialises anywhere).
worker_version <- function() {
  if (!requireNamespace("tolvane", quietly = TRUE)) return(NA_character_)
  as.character(utils::packageVersion("tolvane"))
}
environment(worker_version) <- baseenv()

# A future of `expr` on the one worker `node` (a cluster of one node).
# future keeps its record of a cluster's busy workers under the cluster's
# "name" attribute: a name of its own for each worker, new once a future of
# this package was left unfinished on some worker, keeps such a future (it
# will never be collected) from holding up a later call, also on a new
# cluster that reuses the connection.
worker_future <- function(node, expr, label) {
  attr(node, "name") <- sprintf("tolvane %s %d", connection_key(node[[1L]]$con),
                                cluster_registry$generation)
  future::ClusterFuture(expr, substitute = FALSE, globals = FALSE, packages = NULL,
                        persistent = TRUE, workers = node, seed = NULL, stdout = NA,
                        conditions = c("message", "warning"), label = label)
}

# What a failed future says went wrong with its worker: the reason future
# quotes ("The reason reported was '...'"), else its whole message.
future_reason <- function(e) {
  msg <- conditionMessage(e)
  reason <- regmatches(msg, regexec("reason reported was .([^\u2019']*)", msg))[[1L]]
  if (length(reason) == 2L && nzchar(reason[2L])) return(reason[2L])
  sub("[.]?\\s*$", "", strsplit(msg, "\n", fixed = TRUE)[[1L]][1L])
}

# Whether each idle worker of the cluster `nodes` answers a
# trivial future within its `waits` seconds with that future's own value (a
# worker still busy with an old partition answers with the old result, a
# stopped one not at all).  The futures go out together and are waited on
# together; launching one is one short message, which cannot block.
answer_pings <- function(nodes, waits) {
  answered <- rep(NA, length(nodes))
  # (A future left unanswered stays on its worker, an interrupt included:
  # the worker is out of step.)
  on.exit(if (!isTRUE(all(answered))) abandon(nodes[!(answered %in% TRUE)]))
  pings <- vector("list", length(nodes))
  tokens <- character(length(nodes))
  for (j in seq_along(nodes)) {
    cluster_registry$calls <- cluster_registry$calls + 1
    tokens[j] <- sprintf("tolvane-ping-%d-%.0f", Sys.getpid(), cluster_registry$calls)
    pings[j] <- list(tryCatch(
      future::run(worker_future(nodes[j], as.call(list(remote_call, NULL, tokens[j])),
                                "tolvane-ping")),
      error = function(e) NULL))
    if (is.null(pings[[j]])) answered[j] <- FALSE
  }
  until <- elapsed() + waits
  while (anyNA(answered)) {
    for (j in which(is.na(answered))) {
      done <- tryCatch(future::resolved(pings[[j]]), error = function(e) NA)
      if (is.na(done)) {
        answered[j] <- FALSE
      } else if (done) {
        value <- tryCatch(suppressWarnings(suppressMessages(future::value(pings[[j]]))),
                          error = function(e) NULL)
        answered[j] <- identical(value, tokens[j]) &&
          isTRUE(tryCatch(parallel::clusterCall(nodes[j], tidy_worker)[[1L]],
                          error = function(e) FALSE))
      } else if (elapsed() >= until[j]) {
        answered[j] <- FALSE
      }
    }
  }
  answered
}

# Collects a resolved future's value and tidies its worker, for nothing:
# TRUE if the worker is in step again.
drop_result <- function(f, node) {
  tryCatch({
    suppressWarnings(suppressMessages(future::value(f)))
    TRUE
  }, FutureError = function(e) FALSE, error = function(e) TRUE) &&
    isTRUE(tryCatch(parallel::clusterCall(node, tidy_worker)[[1L]], error = function(e) FALSE))
}

# What the late worker is, as far as parallelly can tell (it knows the
# process of the workers of its own clusters; of parallel's own workers it
# says NA): one found alive is ended, since it can no longer be used.
timed_out <- function(node, timeout) {
  what <- "it is stopped, hung or too slow"
  alive <- if (requireNamespace("parallelly", quietly = TRUE)) {
    tryCatch(parallelly::isNodeAlive(node), error = function(e) NA)
  } else {
    NA
  }
  if (identical(alive, FALSE)) {
    what <- "its process has died"
  } else if (isTRUE(alive)) {
    ended <- tryCatch(parallelly::killNode(node, signal = tools::SIGKILL), error = function(e) NA)
    if (isTRUE(ended)) what <- paste(what, "(its process was ended)")
  }
  sprintf("gave no result within the timeout of %g seconds: %s", timeout, what)
}

# What runs on the worker, inside the future: the package is loaded before
# the function and its arguments are unserialised (a function of the
# package's namespace cannot be unserialised where the package cannot be
# loaded).  First it keeps the worker's own variables of the names that
# future's wrapper may set or remove in the global environment, for
# tidy_worker() to put back.  With a token, it only returns the token (the
# trivial future of answers_ping()).  Both live in the base environment so
# that they unserialise anywhere.
remote_call <- function(payload, token = NULL) {
  g <- globalenv()
  wrapper <- c("opts", "args", "names", "old_names", "NAMES", "envs", "common", "added", "removed")
  kept <- wrapper[vapply(wrapper, exists, NA, envir = g, inherits = FALSE)]
  assign("...tolvane.kept", mget(kept, envir = g), envir = g)
  if (!is.null(token)) return(token)
  if (!requireNamespace("tolvane", quietly = TRUE)) {
    stop(paste("the tolvane package cannot be loaded on this worker: install it there, or set",
               "the worker's .libPaths()"))
  }
  call <- unserialize(payload)
  do.call(call[[1L]], c(list(call[[2L]]), call[[3L]]))
}
environment(remote_call) <- baseenv()

# Called on the worker once a future's value is back: removes what future's
# wrapper left in its global environment and puts back the worker's own
# variables it overwrote.
tidy_worker <- function() {
  g <- globalenv()
  kept <- get0("...tolvane.kept", envir = g, inherits = FALSE)
  left <- grep("^[.][.][.](future|tolvane)[.]", ls(g, all.names = TRUE), value = TRUE)
  if (is.list(kept)) {
    wrapper <- c("opts", "args", "names", "old_names", "NAMES", "envs", "common", "added",
                 "removed")
    left <- c(left, setdiff(intersect(wrapper, ls(g, all.names = TRUE)), names(kept)))
  }
  rm(list = left, envir = g)
  if (is.list(kept)) for (name in names(kept)) assign(name, kept[[name]], envir = g)
  TRUE
}
environment(tidy_worker) <- baseenv()

# Workers found dead or out of step in this session, by their connection
# (ids); how many trivial futures were sent (calls); how many times a future
# was left unfinished on a worker (generation, see worker_future()).
cluster_registry <- new.env(parent = emptyenv())
cluster_registry$ids <- character()
cluster_registry$calls <- 0
cluster_registry$generation <- 0L
cluster_registry$versions <- character()

# A connection's identity: its address in memory and its description (the
# host and port), since the memory of a closed connection may be reused.
connection_key <- function(con) {
  description <- tryCatch(summary(con)$description, error = function(e) "")
  paste(format(attr(con, "conn_id")), description)
}

node_keys <- function(nodes) vapply(nodes, function(node) connection_key(node$con), "")

is_marked <- function(node) node_keys(node) %in% cluster_registry$ids

unmark <- function(node) {
  cluster_registry$ids <- setdiff(cluster_registry$ids, node_keys(node))
}

# Workers left with a future that will not be collected: out of step.
abandon <- function(nodes) {
  cluster_registry$ids <- union(cluster_registry$ids, node_keys(nodes))
  cluster_registry$generation <- cluster_registry$generation + 1L
}

# Clusters of other kinds (MPI and the like): parallel's own load balancing.
run_with_parallel <- function(parts, FUN, args, cluster) {
  worker_failed <- function(e) {
    abort_cluster(sprintf("a cluster worker failed while folding partitions: %s; %s",
                          conditionMessage(e), restart_hint))
  }
  versions <- tryCatch(parallel::clusterCall(cluster, worker_version), error = worker_failed)
  loaded <- !is.na(unlist(versions))
  if (!all(loaded)) {
    abort_cluster(sprintf("the tolvane package cannot be loaded on cluster worker(s) %s",
                          paste(which(!loaded), collapse = ", ")))
  }
  for (k in seq_along(versions)) check_version(versions[[k]], sprintf("cluster worker %d", k))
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
  # A batch job's failure or deadline cancels the fit's other jobs, still
  # queued or running, which would otherwise hold the scheduler's slots for
  # results nobody collects.
  fail <- function(i, what) {
    who <- future_worker(futures[[i]])
    cancelled <- cancel_batch_jobs(futures[setdiff(running, i)])
    cancel_batch_jobs(futures[i])
    abort_cluster(sprintf("%s: %s %s; %s%s", partition_label(parts, i), who, what,
                          future_hint(futures[[i]]),
                          if (length(cancelled)) {
                            sprintf(" (the fit's other batch jobs, %s, were cancelled)",
                                    paste(cancelled, collapse = ", "))
                          } else {
                            ""
                          }))
  }
  # The label becomes a batch job's name: letters, digits and dashes only.
  launch <- function(i) {
    # The worker's version is compared where the future runs, before the
    # partition is folded (the future carries it already).
    made <- tryCatch(future::future(
      quote({
        here <- as.character(utils::packageVersion("tolvane"))
        if (!identical(here, version)) {
          structure(list(version = here), class = "tolvane_version_mismatch")
        } else {
          do.call(FUN, c(list(part), args))
        }
      }), substitute = FALSE,
      globals = list(FUN = FUN, part = parts[[i]], args = args,
                     version = as.character(utils::packageVersion("tolvane"))),
      packages = "tolvane", label = sprintf("tolvane-partition-%d", i)),
      error = function(e) e)
    if (inherits(made, "error")) {
      cancel_batch_jobs(futures[running])
      abort_cluster(sprintf("%s: the future could not be started: %s; %s",
                            partition_label(parts, i),
                            sub("[.]?\\s*$", "", conditionMessage(made)), future_hint(NULL)))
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
    done <- running[vapply(running, function(i) batch_resolved(futures[[i]]), NA)]
    for (i in done) {
      value <- tryCatch(future::value(futures[[i]]), error = function(e) e)
      if (inherits(value, "error")) fail(i, sprintf("failed: %s", conditionMessage(value)))
      if (inherits(value, "tolvane_version_mismatch")) {
        check_version(value$version,
                      sprintf("%s: %s", partition_label(parts, i), future_worker(futures[[i]])))
      }
      results[i] <- list(value)
      futures[i] <- list(NULL)
    }
    running <- setdiff(running, done)
    if (length(done) == 0L && length(running) > 0L) {
      if (!is.null(timeout)) {
        late <- running[since[running] + timeout < elapsed()]
        if (length(late) > 0L) {
          # The job itself, cancelled, and what the scheduler said of it.
          queued <- batch_job_state(futures[[late[1L]]])
          cancel_batch_jobs(futures[late[1L]])
          fail(late[1L], sprintf("gave no result within the timeout of %g seconds%s", timeout,
                                 describe_batch_state(queued)))
        }
      }
      # (A batch future's state is asked of the scheduler: not too often.)
      Sys.sleep(if (any(vapply(futures[running], is_slurm_future, NA))) 0.5 else 0.05)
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

# A plan of workers (multisession, cluster) keeps a dead worker in its
# cluster for every later future: only a plan set again starts new ones.
# A Slurm job is asked of squeue while it is queued or running: batchtools'
# own check of a job still queued on a node that cannot take it (drained,
# down) waits for its log file for a minute and then fails.
is_slurm_future <- function(f) inherits(f, "BatchtoolsSlurmFuture")

batch_job_id <- function(f) {
  reg <- tryCatch(f$config$reg, error = function(e) NULL)
  if (is.null(reg) || !requireNamespace("batchtools", quietly = TRUE)) return(NULL)
  id <- tryCatch(batchtools::getJobTable(reg = reg)$batch.id, error = function(e) NULL)
  if (length(id) == 1L && !is.na(id)) as.character(id) else NULL
}

# squeue's state of the future's job: list(state, reason, nodes), NULL when
# it is not a Slurm job or squeue no longer lists it (it ended).
batch_job_state <- function(f) {
  if (!is_slurm_future(f) || !nzchar(Sys.which("squeue"))) return(NULL)
  id <- batch_job_id(f)
  if (is.null(id)) return(NULL)
  out <- tryCatch(suppressWarnings(system2("squeue", c("-h", "-j", id, "-o", shQuote("%T|%r|%N")),
                                           stdout = TRUE, stderr = FALSE)),
                  error = function(e) character())
  out <- out[nzchar(out)]
  if (length(out) == 0L) return(NULL)
  fields <- strsplit(out[1L], "|", fixed = TRUE)[[1L]]
  list(id = id, state = fields[1L], reason = if (length(fields) > 1L) fields[2L] else "",
       nodes = if (length(fields) > 2L) fields[3L] else "")
}

batch_resolved <- function(f) {
  queued <- batch_job_state(f)
  if (!is.null(queued) && queued$state %in% c("PENDING", "CONFIGURING", "RUNNING", "SUSPENDED",
                                               "REQUEUED", "RESIZING")) {
    return(FALSE)
  }
  future::resolved(f)
}

# "; batch job 12 was PENDING (ReqNodeNotAvail ...); the nodes: vm drained".
describe_batch_state <- function(queued) {
  if (is.null(queued)) return("")
  nodes <- if (nzchar(Sys.which("sinfo"))) {
    tryCatch(suppressWarnings(system2("sinfo", c("-h", "-o", shQuote("%n %T")), stdout = TRUE,
                                      stderr = FALSE)), error = function(e) character())
  } else {
    character()
  }
  sprintf("; batch job %s was %s%s%s", queued$id, queued$state,
          if (nzchar(queued$reason) && queued$reason != "None") {
            sprintf(" (%s)", queued$reason)
          } else {
            ""
          },
          if (length(nodes)) {
            sprintf("; the scheduler's nodes: %s", paste(nodes, collapse = ", "))
          } else {
            ""
          })
}

# Cancels the batch jobs of `futures` still queued or running; their ids.
# Each future is also taken out of future.batchtools' count of busy
# workers: a future never collected would hold up, and then fail, the next
# fit's futures.
cancel_batch_jobs <- function(futures) {
  ids <- character()
  unregister <- tryCatch(utils::getFromNamespace("unregisterFuture.BatchtoolsFuture",
                                                 "future.batchtools"),
                         error = function(e) NULL)
  for (f in futures) {
    if (is.null(f) || !inherits(f, "BatchtoolsFuture")) next
    id <- batch_job_id(f)
    if (!is.null(id)) {
      ok <- if (is_slurm_future(f) && nzchar(Sys.which("scancel"))) {
        !is.null(batch_job_state(f)) &&
          tryCatch(system2("scancel", id, stdout = FALSE, stderr = FALSE) == 0L,
                   error = function(e) FALSE)
      } else {
        tryCatch({
          suppressMessages(batchtools::killJobs(reg = f$config$reg))
          TRUE
        }, error = function(e) FALSE)
      }
      if (ok) ids <- c(ids, id)
    }
    if (is.function(unregister)) try(unregister(f), silent = TRUE)
  }
  ids
}

future_hint <- function(f) {
  workers_plan <- inherits(future::plan("next"), c("cluster", "multisession"))
  if (!is.null(f$node) || (is.null(f) && workers_plan)) {
    return(paste("a worker of the plan may have died: set the plan again, as it was set",
                 "(e.g. future::plan(future::multisession, workers = 4)), to start new workers,",
                 "and fit again"))
  }
  "fit again once the workers or the scheduler can run it"
}
