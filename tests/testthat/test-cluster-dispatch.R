# Partitions on the caller's own parallel cluster go out as futures, one
# worker at a time: the caller's plan and its workers, the cluster's workers
# and what they hold, the random stream and the options are as they were
# after a fit, and a worker left behind by a timeout is refused, not used.

test_that(paste("a fit on the caller's cluster leaves the plan, its workers, the cluster's",
                "workers and the session as they were"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  d <- scale_data(n = 900)
  files <- write_csv_parts(d, 3)
  on.exit(unlink(dirname(files[1]), recursive = TRUE), add = TRUE)
  f <- y ~ x1 + x2 + g
  levels <- list(g = c("a", "b", "c"))
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  planned <- parallel::makeForkCluster(1)
  on.exit(parallel::stopCluster(planned), add = TRUE)
  old <- future::plan(future::cluster, workers = planned)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  plan_before <- future::plan()
  planned_pid <- parallel::clusterCall(planned, Sys.getpid)[[1L]]
  # The caller's own variables on the workers, of the names future's wrapper
  # uses among them.
  parallel::clusterCall(cl, function() {
    assign("opts", "the caller's", globalenv())
    assign("args", 1:3, globalenv())
    assign("counter", 7, globalenv())
    NULL
  })
  held <- function() {
    parallel::clusterCall(cl, function() {
      g <- globalenv()
      list(pid = Sys.getpid(), names = ls(g, all.names = TRUE),
           values = mget(c("opts", "args", "counter"), envir = g))
    })
  }
  workers_before <- held()
  set.seed(5)
  failing <- list(function() NULL, function() stop("source offline"))
  fits <- list(
    files = quote(foldlm(f, files, xlev = levels, cluster = cl)),
    frame_timeout = quote(foldlm(f, d, cluster = cl, timeout = 60)),
    failing = quote(foldlm(f, failing, cluster = cl, timeout = 60))
  )
  for (name in names(fits)) {
    seed_before <- .Random.seed
    options_before <- options()
    fit <- tryCatch(eval(fits[[name]]), error = function(e) e)
    if (name == "failing") {
      expect_match(conditionMessage(fit),
                   "^partition 2.*chunk function failed at chunk 1: source offline",
                   label = name)
    } else {
      expect_equal(coef(fit), coef(lm(f, d)), tolerance = 1e-12, label = name)
    }
    expect_identical(future::plan(), plan_before, label = name)
    expect_identical(.Random.seed, seed_before, label = name)
    expect_identical(options(), options_before, label = name)
    expect_identical(held(), workers_before, label = name)
    # The plan's worker still runs the caller's futures.
    expect_identical(future::value(future::future(Sys.getpid())), planned_pid, label = name)
  }
  # The caller's cluster is still the caller's to use.
  expect_equal(unlist(parallel::clusterApply(cl, 1:4, function(i) i^2)), (1:4)^2)

  # Warnings and messages of a partition reach the caller, as in this
  # process.
  noisy <- list(function() NULL, local({
    done <- FALSE
    function() {
      if (done) return(NULL)
      done <<- TRUE
      warning("a chunk with a warning")
      d
    }
  }))
  expect_warning(fit <- foldlm(f, noisy, cluster = cl), "a chunk with a warning")
  expect_equal(coef(fit), coef(lm(f, d)), tolerance = 1e-12)
})

test_that(paste("a worker left behind by a timeout is refused on the next fit, the others stay",
                "in step, and a new cluster works"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  d <- scale_data(n = 600)
  f <- y ~ x1 + x2 + g
  restart <- "the cluster must be restarted"
  cl <- parallel::makeForkCluster(2)
  # (Stopped once only: its connections' numbers go to the next cluster.)
  stopped <- FALSE
  on.exit(if (!stopped) stop_cluster(cl), add = TRUE)
  slow <- list(function() NULL, function() {
    Sys.sleep(2)
    NULL
  })
  started <- proc.time()[["elapsed"]]
  expect_error(foldlm(f, slow, cluster = cl, timeout = 0.5),
               sprintf(paste("^partition 2: cluster worker 2 gave no result within the timeout of",
                             "0.5 seconds: it is stopped, hung or too slow; %s"),
                       restart))
  # Still folding the old partition, and later holding its result: either
  # way it would answer out of step.
  for (when in c("busy", "done")) {
    if (when == "done") Sys.sleep(max(0, started + 2.5 - proc.time()[["elapsed"]]))
    expect_error(foldlm(f, d, cluster = cl),
                 sprintf(paste("^partition 2 \\(rows 301-600\\): cluster worker 2 failed or was",
                               "left out of step in an earlier call.*%s"),
                         restart), label = when)
    expect_identical(parallel::clusterCall(cl[1], function() "in step"), list("in step"),
                     label = when)
  }
  stop_cluster(cl)
  stopped <- TRUE
  # A new cluster, on the same connections and ports where the system
  # gives them again.
  fresh <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(fresh), add = TRUE)
  expect_equal(coef(foldlm(f, d, cluster = fresh, timeout = 60)), coef(lm(f, d)), tolerance = 1e-12)
})

