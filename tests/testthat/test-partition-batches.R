# With at least two partitions a worker, each worker of a cluster is sent
# one run of consecutive partitions, folds them in turn and merges their
# states before it replies: the fit is lm()'s whatever the schedule, a
# partition that fails inside a run is named and sent again alone, and a
# worker that dies with its run leaves it to the others.

# Boston sorted by rad (as a character column) and lstat, in `k` runs of
# consecutive rows: each run holds other levels of zone and another range
# of lstat than the others.
sorted_boston <- function() {
  d <- MASS::Boston[order(MASS::Boston$rad, MASS::Boston$lstat), ]
  d$zone <- paste0("r", d$rad)
  rownames(d) <- NULL
  d
}

consecutive <- function(d, k) {
  bounds <- floor(seq(0, nrow(d), length.out = k + 1L))
  lapply(seq_len(k), function(i) d[seq.int(bounds[i] + 1L, bounds[i + 1L]), , drop = FALSE])
}

# A chunk function over `rows`, 15 rows a chunk, that can start again; its
# first read writes "i pid" to `log`, and `before(i)` runs at each read.
logged_chunks <- function(rows, i, log, before = function(i) NULL) {
  force(rows)
  force(i)
  force(before)
  at <- 0L
  function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    before(i)
    if (at == 0L) cat(paste(i, Sys.getpid(), "\n"), file = log, append = TRUE)
    if (at >= nrow(rows)) return(NULL)
    chunk <- rows[seq.int(at + 1L, min(at + 15L, nrow(rows))), , drop = FALSE]
    at <<- at + 15L
    chunk
  }
}

psock_cluster <- function(n = 2L) {
  cl <- parallel::makePSOCKcluster(n)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  cl
}

test_that(paste("many partitions a worker give lm()'s fit in batches of consecutive partitions,",
                "with the same bits whichever worker ends first"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  d <- sorted_boston()
  f <- medv ~ lstat + rm + zone
  ref <- lm(f, d)
  dir <- withr::local_tempdir()
  cl <- psock_cluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  frames <- consecutive(d, 12)
  # An empty partition inside a run.
  frames[[5]] <- frames[[5]][0, ]
  kept <- do.call(rbind, frames)
  files <- write_partitions(consecutive(d, 9), dir)
  fits <- list(
    frames_in_turn = foldlm(f, frames),
    frames_cluster = foldlm(f, frames, cluster = cl),
    files_cluster = foldlm(f, files, chunk_rows = 20, cluster = cl),
    files_weighted = foldlm(f, files, chunk_rows = 20, weights = ~ dis, cluster = cl)
  )
  refs <- list(frames_in_turn = lm(f, kept), frames_cluster = lm(f, kept),
               files_cluster = ref, files_weighted = lm(f, d, weights = dis))
  for (name in names(fits)) {
    expect_equal(coef(fits[[name]]), coef(refs[[name]]), tolerance = 1e-10, label = name)
    expect_equal(vcov(fits[[name]]), vcov(refs[[name]]), tolerance = 1e-10, label = name)
    expect_equal(deviance(fits[[name]]), deviance(refs[[name]]), tolerance = 1e-10, label = name)
    expect_identical(nobs(fits[[name]]), nobs(refs[[name]]), label = name)
  }
  # The merge in a batch is the one in this process, in another order.
  expect_equal(summary(fits$frames_cluster)$coefficients,
               summary(fits$frames_in_turn)$coefficients, tolerance = 1e-12)

  # Each worker folds one run of consecutive partitions; the first worker's
  # run made slow changes which batch comes back first, not the fit.
  log <- file.path(dir, "log")
  runs <- consecutive(d, 8)
  fit_logged <- function(before) {
    unlink(log)
    fit <- foldlm(f, lapply(seq_along(runs), function(i) logged_chunks(runs[[i]], i, log, before)),
                  cluster = cl)
    reads <- read.table(log, col.names = c("part", "pid"))
    list(fit = fit, pids = reads$pid[order(reads$part)])
  }
  plain <- fit_logged(function(i) NULL)
  slow <- fit_logged(function(i) if (i == 1L) Sys.sleep(0.3))
  for (run in list(plain, slow)) {
    expect_identical(rle(run$pids)$lengths, c(4L, 4L))
    expect_equal(coef(run$fit), coef(ref), tolerance = 1e-10)
  }
  expect_identical(coef(slow$fit), coef(plain$fit))
  expect_identical(vcov(slow$fit), vcov(plain$fit))

  # A basis fixed by each partition's first chunk (ns()): the partitions
  # whose basis is not the first partition's, and those merged into them on
  # their worker, are folded again with the first's.
  basis <- splines::ns(frames[[1]]$lstat, df = 3)
  ref_ns <- lm(medv ~ splines::ns(lstat, knots = attr(basis, "knots"),
                                  Boundary.knots = attr(basis, "Boundary.knots")) + zone, kept)
  fit_ns <- suppressWarnings(foldlm(medv ~ splines::ns(lstat, df = 3) + zone, frames,
                                    cluster = cl))
  expect_equal(unname(coef(fit_ns)), unname(coef(ref_ns)), tolerance = 1e-10)
  expect_equal(unname(vcov(fit_ns)), unname(vcov(ref_ns)), tolerance = 1e-10)
  expect_identical(nobs(fit_ns), nobs(ref_ns))

  # Through the future framework, as many runs as the plan has workers.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  unlink(log)
  fit_future <- foldlm(f, lapply(seq_along(runs), function(i) logged_chunks(runs[[i]], i, log)),
                       cluster = "future")
  expect_equal(coef(fit_future), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit_future), vcov(ref), tolerance = 1e-10)
  reads <- read.table(log, col.names = c("part", "pid"))
  expect_identical(rle(reads$pid[order(reads$part)])$lengths, c(4L, 4L))
})

