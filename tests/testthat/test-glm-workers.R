# foldglm() on workers that keep their rows: each partition is read once by
# the worker that serves it, whatever the number of iterations; a worker
# lost mid-fit hands its partitions to another, which reads them again.

# A chunk function over `frame` that writes a line naming it (`name`, the
# process) to `log` each time it gives its first chunk: one line per read,
# in whichever process reads it. (The line is one string, so one write: cat()
# writes each of its arguments apart, and lines of processes appending at
# once would interleave.)
counted_chunks <- function(frame, rows, log, name) {
  force(frame)
  force(log)
  force(name)
  at <- 0L
  function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at >= nrow(frame)) return(NULL)
    if (at == 0L) cat(paste(name, Sys.getpid(), "\n"), file = log, append = TRUE)
    chunk <- frame[seq.int(at + 1L, min(at + rows, nrow(frame))), , drop = FALSE]
    at <<- at + rows
    chunk
  }
}

# How many times each partition was read, by name.
reads_of <- function(log, names) {
  seen <- vapply(strsplit(readLines(log), " "), `[`, "", 1L)
  vapply(names, function(n) sum(seen == n), 0L)
}

new_worker_cluster <- function(n = 2L) {
  cl <- parallel::makePSOCKcluster(n)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) invisible(.libPaths(c(lib, .libPaths()))), lib)
  cl
}

# What the workers left in their temporary directories.
worker_leftovers <- function(cl) {
  unlist(parallel::clusterCall(cl, function() {
    list.files(tempdir(), pattern = "^tolvane-cache-|^foldglm-")
  }))
}

# Data ordered so that the partitions hold different levels of a factor
# (the first partition of birthwt holds one race only: it cannot be coded
# alone, and the workers' descriptions are merged).
glm_worker_cases <- function() {
  bw <- MASS::birthwt
  bw$race <- factor(bw$race, labels = c("white", "black", "other"))
  bw <- bw[order(bw$race, bw$age), ]
  quine <- MASS::quine[order(MASS::quine$Age, MASS::quine$Days), ]
  list(
    binomial = list(formula = low ~ age + lwt + race + smoke, family = binomial(), data = bw,
                    k = 3L, rows = 30L),
    poisson = list(formula = Days ~ Eth + Sex + Age + Lrn, family = poisson(), data = quine,
                   k = 4L, rows = 25L))
}

test_that("on a socket cluster and on futures each partition is read once and the fit equals glm", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  cl <- new_worker_cluster(2L)
  on.exit(stop_cluster(cl), add = TRUE)
  for (where in c("cluster", "future")) {
    if (where == "future") {
      old <- future::plan(future::multisession, workers = 2L)
      on.exit(future::plan(old), add = TRUE)
    }
    for (name in names(glm_worker_cases())) {
      case <- glm_worker_cases()[[name]]
      label <- paste(where, name)
      dir <- withr::local_tempdir()
      cache_dir <- withr::local_tempdir()
      log <- file.path(dir, "reads")
      pieces <- split(case$data, cut(seq_len(nrow(case$data)), case$k, labels = FALSE))
      ids <- sprintf("part%d", seq_along(pieces))
      parts <- lapply(seq_along(pieces), function(i) {
        counted_chunks(pieces[[i]], case$rows, log, ids[i])
      })
      fit <- foldglm(case$formula, parts, case$family, cluster = if (where == "cluster") cl
                     else "future", cache_dir = cache_dir)
      ref <- glm(case$formula, case$family, do.call(rbind, pieces))
      expect_glm_parity(fit, ref)
      expect_gt(fit$iter, 2L)
      # Every iteration went to the workers that hold the rows: one read each.
      # (The log itself goes with a failure: which process read what.)
      seen <- paste(readLines(log), collapse = " | ")
      expect_identical(reads_of(log, ids), stats::setNames(rep(1L, length(ids)), ids),
                       label = paste(label, "reads:", seen))
      # Both workers served partitions.
      expect_length(unique(vapply(strsplit(readLines(log), " "), `[`, "", 2L)), 2L)
      # Nothing of the fit is left, here or on the workers.
      expect_identical(list.files(cache_dir, all.files = TRUE, no.. = TRUE), character(),
                       label = label)
      if (where == "cluster") expect_length(worker_leftovers(cl), 0L)
    }
    # A data frame split among the workers, and CSV files each read by one.
    case <- glm_worker_cases()$poisson
    fit <- foldglm(case$formula, case$data, case$family,
                   cluster = if (where == "cluster") cl else "future")
    expect_glm_parity(fit, glm(case$formula, case$family, case$data))
    files <- write_partitions(split(case$data, rep(1:3, length.out = nrow(case$data))),
                              withr::local_tempdir())
    fit <- foldglm(case$formula, files, case$family, chunk_rows = 20,
                   xlev = lapply(case$data[c("Eth", "Sex", "Age", "Lrn")], levels),
                   cluster = if (where == "cluster") cl else "future")
    expect_glm_parity(fit, glm(case$formula, case$family, case$data))
    # With cache = FALSE a worker reads its partitions again on each pass,
    # and still equals glm.
    log <- file.path(withr::local_tempdir(), "reads")
    pieces <- split(case$data, rep(1:2, length.out = nrow(case$data)))
    fit <- foldglm(case$formula, list(counted_chunks(pieces[[1]], 40, log, "a"),
                                      counted_chunks(pieces[[2]], 40, log, "b")),
                   case$family, cluster = if (where == "cluster") cl else "future",
                   cache = FALSE)
    expect_glm_parity(fit, glm(case$formula, case$family, do.call(rbind, pieces)))
    expect_true(all(reads_of(log, c("a", "b")) > fit$iter))
  }
})

