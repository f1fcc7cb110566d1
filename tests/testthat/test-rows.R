# The rows fitted are the rows of the data, on every pass: data that change
# during a fit, and passes after the fit over other rows than the fitted
# ones, are errors naming the pass and both counts.

counts <- function(read, kept = read) sprintf("%d rows read, %d kept", read, kept)

test_that("passes after the fit over other rows than the fitted ones are errors with both counts", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  d <- MASS::cats
  csv <- file.path(dir, "cats.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  grown <- file.path(dir, "grown.csv")
  utils::write.csv(rbind(d, d[1:50, ]), grown, row.names = FALSE)
  changed <- d
  changed$Hwt[100] <- changed$Hwt[100] + 1
  f <- Hwt ~ Bwt + Sex
  ref <- lm(f, d)
  fits <- list(frame = foldlm(f, d), csv = foldlm(f, csv, chunk_rows = 40),
               weighted = foldlm(f, d, weights = ~ Bwt))
  n <- nrow(d)
  for (name in names(fits)) {
    fit <- fits[[name]]
    # The fitted rows pass, however they are read and cut into chunks.
    expect_equal(residuals(fit, csv, chunk_rows = 17),
                 if (name == "weighted") residuals(lm(f, d, weights = Bwt)) else residuals(ref),
                 tolerance = 1e-8, ignore_attr = TRUE, label = name)
    cases <- list(
      list(run = function() vcov(fit, type = "HC1", data = d[1:10, ]), what = "HC1 covariance",
           got = counts(10)),
      list(run = function() hatvalues(fit, data = rbind(d, d)), what = "hatvalues()",
           got = counts(2 * n)),
      list(run = function() residuals(fit, grown), what = "residuals()", got = counts(n + 50)),
      list(run = function() sandwich::vcovHC(fit, type = "HC0", data = d[-1, ]),
           what = "HC0 covariance", got = counts(n - 1)),
      list(run = function() fitted(fit, data = d[nrow(d):1, ]), what = "fitted()",
           got = "responses or weights are not the fitted ones"),
      list(run = function() residuals(fit, changed), what = "residuals()",
           got = "responses or weights are not the fitted ones"))
    for (case in cases) {
      err <- expect_error(case$run(), class = "tolvane_error_rows", label = paste(name, case$what))
      msg <- conditionMessage(err)
      expect_match(msg, case$what, fixed = TRUE, label = name)
      expect_match(msg, case$got, fixed = TRUE, label = name)
      if (!grepl("not the fitted", case$got)) {
        expect_match(msg, sprintf("the fit has %s", counts(n)), fixed = TRUE, label = name)
      }
    }
  }
  # A fit with a subset: rows read and kept both count.
  fit <- foldlm(f, csv, subset = Bwt > 2.5, chunk_rows = 50)
  expect_equal(residuals(fit, d), residuals(lm(f, d, subset = Bwt > 2.5)),
               ignore_attr = TRUE, tolerance = 1e-8)
  expect_error(residuals(fit, d[d$Bwt > 2.5, ]),
               sprintf("%s, where the fit has %s", counts(sum(d$Bwt > 2.5)),
                       counts(n, sum(d$Bwt > 2.5))), fixed = TRUE)
  # update() with new rows: the fit's rows are the old and the new ones.
  more <- update(foldlm(f, d[1:100, ]), d[101:n, ])
  expect_equal(residuals(more, d), residuals(ref), ignore_attr = TRUE, tolerance = 1e-8)
  expect_error(residuals(more, d[1:100, ]), class = "tolvane_error_rows")
})

test_that("data that change during a foldglm fit are an error naming the pass and the source", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  d <- MASS::cats
  f <- Hwt ~ Bwt + Sex
  n <- nrow(d)
  # A chunk function whose rows change after three passes.
  passes <- 0L
  changing <- function(reset = FALSE) {
    if (reset) {
      passes <<- passes + 1L
      at <<- 0L
      return(invisible(NULL))
    }
    rows <- if (passes > 3L) rbind(d, d[1:10, ]) else d
    if (at >= nrow(rows)) return(NULL)
    chunk <- rows[seq.int(at + 1L, min(at + 50L, nrow(rows))), , drop = FALSE]
    at <<- at + 50L
    chunk
  }
  at <- 0L
  err <- expect_error(foldglm(f, changing, Gamma("log"), cache = FALSE),
                      class = "tolvane_error_rows")
  expect_match(conditionMessage(err), "^foldglm, iteration [0-9]+: the chunk function gave")
  expect_match(conditionMessage(err), sprintf("gave %s, where the fit has %s", counts(n + 10),
                                              counts(n)), fixed = TRUE)
  # A file appended to, and a file rewritten with one value changed, while
  # the fit reads it pass after pass.
  for (how in c("append", "change")) {
    csv <- file.path(dir, sprintf("%s.csv", how))
    utils::write.csv(d, csv, row.names = FALSE)
    fam <- Gamma("log")
    calls <- 0L
    fam$validmu <- function(mu) {
      calls <<- calls + 1L
      if (calls == 8L) {
        if (how == "append") {
          utils::write.table(d[1:5, ], csv, append = TRUE, sep = ",", col.names = FALSE,
                             row.names = FALSE)
        } else {
          e <- d
          e$Hwt[7] <- e$Hwt[7] * 2
          utils::write.csv(e, csv, row.names = FALSE)
        }
      }
      TRUE
    }
    err <- expect_error(foldglm(f, csv, fam, cache = FALSE, chunk_rows = 50),
                        class = "tolvane_error_rows", label = how)
    expect_match(conditionMessage(err), sprintf("^foldglm, .*: '%s' gave", csv), label = how)
    expect_match(conditionMessage(err),
                 if (how == "append") sprintf("%s, where the fit has %s", counts(n + 5), counts(n))
                 else "responses or weights are not the fitted ones", fixed = TRUE, label = how)
  }
  # One partition of several that changes: the merged fingerprint differs.
  at <- 0L
  passes <- 0L
  parts <- list(frame_chunks(d[c(TRUE, FALSE), ], 30), changing)
  err <- expect_error(foldglm(f, parts, Gamma("log"), cache = FALSE), class = "tolvane_error_rows")
  expect_match(conditionMessage(err), "^foldglm, iteration [0-9]+: the 2 partitions gave")
  expect_match(conditionMessage(err), sprintf("where the fit has %s", counts(n + n / 2)),
               fixed = TRUE)
  # The same rows on every pass fit as glm() does.
  at <- 0L
  passes <- -100L
  expect_glm_parity(foldglm(f, changing, Gamma("log"), cache = FALSE),
                    glm(f, Gamma("log"), d))
})