test_that(paste("a partition that fails inside a batch is named, and with retries is folded",
                "again alone while its neighbours' rows count once"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  d <- sorted_boston()
  f <- medv ~ lstat + zone
  ref <- lm(f, d)
  dir <- withr::local_tempdir()
  log <- file.path(dir, "log")
  mark <- file.path(dir, "failed")
  cl <- psock_cluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  runs <- consecutive(d, 8)
  # Partition 3 fails the first time it is read in any process, or always.
  parts <- function(always = FALSE) {
    lapply(seq_along(runs), function(i) {
      logged_chunks(runs[[i]], i, log, function(i) {
        if (i == 3L && (always || !file.exists(mark))) {
          file.create(mark)
          stop(sprintf("the link dropped on host %d", Sys.getpid()))
        }
      })
    })
  }
  err <- expect_error(foldlm(f, parts(), cluster = cl), class = "tolvane_error_source")
  expect_match(conditionMessage(err), "^partition 3: .*the link dropped on host")
  unlink(mark)
  fit <- foldlm(f, parts(), cluster = cl, retries = 1)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10)
  expect_identical(nobs(fit), nobs(ref))
  expect_identical(fit$chunks, as.integer(sum(ceiling(vapply(runs, nrow, 0L) / 15))))
  # Every try in the message, each with its worker: the second on the other.
  err <- expect_error(foldlm(f, parts(always = TRUE), cluster = cl, retries = 1),
                      class = "tolvane_error_source")
  msg <- conditionMessage(err)
  expect_match(msg, paste("^partition 3: failed on all 2 tries: try 1 \\(cluster worker 1\\):",
                          ".*; try 2 \\(cluster worker 2\\): .*the link dropped"))
  # Partitions whose models cannot be merged are named, as in this process.
  odd <- runs
  odd[[6]]$lstat <- as.character(odd[[6]]$lstat)
  for (cluster in list(NULL, cl)) {
    expect_error(foldlm(f, odd, cluster = cluster), "partition 6", class = "tolvane_error")
  }
})

