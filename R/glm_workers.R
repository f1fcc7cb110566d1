# foldglm() on workers that keep their rows.  Each worker of a socket
# cluster, or each future of the plan (a batch job on a scheduler), serves
# its partitions for the whole fit: it reads them once (describing them
# where the model is not known yet), keeps their prepared designs (in its
# memory for a data frame, in a pass cache of its own temporary directory
# for a source), and then folds one pass for every set of coefficients it is
# sent.  The master and its workers talk through files in a directory of the
# fit's own that both reach (in `cache_dir`): one command file per worker
# and pass (the coefficients, and the first time the setup, the model and
# the partitions), one result file back (each partition's sums and factor).
# A worker that cannot reach the directory (another machine) says so at
# once, and the fit goes back to sending the partitions on every pass
# (glm_partition_reader()).

# Whether the fit's partitions can be served by persistent workers: a
# socket cluster, or a plan whose futures run elsewhere than in this
# process (a sequential plan would run the worker's loop here).
glm_workers_ok <- function(cluster) {
  if (isFALSE(getOption("tolvane.glm_workers", TRUE))) return(FALSE)
  if (identical(cluster, "future")) {
    plan <- future::plan("next")
    # (A multicore plan where forking is not supported runs its futures here.)
    if (inherits(plan, "multicore") && !future::supportsMulticore()) return(FALSE)
    return(!inherits(plan, c("uniprocess", "sequential")))
  }
  inherits(cluster, "SOCKcluster") && requireNamespace("future", quietly = TRUE)
}

# --- on the worker -----------------------------------------------------------

glm_command_path <- function(dir, server, seq, what = "cmd") {
  file.path(dir, sprintf("%s-%d-%d.rds", what, server, seq))
}

# Writes a value whole: a reader sees the file complete or not at all.
glm_put_file <- function(value, path) {
  tmp <- paste0(path, ".part")
  saveRDS(value, tmp, compress = FALSE)
  if (!file.rename(tmp, path)) {
    unlink(tmp)
    stop(sprintf("cannot write '%s'", path))
  }
  invisible(path)
}

