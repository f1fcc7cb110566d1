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
    ref <- eval(bquote(glm(.(case$f), .(case$family), d, weights = .(case$w),
                           offset = .(case$off))))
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

test_that(paste("chunks of mixed column types, missing codes and no rows come back from the cache",
                "as read"), {
  # Sorted by type, so chunks see different levels; type as text in every
  # other chunk, a factor with missing codes in the rest; a logical and an
  # integer column; a chunk of no rows between two others.
  d <- carData::Prestige
  d$big <- d$women > 50
  d <- d[order(d$type, d$income), ]
  starts <- seq(1L, nrow(d), by = 17L)
  pieces <- lapply(seq_along(starts), function(k) {
    p <- d[seq.int(starts[k], min(starts[k] + 16L, nrow(d))), ]
    if (k %% 2L == 1L) p$type <- as.character(p$type)
    p
  })
  pieces <- append(pieces, list(d[0L, ]), after = 2L)
  at <- 0L
  chunks <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    at <<- at + 1L
    if (at > length(pieces)) NULL else pieces[[at]]
  }
  cache_dir <- withr::local_tempdir()
  cases <- list(
    list(f = prestige ~ education + log(income) + type + big + census, family = gaussian()),
    list(f = prestige ~ education * type + big, family = Gamma("log")))
  for (case in cases) {
    ref <- glm(case$f, case$family, d)
    for (native in c(TRUE, FALSE)) {
      withr::local_options(tolvane.native_design = native)
      chunks(reset = TRUE)
      cached <- foldglm(case$f, chunks, case$family, cache = TRUE, cache_dir = cache_dir)
      chunks(reset = TRUE)
      read <- foldglm(case$f, chunks, case$family, cache = FALSE)
      expect_glm_parity(cached, ref)
      # The cache gives the very numbers the source gives.
      expect_identical(coef(cached), coef(read))
      expect_identical(deviance(cached), deviance(read))
    }
  }
  expect_length(list.files(cache_dir), 0L)
})

test_that("a design cache damaged after it was written is an error naming the chunk", {
  x <- matrix(as.double(1:40), 20, 2, dimnames = list(NULL, c("a", "b")))
  d <- list(x = x, y = rep(0.5, 20), prior = rep(1, 20), offset = NULL, n = rep(1, 20),
            mustart = rep(0.5, 20), read = 20L)
  # Where chunk k starts: its header of five integers before its label.
  start <- function(bytes, k) grepRaw(paste("chunk", k), bytes) - 21L
  damages <- list(
    cut = list(change = function(b) b[seq_len(start(b, 2L) + 30L)],
               fit = "cut short at chunk 2", file = "cut short at chunk 2"),
    rows = list(change = function(b) {
      b[start(b, 2L) + 1:4] <- writeBin(19L, raw())
      b
    }, fit = "changed after it was written", file = "changed after it was written, at chunk 2"),
    mark = list(change = function(b) {
      b[start(b, 2L) - 7:0] <- writeBin(5, raw())
      b
    }, fit = "changed after it was written", file = "changed after it was written, at chunk 1"),
    grown = list(change = function(b) c(b, as.raw(1:7)),
                 fit = "changed after it was written", file = "cut short at chunk 4"))
  for (name in names(damages)) {
    damage <- damages[[name]]
    dir <- withr::local_tempdir()
    store <- tolvane:::glm_cache_new(dir)
    for (k in 1:3) store$write(d, paste("chunk", k))
    store$finish()
    path <- store$path()
    writeBin(damage$change(readBin(path, "raw", file.size(path))), path)
    # Within the fit, which knows where each chunk ends and the file as
    # written; and as a partition's file read by any process.
    expect_error(store$each(function(chunk, where) TRUE, c("a", "b")), damage$fit,
                 class = "tolvane_error_source", info = name)
    expect_error(tolvane:::glm_cache_each(path, function(chunk, where) TRUE, c("a", "b")),
                 damage$file, class = "tolvane_error_source", info = name)
    store$remove()
    expect_length(list.files(dir), 0L)
  }
})

test_that("a cache cut or changed between iterations stops the fit and is removed", {
  cats <- MASS::cats
  chunks <- frame_chunks(cats, 30)
  damages <- list(
    cut = list(change = function(b) b[seq_len(length(b) - 50L)], error = "cut short at chunk 5"),
    # The same size, one number of the first chunk changed.
    changed = list(change = function(b) {
      b[length(b) %/% 10L] <- !b[length(b) %/% 10L]
      b
    }, error = "was changed after it was written", later = 2))
  for (name in names(damages)) {
    dir <- withr::local_tempdir()
    fam <- Gamma("log")
    done <- FALSE
    # Once the first iteration has written the designs (and removed the raw
    # chunks), before the next pass reads them.
    fam$validmu <- function(mu) {
      files <- list.files(dir, recursive = TRUE, full.names = TRUE)
      designs <- grep("foldglm-cache-", files, value = TRUE)
      if (!done && length(designs) && !any(grepl("foldglm-chunks-", files))) {
        bytes <- readBin(designs, "raw", file.size(designs))
        writeBin(damages[[name]]$change(bytes), designs)
        # Its time of change, as a write a moment later leaves it on any
        # file system.
        later <- damages[[name]]$later
        if (!is.null(later)) Sys.setFileTime(designs, file.mtime(designs) + later)
        done <<- TRUE
      }
      TRUE
    }
    chunks(reset = TRUE)
    expect_error(foldglm(Hwt ~ Bwt + Sex, chunks, fam, cache = TRUE, cache_dir = dir),
                 damages[[name]]$error, class = "tolvane_error_source", info = name)
    expect_true(done, info = name)
    expect_length(list.files(dir), 0L)
  }
})