# A Poisson family whose inverse link ends its own process once: the
# `after`-th time it is called in a process with `armed` present, when no
# process has died yet (`died` then names the process).  stats' own math,
# so glm() on the same rows is the reference; a changed function keeps the
# fit on its R path, where the family's functions run on the workers.
killing_poisson <- function(armed, died, calls_dir, after) {
  fam <- poisson()
  inv <- fam$linkinv
  fam$linkinv <- function(eta) {
    if (file.exists(armed) && !file.exists(died)) {
      calls <- file.path(calls_dir, Sys.getpid())
      cat("x\n", file = calls, append = TRUE)
      if (length(readLines(calls)) >= after) {
        writeLines(as.character(Sys.getpid()), died)
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
    }
    inv(eta)
  }
  fam
}

test_that("a worker killed mid-fit hands its partitions to another with retries, to read again", {
  skip_on_os("windows")
  skip_under_coverage()
  skip_on_second_blas()
  skip_if_not_installed("future")
  case <- glm_worker_cases()$poisson
  pieces <- split(case$data, cut(seq_len(nrow(case$data)), 3L, labels = FALSE))
  ref <- glm(case$formula, poisson(), do.call(rbind, pieces))
  for (retries in c(1L, 0L)) {
    dir <- withr::local_tempdir()
    log <- file.path(dir, "reads")
    armed <- file.path(dir, "armed")
    died <- file.path(dir, "died")
    fam <- killing_poisson(armed, died, dir, after = 12L)
    cl <- new_worker_cluster(2L)
    parts <- lapply(1:3, function(i) counted_chunks(pieces[[i]], 20, log, sprintf("p%d", i)))
    # Armed once the fit is under way: the first worker to call the link
    # twelve times (well into the iterations) dies.
    writeLines("", armed)
    if (retries == 0L) {
      err <- expect_error(foldglm(case$formula, parts, fam, cluster = cl),
                          class = "tolvane_error_cluster")
      expect_match(conditionMessage(err), "^partition [123].*cluster worker [12] died")
      expect_true(file.exists(died))
    } else {
      fit <- foldglm(case$formula, parts, fam, cluster = cl, retries = retries)
      expect_glm_parity(fit, ref)
      expect_true(file.exists(died))
      dead <- as.integer(readLines(died))
      reads <- strsplit(readLines(log), " ")
      by <- vapply(reads, `[`, "", 1L)
      pid <- as.integer(vapply(reads, `[`, "", 2L))
      # The dead worker's partitions were read once there and once more on
      # the other worker; the other worker's own, once.
      on_dead <- unique(by[pid == dead])
      expect_gt(length(on_dead), 0L)
      expect_identical(as.integer(table(factor(by, c("p1", "p2", "p3")))),
                       ifelse(c("p1", "p2", "p3") %in% on_dead, 2L, 1L))
      expect_true(all(pid[duplicated(by)] != dead))
    }
    try(stop_cluster(cl), silent = TRUE)
  }
})

test_that("a worker that misses its deadline fails the fit, or with retries its partition moves", {
  skip_on_os("windows")
  skip_under_coverage()
  skip_on_second_blas()
  skip_if_not_installed("future")
  case <- glm_worker_cases()$binomial
  pieces <- split(case$data, rep(1:2, length.out = nrow(case$data)))
  ref <- glm(case$formula, binomial(), do.call(rbind, pieces))
  dir <- withr::local_tempdir()
  # Hangs in its first read while `hang` exists, once.
  hang <- file.path(dir, "hang")
  stalls <- function(frame) {
    force(frame)
    at <- 0L
    function(reset = FALSE) {
      if (reset) {
        at <<- 0L
        return(invisible(NULL))
      }
      if (file.exists(hang)) {
        unlink(hang)
        Sys.sleep(60)
      }
      if (at >= nrow(frame)) return(NULL)
      at <<- nrow(frame)
      frame
    }
  }
  for (retries in c(0L, 1L)) {
    cl <- new_worker_cluster(2L)
    cache_dir <- withr::local_tempdir()
    writeLines("", hang)
    parts <- list(frame_chunks(pieces[[1]], 40), stalls(pieces[[2]]))
    if (retries == 0L) {
      expect_error(foldglm(case$formula, parts, binomial(), cluster = cl, timeout = 3,
                           cache_dir = cache_dir),
                   "partition 2: cluster worker 2 gave no result within the timeout of 3 seconds",
                   class = "tolvane_error_cluster")
    } else {
      fit <- foldglm(case$formula, parts, binomial(), cluster = cl, timeout = 3, retries = 1,
                     cache_dir = cache_dir)
      expect_glm_parity(fit, ref)
    }
    expect_false(file.exists(hang))
    # The fit's directory is gone on either path.
    expect_identical(list.files(cache_dir, all.files = TRUE, no.. = TRUE), character())
    try(stop_cluster(cl), silent = TRUE)
  }
})

test_that("a worker's warnings reach the caller, and its errors name the partition", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  cl <- new_worker_cluster(2L)
  on.exit(stop_cluster(cl), add = TRUE)
  case <- glm_worker_cases()$poisson
  pieces <- split(case$data, rep(1:2, length.out = nrow(case$data)))
  warns <- function(frame) {
    force(frame)
    at <- 0L
    function(reset = FALSE) {
      if (reset) {
        at <<- 0L
        return(invisible(NULL))
      }
      if (at >= nrow(frame)) return(NULL)
      warning("rows from an old export")
      at <<- nrow(frame)
      frame
    }
  }
  got <- collect_warnings(foldglm(case$formula, list(pieces[[1]], warns(pieces[[2]])),
                                  poisson(), cluster = cl))
  expect_identical(got$warnings, "rows from an old export")
  expect_glm_parity(got$value, glm(case$formula, poisson(), do.call(rbind, pieces)))
  # A partition that cannot be read names itself and its cause.
  missing <- function(reset = FALSE) {
    if (reset) return(invisible(NULL))
    stop("the export is gone")
  }
  expect_error(foldglm(case$formula, list(pieces[[1]], missing), poisson(), cluster = cl),
               "^partition 2: .*the export is gone", class = "tolvane_error_source")
  # The workers are in step for the next fit.
  expect_glm_parity(foldglm(case$formula, pieces, poisson(), cluster = cl),
                    glm(case$formula, poisson(), do.call(rbind, pieces)))
})