# The worker's loop: waits for its commands in `dir`, in order, and answers
# each; ends when the master writes the stop file, the directory is gone,
# the master's process (on this host) has ended, or the master has not
# touched its heartbeat file (`alive`, every few seconds while it waits for
# answers) for `idle` seconds.  Whatever it kept is removed however it ends.
glm_serve <- function(dir, server, master, idle) {
  if (!dir.exists(dir)) return(structure(list(), class = "tolvane_worker_unreachable"))
  held <- list()
  setup <- NULL
  model <- NULL
  own <- NULL
  on.exit({
    for (h in held) try(glm_worker_drop(h), silent = TRUE)
    if (!is.null(own)) own$remove()
  }, add = TRUE)
  # The worker's own directory for its partitions' pass caches.
  own_dir <- function() {
    if (is.null(own)) own <<- cache_fit_dir(tempdir())
    own$path
  }
  same_host <- identical(master$host, cache_host())
  seq <- 0L
  repeat {
    seq <- seq + 1L
    path <- glm_command_path(dir, server, seq)
    nap <- 0.001
    checked <- elapsed()
    while (!file.exists(path)) {
      if (file.exists(file.path(dir, "stop")) || !dir.exists(dir)) return(invisible(TRUE))
      if (elapsed() - checked > 1) {
        checked <- elapsed()
        if (same_host && !isTRUE(process_alive(master$pid))) return(invisible(TRUE))
        beat <- file.mtime(file.path(dir, "alive"))
        if (is.na(beat) || difftime(Sys.time(), beat, units = "secs") > idle) {
          return(invisible(TRUE))
        }
      }
      Sys.sleep(nap)
      nap <- min(0.02, nap * 1.5)
    }
    cmd <- readRDS(path)
    unlink(path)
    # Warnings go back with the answer, for the master to give.
    warns <- list()
    out <- tryCatch(withCallingHandlers({
      if (!is.null(cmd$setup)) setup <- cmd$setup
      if (!is.null(cmd$model)) model <- cmd$model
      values <- list()
      for (name in names(cmd$add)) {
        held[[name]] <- glm_worker_take(cmd$add[[name]], setup, dir)
        if (is.null(model)) values[[name]] <- held[[name]]$described
      }
      if (!is.null(cmd$ctx)) {
        ctx <- cmd$ctx
        ctx$family <- setup$family
        for (name in cmd$run) {
          writeLines(name, file.path(dir, sprintf("at-%d", server)))
          h <- held[[name]]
          value <- tryCatch({
            if (is.null(h$reader)) h$reader <- glm_worker_reader(h, setup, model, own_dir)
            h$reader$run(ctx)
          }, error = function(e) {
            structure(list(message = conditionMessage(e), kind = error_kind(e)),
                      class = "tolvane_partition_error")
          })
          held[[name]] <- h
          values[[name]] <- value
        }
      }
      # A partition whose read failed here is sent again elsewhere, if at
      # all (one that only cannot be described alone keeps its rows).
      for (name in names(values)) {
        if (inherits(values[[name]], "tolvane_partition_error") && is.null(values[[name]]$kept)) {
          glm_worker_drop(held[[name]])
          held[[name]] <- NULL
        }
      }
      list(values = values)
    }, warning = function(w) {
      warns[[length(warns) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }), error = function(e) list(error = conditionMessage(e)))
    out$warnings <- warns
    glm_put_file(out, glm_command_path(dir, server, seq, "res"))
  }
}

# A partition taken by a worker.  A source whose model is not known yet is
# described at once, its raw chunks kept in the fit's directory (the master
# describes all partitions together from them when they do not describe
# alike); `described` is the model, or the partition's error (with
# `complete`, the source was read to its end and only its description
# failed).
glm_worker_take <- function(part, setup, dir) {
  h <- list(part = part, source = NULL, raw = NULL, reader = NULL, described = NULL)
  if (!isTRUE(part$describe)) return(h)
  if (is.data.frame(part$data)) {
    # (The master has the rows, to describe them with the others.)
    h$described <- tryCatch({
      glm_describe_frame(setup$request, part$data, part$extras, native = TRUE)$description
    }, error = function(e) {
      structure(list(message = conditionMessage(e), kind = error_kind(e), kept = "frame"),
                class = "tolvane_partition_error")
    })
    return(h)
  }
  ended <- FALSE
  h$described <- tryCatch({
    h$source <- chunk_source(part$data, setup$chunk_rows, setup$read)
    h$raw <- raw_cache_new(dir, "foldglm-chunks-")
    source <- h$source
    seen <- list(next_chunk = function() {
      chunk <- source$next_chunk()
      if (is.null(chunk)) ended <<- TRUE
      chunk
    }, where = source$where)
    model <- glm_describe_source(setup$request, seen, setup$chunk_rows, keep = h$raw$keep)
    attr(model, "kept") <- h$raw$kept()
    model
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e),
                   kept = if (ended && !is.null(h$raw)) h$raw$kept()),
              class = "tolvane_partition_error")
  })
  h
}

# The reader of a partition taken, once the fit's model is known.
glm_worker_reader <- function(h, setup, model, own_dir) {
  part <- h$part
  if (is.data.frame(part$data)) return(glm_frame_reader(part$data, setup, model, part$extras))
  fresh <- is.null(h$source)
  source <- if (fresh) chunk_source(part$data, setup$chunk_rows, setup$read) else h$source
  cache <- isTRUE(setup$worker_cache)
  reader <- glm_source_reader(source, setup, model, cache = cache,
                              cache_dir = if (cache) own_dir() else tempdir(),
                              fresh = fresh || !is.null(h$raw), raw = h$raw)
  list(run = reader$run, close = function() {
    reader$close()
    source$close()
  })
}

