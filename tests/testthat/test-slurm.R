# Partitioned CSV files fitted on a real Slurm scheduler through
# future.batchtools: each job reads its own file and sends back a factor.
# tools/run-tests.sh starts a single-node Slurm (tools/service-slurm.sh) and
# exports SLURM_CONF; without it the test skips and says why.

skip_without_slurm <- function() {
  conf <- Sys.getenv("SLURM_CONF")
  if (!nzchar(conf)) {
    reason <- Sys.getenv("TOLVANE_SLURM_SKIP")
    skip(paste("Slurm is not running:", if (nzchar(reason)) reason else
      "SLURM_CONF is not set (tools/run-tests.sh starts a single-node Slurm)"))
  }
  up <- suppressWarnings(system2("sinfo", c("-h", "-o", "%t"), stdout = TRUE, stderr = TRUE))
  if (!any(grepl("^(idle|mix|alloc)", up))) {
    skip(paste("Slurm is not running: sinfo says", paste(up, collapse = " ")))
  }
}

# A plan of `workers` Slurm batch jobs for the calling test, whose jobs' R
# finds the package where this process does, with batchtools' registries in
# a directory of its own (returned) out of the source tree; all of it undone
# when the test ends.
local_slurm_plan <- function(workers, env = parent.frame()) {
  work <- withr::local_tempdir("slurm", .local_envir = env)
  withr::local_envvar(c(R_LIBS = paste(.libPaths(), collapse = ":")), .local_envir = env)
  withr::local_options(list(future.cache.path = file.path(work, "future")), .local_envir = env)
  old_plan <- future::plan(future.batchtools::batchtools_slurm,
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    workers = workers, resources = list(walltime = 600, memory = 500, ncpus = 1))
  withr::defer(future::plan(old_plan), envir = env)
  work
}