test_that("update() of a foldglm fit reads the fit's own rows again, unchanged", {
  dir <- withr::local_tempdir()
  # Both sexes in the first 100 rows and in the rest.
  d <- MASS::cats[c(seq(1, 144, 3), seq(2, 144, 3), seq(3, 144, 3)), ]
  csv <- file.path(dir, "cats.csv")
  utils::write.csv(d[1:100, ], csv, row.names = FALSE)
  f <- Hwt ~ Bwt + Sex
  fit <- foldglm(f, csv, Gamma("log"), chunk_rows = 40)
  more <- update(fit, d[101:nrow(d), ])
  expect_glm_parity(more, glm(f, Gamma("log"), d))
  utils::write.csv(d[1:90, ], csv, row.names = FALSE)
  expect_error(update(fit, d[101:nrow(d), ]),
               sprintf("update(): the fit's own rows, read again: '%s' gave %s, where the fit has %s",
                       csv, counts(90), counts(100)), fixed = TRUE)
})

test_that("the fingerprint does not depend on how rows are cut into chunks", {
  set.seed(3)
  y <- c(rnorm(500), 0, -0, NA, Inf, 1e300)
  w <- runif(length(y))
  whole <- tolvane:::rows_print(length(y) + 7, y, w)
  for (cut in c(1, 2, 17, 250, 504)) {
    pieces <- split(seq_along(y), ceiling(seq_along(y) / cut))
    merged <- NULL
    for (i in seq_along(pieces)) {
      merged <- tolvane:::rows_print_merge(
        merged, tolvane:::rows_print(length(pieces[[i]]) + (i == 1) * 7, y[pieces[[i]]],
                                     w[pieces[[i]]]))
    }
    expect_identical(merged, whole, label = sprintf("chunks of %d", cut))
  }
  # A chunk longer than the rows summed at once gives the fingerprint of its halves.
  long <- runif(2^20 + 3)
  half <- 2^19
  expect_identical(tolvane:::rows_print(length(long), long),
                   tolvane:::rows_print_merge(tolvane:::rows_print(half, long[seq_len(half)]),
                                              tolvane:::rows_print(length(long) - half,
                                                                   long[-seq_len(half)])))
  # The native sums are the ones the parts give computed in R, in blocks of
  # 2^20 rows (each sum exact in double precision), then reduced.
  parts <- function(v) {
    matrix(readBin(writeBin(as.double(v), raw(), endian = "little"), "integer", 4L * length(v),
                   size = 2L, signed = FALSE, endian = "little"), nrow = 4L)
  }
  reference <- function(read, y, w = NULL) {
    m <- 67108859
    out <- c(read = read, kept = 0, sum = 0, small = 0, positional = 0)
    for (start in seq.int(1L, by = 2^20, length.out = ceiling(length(y) / 2^20))) {
      at <- start:min(length(y), start + 2^20 - 1L)
      codes <- drop(crossprod(c(1, 263, 409, 691), parts(y[at])))
      if (!is.null(w)) codes <- codes + drop(crossprod(c(17, 131, 541, 839), parts(w[at])))
      small <- codes %% 8191
      out[["positional"]] <- (out[["positional"]] + sum(small * seq_along(at)) %% m +
                                (out[["kept"]] %% m) * (sum(small) %% m)) %% m
      out[["sum"]] <- (out[["sum"]] + sum(codes)) %% m
      out[["small"]] <- (out[["small"]] + sum(small)) %% m
      out[["kept"]] <- out[["kept"]] + length(at)
    }
    out
  }
  expect_identical(tolvane:::rows_print(length(y) + 7, y, w), reference(length(y) + 7, y, w))
  expect_identical(tolvane:::rows_print(length(y), y), reference(length(y), y))
  expect_identical(tolvane:::rows_print(length(long), long), reference(length(long), long))
  # Special values and the smallest numbers are codes like any other.
  odd <- c(y, NaN, -Inf, .Machine$double.xmin, 2^-1074, -1e-300)
  expect_identical(tolvane:::rows_print(length(odd) + 2, odd, rev(odd)),
                   reference(length(odd) + 2, odd, rev(odd)))
  expect_identical(tolvane:::rows_print(0, numeric()), reference(0, numeric()))
  # Two rows swapped, or one value changed in its last bit, change it.
  swapped <- y
  swapped[c(3, 4)] <- y[c(4, 3)]
  nudged <- y
  nudged[200] <- nudged[200] * (1 + .Machine$double.eps)
  for (other in list(swapped, nudged)) {
    expect_false(identical(tolvane:::rows_print(length(y) + 7, other, w), whole))
  }
})
