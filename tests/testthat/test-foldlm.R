# foldlm() against lm() on the same data, and its sources agreeing.

withr_tempfile <- function(d) {
  path <- tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  path
}

make_data <- function(n = 500, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, 1, 3),
                  g = factor(sample(c("a", "b", "c"), n, TRUE)),
                  h = sample(c("p", "q"), n, TRUE), stringsAsFactors = FALSE)
  d$y <- 2 + 1.5 * d$x1 - 0.5 * d$x2 + c(a = 0, b = 1, c = -1)[d$g] +
    (d$h == "q") * 0.3 * d$x1 + rnorm(n, sd = 0.5)
  d$w <- runif(n, 0.2, 2)
  d$x1[c(5, 17)] <- NA
  d$g[40] <- NA
  d
}

expect_like_lm <- function(fit, ref, newdata) {
  tol <- 1e-10
  expect_equal(coef(fit), coef(ref), tolerance = tol)
  sf <- summary(fit)
  sl <- summary(ref)
  expect_equal(coef(sf), coef(sl), tolerance = tol)
  expect_equal(sf$sigma, sl$sigma, tolerance = tol)
  expect_equal(sf$r.squared, sl$r.squared, tolerance = tol)
  expect_equal(sf$adj.r.squared, sl$adj.r.squared, tolerance = tol)
  expect_equal(unname(sf$fstatistic), unname(sl$fstatistic), tolerance = tol)
  expect_equal(sf$df, sl$df)
  expect_equal(vcov(fit), vcov(ref), tolerance = tol)
  # Integers, as lm's.
  expect_identical(nobs(fit), nobs(ref))
  expect_identical(df.residual(fit), df.residual(ref))
  expect_equal(deviance(fit), deviance(ref), tolerance = tol)
  pf <- suppressWarnings(predict(fit, newdata, se.fit = TRUE))
  pl <- suppressWarnings(predict(ref, newdata, se.fit = TRUE))
  expect_equal(pf$fit, pl$fit, tolerance = tol)
  expect_equal(pf$se.fit, pl$se.fit, tolerance = tol)
  expect_equal(pf$residual.scale, pl$residual.scale, tolerance = tol)
}

models <- list(
  numeric = y ~ x1 + x2,
  factors = y ~ x1 + g + h,
  interactions = y ~ x1 * h + x2:g,
  no_intercept = y ~ 0 + x1 + g,
  transformed = y ~ log(x2) + I(x1^2) + g
)

test_that("foldlm matches lm with and without weights", {
  d <- make_data()
  newdata <- d[c(1:10, 40), ]
  for (name in names(models)) {
    f <- models[[name]]
    expect_like_lm(foldlm(f, d), lm(f, d), newdata)
    expect_like_lm(foldlm(f, d, weights = d$w), lm(f, d, weights = w), newdata)
    expect_like_lm(foldlm(f, d, weights = ~ w), lm(f, d, weights = w), newdata)
  }
})

test_that("missing values are dropped and counted", {
  d <- make_data()
  fit <- foldlm(y ~ x1 + g, d)
  expect_equal(fit$n_dropped, 3)
  expect_equal(summary(fit)$n_dropped, 3)
  expect_output(print(summary(fit)), "3 observations deleted due to missingness")
})

test_that("zero weights count as lm counts them", {
  d <- make_data()
  d$w[1:30] <- 0
  expect_like_lm(foldlm(y ~ x1 + g, d, weights = ~ w), lm(y ~ x1 + g, d, weights = w), d[1:5, ])
})

test_that("aliased columns give NA coefficients as lm does", {
  d <- make_data()
  d$x3 <- 2 * d$x1 - d$x2
  d$g2 <- d$g
  f <- y ~ x1 + x2 + x3 + g + g2
  fit <- foldlm(f, d)
  ref <- lm(f, d)
  expect_identical(is.na(coef(fit)), is.na(coef(ref)))
  expect_like_lm(fit, ref, d[1:5, ])
  expect_output(print(summary(fit)), "not defined because of singularities")
})

