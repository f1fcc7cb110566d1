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
    # The fitted rows pass, however they are read, cut into chunks and
    # ordered.
    lm_fit <- if (name == "weighted") lm(f, d, weights = Bwt) else ref
    expect_equal(residuals(fit, csv, chunk_rows = 17), residuals(lm_fit),
                 tolerance = 1e-8, ignore_attr = TRUE, label = name)
    expect_equal(fitted(fit, data = d[rev(seq_len(nrow(d))), ]), rev(fitted(lm_fit)),
                 tolerance = 1e-8, ignore_attr = TRUE, label = name)
    cases <- list(
      list(run = function() vcov(fit, type = "HC1", data = d[1:10, ]), what = "HC1 covariance",
           got = counts(10)),
      list(run = function() hatvalues(fit, data = rbind(d, d)), what = "hatvalues()",
           got = counts(2 * n)),
      list(run = function() residuals(fit, grown), what = "residuals()", got = counts(n + 50)),
      list(run = function() sandwich::vcovHC(fit, type = "HC0", data = d[-1, ]),
           what = "HC0 covariance", got = counts(n - 1)),
      list(run = function() residuals(fit, changed), what = "residuals()",
           got = "the values of column 'Hwt' are not the fitted ones"))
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
                 else "the values of column 'Hwt' are not the fitted ones", fixed = TRUE,
                 label = how)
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
               sprintf(paste("update(): the fit's own rows, read again: '%s' gave %s, where the",
                             "fit has %s"),
                       csv, counts(90), counts(100)), fixed = TRUE)
})

test_that("the fingerprint depends on the rows' values, not their order or how they are cut", {
  withr::local_seed(11)
  n <- 503L
  cols <- list(y = c(rnorm(n - 5), 0, -0, Inf, 1e300, 2^-1074), k = sample.int(9L, n, TRUE),
               g = factor(sample(c("a", "b", "c"), n, TRUE)), b = sample(c(TRUE, FALSE), n, TRUE),
               s = sample(c("u", "v", NA), n, TRUE))
  cols$k[1:2] <- c(1L, 2L)  # rows 1 and 2 swap their k below
  print_of <- function(at, read = length(at)) {
    tolvane:::rows_print_columns(read, lapply(cols, function(v) v[at]))
  }
  whole <- print_of(seq_len(n))
  # Any order, any cut into chunks, merged in any order.
  for (cut in c(1, 17, 250, n)) {
    order <- sample.int(n)
    pieces <- split(order, ceiling(seq_along(order) / cut))
    merged <- Reduce(tolvane:::rows_print_merge, lapply(rev(pieces), print_of), NULL)
    expect_identical(merged, whole, label = sprintf("shuffled, chunks of %d", cut))
  }
  # The kept rows of longer columns, by index, are those rows' fingerprint.
  keep <- sort(sample.int(n, 300L))
  expect_identical(tolvane:::rows_print_columns(n, cols, keep)[-1L], print_of(keep)[-1L])
  # ... with the kept rows' weights beside them, as chunk_frame() has them.
  w <- runif(n)
  expect_identical(tolvane:::rows_print_columns(n, c(cols, list(w = w[keep])), keep),
                   tolvane:::rows_print_columns(n, lapply(c(cols, list(w = w)), `[`, keep)))
  expect_error(tolvane:::rows_print_columns(n, list(y = cols$y[1:10]), keep), "fewer than row")
  # A value hashes by what it is: integers as the same doubles, a factor as
  # its labels (a file gives text where a data frame gave a factor).
  same <- cols
  same$k <- as.double(same$k)
  same$g <- as.character(same$g)
  same$b <- as.integer(same$b)
  expect_identical(tolvane:::rows_print_columns(n, same), whole)
  # Each change: the columns whose sums differ, and the rows' sum.
  change <- function(col, at, value) {
    out <- cols
    out[[col]][at] <- value
    out
  }
  differs <- function(p) {
    names(p$hi)[p$hi != whole$hi | p$lo != whole$lo]
  }
  moved <- cols
  moved$k[c(1, 2)] <- cols$k[c(2, 1)]
  cases <- list(
    list(cols = change("y", 200, cols$y[200] * (1 + .Machine$double.eps)), changed = "y"),
    list(cols = change("k", 3, cols$k[3] + 1L), changed = "k"),
    list(cols = change("g", 4, setdiff(levels(cols$g), as.character(cols$g[4]))[1]), changed = "g"),
    list(cols = change("b", 5, !cols$b[5]), changed = "b"),
    list(cols = change("s", 6, if (is.na(cols$s[6])) "u" else NA), changed = "s"),
    list(cols = change("y", n - 4, -0), changed = character()),  # 0 made -0: the same value
    # Two rows' values of one column swapped: every column's own sum holds.
    list(cols = moved, changed = character(), rows = TRUE))
  for (case in cases) {
    p <- tolvane:::rows_print_columns(n, case$cols)
    d <- differs(p)
    expect_identical(setdiff(d, "(rows)"), case$changed)
    expect_identical("(rows)" %in% d, length(case$changed) > 0L || isTRUE(case$rows))
  }
})

