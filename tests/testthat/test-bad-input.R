# Bad input to every exported function: an R error naming what is wrong, and
# the caller's objects as they were.

good <- list(R = diag(2), z = c(1, 2), X = matrix(1:6, 3), y = c(1, 2, 3))

bad_rblock <- list(
  list(args = list(R = "a"), msg = "'R' must be a numeric matrix"),
  list(args = list(R = list(1, 2)), msg = "'R' must be a numeric matrix"),
  list(args = list(R = matrix(1i, 2, 2)), msg = "'R' must be a numeric matrix"),
  list(args = list(R = factor(1:4)), msg = "'R' must be a numeric matrix"),
  list(args = list(R = c(1, 2)), msg = "'R' must be a matrix"),
  list(args = list(R = matrix(0, 1, 2)), msg = "'R' must have at least as many rows"),
  list(args = list(X = matrix(1, 3, 3)), msg = "ncol\\(X\\) incompatible with ncol\\(R\\)"),
  list(args = list(X = data.frame(a = 1:3, b = 1:3)), msg = "'X' must be a numeric matrix"),
  list(args = list(z = c(1, 2, 3)), msg = "'z' must have length 2"),
  list(args = list(z = "a"), msg = "'z' must be a numeric vector"),
  list(args = list(y = c(1, 2)), msg = "'y' must have length 3"),
  list(args = list(y = list(1, 2, 3)), msg = "'y' must be a numeric vector")
)

test_that("rblock rejects bad input and changes nothing", {
  for (case in bad_rblock) {
    args <- utils::modifyList(good, case$args)
    before <- args
    expect_error(do.call(rblock, args), case$msg)
    expect_identical(args, before)
  }
  # empty blocks and factors are valid and change nothing
  empty <- rblock(diag(2), c(1, 2), matrix(0, 0, 2), numeric(0))
  expect_identical(empty$R, diag(2))
  expect_identical(rblock(matrix(0, 0, 0), numeric(0), matrix(0, 3, 0), 1:3)$y, c(1, 2, 3))
})

bad_rstrup <- list(
  list(args = list(lastrow = c(1, 2)), msg = "'lastrow' must have length 3"),
  list(args = list(lastrow = c(1, 2.5, 3)), msg = "whole numbers"),
  list(args = list(lastrow = c(1, NA, 3)), msg = "missing"),
  list(args = list(lastrow = c(1, 5, 3)), msg = "must not exceed nrow\\(R\\)"),
  list(args = list(lastrow = c(0, 2, 3)), msg = "positive"),
  list(args = list(lastrow = c("1", "2", "3")), msg = "'lastrow' must be a numeric"),
  list(args = list(z = c(1, 2)), msg = "must not exceed length\\(z\\)"),
  list(args = list(R = "x"), msg = "'R' must be a numeric matrix")
)

test_that("rstrup rejects bad input and changes nothing", {
  base <- list(R = matrix(c(1, 1, 0, 2, 1, 0, 3, 3, 1), 3), lastrow = c(2, 3, 3), z = c(1, 2, 3))
  for (case in bad_rstrup) {
    args <- utils::modifyList(base, case$args)
    before <- args
    expect_error(do.call(rstrup, args), case$msg)
    expect_identical(args, before)
  }
})

test_that("foldlm rejects bad input with a message saying what is wrong", {
  d <- data.frame(y = c(1, 3, 2, 5, 4), x = c(1, 2, 3, 4, 5), w = c(1, 1, 2, 1, 1),
                  f = factor(c("a", "b", "a", "b", "a")))
  d_before <- d
  cases <- list(
    list(quote(foldlm(42, d)), "'formula' must be a formula"),
    list(quote(foldlm("y ~ ", d)), "'formula' cannot be read as a formula"),
    list(quote(foldlm(~ x, d)), "must have a response"),
    list(quote(foldlm(y ~ x, 42)), "'data' must be a data frame"),
    list(quote(foldlm(y ~ x, "no/such/file.csv")), "does not exist"),
    list(quote(foldlm(y ~ x, d[0, ])), "no rows"),
    list(quote(foldlm(y ~ x, d, chunk_rows = 0)), "'chunk_rows' must be one positive whole number"),
    list(quote(foldlm(y ~ x, d, chunk_rows = 2.5)), "'chunk_rows'"),
    list(quote(foldlm(y ~ x, d, weights = c(1, 2))), "one value per row"),
    list(quote(foldlm(y ~ x, d, weights = c(1, -1, 1, 1, 1))), "non-negative and finite"),
    list(quote(foldlm(y ~ x, d, weights = c(1, NaN, 1, 1, 1))), "non-negative and finite"),
    list(quote(foldlm(y ~ x, d, weights = "w")),
         "'weights' must be a numeric vector or a one-sided formula"),
    list(quote(foldlm(y ~ x, d, weights = y ~ w)), "one-sided"),
    list(quote(foldlm(y ~ nothere, d)), "nothere"),
    list(quote(foldlm(f ~ x, d)), "response"),
    list(quote(foldlm(y ~ x, function() stop("boom"))), "chunk function failed at chunk 1: boom"),
    list(quote(foldlm(y ~ x, function() 42)), "chunk function returned numeric at chunk 1"),
    list(quote(foldlm(y ~ x, d, tol = -1)), "'tol'")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]])
  expect_identical(d, d_before)
})

