# A fit touches nothing outside itself: the pass cache lives in a private
# directory of its own that goes with the fit, and no fit or pass draws
# from the caller's random stream.

cats_csv <- function(dir) {
  csv <- file.path(dir, "cats.csv")
  utils::write.csv(MASS::cats, csv, row.names = FALSE)
  csv
}

test_that("the pass cache is a private directory of the fit's own, gone after the fit", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  csv <- cats_csv(withr::local_tempdir())
  seen <- list()
  fam <- Gamma("log")
  fam$validmu <- function(mu) {
    inside <- list.files(dir, full.names = TRUE, recursive = TRUE, include.dirs = TRUE,
                         all.files = TRUE)
    if (length(inside)) seen[[length(seen) + 1L]] <<- file.info(inside)[, c("isdir", "mode")]
    TRUE
  }
  ref <- glm(Hwt ~ Bwt + Sex, Gamma("log"), MASS::cats)
  sources <- list(file = csv,
                  chunks = frame_chunks(MASS::cats, 40),
                  parts = c(csv, csv))
  refs <- list(file = ref, chunks = ref,
               parts = glm(Hwt ~ Bwt + Sex, Gamma("log"), rbind(MASS::cats, MASS::cats)))
  for (kind in names(sources)) {
    seen <- list()
    fit <- foldglm(Hwt ~ Bwt + Sex, sources[[kind]], fam, cache = TRUE, cache_dir = dir,
                   chunk_rows = 50)
    expect_glm_parity(fit, refs[[kind]])
    info <- do.call(rbind, seen)
    expect_gt(NROW(info), 0L)
    # One directory (owner only) holding the fit's files (owner only).
    expect_identical(unique(format(info$mode[info$isdir])), "700", label = kind)
    expect_true(all(format(info$mode[!info$isdir]) == "600"), label = kind)
    expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  }
})

test_that("files and links planted in cache_dir are neither read nor written through", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  csv <- cats_csv(withr::local_tempdir())
  victim <- withr::local_tempfile(lines = "precious")
  # The names the cache would take with the caller's seed set, had they come
  # from the random stream: a dead fit's leftovers, and links to another file.
  withr::with_seed(1, {
    name <- paste(sample(c(letters, 0:9), 16L, TRUE), collapse = "")
  })
  prefix <- file.path(dir, paste0("foldglm-", name, "-part"))
  planted <- c(paste0(prefix, "1.bin"), paste0(prefix, "2.bin"))
  writeBin(as.raw(1:200), planted[1])
  file.symlink(victim, planted[2])
  file.symlink(victim, paste0(planted[1], ".", Sys.getpid()))
  file.symlink(victim, paste0(planted[2], ".", Sys.getpid()))
  before <- list.files(dir, all.files = TRUE, no.. = TRUE)
  f <- Hwt ~ Bwt + Sex
  withr::with_seed(1, {
    fit <- foldglm(f, c(csv, csv), Gamma("log"), cache = TRUE, cache_dir = dir, chunk_rows = 50)
  })
  expect_glm_parity(fit, glm(f, Gamma("log"), rbind(MASS::cats, MASS::cats)))
  withr::with_seed(1, {
    fit <- foldglm(f, csv, Gamma("log"), cache = TRUE, cache_dir = dir, chunk_rows = 50)
  })
  expect_glm_parity(fit, glm(f, Gamma("log"), MASS::cats))
  expect_identical(readLines(victim), "precious")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), before)
  expect_identical(readBin(planted[1], "raw", 1000L), as.raw(1:200))

  # Below the fit's directory, a name that exists already is refused.
  expect_error(tolvane:::cache_file(dir, "x", path = planted[1]), "exists already")
  expect_error(tolvane:::cache_file(dir, "x", path = planted[2]), "exists already")
  expect_identical(readLines(victim), "precious")
})