test_that(paste("a worker that dies with its batch leaves the partitions to the other worker",
                "with retries, and is named with its batch without"), {
  skip_on_os("windows")
  skip_under_coverage()
  skip_if_not_installed("future")
  d <- sorted_boston()
  f <- medv ~ lstat + zone
  ref <- lm(f, d)
  dir <- withr::local_tempdir()
  log <- file.path(dir, "log")
  mark <- file.path(dir, "killed")
  runs <- consecutive(d, 8)
  # Partition 6 ends its own process the first time it is read.
  parts <- lapply(seq_along(runs), function(i) {
    logged_chunks(runs[[i]], i, log, function(i) {
      if (i == 6L && !file.exists(mark)) {
        file.create(mark)
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
    })
  })
  for (retries in c(0L, 1L)) {
    unlink(c(mark, log))
    cl <- psock_cluster(2L)
    if (retries == 0L) {
      err <- expect_error(foldlm(f, parts, cluster = cl), class = "tolvane_error_cluster")
      expect_match(conditionMessage(err),
                   paste("^partitions 5-8 \\(sent to one worker together\\): cluster worker 2",
                         "died.*the cluster must be restarted"))
    } else {
      fit <- foldlm(f, parts, cluster = cl, retries = retries)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
      expect_identical(nobs(fit), nobs(ref))
      # Partition 5 was read by the worker that died, then every partition
      # of its batch by the one left, which had read partitions 1 to 4.
      reads <- read.table(log, col.names = c("part", "pid"))
      expect_setequal(reads$part, 1:8)
      expect_identical(reads$part[duplicated(reads$part)], 5L)
      last <- reads[!duplicated(reads$part, fromLast = TRUE), ]
      expect_length(unique(last$pid), 1L)
      expect_false(reads$pid[match(5L, reads$part)] %in% last$pid)
    }
    stop_cluster(cl)
  }
})

test_that(paste("batches are consecutive runs covering every partition once, one a worker, cut",
                "where a run's data frames pass the byte limit"), {
  batches <- tolvane:::partition_batches
  cl <- structure(vector("list", 3L), class = c("SOCKcluster", "cluster"))
  file <- list(data = "a.csv", extras = NULL, label = NULL)
  frame <- function(rows) list(data = data.frame(x = rnorm(rows)), extras = list(w = runif(rows)))
  frames <- lapply(c(100, 2000, 50, 3000, 10, 10, 4000, 100, 100, 2500), frame)
  bytes <- vapply(frames, function(p) {
    as.numeric(object.size(p$data)) + as.numeric(object.size(p$extras))
  }, 0)
  cases <- list(
    files = list(parts = rep(list(file), 11L), limit = Inf, count = 3L),
    even = list(parts = rep(list(file), 6L), limit = Inf, count = 3L),
    frames_unlimited = list(parts = frames, limit = Inf, count = 3L),
    frames_cut = list(parts = frames, limit = 1.5 * max(bytes[-c(4, 7)]), count = NA),
    # A partition over the limit stands alone.
    frames_each = list(parts = frames, limit = 1, count = length(frames))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    runs <- batches(case$parts, cl, NULL, limit = case$limit)
    expect_identical(unlist(runs), seq_along(case$parts), label = name)
    expect_true(all(vapply(runs, function(r) all(diff(r) == 1L), NA)), label = name)
    if (is.na(case$count)) {
      expect_gt(length(runs), 3L)
    } else {
      expect_length(runs, case$count)
    }
    if (identical(case$parts, frames)) {
      within <- vapply(runs, function(r) length(r) == 1L || sum(bytes[r]) <= case$limit, NA)
      expect_true(all(within), label = name)
    }
  }
  # No batches with fewer than two partitions a worker, a deadline, or in
  # this process.
  expect_null(batches(rep(list(file), 5L), cl, NULL))
  expect_null(batches(rep(list(file), 12L), cl, 30))
  expect_null(batches(rep(list(file), 12L), NULL, NULL))
})