glm_worker_drop <- function(h) {
  if (!is.null(h$reader)) {
    h$reader$close()
  } else {
    if (!is.null(h$raw)) h$raw$remove()
    if (!is.null(h$source)) h$source$close()
  }
  invisible(NULL)
}

# A source over raw chunks kept by workers (raw_cache_new()'s kept()),
# in partition order: the master's description of partitions together.
glm_kept_source <- function(kept, chunk_rows) {
  i <- 1L
  j <- 0L
  rd <- NULL
  frame <- NULL
  where <- ""
  list(
    next_chunk = function() {
      repeat {
        if (i > length(kept)) return(NULL)
        k <- kept[[i]]
        if (is.data.frame(k)) {
          # A data frame partition, in chunks as a partition of rows is read.
          if (is.null(frame)) frame <<- chunk_source(k, chunk_rows)
          chunk <- frame$next_chunk()
          if (!is.null(chunk)) {
            where <<- frame$where()
            return(chunk)
          }
          frame <<- NULL
          i <<- i + 1L
          next
        }
        if (is.null(rd)) {
          rd <<- cache_reader(k$path, cache_bad(k$path, k$ends), k$ends)
          j <<- 0L
        }
        if (j < length(k$labels)) {
          j <<- j + 1L
          rd$start()
          where <<- k$labels[j]
          return(rd$value())
        }
        rd$close()
        rd <<- NULL
        i <<- i + 1L
      }
    },
    where = function() where,
    close = function() if (!is.null(rd)) rd$close()
  )
}

# --- on the master -------------------------------------------------------------