test_that("cache_dir that cannot hold a cache is an argument error naming what is wrong", {
  file <- withr::local_tempfile(lines = "x")
  cases <- list(
    list(dir = c(tempdir(), tempdir()),
         msg = "'cache_dir' must be the path of one directory, not a character of length 2"),
    list(dir = NA_character_, msg = "'cache_dir' must be the path of one directory, not NA"),
    list(dir = "", msg = "'cache_dir' must be the path of one directory, not \"\""),
    list(dir = 3, msg = "'cache_dir' must be the path of one directory, not 3"),
    list(dir = file.path(tempdir(), "no-such-dir"), msg = "does not exist"),
    list(dir = file, msg = "names a file, not a directory"))
  for (case in cases) {
    expect_error(foldglm(Hwt ~ Bwt, MASS::cats, Gamma(), cache_dir = case$dir),
                 case$msg, fixed = TRUE, class = "tolvane_error_argument")
  }
  # A directory no new directory can be made in (for root too).
  skip_on_os("windows")
  expect_error(foldglm(Hwt ~ Bwt, frame_chunks(MASS::cats, 50), Gamma(), cache = TRUE,
                       cache_dir = "/proc"),
               "'cache_dir'", class = "tolvane_error_argument")
})

test_that("a fit killed by a signal or ended by q() leaves no cache behind", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  csv <- cats_csv(withr::local_tempdir())
  lib <- dirname(system.file(package = "tolvane"))
  script <- withr::local_tempfile(fileext = ".R")
  run <- function(how) {
    writeLines(c(
      sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
      "fam <- Gamma('log'); n <- 0",
      sprintf("fam$validmu <- function(mu) { n <<- n + 1; if (n == 5) %s; TRUE }", how),
      sprintf("tolvane::foldglm(Hwt ~ Bwt, %s, fam, cache = TRUE, cache_dir = %s, chunk_rows = 30)",
              deparse(csv), deparse(dir))), script)
    system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  }
  # q() runs the session's exit finalizers.
  run("q('no')")
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  # A signal R does not see: the next fit removes what the dead process left.
  for (signal in c("SIGTERM", "SIGKILL")) {
    run(sprintf("tools::pskill(Sys.getpid(), tools::%s)", signal))
    fit <- foldglm(Hwt ~ Bwt, csv, Gamma("log"), cache = TRUE, cache_dir = dir)
    expect_glm_parity(fit, glm(Hwt ~ Bwt, Gamma("log"), MASS::cats))
    expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  }
  # The killed process did leave its directory for the sweep to find.
  run("tools::pskill(Sys.getpid(), tools::SIGKILL)")
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 1L)
  foldglm(Hwt ~ Bwt, csv, Gamma("log"), cache = TRUE, cache_dir = dir)
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
})

# --- the random stream --------------------------------------------------------

# Every kind of source, for foldlm and foldglm, and the passes after a fit.
stream_cases <- function(dir) {
  d <- MASS::cats
  csv <- cats_csv(dir)
  rds <- file.path(dir, "rds")
  dir.create(rds)
  for (i in 1:3) saveRDS(d[seq(i, nrow(d), by = 3), ], file.path(rds, sprintf("%d.rds", i)))
  list(
    frame = function() d,
    csv = function() csv,
    connection = function() file(csv),  # the source closes it
    rds = function() rds,
    chunks = function() frame_chunks(d, 40),
    files = function() c(csv, csv),
    chunk_list = function() {
      list(frame_chunks(d[c(TRUE, FALSE), ], 30), frame_chunks(d[c(FALSE, TRUE), ], 30))
    }
  )
}

expect_stream_kept <- function(expr, label) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  before <- if (had) get(".Random.seed", envir = globalenv())
  force(expr)
  expect_identical(exists(".Random.seed", envir = globalenv(), inherits = FALSE), had,
                   label = paste(label, "(whether .Random.seed exists)"))
  if (had) expect_identical(get(".Random.seed", envir = globalenv()), before, label = label)
}

