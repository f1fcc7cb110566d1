# The native loop folds factors of 32 columns or more with block reflectors
# and narrower ones with panels of one column (src/fold_blocked.cpp);
# options(tolvane.fold_panel = 0) folds with rblock_, as the loop did
# before. All must give lm's answers, and each other's to rounding.

wide_problem <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, dimnames = list(NULL, sprintf("x%02d", seq_len(p))))
  x[, 3] <- x[, 3] * 1e4 + 5e5             # scaled apart, far off the origin
  x[, 7] <- x[, 7] * 1e-5
  x[, 11] <- x[, 2] + 1e-3 * x[, 11]       # nearly collinear with column 2
  y <- drop(x[, 1:10] %*% seq(-1, 1, length.out = 10)) + 1e-3 * x[, 3] + rnorm(n)
  list(x = x, y = y, w = rexp(n))
}

with_panel <- function(panel, expr) withr::with_options(list(tolvane.fold_panel = panel), expr)

test_that("the loop's folds agree with rblock_ and lm, weighted or not, on one or two threads", {
  # 55 columns take block reflectors, 15 panels of one column.
  cases <- expand.grid(intercept = c(TRUE, FALSE), weighted = c(FALSE, TRUE), threads = 1:2,
                       p = c(15L, 55L))
  problems <- list("15" = wide_problem(3001, 15, 43), "55" = wide_problem(3001, 55, 41))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    pb <- problems[[as.character(cs$p)]]
    w <- if (cs$weighted) pb$w
    label <- paste(names(cs), unlist(cs), collapse = " ")
    blocked <- foldlm.fit(pb$x, pb$y, weights = w, intercept = cs$intercept, threads = cs$threads)
    column <- with_panel(0L, foldlm.fit(pb$x, pb$y, weights = w, intercept = cs$intercept,
                                        threads = cs$threads))
    xm <- if (cs$intercept) cbind(1, pb$x) else pb$x
    ref <- if (cs$weighted) lm.wfit(xm, pb$y, w) else lm.fit(xm, pb$y)
    # Column 3 far off the origin and column 11 nearly collinear make the
    # problem ill-conditioned (beyond 1e9): two QR factorisations agree to about
    # that times the rounding, on either BLAS, and so do the two folds.
    expect_equal(unname(coef(blocked)), unname(ref$coefficients), tolerance = 1e-8, label = label)
    expect_equal(coef(blocked), coef(column), tolerance = 1e-8, label = label)
    rss <- if (cs$weighted) sum(w * ref$residuals^2) else sum(ref$residuals^2)
    expect_equal(deviance(blocked), rss, tolerance = 1e-10, label = label)
    expect_equal(deviance(blocked), deviance(column), tolerance = 1e-10, label = label)
  }
})

test_that("any panel width and sub-blocks shorter than a panel give the same factor", {
  pb <- wide_problem(700, 45, 42)
  model <- tolvane:::matrix_model(colnames(pb$x), ncol(pb$x), TRUE, TRUE)
  state <- tolvane:::new_state(model)
  design <- list(x = pb$x, y = pb$y, w = pb$w, dropped = 0)
  ref <- with_panel(0L, tolvane:::fold_design(state, design, "x"))
  # Rows folded 7 (fewer than a panel's columns) or 256 at a time, into a
  # factor that already holds rows.
  start <- tolvane:::fold_design(state, list(x = pb$x[1:50, ], y = pb$y[1:50], w = pb$w[1:50],
                                             dropped = 0), "x")
  rest <- list(x = pb$x[-(1:50), ], y = pb$y[-(1:50)], w = pb$w[-(1:50)], dropped = 0)
  for (panel in c(1L, 5L, 16L, 64L)) {
    for (rows in c(7L, 256L)) {
      got <- with_panel(panel, tolvane:::fold_design(start, rest, "x", block_rows = rows))
      label <- sprintf("panel %d, %d rows", panel, rows)
      expect_equal(crossprod(got$R), crossprod(ref$R), tolerance = 1e-12, label = label)
      expect_equal(abs(diag(got$R)), abs(diag(ref$R)), tolerance = 1e-10, label = label)
      expect_equal(got$rss, ref$rss, tolerance = 1e-10, label = label)
      expect_equal(backsolve(got$R, got$z), backsolve(ref$R, ref$z), tolerance = 1e-8,
                   label = label)
    }
  }
})

test_that("the threads' factors merge alike at every panel width, on threads from 64 columns", {
  # Each merge folds one range's triangle into another's, its panels
  # working only on the rows above their last column; from 64 columns the
  # merges of a level run on the threads. Panels of 5 end between the
  # columns of 16, so a panel's rows stop inside the next one's; 69 and 70
  # columns (with the intercept) leave a last panel shorter than the rest.
  for (p in c(20L, 69L)) {
    pb <- wide_problem(1800, p, 44 + p)
    model <- tolvane:::matrix_model(colnames(pb$x), p, TRUE, TRUE)
    state <- tolvane:::new_state(model)
    design <- list(x = pb$x, y = pb$y, w = pb$w, dropped = 0)
    ref <- with_panel(0L, tolvane:::fold_design(state, design, "x"))
    for (panel in c(1L, 5L, 16L)) {
      label <- sprintf("%d columns, panel %d", p + 1L, panel)
      # 2 threads, 8 ranges of 225 rows, folded 100 at a time (the tree
      # takes sub-blocks of the factor's order or more): its three levels
      # merge 7 triangles.
      got <- with_panel(panel, tolvane:::fold_design(state, design, "x", block_rows = 100L,
                                                     threads = 2L))
      expect_equal(crossprod(got$R), crossprod(ref$R), tolerance = 1e-12, label = label)
      expect_equal(got$rss, ref$rss, tolerance = 1e-10, label = label)
      expect_equal(backsolve(got$R, got$z), backsolve(ref$R, ref$z), tolerance = 1e-8,
                   label = label)
    }
    fit <- foldlm.fit(pb$x, pb$y, weights = pb$w, threads = 2L)
    expect_equal(unname(coef(fit)), unname(lm.wfit(cbind(1, pb$x), pb$y, pb$w)$coefficients),
                 tolerance = 1e-8, label = sprintf("%d columns against lm.wfit", p + 1L))
  }
})

test_that("a wide formula on a real data set, aliased columns included, matches lm", {
  skip_if_not_installed("ggplot2")
  data("diamonds", package = "ggplot2", envir = environment())
  d <- as.data.frame(diamonds)
  d$carat2 <- 2 * d$carat                  # aliased with carat, and in the interactions
  f <- log(price) ~ (carat + carat2 + depth) * (cut + color + clarity)
  ref <- lm(f, d)
  expect_gte(length(coef(ref)), 40)
  for (threads in 1:2) {
    fit <- foldlm(f, d, threads = threads)
    expect_identical(is.na(coef(fit)), is.na(coef(ref)))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
    expect_equal(summary(fit)$coefficients, summary(ref)$coefficients, tolerance = 1e-8)
  }
})

test_that("a bad value in a wide fold is named by row and column", {
  pb <- wide_problem(2000, 42, 43)
  pb$x[1500, "x30"] <- Inf
  for (threads in 1:2) {
    expect_error(foldlm.fit(pb$x, pb$y, threads = threads),
                 "non-finite value \\(row 1500, column 'x30'\\)")
  }
  pb <- wide_problem(2000, 42, 43)
  pb$x[900, "x41"] <- 1e300
  w <- pb$w
  w[900] <- 1e20
  expect_error(foldlm.fit(pb$x, pb$y, weights = w), "overflow \\(row 900, column 'x41'\\)")
})