test_that(paste("CSV partitions fitted as Slurm jobs give the one-process fit; a cancelled job is",
                "named"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future.batchtools")
  skip_without_slurm()
  work <- local_slurm_plan(workers = 2)

  d <- scale_data(n = 3000)
  files <- write_csv_parts(d, 3, file.path(work, "parts"))
  f <- y ~ x1 * g + x2
  levels <- list(g = c("a", "b", "c"))
  one <- foldlm(f, d, weights = ~ w)
  fit <- foldlm(f, files, weights = ~ w, xlev = levels, chunk_rows = 500, cluster = "future",
                timeout = 300)
  expect_equal(coef(fit), coef(one), tolerance = 1e-12)
  expect_equal(deviance(fit), deviance(one), tolerance = 1e-12)
  expect_equal(nobs(fit), nrow(d))

  # The second job says which job it is and waits; a watcher cancels it.
  flag <- file.path(work, "job-id")
  waiting <- function() {
    writeLines(Sys.getenv("SLURM_JOB_ID"), flag)
    Sys.sleep(300)
    NULL
  }
  environment(waiting) <- list2env(list(flag = flag), parent = globalenv())
  watcher <- sprintf(
    paste0("for i in $(seq 600); do [ -s '%s' ] && { sleep 1; scancel \"$(cat '%s')\"; ",
           "exit 0; }; sleep 0.2; done"),
    flag, flag)
  system2("sh", c("-c", shQuote(watcher)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  result <- "untouched"
  err <- expect_error(result <- foldlm(f, list(files[1], waiting, files[3]), xlev = levels,
                                cluster = "future", timeout = 240),
               "^partition 2: the future in batch job [0-9]+ failed")
  expect_match(conditionMessage(err), sprintf("batch job %s .*CANCELLED", readLines(flag)))
  expect_identical(result, "untouched")
  expect_true(file.exists(flag))
})

# A node that cannot take jobs: the fit's deadline passes with its jobs
# still queued; the error says so, with the scheduler's reason and node
# state, and no job of the fit is left in the queue.
test_that(paste("on a drained node the deadline cancels the fit's queued jobs and says they were",
                "pending, and where"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future.batchtools")
  skip_without_slurm()
  node <- system2("sinfo", c("-h", "-o", "%n"), stdout = TRUE)[1L]
  work <- local_slurm_plan(workers = 3)
  d <- MASS::Cars93[, c("MPG.city", "Weight", "Origin")]
  files <- write_csv_parts(d, 3, file.path(work, "parts"))

  drained <- system2("scontrol", c("update", paste0("nodename=", node), "state=drain",
                                   "reason=maintenance"), stdout = FALSE, stderr = FALSE)
  skip_if_not(drained == 0L, "scontrol cannot drain the node")
  on.exit(system2("scontrol", c("update", paste0("nodename=", node), "state=resume"),
                  stdout = FALSE, stderr = FALSE), add = TRUE, after = FALSE)
  before <- system2("squeue", c("-h", "-o", "%i"), stdout = TRUE)
  err <- expect_error(foldlm(MPG.city ~ Weight + Origin, files, cluster = "future", timeout = 5),
                      class = "tolvane_error_cluster")
  msg <- conditionMessage(err)
  expect_match(msg, paste("^partition 1 .*gave no result within the timeout of 5 seconds;",
                          "batch job [0-9]+ was PENDING"))
  expect_match(msg, sprintf("the scheduler's nodes: %s drain", node))
  expect_match(msg, "the fit's other batch jobs, [0-9]+, [0-9]+, were cancelled")
  # Nothing of the fit is left queued.
  Sys.sleep(1)
  expect_setequal(system2("squeue", c("-h", "-o", "%i"), stdout = TRUE), before)

  # The node back: the same fit gives lm()'s.
  system2("scontrol", c("update", paste0("nodename=", node), "state=resume"), stdout = FALSE,
          stderr = FALSE)
  fit <- foldlm(MPG.city ~ Weight + Origin, files, xlev = list(Origin = levels(d$Origin)),
                cluster = "future", timeout = 300)
  expect_equal(coef(fit), coef(lm(MPG.city ~ Weight + Origin, d)), tolerance = 1e-10)
})

# The ids of the jobs the scheduler still knows (those that ended a while
# ago included).
slurm_job_ids <- function() {
  out <- system2("scontrol", c("show", "job", "-o"), stdout = TRUE, stderr = FALSE)
  as.integer(sub("^JobId=([0-9]+) .*", "\\1", out[grepl("^JobId=", out)]))
}

test_that(paste("foldglm on Slurm submits one job per partition for the whole fit, equals glm, and",
                "a failed partition leaves no job of the fit behind"), {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future.batchtools")
  skip_without_slurm()
  work <- local_slurm_plan(workers = 4)
  d <- MASS::quine
  parts <- split(d, rep(1:4, length.out = nrow(d)))
  files <- write_partitions(parts, work)
  f <- Days ~ Eth + Sex + Age + Lrn
  levels <- lapply(d[c("Eth", "Sex", "Age", "Lrn")], levels)
  ref <- glm(f, poisson(), do.call(rbind, parts))
  before <- max(c(0L, slurm_job_ids()))
  fit <- foldglm(f, files, poisson(), xlev = levels, chunk_rows = 30, cluster = "future",
                 timeout = 300)
  expect_glm_parity(fit, ref)
  expect_gt(fit$iter, 2L)
  # One job per partition, however many iterations.
  expect_length(setdiff(slurm_job_ids(), seq_len(before)), length(files))

  # A partition whose read fails: the fit stops, naming it, and its other
  # jobs end with it.
  broken <- function(reset = FALSE) {
    if (reset) return(invisible(NULL))
    stop("the share went away")
  }
  queued <- system2("squeue", c("-h", "-o", "%i"), stdout = TRUE)
  expect_error(foldglm(f, list(files[1], broken, files[3]), poisson(), xlev = levels,
                       cluster = "future", timeout = 300),
               "^partition 2: .*the share went away")
  until <- proc.time()[["elapsed"]] + 10
  while (!setequal(system2("squeue", c("-h", "-o", "%i"), stdout = TRUE), queued) &&
         proc.time()[["elapsed"]] < until) {
    Sys.sleep(0.2)
  }
  expect_setequal(system2("squeue", c("-h", "-o", "%i"), stdout = TRUE), queued)
})