test_that("the fingerprint is the same on any count of threads, with or without kept rows", {
  withr::local_seed(12)
  # Enough rows for several spans of rows hashed at once.
  n <- 300007L
  cols <- list(y = c(rnorm(n - 3), NA, -0, Inf), k = sample(c(1:9, NA), n, TRUE),
               g = factor(sample(c("a", "b", NA), n, TRUE)),
               b = sample(c(TRUE, FALSE, NA), n, TRUE),
               s = sample(c("u", "v", NA), n, TRUE))
  keep <- sort(sample.int(n, 200000L))
  w <- runif(length(keep))
  one <- tolvane:::rows_print_columns(n, cols, threads = 1L)
  kept <- tolvane:::rows_print_columns(n, c(cols, list(w = w)), keep, threads = 1L)
  for (threads in c(2L, 3L, 8L, 200L)) {
    expect_identical(tolvane:::rows_print_columns(n, cols, threads = threads), one)
    expect_identical(tolvane:::rows_print_columns(n, c(cols, list(w = w)), keep, threads = threads),
                     kept)
  }
  # Cut at other rows, the merged pieces' sums are the whole's.
  halves <- list(1:1000, 1001:n)
  merged <- Reduce(tolvane:::rows_print_merge, lapply(halves, function(at) {
    tolvane:::rows_print_columns(length(at), lapply(cols, `[`, at), threads = 4L)
  }))
  expect_identical(merged, one)
  # A fit on threads keeps the fingerprint its passes compare with.
  d <- data.frame(y = cols$y, k = cols$k, g = cols$g)[seq_len(n - 3), ]
  fit <- foldlm(y ~ k + g, d, chunk_rows = 150000L, threads = 4L)
  expect_equal(coef(fit), coef(lm(y ~ k + g, d)), tolerance = 1e-10)
  # (The pass of residuals hashes its rows on one thread and compares.)
  expect_equal(unname(residuals(fit, d)), unname(residuals(lm(y ~ k + g, d))), tolerance = 1e-8)
  at <- which(stats::complete.cases(d))[5000L]
  d$k[at] <- d$k[at] + 1L
  expect_error(residuals(fit, d), class = "tolvane_error_rows")
})