test_that("bad CSV files give errors that say where", {
  empty <- tempfile(fileext = ".csv")
  writeLines(character(), empty)
  expect_error(foldlm(y ~ x, empty), "empty")

  truncated <- tempfile(fileext = ".csv")
  writeLines(c("y,x", sprintf("%d,%d", 1:20, 20:1), "7"), truncated)
  expect_error(foldlm(y ~ x, truncated, chunk_rows = 8),
               sprintf("CSV file '%s': line 22 has 1 fields, expected 2", truncated), fixed = TRUE)

  malformed <- tempfile(fileext = ".csv")
  writeLines(c("y,x", sprintf("%d,%d", 1:30, 30:1)), malformed)
  lines <- readLines(malformed)
  lines[26] <- "3,4,5"
  writeLines(lines, malformed)
  expect_error(foldlm(y ~ x, malformed, chunk_rows = 10), "line 26")

  # An infinite value is named by its chunk, row within the chunk and column,
  # counted before rows with missing values are dropped.
  infinite <- tempfile(fileext = ".csv")
  writeLines(c("y,x", sprintf("%d,%d", 1:30, 30:1)), infinite)
  lines <- readLines(infinite)
  lines[14] <- "3,"    # row 13: x missing, dropped
  lines[16] <- "3,Inf" # row 15: chunk 2, its row 5
  writeLines(lines, infinite)
  expect_error(foldlm(y ~ x, infinite, chunk_rows = 10),
               paste("chunk 2 \\(lines 12-21\\): the predictors hold a non-finite value \\(row 5,",
                     "column 'x'\\)"))
  # The same after a factor, whose grown coding has a column the fold leaves
  # out (it folds the columns kept where they stand): the column is still x,
  # on any count of threads.
  writeLines(c("g,y,x", sprintf("%s,%d,%d", rep(c("a", "b", "c"), 10), 1:30, 30:1)), infinite)
  lines <- readLines(infinite)
  lines[14] <- "b,3,"
  lines[16] <- "a,3,Inf"
  writeLines(lines, infinite)
  for (threads in c(1L, 3L)) {
    expect_error(foldlm(y ~ g + x, infinite, chunk_rows = 10, threads = threads),
                 paste("chunk 2 \\(lines 12-21\\): the predictors hold a non-finite value \\(row",
                       "5, column 'x'\\)"))
  }
  d <- data.frame(y = c(1, NA, 3, Inf), x = c(1, 2, 3, 4))
  expect_error(foldlm(y ~ x, d), "^data: the response holds a non-finite value \\(row 4\\)")
  unlink(c(empty, truncated, malformed, infinite))
})

test_that("a failed update or merge leaves the fit whole", {
  d <- data.frame(y = rnorm(50), x = rnorm(50), f = factor(rep(c("a", "b"), 25)))
  fit <- foldlm(y ~ x + f, d)
  before <- fit
  bad <- d
  bad$f <- factor(rep(c("a", "c"), 25))
  expect_error(update(fit, bad), "new level")
  expect_error(update(fit, d, weights = ~ x), "not weighted")
  expect_error(merge(fit, foldlm(y ~ x, d)), "different models")
  expect_error(merge(fit, 1), "'y' must be a foldlm fit")
  expect_identical(fit, before)
  expect_equal(coef(update(fit, d)), coef(foldlm(y ~ x + f, rbind(d, d))), tolerance = 1e-12)
})