test_that("chunk size does not change the fit", {
  d <- make_data(300)
  ref <- coef(foldlm(y ~ x1 * g, d))
  for (rows in c(1, 7, 1e6)) {
    expect_equal(coef(foldlm(y ~ x1 * g, d, chunk_rows = rows)), ref, tolerance = 1e-12)
  }
  csv <- withr_tempfile(d)
  for (rows in c(1, 7, 1e6)) {
    expect_equal(coef(foldlm(y ~ x1 * g, csv, chunk_rows = rows, xlev = list(g = levels(d$g)))),
                 ref, tolerance = 1e-12)
  }
})

test_that("update and merge equal one fit over all rows", {
  d <- make_data()
  all_rows <- foldlm(y ~ x1 + g + h, d)
  first <- foldlm(y ~ x1 + g + h, d[1:200, ])
  second <- foldlm(y ~ x1 + g + h, d[201:500, ])
  first_before <- first
  updated <- update(first, d[201:500, ])
  merged <- merge(first, second)
  expect_identical(first, first_before)
  for (fit in list(updated, merged)) {
    expect_equal(coef(fit), coef(all_rows), tolerance = 1e-12)
    expect_equal(coef(summary(fit)), coef(summary(all_rows)), tolerance = 1e-12)
    expect_equal(deviance(fit), deviance(all_rows), tolerance = 1e-12)
    expect_equal(nobs(fit), nobs(all_rows))
    expect_equal(fit$n_dropped, all_rows$n_dropped)
  }
  w_all <- foldlm(y ~ x1 + g, d, weights = ~ w)
  w_merged <- merge(foldlm(y ~ x1 + g, d[1:250, ], weights = ~ w),
                    foldlm(y ~ x1 + g, d[251:500, ], weights = ~ w))
  expect_equal(coef(w_merged), coef(w_all), tolerance = 1e-12)
})

test_that("merge refuses fits of different models", {
  d <- make_data()
  a <- foldlm(y ~ x1 + g, d[1:250, ])
  expect_error(merge(a, foldlm(y ~ x1 + h, d[251:500, ])), "different models")
  expect_error(merge(a, foldlm(y ~ x1 + g, d[251:500, ], weights = ~ w)),
               "different models.*weighted")
  # A data frame's fit keeps that frame's levels: halves with different
  # levels are named, with what to do.
  no_c <- foldlm(y ~ x1 + g, d[d$g %in% c("a", "b"), ])
  expect_error(merge(a, no_c), "code the factors differently.*xlev")
  # Levels fixed by xlev that no row has are dropped, as lm() drops them.
  extra <- foldlm(y ~ x1 + g, d[251:500, ], xlev = list(g = c("a", "b", "c", "d")))
  expect_equal(coef(merge(a, extra)), coef(lm(y ~ x1 + g, d)), tolerance = 1e-10)
  # Bases of data-dependent terms fixed from each half's own rows.
  expect_error(merge(foldlm(y ~ poly(x2, 2), d[1:250, ]), foldlm(y ~ poly(x2, 2), d[251:500, ])),
               "different bases for poly\\(x2, 2\\)")
})

test_that("CSV files, SQLite result sets and chunk functions give the data-frame fit", {
  d <- make_data()
  f <- y ~ x1 + x2 * g + h
  levels <- list(g = levels(d$g), h = c("p", "q"))
  ref <- foldlm(f, d)

  csv <- withr_tempfile(d)
  from_file <- foldlm(f, csv, chunk_rows = 64, xlev = levels)
  con <- file(csv, "r")
  from_connection <- foldlm(f, con, chunk_rows = 100, xlev = levels)
  close(con)

  starts <- seq(1, nrow(d), by = 77)
  i <- 0
  next_chunk <- function() {
    i <<- i + 1
    if (i > length(starts)) return(NULL)
    d[starts[i]:min(nrow(d), starts[i] + 76), ]
  }
  from_function <- foldlm(f, next_chunk, xlev = levels)

  fits <- list(from_file, from_connection, from_function)
  if (requireNamespace("RSQLite", quietly = TRUE) && requireNamespace("DBI", quietly = TRUE)) {
    db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(db), add = TRUE)
    stored <- d
    stored$g <- as.character(stored$g)
    DBI::dbWriteTable(db, "obs", stored)
    res <- DBI::dbSendQuery(db, "SELECT * FROM obs")
    fits[[4]] <- foldlm(f, res, chunk_rows = 50, xlev = levels)
    DBI::dbClearResult(res)
  }
  for (fit in fits) {
    expect_equal(coef(fit), coef(ref), tolerance = 1e-12)
    expect_equal(coef(summary(fit)), coef(summary(ref)), tolerance = 1e-12)
    expect_equal(nobs(fit), nobs(ref))
    expect_equal(fit$n_dropped, ref$n_dropped)
  }
  expect_gt(length(fits), 3)
})