test_that("a plan that runs its futures in this process sends the partitions on every pass", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  case <- glm_worker_cases()$binomial
  pieces <- split(case$data, rep(1:3, length.out = nrow(case$data)))
  fit <- foldglm(case$formula, pieces, case$family, cluster = "future")
  expect_glm_parity(fit, glm(case$formula, case$family, do.call(rbind, pieces)))
})

test_that("a worker whose master is killed mid-fit ends, leaving none of its files", {
  skip_on_os("windows")
  skip_under_coverage()
  skip_on_second_blas()
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  info <- file.path(dir, "info")
  busy <- file.path(dir, "busy")
  # The master: one worker, and a Poisson family whose inverse link (run by
  # the worker) says when the fit is under way and is slow from then on.
  script <- file.path(dir, "master.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(system.file(package = "tolvane")))),
    "cl <- parallel::makePSOCKcluster(1)",
    "parallel::clusterCall(cl, function(lib) invisible(.libPaths(lib)), .libPaths())",
    "worker <- parallel::clusterCall(cl, function() c(Sys.getpid(), tempdir()))[[1]]",
    sprintf("writeLines(c(Sys.getpid(), worker), %s)", deparse(info)),
    "fam <- local({",
    "  fam <- poisson()",
    "  inv <- fam$linkinv",
    sprintf("  busy <- %s", deparse(busy)),
    "  fam$linkinv <- function(eta) {",
    "    if (!file.exists(busy)) file.create(busy) else Sys.sleep(0.2)",
    "    inv(eta)",
    "  }",
    "  fam",
    "})",
    "d <- MASS::quine",
    "foldglm <- tolvane::foldglm",
    "fit <- foldglm(Days ~ Eth + Sex + Age, list(d[1:70, ], d[71:146, ]), fam, cluster = cl)"),
    script)
  Rscript <- file.path(R.home("bin"), "Rscript")
  system2(Rscript, script, wait = FALSE, stdout = FALSE, stderr = FALSE)
  until <- proc.time()[["elapsed"]] + 60
  while (!(file.exists(busy) && file.exists(info)) && proc.time()[["elapsed"]] < until) {
    Sys.sleep(0.1)
  }
  expect_true(file.exists(busy))
  ids <- readLines(info)
  master <- as.integer(ids[1])
  worker <- as.integer(ids[2])
  worker_tmp <- ids[3]
  alive <- function(pid) {
    status <- tryCatch(readLines(sprintf("/proc/%d/status", pid)), error = function(e) "State: Z")
    isTRUE(tools::pskill(pid, 0L)) && !any(grepl("^State:\\s+Z", status))
  }
  expect_true(alive(worker))
  tools::pskill(master, tools::SIGKILL)
  until <- proc.time()[["elapsed"]] + 30
  while (alive(worker) && proc.time()[["elapsed"]] < until) Sys.sleep(0.2)
  expect_false(alive(worker))
  # Nothing of the fit is left where the worker kept its rows.
  expect_length(list.files(worker_tmp, pattern = "^tolvane-cache-"), 0L)
})
