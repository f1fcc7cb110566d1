# The cluster dispatch speaks to workers only through maintained, exported
# functions (parallel's clusterCall() and mcparallel()/mccollect(),
# parallelly's isNodeAlive()/killNode()), never through parallel's own worker
# messages on a node's connection.

# Every call made by `fun` and by the package's functions it calls, in turn:
# list(external = "pkg::name" calls, internal = names of package functions,
# private = ":::" calls and reads of a node's connection).
dispatch_calls <- function(start) {
  ns <- asNamespace("tolvane")
  seen <- character()
  external <- character()
  private <- character()
  todo <- start
  walk <- function(e) {
    if (is.call(e)) {
      head <- e[[1L]]
      if (identical(head, as.name("::"))) {
        external <<- c(external, paste(as.character(e[[2L]]), as.character(e[[3L]]), sep = "::"))
        return()
      }
      if (identical(head, as.name(":::"))) {
        private <<- c(private, paste(deparse(e), collapse = ""))
        return()
      }
      if (is.name(head) && as.character(head) %in% c("$", "[[") && length(e) == 3L &&
          identical(as.character(e[[3L]]), "con")) {
        private <<- c(private, paste(deparse(e), collapse = ""))
      }
      for (part in as.list(e)) if (!missing(part)) walk(part)
    } else if (is.name(e) && nzchar(as.character(e))) {
      # A package function called or handed on (to a worker, say).
      name <- as.character(e)
      if (exists(name, envir = ns, inherits = FALSE) &&
          is.function(get(name, envir = ns)) && !(name %in% c(seen, todo))) {
        todo <<- c(todo, name)
      }
    } else if (is.function(e)) {
      walk(body(e))
    }
  }
  while (length(todo) > 0L) {
    name <- todo[1L]
    todo <- todo[-1L]
    seen <- c(seen, name)
    walk(body(get(name, envir = ns)))
  }
  list(external = unique(external), internal = seen, private = unique(private))
}

test_that("the cluster dispatch uses only exported functions, never a node's connection", {
  calls <- dispatch_calls("run_partitions")
  # The walk reaches the dispatch itself and what runs on the workers.
  expect_true(all(c("run_on_cluster", "cluster_exchange", "remote_call", "worker_in_step",
                    "run_with_parallel", "run_futures") %in% calls$internal))
  expect_identical(calls$private, character())
  pkg <- sub("::.*", "", calls$external)
  fun <- sub(".*::", "", calls$external)
  # (A suggested package that is not installed cannot be asked.)
  exported <- mapply(function(p, f) {
    !requireNamespace(p, quietly = TRUE) || f %in% getNamespaceExports(p)
  }, pkg, fun)
  expect_true(all(exported), info = paste(calls$external[!exported], collapse = ", "))
  expect_true(all(c("parallel::clusterCall", "parallel::clusterApplyLB", "parallel::mcparallel",
                    "parallel::mccollect", "parallelly::isNodeAlive", "parallelly::killNode") %in%
                    calls$external))
  # The functions parallel keeps to itself for its worker loop are not used,
  # nor is a connection written or polled.
  bodies <- paste(unlist(lapply(calls$internal, function(name) {
    deparse(get(name, envir = asNamespace("tolvane")))
  })), collapse = "\n")
  for (word in c("sendCall", "recvOneResult", "recvData", "postNode", "socketSelect",
                 "\"EXEC\"", "\"VALUE\"")) {
    expect_false(grepl(word, bodies, fixed = TRUE), label = word)
  }
})

test_that("a stopped worker of a parallelly cluster is named at the deadline, ended, and its cluster refused", {
  skip_on_os("windows")
  skip_if_not_installed("parallelly")
  d <- scale_data(n = 600)
  files <- write_csv_parts(d, 4)
  on.exit(unlink(dirname(files[1]), recursive = TRUE), add = TRUE)
  f <- y ~ x1 + x2 + g
  levels <- list(g = c("a", "b", "c"))
  lib <- dirname(system.file(package = "tolvane"))
  cl <- parallelly::makeClusterPSOCK(2, rscript_libs = c(lib, "*"), autoStop = FALSE)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    tools::pskill(pids, tools::SIGKILL)
    stop_cluster(cl)
  }, add = TRUE)
  expect_equal(coef(foldlm(f, files, xlev = levels, cluster = cl, timeout = 60)), coef(lm(f, d)),
               tolerance = 1e-12)
  tools::pskill(pids[2], tools::SIGSTOP)
  started <- proc.time()[["elapsed"]]
  expect_error(foldlm(f, files, xlev = levels, cluster = cl, timeout = 5),
               paste("^partition 2 \\('.*part-02.csv'\\): cluster worker 2 did not answer within",
                     "the timeout of 5 seconds: it is stopped, hung or too slow \\(it was ended\\)"),
               class = "tolvane_error_cluster")
  expect_lt(proc.time()[["elapsed"]] - started, 60)
  # (The ended process may take a moment to go.)
  gone <- FALSE
  for (try in 1:50) if (!(gone <- !parallelly::isNodeAlive(cl[[2]]))) Sys.sleep(0.1) else break
  expect_true(gone)
  expect_true(parallelly::isNodeAlive(cl[[1]]))
  expect_error(foldlm(f, files, xlev = levels, cluster = cl),
               "^partition 2 .*cluster worker 2 failed or was left out of step in an earlier call")
  # The healthy worker alone is still in step.
  expect_equal(coef(foldlm(f, files, xlev = levels, cluster = cl[1])), coef(lm(f, d)),
               tolerance = 1e-12)
})