test_that("passes over the same rows in another order pass, and changed predictors are named", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  d <- MASS::cats
  d$expo <- seq_len(nrow(d)) / 10
  f <- Hwt ~ Bwt + Sex
  ref <- lm(f, d)
  # A chunk function that gives its rows in a new order on every pass, as a
  # database's parallel plan does for a query without ORDER BY.
  shuffled <- function(frame, size = 40L) {
    at <- 0L
    order <- seq_len(nrow(frame))
    function(reset = FALSE) {
      if (reset) {
        at <<- 0L
        order <<- sample.int(nrow(frame))
        return(invisible(NULL))
      }
      if (at >= nrow(frame)) return(NULL)
      rows <- order[seq.int(at + 1L, min(at + size, nrow(frame)))]
      at <<- at + size
      frame[rows, , drop = FALSE]
    }
  }
  withr::local_seed(5)
  fit <- foldlm(f, d, chunk_rows = 50)
  expect_equal(vcov(fit, type = "HC0", data = shuffled(d)), sandwich::vcovHC(ref, type = "HC0"),
               tolerance = 1e-8)
  expect_equal(sort(residuals(fit, shuffled(d))), sort(residuals(ref)), tolerance = 1e-8,
               ignore_attr = TRUE)
  g <- foldglm(Hwt ~ Bwt + Sex + offset(log(expo)), shuffled(d), Gamma("log"), cache = FALSE)
  expect_glm_parity(g, glm(Hwt ~ Bwt + Sex + offset(log(expo)), Gamma("log"), d))

  # A predictor, the weights, an offset's input or a factor rewritten on
  # some rows, in a file: every pass after the fit names the column.
  csv <- file.path(dir, "cats.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  even <- seq_len(nrow(d)) %% 2 == 0
  cases <- list(
    list(fit = function() foldlm(f, csv, chunk_rows = 50),
         edit = function(e) {
           e$Bwt[even] <- 3 * e$Bwt[even]
           e
         }, column = "column 'Bwt'"),
    list(fit = function() foldlm(f, csv, weights = expo, chunk_rows = 50),
         edit = function(e) {
           e$expo[7] <- 2 * e$expo[7]
           e
         }, column = "column '(weights)'"),
    list(fit = function() foldlm(Hwt ~ Bwt + offset(log(expo)), csv, chunk_rows = 50),
         edit = function(e) {
           e$expo[9] <- e$expo[9] + 1
           e
         },
         column = "columns 'expo', '(offset)'"),
    list(fit = function() foldlm(Hwt ~ log(Bwt) + Sex, csv, chunk_rows = 50),
         edit = function(e) {
           e$Sex[3] <- if (e$Sex[3] == "M") "F" else "M"
           e
         },
         column = "column 'Sex'"))
  for (case in cases) {
    fit <- case$fit()
    edited <- file.path(dir, "edited.csv")
    utils::write.csv(case$edit(d), edited, row.names = FALSE)
    passes <- list(residuals = function() residuals(fit, data = edited),
                   `HC0 covariance` = function() vcov(fit, type = "HC0", data = edited),
                   `hatvalues()` = function() hatvalues(fit, data = edited))
    for (what in names(passes)) {
      err <- expect_error(passes[[what]](), class = "tolvane_error_rows", label = what)
      expect_match(conditionMessage(err),
                   sprintf("values of %s are not the fitted ones", case$column),
                   fixed = TRUE, label = paste(what, case$column))
    }
  }
  # Values moved between rows: each column's values are the fitted ones.
  moved <- d
  moved$Bwt[c(1, 144)] <- d$Bwt[c(144, 1)]
  fit <- foldlm(f, d)
  expect_error(residuals(fit, moved), "values moved from one row to another",
               class = "tolvane_error_rows")
})

test_that("a foldglm fit whose file is replaced during the fit stops at the pass that read it", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  d <- MASS::cats
  csv <- file.path(dir, "cats.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  fam <- Gamma("log")
  calls <- 0L
  fam$validmu <- function(mu) {
    calls <<- calls + 1L
    if (calls == 6L) {
      e <- d
      e$Bwt[e$Sex == "M"] <- e$Bwt[e$Sex == "M"] * 1.5
      utils::write.csv(e, csv, row.names = FALSE)
    }
    TRUE
  }
  err <- expect_error(foldglm(Hwt ~ Bwt + Sex, csv, fam, cache = FALSE, chunk_rows = 50),
                      class = "tolvane_error_rows")
  expect_match(conditionMessage(err),
               "^foldglm, iteration [0-9]+: .* column 'Bwt' are not the fitted")
})

test_that(paste("the fingerprint takes text in any encoding, and columns of other kinds by their",
                "numbers"), {
  utf8 <- enc2utf8(c("S\u00e3o Paulo", "Zo\u00eb", "plain"))
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1)[1:2], c("latin1", "latin1"))
  print_of <- function(v) tolvane:::rows_print_columns(3, list(city = v))
  expect_identical(print_of(latin1), print_of(utf8))
  expect_identical(print_of(factor(latin1)), print_of(utf8))
  expect_false(identical(print_of(utf8[c(1, 2, 2)]), print_of(utf8)))
  # Many distinct texts, repeated: the same sums as their factor's.
  withr::local_seed(3)
  many <- sample(sprintf("id-%05d", seq_len(5000)), 20000, TRUE)
  expect_identical(tolvane:::rows_print_columns(20000, list(id = many)),
                   tolvane:::rows_print_columns(20000, list(id = factor(many))))
  when <- as.POSIXlt(c("2020-01-01 10:00:00", "2021-06-30 12:30:00", NA), tz = "UTC")
  expect_identical(print_of(when), print_of(as.double(as.POSIXct(when))))
  expect_identical(print_of(as.Date(c("2020-01-01", "2020-01-02", NA))),
                   print_of(c(18262, 18263, NA)))
})