test_that("a later chunk may bring a new level; one outside xlev is an error naming the chunk", {
  d <- make_data(100)
  d$g <- as.character(d$g)
  d$g[1:50] <- rep(c("a", "b"), 25)
  d$g[51:100] <- "c"
  csv <- withr_tempfile(d)
  expect_equal(coef(foldlm(y ~ x1 + g, csv, chunk_rows = 50)), coef(lm(y ~ x1 + g, d)),
               tolerance = 1e-10)
  expect_error(foldlm(y ~ x1 + g, csv, chunk_rows = 50, xlev = list(g = c("a", "b"))),
               "chunk 2.*factor g has new level c")
})

test_that("a wide fit keeps one copy of its triangle and still updates and merges as lm", {
  skip_if_not_installed("MASS")
  b <- MASS::Boston
  num <- as.matrix(b[, setdiff(names(b), c("medv", "chas"))])
  # 12 columns and their pairwise products, scaled: 78 numeric predictors.
  pairs <- utils::combn(ncol(num), 2L)
  wide <- cbind(num, num[, pairs[1L, ]] * num[, pairs[2L, ]])
  wide <- scale(wide)
  colnames(wide) <- sprintf("v%02d", seq_len(ncol(wide)))
  d <- data.frame(wide, chas = ifelse(b$chas == 1, "river", "inland"), medv = b$medv)
  path <- file.path(tempdir(), "boston-wide.csv")
  head_path <- file.path(tempdir(), "boston-wide-head.csv")
  on.exit(unlink(c(path, head_path)), add = TRUE)
  utils::write.csv(d, path, row.names = FALSE)
  utils::write.csv(d[1:300, ], head_path, row.names = FALSE)
  f <- medv ~ .
  ref <- lm(f, d)
  p <- length(coef(ref))
  fits <- list(frame = foldlm(f, d), file = foldlm(f, path, chunk_rows = 100L))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9, label = name)
    # The matrices of about p x p anywhere in the fit (its lists and
    # attributes, as saveRDS() writes them; environments are the caller's):
    # the triangle, rinv and, for the file, the state's triangle in its
    # grown coding; the terms' (variables x terms) matrix in the fit's
    # terms and its description's.
    big <- big_matrices(fit, p %/% 2L)
    expect_lte(sum(big == "double"), if (name == "file") 3L else 2L, label = paste(name, "doubles"))
    expect_lte(sum(big == "integer"), 2L, label = paste(name, "integers"))
  }
  # The parts kept once are put back for update() and merge().
  first <- foldlm(f, head_path, chunk_rows = 100L)
  expect_equal(coef(update(first, d[301:506, ])), coef(ref), tolerance = 1e-9)
  halves <- list(foldlm(f, d[1:300, ]), foldlm(f, d[301:506, ]))
  expect_equal(coef(merge(halves[[1]], halves[[2]])), coef(ref), tolerance = 1e-9)
  expect_equal(coef(update(halves[[1]], d[301:506, ])), coef(ref), tolerance = 1e-9)
  # poly() in a stream: lm()'s terms differ from the raw powers folded.
  pf <- medv ~ poly(lstat, 3) + rm
  utils::write.csv(b[1:300, ], head_path, row.names = FALSE)
  streamed <- foldlm(pf, head_path, chunk_rows = 50L)
  expect_equal(coef(streamed), coef(lm(pf, b[1:300, ])), tolerance = 1e-8)
  expect_equal(coef(update(streamed, b[301:506, ])), coef(lm(pf, b)), tolerance = 1e-8)
})
