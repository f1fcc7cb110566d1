# foldglm(checkpoint = dir): a fit whose partition failed in an iteration
# goes on, in a later call, from the passes whose sums were written; states
# of another version, model or data are refused.

# quine by age: each partition holds other levels of Age.
glm_checkpoint_data <- function() {
  d <- MASS::quine[order(MASS::quine$Age, MASS::quine$Days), ]
  rownames(d) <- NULL
  d
}

# Three chunk functions over thirds of d, each writing its number to `log`
# when it gives its first chunk; the third fails on its third read while
# the file `broken` exists (with cache = FALSE, in an iteration).
glm_logged_parts <- function(d, log, broken) {
  pieces <- split(d, cut(seq_len(nrow(d)), 3L, labels = FALSE))
  lapply(1:3, function(i) {
    rows <- pieces[[i]]
    at <- 0L
    reads <- 0L
    function(reset = FALSE) {
      if (reset) {
        at <<- 0L
        return(invisible(NULL))
      }
      if (at == 0L) {
        cat(paste0(i, " \n"), file = log, append = TRUE)
        reads <<- reads + 1L
      }
      if (i == 3L && reads >= 3L && file.exists(broken)) stop("the connection was reset")
      if (at >= nrow(rows)) return(NULL)
      chunk <- rows[seq.int(at + 1L, min(at + 20L, nrow(rows))), , drop = FALSE]
      at <<- at + 20L
      chunk
    }
  })
}

read_counts <- function(log) {
  if (!file.exists(log)) return(c(0L, 0L, 0L))
  as.integer(table(factor(as.integer(readLines(log)), 1:3)))
}

test_that(paste("a checkpointed foldglm that failed in an iteration reads only the missing passes",
                "when called again, and equals glm()"), {
  skip_on_os("windows")
  d <- glm_checkpoint_data()
  f <- Days ~ Eth + Sex + Age + Lrn
  ref <- glm(f, poisson(), d)
  ways <- list(in_turn = function() NULL, cluster = function() {
    skip_if_not_installed("future")
    cl <- parallel::makePSOCKcluster(2)
    lib <- dirname(system.file(package = "tolvane"))
    parallel::clusterCall(cl, function(lib) invisible(.libPaths(c(lib, .libPaths()))), lib)
    cl
  })
  for (way in names(ways)) {
    cl <- ways[[way]]()
    if (!is.null(cl)) on.exit(stop_cluster(cl), add = TRUE)
    dir <- withr::local_tempdir()
    ck <- file.path(dir, "checkpoint")
    log <- file.path(dir, "reads")
    broken <- file.path(dir, "broken")
    fit_with <- function(checkpoint) {
      foldglm(f, glm_logged_parts(d, log, broken), poisson(), cluster = cl, cache = FALSE,
              checkpoint = checkpoint)
    }
    # The same fit without a checkpoint, and what it reads.
    fresh <- fit_with(NULL)
    fresh_reads <- read_counts(log)
    unlink(log)
    file.create(broken)
    expect_error(fit_with(ck), "^partition 3.*the connection was reset",
                 class = "tolvane_error_source", label = way)
    files <- list.files(ck)
    expect_true("glm-model.rds" %in% files, label = way)
    kept <- vapply(1:3, function(i) sum(startsWith(files, sprintf("glm-partition-%d-", i))), 0L)
    # Partitions 1 and 2 got further than the failed one.
    expect_true(all(kept[1:2] > kept[3]), label = way)

    unlink(c(log, broken))
    fit <- fit_with(ck)
    expect_glm_parity(fit, ref)
    # The passes kept are the passes the fit would make: the same numbers.
    expect_identical(coef(fit), coef(fresh), label = way)
    expect_identical(deviance(fit), deviance(fresh), label = way)
    # The kept passes were not read again (nor the description), and the
    # failed partition was the first one read.
    reads <- read_counts(log)
    expect_true(all(reads <= fresh_reads - kept), label = way)
    expect_identical(as.integer(readLines(log)[1L]), 3L, label = way)
    # Every pass kept: nothing is read.
    unlink(log)
    again <- fit_with(ck)
    expect_false(file.exists(log))
    expect_identical(coef(again), coef(fresh), label = way)
  }
})

test_that("a foldglm checkpoint of another version, model, family or data is refused", {
  d <- glm_checkpoint_data()
  f <- Days ~ Eth + Sex + Age + Lrn
  files <- write_csv_parts(d, 3)
  on.exit(unlink(dirname(files[1]), recursive = TRUE), add = TRUE)
  dir <- withr::local_tempdir()
  levels <- lapply(d[c("Eth", "Sex", "Age", "Lrn")], levels)
  fit <- foldglm(f, files, poisson(), xlev = levels, checkpoint = dir)
  expect_glm_parity(fit, glm(f, poisson(), d))
  state <- list.files(dir, pattern = "^glm-partition-2-", full.names = TRUE)[1L]
  kept <- readRDS(state)
  model_file <- file.path(dir, "glm-model.rds")
  kept_model <- readRDS(model_file)
  cases <- list(
    version = list(change = function() {
      old <- kept
      old$header$version <- "0.0.1"
      saveRDS(old, state)
    }, call = function() foldglm(f, files, poisson(), xlev = levels, checkpoint = dir),
    message = "of partition 2 was written by tolvane 0.0.1, not this session's"),
    model = list(change = function() NULL,
                 call = function() {
                   foldglm(Days ~ Eth + Age, files, poisson(), xlev = levels, checkpoint = dir)
                 },
                 message = paste("the model's description was written for another model",
                                 "\\(Days ~ Eth \\+ Sex \\+ Age \\+ Lrn, poisson\\(log\\);",
                                 "this fit is Days ~ Eth \\+ Age, poisson\\(log\\)\\)")),
    family = list(change = function() NULL,
                  call = function() {
                    foldglm(f, files, poisson("sqrt"), xlev = levels, checkpoint = dir)
                  },
                  message = "was written for another model .*this fit is .*poisson\\(sqrt\\)"),
    not_a_state = list(change = function() saveRDS(list(1, 2), state),
                       call = function() {
                         foldglm(f, files, poisson(), xlev = levels, checkpoint = dir)
                       },
                       message = "of partition 2 is not a foldglm state written by tolvane"),
    data = list(change = function() {
      rows <- utils::read.csv(files[2])
      rows$Days[1] <- rows$Days[1] + 1L
      utils::write.csv(rows, files[2], row.names = FALSE)
    }, call = function() foldglm(f, files, poisson(), xlev = levels, checkpoint = dir),
    message = "the model's description was written for other data")
  )
  # (The change of data last: the file stays changed.)
  for (name in names(cases)) {
    saveRDS(kept, state)
    saveRDS(kept_model, model_file)
    cases[[name]]$change()
    result <- "untouched"
    expect_error(result <- cases[[name]]$call(), cases[[name]]$message,
                 class = "tolvane_error_source", label = name)
    expect_identical(result, "untouched")
  }
  # What checkpoint = cannot be given with.
  expect_error(foldglm(f, d, poisson(), checkpoint = dir),
               "'checkpoint' keeps the states of partitions", class = "tolvane_error_argument")
  expect_error(foldglm(c(Days, Days) ~ Eth, list(d, d), poisson(), checkpoint = dir),
               "'checkpoint' is not available for several models",
               class = "tolvane_error_argument")
  expect_error(foldglm(Days ~ Sex | Eth, list(d, d), poisson(), checkpoint = dir),
               "'checkpoint' is not available with absorbed fixed effects",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, files, poisson(), checkpoint = files[1]),
               "names a file, not a directory", class = "tolvane_error_argument")
})
