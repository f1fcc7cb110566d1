# A failed partition sent again (retries = n), and workers whose tolvane is
# another version than the caller's.

# A chunk function over `frame` that fails once, the first time a read from
# the `read`-th on passes row `fail_at`, in any process (the state is in
# files every worker sees: `log` has the process that started each read).
# `fault(state)` is the failure: by default an error, after marking `state`.
fails_once <- function(frame, state, log, read = 1L, fail_at = 40L, size = 20L,
                       fault = function(state) {
                         writeLines("failed", state)
                         stop("the connection to the server was lost")
                       }) {
  force(frame)
  force(state)
  force(log)
  force(fault)
  at <- 0L
  function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      cat(paste(Sys.getpid(), "\n"), file = log, append = TRUE)
      return(invisible(NULL))
    }
    if (at >= fail_at && !file.exists(state) && file.exists(log) &&
        length(readLines(log)) >= read) {
      fault(state)
    }
    if (at >= nrow(frame)) return(NULL)
    chunk <- frame[seq.int(at + 1L, min(at + size, nrow(frame))), , drop = FALSE]
    at <<- at + size
    chunk
  }
}

always_fails <- function(reset = FALSE) {
  if (reset) return(invisible(NULL))
  stop(sprintf("no rows on host %d", Sys.getpid()))
}

test_that("a partition that fails once is read again with retries and the fit equals lm and glm", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  d <- MASS::Boston
  thirds <- split(d, rep(1:3, length.out = nrow(d)))
  f <- medv ~ lstat + rm + chas
  gf <- medv ~ lstat + rm
  ref <- lm(f, d[unlist(lapply(thirds, rownames)), ])
  gref <- glm(gf, Gamma("log"), d)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  for (where in c("in turn", "cluster")) {
    cluster <- if (where == "cluster") cl
    state <- file.path(dir, paste(where, "state"))
    log <- file.path(dir, paste(where, "log"))
    parts <- function(read = 1L) {
      list(frame_chunks(thirds[[1]], 50), fails_once(thirds[[2]], state, log, read), thirds[[3]])
    }
    # Without retries the fit fails, naming the partition and the cause.
    err <- expect_error(foldlm(f, parts(), cluster = cluster), class = "tolvane_error_source",
                        label = where)
    expect_match(conditionMessage(err), "partition 2.*the connection to the server was lost",
                 label = where)
    unlink(c(state, log))
    fit <- foldlm(f, parts(), cluster = cluster, retries = 1)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = where)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = where)
    expect_identical(nobs(fit), nrow(d))
    pids <- as.integer(readLines(log))
    expect_length(pids, 2L)
    # On a cluster the second try goes to the other worker.
    if (where == "cluster") expect_false(pids[1] == pids[2])
    # foldglm: the partition fails once, in an iteration; the fit goes on.
    unlink(c(state, log))
    g <- foldglm(gf, parts(read = 3L), Gamma("log"), cluster = cluster, cache = FALSE, retries = 1)
    expect_glm_parity(g, gref)
    expect_true(file.exists(state))
    unlink(c(state, log))
    expect_error(foldglm(gf, parts(read = 3L), Gamma("log"), cluster = cluster, cache = FALSE),
                 "partition 2: .*the connection to the server was lost", label = where)
  }
  # A partition that fails every time: the error holds every try's error,
  # each with the worker it ran on.
  err <- expect_error(foldlm(f, list(thirds[[1]], always_fails, thirds[[3]]), cluster = cl,
                             retries = 2), class = "tolvane_error_source")
  msg <- conditionMessage(err)
  expect_match(msg, paste("partition 2: failed on all 3 tries: try 1 \\(cluster worker [12]\\):",
                          ".*no rows on host"))
  tries <- regmatches(msg, gregexpr("try [0-9] \\(cluster worker [12]\\)", msg))[[1]]
  expect_length(tries, 3L)
  hosts <- regmatches(msg, gregexpr("no rows on host [0-9]+", msg))[[1]]
  expect_length(unique(hosts), 2L)
  # In one process: every try in the message, without workers.
  err <- expect_error(foldlm(f, list(thirds[[1]], always_fails), retries = 1),
                      "partition 2: failed on all 2 tries: try 1: .*; try 2: ",
                      class = "tolvane_error_source")
  # A chunk function without `reset` fails where it stopped: in this
  # process it is not read again (it would go on from there).
  calls <- 0L
  once <- function() {
    calls <<- calls + 1L
    if (calls == 2L) stop("cut off")
    if (calls > 4L) return(NULL)
    thirds[[2]][seq.int(20L * (calls - 1L) + 1L, 20L * calls), ]
  }
  expect_error(foldlm(f, list(thirds[[1]], once), retries = 1),
               "partition 2: chunk function failed at chunk 2: cut off$",
               class = "tolvane_error_source")
  expect_identical(calls, 2L)
  for (bad in list(-1, 1.5, NA, "2", c(1, 2))) {
    expect_error(foldlm(f, list(thirds[[1]], thirds[[2]]), retries = bad), "'retries'",
                 class = "tolvane_error_argument")
  }
  expect_error(foldlm(medv ~ lstat | chas, d, retries = 1),
               "not available for fits with fixed effects",
               class = "tolvane_error_argument")
})

