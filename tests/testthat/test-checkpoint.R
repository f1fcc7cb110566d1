# foldlm(checkpoint = dir): a fit whose partition failed goes on, in a later
# call, from the partitions whose states were written; states of another
# version, model or data are refused.

# Cars93 sorted by type: each quarter holds other levels of Type.
checkpoint_data <- function() {
  cars <- MASS::Cars93
  d <- cars[order(cars$Type, cars$Weight), c("MPG.city", "Weight", "Type", "Origin")]
  rownames(d) <- NULL
  d
}

# Four chunk functions over the quarters of d, each writing its number to
# `log` when its first chunk is read; the third stops at its second chunk
# while the file `broken` exists.  Files, so that workers' reads are seen.
logged_parts <- function(d, log, broken) {
  bounds <- floor(seq(0, nrow(d), length.out = 5L))
  lapply(1:4, function(i) {
    rows <- d[(bounds[i] + 1L):bounds[i + 1L], , drop = FALSE]
    at <- 0L
    function(reset = FALSE) {
      if (reset) {
        at <<- 0L
        return(invisible(NULL))
      }
      if (at == 0L) cat(paste0(i, " \n"), file = log, append = TRUE)
      if (i == 3L && at > 0L && file.exists(broken)) stop("the connection was reset")
      if (at >= nrow(rows)) return(NULL)
      chunk <- rows[seq.int(at + 1L, min(at + 10L, nrow(rows))), , drop = FALSE]
      at <<- at + 10L
      chunk
    }
  })
}

test_that(paste("a checkpointed fit that failed at partition 3 of 4 reads only the missing",
                "partitions when called again, and equals lm()"), {
  skip_on_os("windows")
  d <- checkpoint_data()
  f <- MPG.city ~ Weight + Type + Origin
  ref <- lm(f, d)
  ways <- list(
    # In turn: partition 4 is never reached the first time.
    in_turn = list(cluster = function() NULL, done = 1:2, missing = 3:4),
    # At once: the workers write the states of 1, 2 and 4.
    cluster = list(cluster = function() parallel::makeForkCluster(2), done = c(1L, 2L, 4L),
                   missing = 3L)
  )
  for (way in names(ways)) {
    if (way == "cluster") skip_if_not_installed("future")
    dir <- tempfile("checkpoint")
    log <- tempfile("reads")
    broken <- tempfile("broken")
    file.create(broken)
    cl <- ways[[way]]$cluster()
    if (!is.null(cl)) on.exit(parallel::stopCluster(cl), add = TRUE)
    parts <- logged_parts(d, log, broken)
    expect_error(foldlm(f, parts, chunk_rows = 10, cluster = cl, checkpoint = dir),
                 "^partition 3.*the connection was reset", label = way)
    expect_setequal(as.integer(readLines(log)), c(ways[[way]]$done, 3L))
    expect_setequal(list.files(dir), sprintf("partition-%d.rds", ways[[way]]$done))

    unlink(c(log, broken))
    fit <- foldlm(f, logged_parts(d, log, broken), chunk_rows = 10, cluster = cl, checkpoint = dir)
    expect_setequal(as.integer(readLines(log)), ways[[way]]$missing)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = way)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = way)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, label = way)
    expect_identical(nobs(fit), nobs(ref))
    # Every partition done: nothing is read, and the rows the fit saw are
    # still checked by a later pass over them.
    unlink(log)
    again <- foldlm(f, logged_parts(d, log, broken), chunk_rows = 10, cluster = cl,
                    checkpoint = dir)
    expect_false(file.exists(log))
    expect_equal(coef(again), coef(ref), tolerance = 1e-10, label = way)
    expect_equal(sandwich::vcovHC(again, type = "HC1", data = logged_parts(d, tempfile(), broken)),
                 sandwich::vcovHC(ref, type = "HC1"), tolerance = 1e-8, label = way)
    unlink(dir, recursive = TRUE)
  }
})

test_that("a checkpoint of another version, model or data is refused, not merged", {
  d <- checkpoint_data()
  f <- MPG.city ~ Weight + Type + Origin
  files <- write_csv_parts(d, 3)
  on.exit(unlink(dirname(files[1]), recursive = TRUE), add = TRUE)
  dir <- tempfile("checkpoint")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  levels <- list(Type = levels(d$Type), Origin = levels(d$Origin))
  foldlm(f, files, xlev = levels, checkpoint = dir)
  state_file <- file.path(dir, "partition-2.rds")
  kept <- readRDS(state_file)
  cases <- list(
    version = list(change = function() {
      old <- kept
      old$header$version <- "0.0.1"
      saveRDS(old, state_file)
    }, call = function() foldlm(f, files, xlev = levels, checkpoint = dir),
    message = "partition-2.rds' of partition 2 was written by tolvane 0.0.1, not this session's"),
    model = list(change = function() NULL,
                 call = function() {
                   foldlm(MPG.city ~ Weight + Origin, files, xlev = levels, checkpoint = dir)
                 },
                 message = paste0("partition 1 was written for another model \\(MPG.city ~ ",
                                  "Weight \\+ Type \\+ Origin; this fit is MPG.city ~ ",
                                  "Weight \\+ Origin\\)")),
    weights = list(change = function() NULL,
                   call = function() {
                     foldlm(f, files, xlev = levels, weights = Weight, checkpoint = dir)
                   },
                   message = "partition 1 was written for another model"),
    data = list(change = function() {
      rows <- utils::read.csv(files[2])
      rows$MPG.city[1] <- rows$MPG.city[1] + 1
      utils::write.csv(rows, files[2], row.names = FALSE)
    }, call = function() foldlm(f, files, xlev = levels, checkpoint = dir),
    message = "partition 2 was written for other data"),
    not_a_state = list(change = function() saveRDS(list(1, 2), state_file),
                       call = function() foldlm(f, files, xlev = levels, checkpoint = dir),
                       message = "partition 2 is not a partition state written by tolvane")
  )
  for (name in names(cases)) {
    saveRDS(kept, state_file)
    cases[[name]]$change()
    result <- "untouched"
    expect_error(result <- cases[[name]]$call(), cases[[name]]$message,
                 class = "tolvane_error_source", label = name)
    expect_identical(result, "untouched")
  }
  # A data frame split for a cluster: a slice whose rows changed is refused,
  # by its rows.
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  frame_dir <- tempfile("checkpoint")
  on.exit(unlink(frame_dir, recursive = TRUE), add = TRUE)
  expect_equal(coef(foldlm(f, d, cluster = cl, checkpoint = frame_dir)), coef(lm(f, d)),
               tolerance = 1e-10)
  changed <- d
  changed$MPG.city[90] <- changed$MPG.city[90] + 1L
  expect_error(foldlm(f, changed, cluster = cl, checkpoint = frame_dir),
               "partition 2 \\(rows 47-93\\) was written for other data",
               class = "tolvane_error_source")
  expect_error(foldlm(f, d, checkpoint = dir), "'checkpoint' keeps the states of partitions",
               class = "tolvane_error_argument")
  expect_error(foldlm(f, files, checkpoint = files[1]), "names a file, not a directory",
               class = "tolvane_error_argument")
})