# The reader of glm_partition_reader()'s kind (run(ctx), model(), close())
# over persistent workers, or NULL when they cannot serve this fit (a
# worker cannot reach the fit's directory): the caller then sends the
# partitions on every pass.  `cache_dir` is where the fit's directory is
# made; `cache`, whether a worker keeps its sources' designs between passes
# (otherwise it reads its sources again on each).
glm_worker_reader_for <- function(parts, setup, cluster, model, cache, cache_dir) {
  check_remote_parts(parts)
  n <- length(parts)
  on_cluster <- !identical(cluster, "future")
  retries <- setup$retries %||% 0L
  timeout <- setup$timeout
  session <- cache_fit_dir(cache_dir)
  # (The workers' working directory may be another.)
  session$path <- normalizePath(session$path, mustWork = TRUE)
  setup$worker_cache <- cache
  setup$bars <- FALSE
  for (i in seq_len(n)) parts[[i]]$index <- i
  # Worker (server) s: its future, its node on a cluster, its partitions,
  # the number of its last command, whether it holds the setup and model.
  servers <- list()
  owner <- integer(n)
  history <- vector("list", n)
  tries <- integer(n)
  idle <- max(600, 10 * (timeout %||% 0))
  master <- list(host = cache_host(), pid = Sys.getpid())
  closed <- FALSE
  close <- function() {
    if (closed) return(invisible(NULL))
    closed <<- TRUE
    file.create(file.path(session$path, "stop"))
    glm_workers_collect(servers, cluster)
    session$remove()
    invisible(NULL)
  }
  handed <- FALSE
  on.exit(if (!handed) close(), add = TRUE)
  heartbeat <- file.path(session$path, "alive")
  file.create(heartbeat)
  last_beat <- elapsed()

  count <- if (on_cluster) {
    length(cluster)
  } else {
    w <- future::nbrOfWorkers()
    if (is.finite(w)) max(1L, as.integer(w)) else n
  }
  ks <- if (on_cluster) {
    glm_workers_pick(cluster, min(n, count), timeout, tolerate = retries > 0L)
  } else {
    seq_len(min(n, count))
  }
  # Each worker serves a run of neighbouring partitions.
  groups <- split(seq_len(n), ceiling(seq_len(n) * length(ks) / n))
  launch <- function(s, k) {
    args <- list(session$path, s, master, idle)
    made <- if (on_cluster) {
      payload <- serialize(list(glm_serve, args[[1L]], args[-1L]), NULL)
      tryCatch(future::run(worker_future(cluster[k], as.call(list(remote_call, payload)),
                                         sprintf("tolvane-worker-%d", s))),
               error = function(e) e)
    } else {
      tryCatch(future::future(
        quote({
          here <- as.character(utils::packageVersion("tolvane"))
          if (!identical(here, version)) {
            structure(list(version = here), class = "tolvane_version_mismatch")
          } else {
            do.call(FUN, args)
          }
        }), substitute = FALSE,
        globals = list(FUN = glm_serve, args = args,
                       version = as.character(utils::packageVersion("tolvane"))),
        packages = "tolvane", label = sprintf("tolvane-worker-%d", s)),
        error = function(e) e)
    }
    if (inherits(made, "error")) {
      abort_cluster(sprintf("the worker for %s could not be started: %s; %s",
                            partition_label(parts, groups[[s]][1L]),
                            sub("[.]?\\s*$", "", conditionMessage(made)),
                            if (on_cluster) restart_hint else future_hint(NULL)))
    }
    made
  }
  # Each worker's future is started with its first command waiting for it
  # (see exchange()): a batch job can start reading while the next is
  # submitted.
  for (s in seq_along(ks)) {
    servers[[s]] <- list(future = NULL, node = ks[s], seq = 0L, alive = TRUE, has_setup = FALSE,
                         has_model = FALSE, parts = integer())
    owner[groups[[s]]] <- s
  }
  who <- function(s) {
    if (on_cluster) sprintf("cluster worker %d", servers[[s]]$node)
    else future_worker(servers[[s]]$future)
  }

  # Sends each server s in `todo` (a list by server of list(add, run)) its
  # command for the pass ctx (NULL: only take and describe), and waits for
  # their answers.  Returns the values by partition.
  unreachable <- FALSE
  # What sees each partition's sums as they come (a checkpoint's writer).
  on_value <- NULL
  beat <- function() {
    if (elapsed() - last_beat > 2) {
      Sys.setFileTime(heartbeat, Sys.time())
      last_beat <<- elapsed()
    }
  }
  exchange <- function(todo, ctx) {
    beat()
    values <- vector("list", n)
    since <- numeric(length(servers))
    sent <- integer()
    for (s in seq_along(todo)) {
      job <- todo[[s]]
      if (is.null(job)) next
      srv <- servers[[s]]
      cmd <- list(add = job$add, run = as.character(job$run), ctx = ctx)
      if (!is.null(cmd$ctx)) cmd$ctx$family <- NULL
      if (!srv$has_setup) cmd$setup <- setup
      if (!srv$has_model && !is.null(model)) cmd$model <- model
      srv$seq <- srv$seq + 1L
      glm_put_file(cmd, glm_command_path(session$path, s, srv$seq))
      if (is.null(srv$future)) {
        servers[[s]] <<- srv
        srv$future <- launch(s, srv$node)
      }
      srv$has_setup <- TRUE
      srv$has_model <- !is.null(model)
      srv$parts <- union(srv$parts, as.integer(names(job$add)))
      srv$load <- max(1L, length(job$run) + if (is.null(ctx)) length(job$add) else 0L)
      servers[[s]] <<- srv
      since[s] <- elapsed()
      sent <- c(sent, s)
    }
    nap <- 0.001
    last_check <- elapsed()
    while (length(sent)) {
      got <- FALSE
      for (s in sent) {
        res <- glm_command_path(session$path, s, servers[[s]]$seq, "res")
        if (!file.exists(res)) next
        out <- readRDS(res)
        unlink(res)
        sent <- setdiff(sent, s)
        got <- TRUE
        for (w in out$warnings) warning(w)
        if (!is.null(out$error)) {
          abort_cluster(sprintf("%s failed: %s", who(s), out$error))
        }
        for (name in names(out$values)) {
          v <- out$values[[name]]
          if (inherits(v, "tolvane_partition_error")) {
            v$who <- who(s)
          } else if (!is.null(ctx) && is.function(on_value)) {
            on_value(as.integer(name), v)
          }
          values[as.integer(name)] <- list(v)
        }
      }
      if (!length(sent)) break
      if (!got) {
        beat()
        # The workers' futures are asked less often than the files are
        # looked for (a batch job's state is asked of its scheduler).
        every <- if (on_cluster) 0.2 else 1
        if (elapsed() - last_check >= every) {
          last_check <- elapsed()
          for (s in sent) {
            gone <- glm_worker_gone(servers[[s]]$future)
            if (is.null(gone)) next
            if (inherits(gone, "tolvane_worker_unreachable")) {
              unreachable <<- TRUE
              return(NULL)
            }
            if (inherits(gone, "tolvane_version_mismatch")) {
              check_version(gone$version, who(s))
            }
            sent <- setdiff(sent, s)
            values <- lost(s, values, ctx, gone)
          }
        }
        if (!is.null(timeout)) {
          for (s in sent) {
            if (since[s] + timeout * servers[[s]]$load > elapsed()) next
            sent <- setdiff(sent, s)
            values <- lost(s, values, ctx, NULL)
          }
        }
        Sys.sleep(nap)
        nap <- min(0.01, nap * 1.5)
      }
    }
    values
  }
  # Server s died (`gone`, what its future said) or missed its deadline
  # (NULL): its partitions of this exchange come back as partition errors
  # of kind "cluster" when they may be tried again, else the fit stops.
  lost <- function(s, values, ctx, gone) {
    srv <- servers[[s]]
    at <- suppressWarnings(tryCatch(as.integer(readLines(file.path(session$path,
                                                                   sprintf("at-%d", s)))),
                                    error = function(e) NA_integer_))
    mine <- srv$parts
    first <- if (length(at) == 1L && !is.na(at) && at %in% mine) at else mine[1L]
    what <- if (is.null(gone)) {
      if (on_cluster) {
        timed_out(cluster[[srv$node]], timeout)
      } else {
        queued <- batch_job_state(srv$future)
        sprintf("gave no result within the timeout of %g seconds%s", timeout,
                describe_batch_state(queued))
      }
    } else if (on_cluster && inherits(gone, "FutureError")) {
      sprintf("died while folding it (%s)", future_reason(gone))
    } else {
      sprintf("failed: %s", conditionMessage(gone))
    }
    srv$alive <- FALSE
    if (on_cluster) abandon(cluster[srv$node])
    if (!on_cluster) cancel_batch_jobs(list(srv$future))
    servers[[s]] <<- srv
    left <- any(vapply(servers, `[[`, NA, "alive"))
    if (retries == 0L || !left || any(tries[mine] >= retries)) {
      others <- if (!on_cluster) {
        alive <- Filter(function(x) x$alive, servers)
        cancel_batch_jobs(lapply(alive, `[[`, "future"))
      }
      abort_cluster(sprintf("%s: %s %s; %s%s", partition_label(parts, first), who(s), what,
                            if (on_cluster) restart_hint else future_hint(srv$future),
                            if (length(others)) {
                              sprintf(" (the fit's other batch jobs, %s, were cancelled)",
                                      paste(others, collapse = ", "))
                            } else {
                              ""
                            }))
    }
    for (i in mine) {
      values[i] <- list(structure(list(message = sprintf("%s %s", who(s), what), kind = "cluster",
                                       who = who(s)),
                                  class = "tolvane_partition_error"))
    }
    owner[mine] <<- 0L
    values
  }
  # Partitions `bad` failed (values holds their errors): each goes to
  # another live worker (the least loaded), which reads it again.
  reassign <- function(bad, values) {
    for (i in bad) {
      history[[i]] <<- c(history[[i]], list(values[[i]]))
      tries[i] <<- tries[i] + 1L
      was <- owner[i]
      if (was > 0L) servers[[was]]$parts <<- setdiff(servers[[was]]$parts, i)
      alive <- which(vapply(servers, `[[`, NA, "alive"))
      others <- setdiff(alive, was)
      pick <- if (length(others)) others else alive
      loads <- vapply(pick, function(s) length(servers[[s]]$parts), 0L)
      owner[i] <<- pick[which.min(loads)]
    }
  }
  # Fails on partition errors that may not be tried again, with every try.
  fail_on <- function(values, which) {
    for (i in which) {
      e <- values[[i]]
      if (!inherits(e, "tolvane_partition_error")) next
      msg <- e$message
      if (length(history[[i]])) {
        all <- c(history[[i]], list(e))
        msg <- sprintf("failed on all %d tries: %s", length(all), paste(vapply(
          seq_along(all), function(t) {
            sprintf("try %d (%s): %s", t, all[[t]]$who %||% "?", all[[t]]$message)
          }, ""),
          collapse = "; "))
      }
      tolvane_abort(sprintf("%s: %s", partition_name(parts, i), msg), e$kind %||% "data")
    }
  }
  # One round over the partitions `which` (a pass with ctx, or the
  # description), with their retries; the partitions not yet taken by
  # their worker are sent with it.
  round <- function(these, ctx) {
    values <- vector("list", n)
    repeat {
      todo <- vector("list", length(servers))
      for (i in these) {
        s <- owner[i]
        if (is.null(todo[[s]])) todo[[s]] <- list(add = list(), run = integer())
        if (!i %in% servers[[s]]$parts) {
          p <- parts[[i]]
          p$describe <- is.null(model)
          todo[[s]]$add[[as.character(i)]] <- p
        }
        if (!is.null(ctx)) todo[[s]]$run <- c(todo[[s]]$run, i)
      }
      got <- exchange(todo, ctx)
      if (is.null(got)) return(NULL)
      values[these] <- got[these]
      # A read that failed (not a description that cannot stand alone) is
      # tried again where retries allow.
      bad <- these[vapply(values[these], function(v) {
        inherits(v, "tolvane_partition_error") && is.null(v$kept)
      }, NA)]
      again <- bad[tries[bad] < retries]
      fail_on(values, setdiff(bad, again))
      # The other partitions of a worker lost in this round, folded there
      # already: they go to another worker for the next round.
      orphans <- setdiff(which(owner == 0L), again)
      if (length(orphans)) reassign(orphans, got)
      if (!length(again)) return(values)
      reassign(again, values)
      these <- again
    }
  }

  # The first round hands each worker its partitions (and describes them
  # where the model is not known): it also tells whether the workers reach
  # the directory.
  described <- round(seq_len(n), NULL)
  if (is.null(described)) return(NULL)
  if (is.null(model)) {
    models <- lapply(described, function(v) {
      if (!inherits(v, "tolvane_partition_error")) attr(v, "kept") <- NULL
      v
    })
    model <- glm_merge_descriptions(parts, models, setup, function() {
      # Every partition's raw chunks (a data frame's rows are here), read
      # in partition order.
      kept <- lapply(seq_len(n), function(i) {
        v <- described[[i]]
        if (is.data.frame(parts[[i]]$data)) parts[[i]]$data
        else if (inherits(v, "tolvane_partition_error")) v$kept
        else attr(v, "kept")
      })
      if (any(vapply(kept, is.null, NA))) stop("a partition's rows were not kept")
      source <- glm_kept_source(kept, setup$chunk_rows)
      on.exit(source$close(), add = TRUE)
      glm_describe_source(setup$request, source, setup$chunk_rows)
    })
  }
  run_parts <- function(ctx, these = seq_len(n), keep = NULL) {
    on_value <<- keep
    on.exit(on_value <<- NULL, add = TRUE)
    results <- round(these, ctx)
    if (is.null(results)) abort_cluster("a worker could not reach the fit's directory")
    results
  }
  run <- function(ctx) glm_merge_partitions(run_parts(ctx))
  reader <- list(
    run = run,
    # Fits iterating together take their passes one after another here.
    run_many = function(ctxs) lapply(ctxs, run),
    run_parts = run_parts,
    model = function() model,
    close = close,
    # How many workers served the fit (for its tests and benchmarks).
    servers = function() length(servers)
  )
  handed <- TRUE
  reader
}