test_that("a worker of parallelly's cluster that times out is ended, and named so", {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to see the process")
  lib <- dirname(system.file(package = "tolvane"))
  cl <- parallelly::makeClusterPSOCK(2, rscript_libs = c(lib, "*"))
  on.exit(stop_cluster(cl), add = TRUE)
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1L]]
  slow <- list(function() NULL, function() {
    Sys.sleep(60)
    NULL
  })
  expect_error(foldlm(y ~ x1, slow, cluster = cl, timeout = 1),
               paste("^partition 2: cluster worker 2 gave no result within the timeout of 1",
                     "seconds: it is stopped, hung or too slow \\(its process was ended\\); the",
                     "cluster must be restarted"))
  # Gone, or a zombie nobody reaps.
  status <- sprintf("/proc/%d/status", pid)
  Sys.sleep(0.2)
  expect_true(!file.exists(status) || any(grepl("^State:\\s+Z", readLines(status))))
  # The other worker is still the caller's.
  expect_identical(parallel::clusterCall(cl[1], function() "in step"), list("in step"))
})

# What a fit says to do once a worker was killed is done here as it is
# written, and the next fit works: on a parallel cluster whose first worker
# died (where parallel::stopCluster(cl) stops at once), and on a
# multisession plan (which keeps its dead worker until the plan is set again).
test_that("after a worker is killed, the advice the fit gives works when followed", {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  d <- MASS::Cars93
  fits <- list(
    lm = list(fit = function(cl) foldlm(MPG.city ~ Weight + Origin, d, cluster = cl),
              ref = function() lm(MPG.city ~ Weight + Origin, d)),
    glm = list(fit = function(cl) {
      foldglm(AirBags != "None" ~ Price + Origin, d, family = binomial(), cluster = cl)
    },
               ref = function() glm(AirBags != "None" ~ Price + Origin, d, family = binomial()))
  )
  alive <- function(pids) vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), NA)
  lib <- .libPaths()
  for (name in names(fits)) {
    cl <- parallel::makePSOCKcluster(3)
    on.exit(stop_cluster(cl), add = TRUE)
    parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), lib)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    tools::pskill(pids[1], tools::SIGKILL)
    Sys.sleep(0.3)
    e <- tryCatch(fits[[name]]$fit(cl), error = function(e) e)
    expect_s3_class(e, "tolvane_error_cluster")
    advice <- regmatches(conditionMessage(e), regexpr("`[^`]+`", conditionMessage(e)))
    expect_length(advice, 1L)
    # The advice, run as given, ends the workers that still run ...
    eval(parse(text = gsub("`", "", advice)))
    until <- proc.time()[["elapsed"]] + 10
    while (any(alive(pids)) && proc.time()[["elapsed"]] < until) Sys.sleep(0.1)
    expect_false(any(alive(pids)), label = name)
    # ... and a new cluster fits.
    cl <- parallel::makePSOCKcluster(2)
    on.exit(stop_cluster(cl), add = TRUE)
    parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), lib)
    expect_equal(coef(fits[[name]]$fit(cl)), coef(fits[[name]]$ref()), tolerance = 1e-9,
                 label = name)
  }

  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (name in names(fits)) {
    worker <- future::value(future::future(Sys.getpid()))
    tools::pskill(worker, tools::SIGKILL)
    Sys.sleep(0.3)
    # Not once only: the dead worker stays in the plan until it is set again.
    for (again in 1:2) {
      expect_error(fits[[name]]$fit("future"), "set the plan again",
                   class = "tolvane_error_cluster", label = sprintf("%s, fit %d", name, again))
    }
    future::plan(future::multisession, workers = 2)
    expect_equal(coef(fits[[name]]$fit("future")), coef(fits[[name]]$ref()), tolerance = 1e-9,
                 label = name)
  }
})
