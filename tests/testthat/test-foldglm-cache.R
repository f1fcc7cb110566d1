# The pass cache: written by the first pass, read by the others, and gone
# when the fit ends, however it ends.

test_that("later passes read the cache, not the source, and the file is removed", {
  dir <- withr::local_tempdir()
  cats <- MASS::cats
  reads <- 0L
  chunks <- frame_chunks(cats, 30)
  counted <- function(reset = FALSE) {
    if (!reset) reads <<- reads + 1L
    chunks(reset)
  }
  seen <- character()
  fam <- Gamma("log")
  fam$validmu <- function(mu) {
    seen <<- union(seen, basename(list.files(dir, recursive = TRUE)))
    TRUE
  }
  fit <- foldglm(Hwt ~ Bwt + Sex, counted, fam, cache = TRUE, cache_dir = dir)
  ref <- glm(Hwt ~ Bwt + Sex, Gamma("log"), cats)
  expect_glm_parity(fit, ref)
  expect_identical(reads, 6L)  # five chunks and the end, once
  # The raw chunks kept while the model was described, then the designs.
  expect_setequal(sub("-[0-9a-f]+\\.bin$", "", seen), c("foldglm-chunks", "foldglm-cache"))
  expect_length(list.files(dir), 0L)
})

test_that("partitions are read twice with the cache, then from their cached designs", {
  cache_dir <- withr::local_tempdir()
  cats <- MASS::cats
  reads <- c(0L, 0L)
  counted <- function(k, rows) {
    chunks <- frame_chunks(cats[rows, ], 20)
    function(reset = FALSE) {
      if (!reset) reads[k] <<- reads[k] + 1L
      chunks(reset)
    }
  }
  parts <- list(counted(1L, seq(1, 144, by = 2)), counted(2L, seq(2, 144, by = 2)))
  ref <- glm(Hwt ~ Bwt + Sex, Gamma("log"), cats)
  fit <- foldglm(Hwt ~ Bwt + Sex, parts, Gamma("log"), cache = TRUE, cache_dir = cache_dir)
  expect_glm_parity(fit, ref)
  # Once to describe the model and once for the first iteration: four
  # chunks and the end for each part, twice.
  expect_identical(reads, c(10L, 10L))
  expect_length(list.files(cache_dir), 0L)
  for (part in parts) part(reset = TRUE)
  fit <- foldglm(Hwt ~ Bwt + Sex, parts, Gamma("log"), cache = FALSE)
  expect_glm_parity(fit, ref)
  # The description, every iteration, the start and the final statistics.
  expect_identical(reads, c(10L, 10L) + (fit$iter + 3L) * 5L)
})

test_that("an error in a later pass removes the cache", {
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "cats.csv")
  utils::write.csv(MASS::cats, csv, row.names = FALSE)
  cache_dir <- file.path(dir, "cache")
  dir.create(cache_dir)
  calls <- 0L
  fam <- Gamma("log")
  fam$validmu <- function(mu) {
    calls <<- calls + 1L
    if (calls > 8L) stop("stopped in the third pass")
    TRUE
  }
  expect_error(foldglm(Hwt ~ Bwt, csv, fam, chunk_rows = 50, cache_dir = cache_dir),
               "stopped in the third pass")
  expect_gt(calls, 8L)
  expect_length(list.files(cache_dir), 0L)
})