# The cluster's workers that serve a fit, `want` of them: each must have
# this version of the package, and (one marked out of step by an earlier
# call, or every one with a deadline) answer a trivial future at once.
# With `tolerate` (retries), those that cannot are left out.
glm_workers_pick <- function(cluster, want, timeout, tolerate) {
  ks <- if (tolerate) seq_along(cluster) else seq_len(want)
  if (tolerate) {
    ks <- ks[vapply(ks, function(k) {
      asked <- tryCatch(check_versions(cluster[k]), tolvane_error_cluster = function(e) e)
      if (inherits(asked, "tolvane_error_version")) stop(asked)
      !inherits(asked, "tolvane_error_cluster")
    }, NA)]
  } else {
    check_versions(cluster[ks])
  }
  marked <- vapply(ks, function(k) is_marked(cluster[k]), NA)
  if (length(ks) && (any(marked) || !is.null(timeout))) {
    waits <- if (is.null(timeout)) rep(2, length(ks)) else ifelse(marked, min(2, timeout), timeout)
    answered <- answer_pings(cluster[ks], waits)
    for (j in which(answered & marked)) unmark(cluster[ks[j]])
    if (!tolerate && !all(answered)) {
      j <- which(!answered)[1L]
      abort_cluster(sprintf("cluster worker %d %s; %s", ks[j], if (marked[j]) {
        paste("failed or was left out of step in an earlier call (it died, was stopped, timed",
              "out, or still held a partition when another worker failed)")
      } else {
        sprintf("did not answer within the timeout of %g seconds: it is stopped or hung", timeout)
      }, restart_hint))
    }
    ks <- ks[answered]
  }
  if (!length(ks)) {
    abort_cluster(sprintf("no cluster worker is left to fold the partitions; %s", restart_hint))
  }
  ks[seq_len(min(want, length(ks)))]
}