test_that("with retries a worker that dies is set aside and its partition folded by another", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  d <- MASS::Boston
  thirds <- split(d, rep(1:3, length.out = nrow(d)))
  # A chunk function whose process ends itself, once (in any process), the
  # first time a read from the `read`-th on passes row 40.
  kills_once <- function(frame, state, log, read = 1L) {
    fails_once(frame, state, log, read, fault = function(state) {
      writeLines(as.character(Sys.getpid()), state)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    })
  }
  lib <- dirname(system.file(package = "tolvane"))
  new_cluster <- function() {
    cl <- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
    cl
  }
  cases <- list(
    list(fit = function(parts, cl, retries) {
      foldlm(medv ~ lstat + rm, parts, cluster = cl, retries = retries)
    }, ref = lm(medv ~ lstat + rm, d), read = 1L),
    list(fit = function(parts, cl, retries) {
      foldglm(medv ~ lstat + rm, parts, Gamma("log"), cluster = cl, cache = FALSE,
              retries = retries)
    }, ref = glm(medv ~ lstat + rm, Gamma("log"), d), read = 3L))
  for (case in cases) {
    for (retries in c(0L, 1L)) {
      cl <- new_cluster()
      state <- file.path(dir, "state")
      log <- file.path(dir, "log")
      unlink(c(state, log))
      parts <- list(thirds[[1]], kills_once(thirds[[2]], state, log, case$read), thirds[[3]])
      if (retries == 0L) {
        err <- expect_error(case$fit(parts, cl, retries), class = "tolvane_error_cluster")
        expect_match(conditionMessage(err), "partition 2.*cluster worker [12] died",
                     label = class(case$ref)[1])
      } else {
        fit <- case$fit(parts, cl, retries)
        if (inherits(case$ref, "glm")) {
          expect_glm_parity(fit, case$ref)
        } else {
          expect_equal(coef(fit), coef(case$ref), tolerance = 1e-10)
          expect_identical(nobs(fit), nrow(d))
        }
        # The worker really died; the fit went on on the other.
        expect_true(file.exists(state))
        alive <- vapply(seq_along(cl), function(k) {
          isTRUE(tryCatch(parallel::clusterCall(cl[k], function() TRUE)[[1]],
                          error = function(e) FALSE))
        }, NA)
        expect_identical(sum(alive), 1L)
        # A later fit with retries goes on without the dead worker.
        expect_equal(coef(foldlm(medv ~ lstat, thirds, cluster = cl, retries = 1)),
                     coef(lm(medv ~ lstat, d)), tolerance = 1e-10)
      }
      try(parallel::stopCluster(cl), silent = TRUE)
    }
  }
})

test_that("a worker with another version of tolvane is an error before its partition is sent", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  # A library holding this package's installed files under another version
  # number: what a worker with an older install loads.
  other <- withr::local_tempdir()
  installed <- system.file(package = "tolvane")
  file.copy(installed, other, recursive = TRUE)
  meta <- file.path(other, "tolvane", "Meta", "package.rds")
  info <- readRDS(meta)
  mine <- as.character(utils::packageVersion("tolvane"))
  info$DESCRIPTION[["Version"]] <- "0.0.0.9"
  saveRDS(info, meta)
  desc <- file.path(other, "tolvane", "DESCRIPTION")
  writeLines(sub("^Version: .*", "Version: 0.0.0.9", readLines(desc)), desc)
  d <- MASS::Boston
  halves <- split(d, rep(1:2, length.out = nrow(d)))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(installed)
  parallel::clusterCall(cl[1], function(lib) .libPaths(c(lib, .libPaths())), lib)
  parallel::clusterCall(cl[2], function(lib) .libPaths(c(lib, .libPaths())), other)
  # Each partition records that it ran.
  ran <- file.path(other, "ran")
  part <- function(frame) {
    force(frame)
    function() {
      cat("ran\n", file = ran, append = TRUE)
      frame
    }
  }
  err <- expect_error(foldlm(medv ~ lstat, lapply(halves, part), cluster = cl),
                      class = "tolvane_error_version")
  expect_match(conditionMessage(err),
               sprintf(paste("cluster worker 2 has tolvane 0.0.0.9, where this session has",
                             "tolvane %s"), mine),
               fixed = TRUE)
  expect_false(file.exists(ran))
  expect_error(foldglm(medv ~ lstat, halves, Gamma("log"), cluster = cl),
               class = "tolvane_error_version")
  # A future on that worker says so too, before it folds its partition.
  old_plan <- future::plan(future::cluster, workers = cl[2])
  on.exit(future::plan(old_plan), add = TRUE)
  err <- expect_error(foldlm(medv ~ lstat, lapply(halves, part), cluster = "future"),
                      class = "tolvane_error_version")
  expect_match(conditionMessage(err), "has tolvane 0.0.0.9, where this session has tolvane",
               fixed = TRUE)
  expect_false(file.exists(ran))
  # The worker with this version folds alone as lm does.
  fit <- foldlm(medv ~ lstat, halves, cluster = cl[1])
  expect_equal(coef(fit), coef(lm(medv ~ lstat, rbind(halves[[1]], halves[[2]]))),
               tolerance = 1e-10)
})
