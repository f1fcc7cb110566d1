# Hostile input through foldlm, update and merge: each row either gives the
# numbers lm() gives on the same data or an error that names what is wrong,
# and leaves the caller's objects and the fits given as they were.

fault_data <- function(n = 200, seed = 5) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), m = rnorm(n), w = runif(n, 0.5, 2),
                  g1 = sample(c("a", "b", "c"), n, TRUE), g2 = sample(c("p", "q"), n, TRUE),
                  stringsAsFactors = FALSE)
  d$y <- 1 + 2 * d$x - d$m + (d$g1 == "b") + rnorm(n)
  d
}

chunks_of <- function(parts) {
  i <- 0L
  function() {
    i <<- i + 1L
    if (i > length(parts)) NULL else parts[[i]]
  }
}

expect_coef_lm <- function(fit, ref, tol = 1e-10) {
  expect_identical(names(coef(fit)), names(coef(ref)))
  expect_equal(coef(fit), coef(ref), tolerance = tol)
  expect_equal(unname(coef(summary(fit))[, 2]), unname(coef(summary(ref))[, 2]), tolerance = tol)
  expect_equal(summary(fit)$r.squared, summary(ref)$r.squared, tolerance = tol)
}

test_that("update weights the new rows as asked, or says why it cannot", {
  d <- fault_data()
  ref <- lm(y ~ x, d, weights = w)
  by_vector <- foldlm(y ~ x, d[1:100, ], weights = d$w[1:100])
  before <- by_vector
  expect_coef_lm(update(by_vector, d[101:200, ], weights = ~ w), ref)
  expect_coef_lm(update(by_vector, d[101:200, ], weights = d$w[101:200]), ref)
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d[101:200, ], csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  expect_coef_lm(update(by_vector, csv, weights = ~ w, chunk_rows = 7), ref)
  # A fit weighted by a column goes on with that column.
  by_column <- foldlm(y ~ x, d[1:100, ], weights = w)
  expect_coef_lm(update(by_column, d[101:200, ]), ref)
  expect_coef_lm(update(foldlm(y ~ x, csv, weights = ~ w), d[1:100, ]), ref)
  # Weights that cannot apply.
  expect_error(update(by_vector, d[101:200, ]), "'weights' must be given.*vector")
  expect_error(update(by_vector, csv), "'weights' must be given")
  expect_error(update(foldlm(y ~ x, d[1:100, ]), d[101:200, ], weights = ~ w), "not weighted")
  expect_error(update(by_vector, csv, weights = d$w[101:200]), "needs 'data' to be a data frame")
  expect_identical(by_vector, before)
})

test_that("aliasing is judged on scaled lengths, at any magnitude", {
  set.seed(2)
  n <- 40
  x0 <- rnorm(n)
  m <- rnorm(n)
  y <- 1 + x0 + m + rnorm(n)
  cases <- list(
    large = data.frame(x = x0 * 1e154, m = m, y = y),
    tiny = data.frame(x = x0 * 1e-165, m = m, y = y)
  )
  for (name in names(cases)) {
    d <- cases[[name]]
    fit <- foldlm(y ~ x + m, d)
    expect_false(any(is.na(coef(fit))), info = name)
    expect_equal(coef(fit), coef(lm(y ~ x + m, d)), tolerance = 1e-10, info = name)
    mfit <- foldlm.fit(cbind(x = d$x, m = d$m), d$y)
    expect_equal(unname(coef(mfit)), unname(coef(lm(y ~ x + m, d))), tolerance = 1e-10, info = name)
  }
  d <- data.frame(x = x0, m = m, y = y)
  heavy <- foldlm(y ~ x + m, d, weights = rep(1e300, n))
  expect_equal(coef(heavy), coef(lm(y ~ x + m, d)), tolerance = 1e-10)
  # A column that truly is a combination of others is still aliased.
  d$z <- d$x - 2 * d$m
  expect_identical(is.na(coef(foldlm(y ~ x + m + z, d))), is.na(coef(lm(y ~ x + m + z, d))))
})

