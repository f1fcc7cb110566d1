# refine = TRUE: one more pass over the rows refines the coefficients, so
# that their digits no longer depend on how the rows were cut into chunks.

nist_csv <- function(set) {
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(set$data, csv, row.names = FALSE)
  csv
}

test_that("folded in chunks of 3 or 5 rows, refined fits reach at least lm's digits", {
  # Filip and Wampler2 are left to the next test: their refined solution is
  # the least-squares solution of the rounded data, which lm's rounding
  # happens to pass closer to the certified values.
  for (name in c("Longley", "Wampler1", "Wampler3", "Wampler4", "Wampler5", "Norris", "Pontius",
                 "NoInt1")) {
    set <- read_nist(name)
    f <- nist_formula(set)
    csv <- nist_csv(set)
    on.exit(unlink(csv), add = TRUE)
    theirs <- log_relative_error(unname(coef(lm(f, set$data, tol = 1e-10))), set$certified)
    for (rows in c(3, 5)) {
      fit <- foldlm(f, csv, chunk_rows = rows, tol = 1e-10, refine = TRUE)
      ours <- log_relative_error(unname(coef(fit)), set$certified)
      expect_gte(ours, theirs, label = sprintf("%s in chunks of %d: %.1f digits", name, rows, ours))
    }
  }
})

test_that("refined fits of designs the doubles hold exactly reach the certified digits", {
  # Wampler's x and y are whole numbers, so the model matrix R builds is the
  # exact data and its least-squares solution the certified one; the large
  # residuals of Wampler4 and 5 need the residuals carried in two doubles and
  # a second or third pass.
  for (name in c("Wampler1", "Wampler3", "Wampler4", "Wampler5")) {
    set <- read_nist(name)
    f <- nist_formula(set)
    csv <- nist_csv(set)
    on.exit(unlink(csv), add = TRUE)
    for (rows in c(3, 21)) {
      fit <- foldlm(f, csv, chunk_rows = rows, tol = 1e-10, refine = TRUE)
      ours <- log_relative_error(unname(coef(fit)), set$certified)
      expect_gte(ours, 14.5, label = sprintf("%s in chunks of %d: %.1f digits", name, rows, ours))
      expect_true(fit$refine_passes %in% 1:4)
    }
  }
  # A well-conditioned design is refined in one pass.
  d <- datasets::mtcars
  expect_identical(foldlm(mpg ~ wt + hp, d, refine = TRUE)$refine_passes, 1L)
})

test_that("refined coefficients do not depend on the chunking", {
  cases <- list(Filip = 1e-9, Wampler5 = 1e-9, Longley = 1e-13, Wampler2 = 1e-13)
  for (name in names(cases)) {
    set <- read_nist(name)
    f <- nist_formula(set)
    csv <- nist_csv(set)
    on.exit(unlink(csv), add = TRUE)
    whole <- coef(foldlm(f, set$data, tol = 1e-10, refine = TRUE))
    for (rows in c(1, 3, 5, 7)) {
      chunked <- coef(foldlm(f, csv, chunk_rows = rows, tol = 1e-10, refine = TRUE))
      expect_equal(chunked, whole, tolerance = cases[[name]], info = paste(name, rows))
    }
    up <- foldlm(f, set$data[1:8, ], tol = 1e-10)
    for (s in seq(9, nrow(set$data), by = 4)) up <-
        update(up, set$data[s:min(nrow(set$data), s + 3), ])
    # update() solves the folded factor again: its digits are the fold's.
    expect_equal(coef(up), whole, tolerance = 1e-6, info = paste(name, "update"))
  }
  # The fold alone differs between chunkings by more than the refined fits do.
  longley <- read_nist("Longley")
  csv <- nist_csv(longley)
  on.exit(unlink(csv), add = TRUE)
  f <- nist_formula(longley)
  raw <- coef(foldlm(f, csv, chunk_rows = 3, tol = 1e-10))
  whole <- coef(foldlm(f, longley$data, tol = 1e-10, refine = TRUE))
  expect_gt(max(abs(raw - whole) / abs(whole)), 2e-12)
})

test_that("a refined fit is lm's fit with weights, offsets, subsets, factors and aliased columns", {
  d <- datasets::mtcars
  d$cylf <- c("four", "six", "eight")[match(d$cyl, c(4, 6, 8))]
  d$wt2 <- 2 * d$wt
  w <- seq(0.5, 2, length.out = nrow(d))
  off <- d$qsec / 10
  keep <- d$hp < 300
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  f <- mpg ~ wt + hp + wt2 + cylf
  ref <- lm(f, d, weights = w, offset = off, subset = keep)
  fit <- foldlm(f, d, weights = w, offset = off, subset = keep, refine = TRUE)
  expect_identical(is.na(coef(fit)), is.na(coef(ref)))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-12)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  ref2 <- lm(f, d, weights = am + 1, subset = hp < 300)
  fit2 <- foldlm(f, csv, weights = ~ am + 1, subset = hp < 300, chunk_rows = 5, refine = TRUE)
  expect_equal(coef(fit2), coef(ref2), tolerance = 1e-12)
  expect_equal(residuals(fit2, data = csv), residuals(ref2), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("refine needs rows it can read again, and TRUE or FALSE", {
  d <- datasets::mtcars
  served <- FALSE
  once <- function() {
    if (served) return(NULL)
    served <<- TRUE
    d
  }
  expect_error(foldlm(mpg ~ wt, once, refine = TRUE), "second pass")
  expect_error(foldlm(mpg ~ wt, d, refine = NA), class = "tolvane_error_argument")
  expect_error(foldlm(mpg ~ wt, d, refine = "yes"), "'refine' must be TRUE or FALSE")
  expect_error(foldlm(mpg ~ wt | cyl, d, refine = TRUE), class = "tolvane_error_argument")
})

test_that(paste("foldlm.fit refines over its matrix: with an added intercept, its own ones column",
                "and weights"), {
  set <- read_nist("Longley")
  x <- as.matrix(set$data[setdiff(names(set$data), "y")])
  y <- set$data$y
  theirs <- log_relative_error(unname(coef(lm.fit(cbind(1, x), y))), set$certified)
  fits <- list(added = foldlm.fit(x, y, refine = TRUE),
               own = foldlm.fit(cbind(1, x), y, refine = TRUE),
               weighted = foldlm.fit(x, y, weights = rep(3, nrow(x)), refine = TRUE))
  for (name in names(fits)) {
    ours <- log_relative_error(unname(coef(fits[[name]])), set$certified)
    expect_gte(ours, theirs, label = sprintf("%s: %.1f digits", name, ours))
  }
  d <- datasets::mtcars
  xm <- cbind(wt = d$wt, hp = d$hp, wt2 = 2 * d$wt)
  ref <- lm.wfit(cbind(1, xm), d$mpg, w = d$qsec)
  fit <- foldlm.fit(xm, d$mpg, weights = d$qsec, refine = TRUE)
  expect_identical(unname(is.na(coef(fit))), unname(is.na(coef(ref))))
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-12)
  expect_error(foldlm.fit(xm, d$mpg, refine = 1), class = "tolvane_error_argument")
})
