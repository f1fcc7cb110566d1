# Faults found by hostile input at the native loop and the cluster dispatch:
# each an error that says what is wrong and where, leaving the caller's
# objects as they were.

test_that("values that overflow once weighted are errors naming row and column", {
  set.seed(41)
  x <- rnorm(20)
  cases <- list(
    response = list(d = data.frame(x = x, y = rnorm(20) * 1e160), w = rep(1e300, 20),
                    msg = paste("^data: the response times the square root of its weight",
                                "overflows \\(row 1\\)")),
    predictor = list(d = data.frame(x = x * 1e160, y = rnorm(20)), w = c(rep(1, 5), rep(1e300, 15)),
                     msg = paste("^data: the predictors times the square root of the weight",
                                 "overflow \\(row 6, column 'x'\\)")),
    later_row = list(d = data.frame(x = c(x[1:10], 1e200, x[12:20]), y = rnorm(20)),
                     w = c(rep(1, 10), 1e250, rep(1, 9)),
                     msg = "overflow \\(row 11, column 'x'\\): rescale the column or the weights")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    before <- case$d
    expect_error(foldlm(y ~ x, case$d, weights = case$w), case$msg, label = name)
    expect_error(foldlm(y ~ x, case$d, weights = case$w, threads = 2L), case$msg, label = name)
    expect_identical(case$d, before)
  }
  # The same through the matrix interface, and an update that would
  # overflow leaves the fit as it was.
  expect_error(foldlm.fit(cbind(a = x * 1e160), rnorm(20), weights = rep(1e300, 20)),
               paste("^x: the predictors times the square root of the weight overflow \\(row 1,",
                     "column 'a'\\)"))
  fit <- foldlm(y ~ x, cases$predictor$d[1:5, ], weights = rep(1, 5))
  kept <- fit
  expect_error(update(fit, cases$predictor$d[6:20, ], weights = rep(1e300, 15)), "overflow")
  expect_identical(fit, kept)
  # At the edge, but finite: lm agrees.
  edge <- data.frame(x = x, y = rnorm(20) * 1e150)
  expect_equal(coef(foldlm(y ~ x, edge, weights = rep(1e300, 20))),
               coef(lm(y ~ x, edge, weights = rep(1e300, 20))), tolerance = 1e-10)
})

test_that("a dead, a stopped and a reused broken cluster worker name the partition and the worker",
          {
  skip_under_coverage()
  skip_on_os("windows")
  skip_on_second_blas()
  d <- scale_data(n = 600)
  files <- write_csv_parts(d, 4)
  on.exit(unlink(dirname(files[1]), recursive = TRUE), add = TRUE)
  f <- y ~ x1 + x2 + g
  levels <- list(g = c("a", "b", "c"))
  restart <- "the cluster must be restarted"

  # A worker killed while it folds its partition.
  dying <- parallel::makeForkCluster(2)
  killer <- list(function() NULL, function() {
    tools::pskill(Sys.getpid())
    NULL
  })
  expect_error(foldlm(f, killer, cluster = dying),
               sprintf("^partition 2: cluster worker 2 died while folding it.*%s", restart))
  # Used again, the same cluster says so before anything is sent: the four
  # files go out two a worker, 3 and 4 to worker 2.
  expect_error(foldlm(f, files, xlev = levels, cluster = dying),
               sprintf(paste("^partitions 3-4 \\(sent to one worker together\\): cluster worker 2",
                             "failed or was left out of step in an earlier call.*%s"),
                       restart))
  stop_cluster(dying)

  # A stopped worker: the timeout ends the call, naming the partition.
  cl <- parallel::makeForkCluster(2)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    tools::pskill(pids, tools::SIGKILL)
    stop_cluster(cl)
  }, add = TRUE)
  # (A first fit warms both workers up, so that the healthy one answers
  # well within the deadline on a busy machine.)
  expect_equal(coef(foldlm(f, files, xlev = levels, cluster = cl)), coef(lm(f, d)),
               tolerance = 1e-12)
  tools::pskill(pids[2], tools::SIGSTOP)
  started <- proc.time()[["elapsed"]]
  expect_error(foldlm(f, files, xlev = levels, cluster = cl, timeout = 10),
               sprintf(paste("^partition 2 \\('.*part-02.csv'\\): cluster worker 2 (gave no",
                             "result|did not answer) within the timeout of 10 seconds.*%s"),
                       restart))
  expect_lt(proc.time()[["elapsed"]] - started, 90)
  expect_error(foldlm(f, files, xlev = levels, cluster = cl, timeout = 10),
               "cluster worker [12] failed or was left out of step in an earlier call")
  # A data frame's rows are more than a socket holds: a stopped worker is
  # found before they are sent to it.
  big <- scale_data(n = 60000)
  stalled <- parallel::makeForkCluster(2)
  stalled_pids <- unlist(parallel::clusterCall(stalled, Sys.getpid))
  on.exit({
    tools::pskill(stalled_pids, tools::SIGKILL)
    stop_cluster(stalled)
  }, add = TRUE)
  tools::pskill(stalled_pids[2], tools::SIGSTOP)
  started <- proc.time()[["elapsed"]]
  expect_error(foldlm(f, big, cluster = stalled, timeout = 10),
               sprintf(paste("^partition 2 \\(rows 30001-60000\\): cluster worker 2 did not",
                             "answer within the timeout of 10 seconds.*%s"),
                       restart))
  expect_lt(proc.time()[["elapsed"]] - started, 90)
  # Without a stopped worker the timeout changes nothing.
  healthy <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(healthy), add = TRUE)
  expect_equal(coef(foldlm(f, files, xlev = levels, cluster = healthy, timeout = 60)),
               coef(lm(f, d)), tolerance = 1e-12)
  for (bad in list(0, -1, NA, "5", c(1, 2))) {
    expect_error(foldlm(f, files, xlev = levels, cluster = healthy, timeout = bad),
                 "'timeout' must be NULL \\(no limit\\) or one positive number")
  }
})