test_that("no fit or pass over any source draws from the random stream", {
  dir <- withr::local_tempdir()
  cases <- stream_cases(dir)
  withr::local_seed(7)
  glm_kinds <- setdiff(names(cases), "connection")  # a connection is read once
  for (state in c("seeded", "absent")) {
    if (state == "absent") {
      # What earlier tests left for the collector is finalized first: an
      # RSQLite connection's finalizer (disconnected or not) creates
      # .Random.seed where there is none, at whichever collection frees
      # it, which would be counted against the fit running then.
      invisible(gc(full = TRUE))
      rm(".Random.seed", envir = globalenv())
    }
    for (kind in names(cases)) {
      expect_stream_kept(fit <- foldlm(Hwt ~ Bwt + Sex, cases[[kind]](), chunk_rows = 50),
                         paste("foldlm", kind, state))
      if (kind %in% c("frame", "csv", "chunks")) {
        expect_stream_kept(residuals(fit, cases[[kind]]()), paste("residuals", kind, state))
        expect_stream_kept(vcov(fit, type = "HC1", data = cases[[kind]]()),
                           paste("vcov", kind, state))
      }
      if (kind %in% glm_kinds) {
        for (cache in c(FALSE, TRUE)) {
          if (cache && kind %in% c("frame", "chunk_list")) next
          expect_stream_kept(foldglm(Hwt ~ Bwt + Sex, cases[[kind]](), Gamma("log"),
                                     chunk_rows = 50, cache = cache),
                             paste("foldglm", kind, "cache", cache, state))
        }
      }
    }
  }
})

test_that("databases and clusters leave the random stream as it was", {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("RSQLite")
  dir <- withr::local_tempdir()
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "cats", MASS::cats)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  cases <- stream_cases(dir)
  withr::local_seed(11)
  for (state in c("seeded", "absent")) {
    if (state == "absent") {
      # What earlier tests left for the collector is finalized first: an
      # RSQLite connection's finalizer (disconnected or not) creates
      # .Random.seed where there is none, at whichever collection frees
      # it, which would be counted against the fit running then.
      invisible(gc(full = TRUE))
      rm(".Random.seed", envir = globalenv())
    }
    src <- db_source(con, table = "cats")
    expect_stream_kept(foldlm(Hwt ~ Bwt + Sex, src, chunk_rows = 40), paste("db lm", state))
    expect_stream_kept(foldglm(Hwt ~ Bwt + Sex, src, Gamma("log"), chunk_rows = 40),
                       paste("db glm", state))
    res <- DBI::dbSendQuery(con, "SELECT * FROM cats")
    expect_stream_kept(foldlm(Hwt ~ Bwt + Sex, res, chunk_rows = 40), paste("result", state))
    DBI::dbClearResult(res)
    for (kind in c("frame", "files", "chunk_list")) {
      expect_stream_kept(foldlm(Hwt ~ Bwt + Sex, cases[[kind]](), cluster = cl),
                         paste("cluster lm", kind, state))
      expect_stream_kept(foldglm(Hwt ~ Bwt + Sex, cases[[kind]](), Gamma("log"), cluster = cl,
                                 chunk_rows = 50),
                         paste("cluster glm", kind, state))
    }
  }
})

test_that("stream_residuals(file =) leaves no partial file when the pass fails", {
  dir <- withr::local_tempdir()
  d <- MASS::cats
  fit <- foldlm(Hwt ~ Bwt + Sex, d)
  out <- file.path(dir, "out.csv")
  failing <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    at <<- at + 1L
    if (at == 3L) stop("the source broke")
    if (at > 3L) return(NULL)
    d[(at - 1L) * 50L + seq_len(50L), ]
  }
  at <- 0L
  cases <- list(list(data = failing, msg = "the source broke"),
                list(data = rbind(d, d), msg = "not the ones fitted"))
  for (case in cases) {
    expect_error(stream_residuals(fit, case$data, file = out, chunk_rows = 40), case$msg)
    expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  }
  # A file there already stays as it was; a pass that succeeds replaces it.
  writeLines("older", out)
  expect_error(stream_residuals(fit, rbind(d, d), file = out), "not the ones fitted")
  expect_identical(readLines(out), "older")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "out.csv")
  stream_residuals(fit, d, file = out, chunk_rows = 40)
  expect_equal(utils::read.csv(out)$.resid, unname(residuals(lm(Hwt ~ Bwt + Sex, d))),
               tolerance = 1e-10)
})