test_that("a chunk whose column has another type is an error before any matrix is built", {
  d <- fault_data()
  as_text <- d[101:200, ]
  as_text$x <- as.character(as_text$x)
  as_factor <- d[101:200, ]
  as_factor$m <- factor(round(as_factor$m))
  as_number <- d[101:200, ]
  as_number$g1 <- seq_len(100)
  rows <- list(
    list(chunk = as_text,
         msg = "chunk 2: variable 'x' was fitted with type \"numeric\" but type \"character\""),
    list(chunk = as_factor,
         msg = "chunk 2: variable 'm' was fitted with type \"numeric\" but type \"factor\""),
    list(chunk = as_number,
         msg = "chunk 2: variable 'g1' was fitted with type \"character\" but type \"numeric\"")
  )
  # No model matrix is built from the bad chunk (37 rows; the first has 100);
  # the design built in the native loop meets the same error.
  built <- new.env()
  built$rows <- integer()
  withr::local_options(tolvane.observe_design = function(x) built$rows <- c(built$rows, nrow(x)))
  for (native in c(FALSE, TRUE)) {
    withr::local_options(tolvane.native_design = native)
    for (row in rows) {
      built$rows <- integer()
      expect_error(foldlm(y ~ x + m + g1, chunks_of(list(d[1:100, ], row$chunk[1:37, ]))), row$msg)
      if (!native) expect_true(100L %in% built$rows)
      expect_false(37L %in% built$rows)
    }
  }
  # The same check for rows given to update().
  fit <- foldlm(y ~ x + m + g1, d[1:100, ])
  expect_error(update(fit, as_text), "variable 'x' was fitted with type \"numeric\"")
  # A factor and a character column are one type to a model, as is a column
  # holding only missing values.
  mixed <- d[101:200, ]
  mixed$g1 <- factor(mixed$g1)
  empty <- d[1:5, ]
  empty$x <- NA
  expect_equal(coef(foldlm(y ~ x + m + g1, chunks_of(list(d[1:100, ], empty, mixed)))),
               coef(lm(y ~ x + m + g1, d)), tolerance = 1e-10)
})

test_that("xlev is matched by name and reports the names it did not use", {
  d <- fault_data()
  d$g1[1:3] <- "r"
  xlev <- list(g1 = c("a", "b", "c", "r"), h = c("u", "v"), g2 = c("q", "p"))
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d[order(d$g2), ], csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  expect_warning(fit <- foldlm(y ~ x + g1 + g2, csv, chunk_rows = 30, xlev = xlev),
                 "'xlev' names 'h', which is no factor of the model")
  ref <- lm(y ~ x + g1 + g2, transform(d, g2 = factor(g2, levels = c("q", "p"))))
  expect_coef_lm(fit, ref)
  # Keyed by the column a factor is made from, or by the factor's own name.
  aq <- airquality[order(-airquality$Month), ]
  path <- tempfile(fileext = ".csv")
  utils::write.csv(aq, path, row.names = FALSE)
  on.exit(unlink(path), add = TRUE)
  ref <- lm(Ozone ~ Temp + factor(Month), airquality)
  for (key in c("Month", "factor(Month)")) {
    fit <- foldlm(Ozone ~ Temp + factor(Month), path, chunk_rows = 20,
                  xlev = stats::setNames(list(5:9), key))
    expect_coef_lm(fit, ref)
  }
  expect_error(foldlm(Ozone ~ Temp + factor(Month), path, chunk_rows = 20,
                      xlev = list(Month = 5:8)),
               "chunk 1.*factor Month has new level 9")
})