# What the master does with a server's future at the end: its value
# collected (the worker tidied, on a cluster) once it has seen the stop
# file; one that does not end in a few seconds is left out of step (a
# cluster's worker) or cancelled (a batch job).
glm_workers_collect <- function(servers, cluster) {
  on_cluster <- !identical(cluster, "future")
  until <- elapsed() + 5
  left <- which(vapply(servers, function(s) isTRUE(s$alive) && !is.null(s$future), NA))
  while (length(left) && elapsed() < until) {
    for (s in left) {
      f <- servers[[s]]$future
      done <- tryCatch(future::resolved(f), error = function(e) NA)
      if (isFALSE(done)) next
      left <- setdiff(left, s)
      if (is.na(done)) next
      if (on_cluster) {
        if (!drop_result(f, cluster[servers[[s]]$node])) abandon(cluster[servers[[s]]$node])
      } else {
        tryCatch(future::value(f), error = function(e) NULL)
      }
    }
    if (length(left)) Sys.sleep(0.01)
  }
  if (length(left)) {
    if (on_cluster) {
      abandon(cluster[vapply(servers[left], `[[`, 0L, "node")])
    } else {
      cancel_batch_jobs(lapply(servers[left], `[[`, "future"))
    }
  }
  invisible(NULL)
}

# NULL while a server's future runs; once it has ended before it was told
# to stop, what it gave: its error, or its early value (a worker that
# cannot reach the directory, another version of the package).
glm_worker_gone <- function(f) {
  done <- tryCatch(if (is_slurm_future(f)) batch_resolved(f) else future::resolved(f),
                   error = function(e) e)
  if (inherits(done, "error")) return(done)
  if (!isTRUE(done)) return(NULL)
  value <- tryCatch(future::value(f), error = function(e) e)
  if (inherits(value, c("error", "tolvane_worker_unreachable", "tolvane_version_mismatch"))) {
    return(value)
  }
  simpleError("its loop ended before the fit did")
}
