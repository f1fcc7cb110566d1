# Aliased columns found in one pass over the factor: the same columns as
# lm() (at lm()'s tolerance) and glm(), with the same estimable fit.

# Two crossed factors with empty cells: many interaction columns aliased,
# scattered among the kept ones.
crossed_cells <- function(ng = 6, nh = 5, n = 400, empty = 7, seed = 11) {
  withr::with_seed(seed, {
    g <- factor(sample(letters[seq_len(ng)], n, TRUE), levels = letters[seq_len(ng)])
    h <- factor(sample(LETTERS[seq_len(nh)], n, TRUE), levels = LETTERS[seq_len(nh)])
    cell <- (as.integer(g) - 1L) * nh + as.integer(h)
    ok <- !cell %in% sample(ng * nh, empty)
    d <- data.frame(g = droplevels(g[ok]), h = droplevels(h[ok]), x = rnorm(sum(ok)))
    d$y <- as.integer(d$g) + d$x + rnorm(nrow(d))
    d$w <- runif(nrow(d), 0.5, 2)
    d$k <- rpois(nrow(d), exp(0.2 * as.integer(d$h)))
    d
  })
}

expect_same_aliasing <- function(fit, ref, info) {
  expect_identical(is.na(unname(coef(fit))), is.na(unname(coef(ref))), info = info)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = info)
  expect_equal(unname(vcov(fit)), unname(vcov(ref)), tolerance = 1e-8, info = info)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, info = info)
  expect_identical(as.integer(fit$df.residual), as.integer(ref$df.residual), info = info)
}

test_that("scattered aliased columns are the ones lm finds, at any chunking and with weights", {
  d <- crossed_cells()
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d[order(d$h, d$g), ], csv, row.names = FALSE)
  cases <- list(
    list(f = y ~ g * h, w = NULL),
    list(f = y ~ g * h + x, w = NULL),
    list(f = y ~ x + g:h, w = NULL),
    list(f = y ~ g * h, w = "w"))
  for (case in cases) {
    info <- paste(deparse(case$f), case$w)
    ref <- if (is.null(case$w)) lm(case$f, d, tol = 1e-7) else lm(case$f, d, weights = w,
        tol = 1e-7)
    expect_true(sum(is.na(coef(ref))) >= 7L, info = info)
    wt <- if (is.null(case$w)) NULL else ~ w
    expect_same_aliasing(foldlm(case$f, d, weights = wt, tol = 1e-7), ref, paste(info, "frame"))
    expect_same_aliasing(
      foldlm(case$f, csv, weights = wt, tol = 1e-7, chunk_rows = 13,
             xlev = list(g = levels(d$g), h = levels(d$h))),
      ref, paste(info, "file"))
  }
})

test_that("with more columns than rows the first n columns are kept, as lm keeps them", {
  withr::local_seed(5)
  n <- 30
  d <- as.data.frame(matrix(rnorm(n * 70), n))
  d$V71 <- d$V3 - d$V5
  d$y <- rnorm(n)
  ref <- lm(y ~ ., d, tol = 1e-7)
  fit <- foldlm(y ~ ., d, tol = 1e-7)
  expect_identical(is.na(coef(fit)), is.na(coef(ref)))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_equal(fit$rank, ref$rank)
  x <- as.matrix(d[setdiff(names(d), "y")])
  mfit <- foldlm.fit(x, d$y, tol = 1e-7)
  expect_identical(unname(is.na(coef(mfit))), unname(is.na(coef(ref))))
})

test_that("duplicated columns and a column aliased only through a nearly aliased one", {
  withr::local_seed(8)
  n <- 60
  d <- data.frame(x1 = rnorm(n), e = rnorm(n), y = rnorm(n))
  d$dup <- d$x1
  d$twice <- 2 * d$e
  # x2 is x1 but for a part far below the tolerance; on the diagonal of the
  # full factor e then looks aliased too, yet against the kept columns it is
  # not, and lm keeps it.
  d$x2 <- d$x1 + 1e-12 * d$e
  cases <- list(y ~ x1 + dup + e + twice, y ~ x1 + x2 + e, y ~ dup + x1 + x2 + e + twice)
  for (f in cases) {
    ref <- lm(f, d, tol = 1e-7)
    expect_same_aliasing(foldlm(f, d, tol = 1e-7), ref, deparse(f))
    expect_same_aliasing(foldlm(f, d, tol = 1e-7, chunk_rows = 7), ref, paste(deparse(f), "chunks"))
  }
})

test_that("a stale guess of the kept columns is corrected to lm's columns", {
  d <- crossed_cells()
  ref <- lm(y ~ g * h + x, d, tol = 1e-7)
  fit <- foldlm(y ~ g * h + x, d, tol = 1e-7)
  R <- fit$factor$R
  R[lower.tri(R)] <- 0
  p <- ncol(R)
  lm_keep <- unname(which(!is.na(coef(ref))))
  guesses <- list(all = seq_len(p), none = integer(), first = 1L, shifted = pmin(lm_keep + 1L, p),
                  lm_less_one = lm_keep[-3L])
  for (name in names(guesses)) {
    out <- tolvane:::drop_aliased(R, fit$z, 1e-7, unique(guesses[[name]]))
    expect_identical(out$keep, lm_keep, info = name)
    expect_equal(backsolve(out$R, out$z), unname(coef(ref)[lm_keep]), tolerance = 1e-9, info = name)
    expect_equal(fit$factor$rss + out$extra_rss, deviance(ref), tolerance = 1e-10, info = name)
  }
})

test_that("GLM iterations keep glm's aliased columns", {
  d <- crossed_cells()
  cases <- list(
    list(f = k ~ g * h + x, family = poisson()),
    # A response near one half in every cell: a cell of one outcome would
    # separate, and glm's estimates there diverge with the BLAS's rounding.
    list(f = I(y > as.integer(g)) ~ g * h, family = binomial()),
    list(f = k ~ x + g:h, family = poisson(), w = TRUE))
  for (case in cases) {
    info <- paste(deparse(case$f), case$family$family)
    if (isTRUE(case$w)) {
      ref <- glm(case$f, case$family, d, weights = w)
      fit <- foldglm(case$f, d, case$family, weights = ~ w)
    } else {
      ref <- suppressWarnings(glm(case$f, case$family, d))
      fit <- suppressWarnings(foldglm(case$f, d, case$family))
    }
    expect_identical(is.na(unname(coef(fit))), is.na(unname(coef(ref))), info = info)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-6, info = info)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-8, info = info)
    expect_identical(fit$iter, ref$iter, info = info)
  }
})