test_that("a fit in which every row is dropped is lm's 0 (non-NA) cases error", {
  d <- fault_data(50)
  no_x <- transform(d, x = NA_real_)
  no_y <- transform(d, y = NA_real_)
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(no_y, csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  expect_error(lm(y ~ x, no_x), "0 \\(non-NA\\) cases")
  calls <- list(quote(foldlm(y ~ x, no_x)),
                quote(foldlm(y ~ x + g1, no_y)),
                quote(foldlm(y ~ x, csv, chunk_rows = 7)),
                quote(foldlm(y ~ x, d, subset = x > 100)),
                quote(foldlm(y ~ x, list(no_x, no_y))))
  for (call in calls) expect_error(eval(call), "0 \\(non-NA\\) cases", info = deparse(call))
})

test_that("na.fail stops at the first missing value; na.exclude and na.omit drop it", {
  d <- fault_data(60)
  d$x[c(7, 33)] <- NA
  expect_error(foldlm(y ~ x, d, na.action = na.fail), "data: missing values in object \\(row 7\\)")
  expect_error(foldlm(y ~ x, chunks_of(list(d[1:30, ], d[31:60, ])), na.action = "na.fail"),
               "chunk 1: missing values in object \\(row 7\\)")
  expect_error(foldlm(y ~ x, d, na.action = na.pass), "'na.action' must be na.omit")
  for (action in list(na.omit, na.exclude, "na.exclude")) {
    fit <- foldlm(y ~ x, d, na.action = action)
    expect_equal(fit$n_dropped, 2)
    expect_coef_lm(fit, lm(y ~ x, d, na.action = na.exclude))
  }
})

test_that("weights, offsets and subsets evaluated in each chunk say which chunk is wrong", {
  d <- fault_data(60)
  ww <- d$w
  expect_error(foldlm(y ~ x, chunks_of(list(d[1:30, ], d[31:60, ])), weights = ww),
               "chunk 1: 'weights' gives 60 values for 30 rows.*column name")
  bad <- d
  bad$w[40] <- -1
  expect_error(foldlm(y ~ x, chunks_of(list(bad[1:30, ], bad[31:60, ])), weights = w),
               "non-negative and finite")
  expect_error(foldlm(y ~ x, chunks_of(list(d[1:30, ], d[31:60, ])), subset = 1:10),
               "'subset' must give one TRUE or FALSE per row")
  expect_error(foldlm(y ~ x, d, offset = 1:3),
               "'offset' must have one value per row of 'data' \\(60\\)")
  expect_error(foldlm(y ~ x, d, contrasts = list("contr.sum")), "'contrasts' must be a named list")
})

test_that("merge of fits whose bases or levels differ is an error and changes neither", {
  d <- fault_data()
  a <- foldlm(y ~ scale(x) + g1, d[1:100, ])
  b <- foldlm(y ~ scale(x) + g1, d[101:200, ])
  a_before <- a
  b_before <- b
  expect_error(merge(a, b), "different bases for scale\\(x\\)")
  expect_identical(a, a_before)
  expect_identical(b, b_before)
  # Fits read in chunks merge whatever levels each saw.
  first <- foldlm(y ~ x + g1, chunks_of(list(d[d$g1 != "c", ])))
  second <- foldlm(y ~ x + g1, chunks_of(list(d[d$g1 != "a", ])))
  expect_coef_lm(merge(first, second), lm(y ~ x + g1, rbind(d[d$g1 != "c", ], d[d$g1 != "a", ])))
})

test_that("predict evaluates the fit's offset in the new rows, or says why it cannot", {
  d <- fault_data(80)
  d$o <- d$m / 2
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  ref <- lm(y ~ x + g1, d, offset = o)
  new <- d[c(3, 40, 77), ]
  fits <- list(column = foldlm(y ~ x + g1, d, offset = o),
               formula = foldlm(y ~ x + g1, d, offset = ~ o),
               "formula, file" = foldlm(y ~ x + g1, csv, offset = ~ o, chunk_rows = 9))
  for (name in names(fits)) {
    expect_equal(predict(fits[[name]], new, se.fit = TRUE)[1:2],
                 predict(ref, new, se.fit = TRUE)[1:2],
                 tolerance = 1e-10, info = name)
  }
  # An offset given as a vector belongs to the fitted rows; lm() would add
  # all 80 of its values to the three new rows.
  oo <- d$o
  for (fit in list(foldlm(y ~ x + g1, d, offset = oo), foldlm(y ~ x + g1, d, offset = d$o))) {
    expect_error(predict(fit, new), "offset \\(.*\\) was a vector of the fitted rows.*offset = o")
  }
  expect_error(predict(fits$column, new[, c("x", "g1")]), "newdata: the fit's offset \\(o\\)")
})

test_that("a factor whose levels depend on the rows it is made from is an error in chunks", {
  d <- fault_data(120)
  sorted <- d[order(d$g1), ]
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(sorted, csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  # cut(x, 3) takes its breaks from the range of the rows it sees: each
  # chunk would make other levels.
  expect_error(foldlm(y ~ cut(x, 3) + m, csv, chunk_rows = 25),
               "chunk 1.*levels of cut\\(x, 3\\) depend on the rows.*breaks = ")
  # A first chunk that cannot show it (one value of x) is caught at the end.
  flat <- sorted
  flat$x[1:20] <- 0.5
  expect_error(foldlm(y ~ cut(x, 3) + m, chunks_of(split(flat, rep(1:6, each = 20)))),
               "the model over all rows: the levels of cut\\(x, 3\\) depend on the rows")
  # Breaks given, or factors made row by row, are lm()'s model.
  breaks <- y ~ cut(x, c(-Inf, -1, 0, 1, Inf)) + factor(g1, levels = c("c", "a", "b")) + m
  expect_coef_lm(foldlm(breaks, csv, chunk_rows = 25), lm(breaks, d))
  # relevel() needs every level in each chunk; the error says how to write it.
  expect_error(foldlm(y ~ relevel(factor(g1), "c") + m, csv, chunk_rows = 25),
               paste("chunk 1.*'ref' must be an existing level.*give its levels in the order",
                     "wanted with 'xlev'"))
  fit <- foldlm(y ~ g1 + m, csv, chunk_rows = 25, xlev = list(g1 = c("c", "a", "b")))
  ref <- lm(y ~ relevel(factor(g1), "c") + m, d)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10)
  # A data frame in memory is lm()'s model; split for a cluster, each
  # partition would make the factor from its own rows.
  expect_coef_lm(foldlm(y ~ cut(x, 3) + m, d), lm(y ~ cut(x, 3) + m, d))
  skip_on_os("windows")
  skip_on_second_blas()
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_error(foldlm(y ~ cut(x, 3) + m, d, cluster = cl),
               "data \\(split into partitions for the cluster\\): the levels of cut\\(x, 3\\)")
  expect_coef_lm(foldlm(breaks, d, cluster = cl), lm(breaks, d))
})

test_that("update of a data frame's fit with a new level says how to fit so that levels grow", {
  d <- fault_data()
  old <- d[d$g1 != "c", ]
  new <- d[d$g1 == "c", ]
  fit <- foldlm(y ~ x * g1, old)
  before <- fit
  expect_error(update(fit, new),
               "data: factor g1 has new level c.*foldlm\\(formula, list\\(d\\)\\)")
  expect_identical(fit, before)
  expect_coef_lm(update(foldlm(y ~ x * g1, list(old)), new), lm(y ~ x * g1, rbind(old, new)))
})

test_that("a streamed fit's size does not grow with its rows, whatever factors the formula makes", {
  size_for <- function(n) {
    d <- fault_data(n)
    d$k <- round(d$x, 1)
    fit <- foldlm(y ~ factor(x > 0) + I(m > 0) + cut(x, c(-Inf, 0, Inf)) * g1 + factor(k > 1),
                  chunks_of(split(d, ceiling(seq_len(n) / 100))))
    expect_coef_lm(fit,
                   lm(y ~ factor(x > 0) + I(m > 0) + cut(x, c(-Inf, 0, Inf)) * g1 + factor(k > 1),
                      d))
    as.numeric(utils::object.size(fit))
  }
  expect_lt(size_for(4000), 1.05 * size_for(400))
})

test_that("update of a fit whose basis was fixed from its own rows says the basis stays", {
  d <- fault_data()
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d[101:200, ], csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  bases <- list("poly(x, 2)" = y ~ poly(x, 2) + g1, "scale(m)" = y ~ scale(m) + x,
                "splines::ns(x, 3)" = y ~ splines::ns(x, 3))
  for (term in names(bases)) {
    fit <- foldlm(bases[[term]], d[1:100, ])
    label <- gsub("([().^])", "\\\\\\1", term)
    expect_warning(update(fit, d[101:200, ]), paste("basis of", label, "stays the one fixed"))
    expect_warning(update(fit, csv, chunk_rows = 30), paste("basis of", label, "stays"))
  }
  # A basis given explicitly is the same for all rows; poly() of a source
  # read in chunks takes the basis of all rows, updated or not.
  b <- splines::ns(d$x, 3)
  given <- y ~ splines::ns(x, knots = attr(b, "knots"), Boundary.knots = attr(b, "Boundary.knots"))
  expect_no_warning(u <- update(foldlm(given, d[1:100, ]), d[101:200, ]))
  expect_coef_lm(u, lm(given, d))
  first <- tempfile(fileext = ".csv")
  utils::write.csv(d[1:100, ], first, row.names = FALSE)
  on.exit(unlink(first), add = TRUE)
  expect_no_warning(u <- update(foldlm(y ~ poly(x, 2) + g1, first, chunk_rows = 30), d[101:200, ]))
  expect_coef_lm(u, lm(y ~ poly(x, 2) + g1, d))
})

test_that(paste("a factor of too many levels outside | is an error naming it before anything its",
                "size is allocated"), {
  memory <- tolvane:::machine_memory()
  # A triangle of 100,000^2 doubles: beyond any machine the tests run on.
  skip_if(is.na(memory) || memory > 1e11, "the machine's memory is unknown or very large")
  n <- 1e5
  d <- data.frame(y = sin(seq_len(n)), x = cos(seq_len(n)), shop = sprintf("s%06d", seq_len(n)),
                  g = rep(c("a", "b"), length.out = n))
  csv <- withr::local_tempfile(fileext = ".csv")
  data.table::fwrite(d, csv)
  cases <- list(
    frame = function() foldlm(y ~ x + shop + g, d),
    csv = function() foldlm(y ~ x + g + shop, csv, chunk_rows = 40000L),
    glm = function() foldglm(y ~ x + shop, d))
  for (name in names(cases)) {
    err <- tryCatch(cases[[name]](), error = identity)
    expect_s3_class(err, "tolvane_error_data")
    expect_match(conditionMessage(err), "factor 'shop' has [0-9,]+ levels.*y ~ x \\| shop",
                 label = name)
  }
  # The first chunk of the file names where it happened.
  expect_match(conditionMessage(tryCatch(cases$csv(), error = identity)),
               "chunk 1 \\(lines 2-40001\\)")
  # Absorbed, the same factor is fitted as lm fits it with dummies (on a
  # part of the rows small enough for lm).
  part <- d[1:400, ]
  part$shop <- substr(part$shop, 1, 6)
  fe <- foldlm(y ~ x | shop, part)
  expect_equal(unname(coef(fe)), unname(coef(lm(y ~ x + factor(shop), part))[2]), tolerance = 1e-9)
})