test_that("an interrupt while describing or iterating removes the cache", {
  skip_on_os("windows")
  cache_dir <- withr::local_tempdir()
  interrupt <- function() {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }
  chunks <- frame_chunks(MASS::cats, 30)
  calls <- 0L
  stopping <- function(reset = FALSE) {
    calls <<- calls + 1L
    if (calls == 3L) interrupt()
    chunks(reset)
  }
  got <- tryCatch(foldglm(Hwt ~ Bwt, stopping, Gamma(), cache = TRUE, cache_dir = cache_dir),
                  interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  expect_length(list.files(cache_dir), 0L)

  fam <- Gamma()
  checks <- 0L
  fam$validmu <- function(mu) {
    checks <<- checks + 1L
    if (checks == 12L) interrupt()
    TRUE
  }
  chunks(reset = TRUE)
  got <- tryCatch(foldglm(Hwt ~ Bwt, chunks, fam, cache = TRUE, cache_dir = cache_dir),
                  interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  expect_length(list.files(cache_dir), 0L)
})

test_that("a full disk is an error that removes the partial cache", {
  skip_on_second_blas()
  skip_on_os(c("windows", "mac"))
  skip_if_not(identical(Sys.info()[["effective_user"]], "root"), "mounting needs root")
  small <- withr::local_tempdir()
  mounted <- system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", small),
                     stdout = FALSE, stderr = FALSE) == 0
  skip_if_not(mounted, "cannot mount a small tmpfs")
  on.exit(system2("umount", small), add = TRUE)
  set.seed(1)
  d <- data.frame(x = rnorm(5000), z = runif(5000))
  d$y <- rpois(5000, exp(0.3 * d$x))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  expect_error(foldglm(y ~ x + z, csv, poisson(), chunk_rows = 500, cache_dir = small),
               "partial cache was removed")
  expect_length(list.files(small), 0L)
  # Without the cache the same fit reads the file on every pass.
  expect_glm_parity(foldglm(y ~ x + z, csv, poisson(), chunk_rows = 500, cache = FALSE),
                    glm(y ~ x + z, poisson(), d))
})

test_that("a text file cut by size fits as glm() does, with the cache, on any count of threads", {
  set.seed(5)
  n <- 600
  d <- data.frame(x = round(rnorm(n), 4), g = sample(c("a", "b", "c"), n, TRUE),
                  w = sample(1:3, n, TRUE), t = sample(2:6, n, TRUE))
  d$k <- rbinom(n, d$t, plogis(0.3 * d$x + (d$g == "b")))
  d$m <- d$t - d$k
  d$c <- rpois(n, exp(0.2 + 0.5 * d$x + log(d$t)))
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  cache_dir <- withr::local_tempdir()
  cases <- list(
    list(f = cbind(k, m) ~ x + g, family = binomial(), w = NULL, off = NULL),
    list(f = c ~ x + g, family = poisson(), w = quote(w), off = quote(log(t))),
    list(f = k / t ~ x, family = quasibinomial(), w = quote(t), off = NULL))
  for (case in cases) {
    ref <- eval(bquote(glm(.(case$f), .(case$family), d, weights = .(case$w), offset = .(case$off))))
    fits <- lapply(c(1L, 2L), function(threads) {
      eval(bquote(foldglm(.(case$f), path, .(case$family), weights = .(case$w),
                          offset = .(case$off), read = read_options(chunk_bytes = 500),
                          threads = .(threads), cache_dir = cache_dir)))
    })
    for (fit in fits) expect_glm_parity(fit, ref)
    expect_equal(coef(fits[[2L]]), coef(fits[[1L]]), tolerance = 1e-12)
    # The same as chunks of rows.
    rows <- eval(bquote(foldglm(.(case$f), path, .(case$family), weights = .(case$w),
                                offset = .(case$off), chunk_rows = 37L)))
    expect_equal(coef(fits[[1L]]), coef(rows), tolerance = 1e-12)
    expect_equal(deviance(fits[[1L]]), deviance(rows), tolerance = 1e-12)
  }
  expect_length(list.files(cache_dir), 0L)
})

test_that("a design cache cut short is an error naming the file and chunk", {
  dir <- withr::local_tempdir()
  store <- tolvane:::glm_cache_new(dir)
  x <- matrix(as.double(1:40), 20, 2, dimnames = list(as.character(1:20), c("a", "b")))
  d <- list(x = x, y = rep(0.5, 20), prior = c(2, rep(1, 19)), offset = NULL, n = rep(1, 20),
            mustart = rep(0.5, 20), read = 20L)
  store$write(d, "chunk 1")
  store$write(d, "chunk 2")
  store$finish()
  got <- list()
  store$each(function(chunk, where) {
    got[[where]] <<- chunk
    TRUE
  }, c("a", "b"))
  expect_named(got, c("chunk 1", "chunk 2"))
  # Read back as written, the row names left out, the totals of ones as ones.
  expect_identical(got[[2L]]$x, unname(x) |> `colnames<-`(c("a", "b")))
  expect_identical(got[[2L]]$prior, d$prior)
  expect_identical(got[[2L]]$n, d$n)
  size <- file.size(store$path())
  bytes <- readBin(store$path(), "raw", size)
  writeBin(bytes[seq_len(size - 100)], store$path())
  expect_error(store$each(function(chunk, where) TRUE, c("a", "b")),
               "cut short at chunk 2", class = "tolvane_error_source")
  store$remove()
  expect_length(list.files(dir), 0L)
})
