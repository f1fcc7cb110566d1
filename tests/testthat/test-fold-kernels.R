# The panels' vector kernels (src/fold_blocked.cpp) and the trailing
# updates' products (src/fold_products.cpp) each have an AVX2 build, an
# AVX-512 build of the products, and a portable build, chosen at run time;
# options(tolvane.fold_kernels = "avx2" or "portable") forces the narrower
# ones. They do the same operations in the same order, so every fold must
# give the same bits whichever runs, whatever the shape of the block: rows
# that leave a tail shorter than a pass, panels that end short, columns of
# zeros (no reflection) and columns so small that the reflection is scaled
# up, weights, threads and their merges.

kernel_problem <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, dimnames = list(NULL, sprintf("x%03d", seq_len(p))))
  x[, 2] <- x[, 2] * 1e4 + 3e5
  y <- drop(x[, 1:5] %*% c(1, -1, 0.5, 2, -0.25)) + rnorm(n)
  list(x = x, y = y, w = rexp(n))
}

with_kernels <-
    function(kernels, expr) withr::with_options(list(tolvane.fold_kernels = kernels), expr)

test_that("the AVX-512, AVX2 and portable builds give identical folds", {
  skip_if(identical(.Call(tolvane:::C_tolvane_fold_kernels), "portable"),
          "the processor has no AVX2: the portable kernels are the only ones")
  # rows: 9001 leave a last sub-block of 809 rows (a tail of 1 row after the
  # passes of 8); block 7: sub-blocks shorter than a pass and than a panel;
  # 20 and 24 columns take panels of one column, 32 and more panels of 12.
  # special: "zero" a column of zeros, "tiny" a column of about 1e-310
  # (scaled before its reflection is made).
  cases <- data.frame(
    n = c(9001, 5003, 3007, 6007, 2001, 2001, 4001, 4001, 1203, 3001, 3001),
    p = c(100, 33, 20, 70, 45, 45, 40, 40, 36, 20, 24),
    weighted = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE),
    intercept = c(TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE),
    threads = c(1, 1, 1, 3, 1, 2, 1, 2, 1, 2, 1),
    panel = c(NA, NA, NA, NA, 5, 64, NA, NA, NA, NA, NA),
    block = c(NA, NA, NA, NA, NA, NA, NA, NA, 7, NA, NA),
    special = c("", "", "", "", "", "", "zero", "tiny", "tiny", "zero", "tiny"),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(names(cs), unlist(cs), collapse = " ")
    pb <- kernel_problem(cs$n, cs$p, 60 + i)
    if (cs$special == "zero") pb$x[, 7] <- 0
    if (cs$special == "tiny") pb$x[, 7] <- pb$x[, 7] * 1e-310
    model <- tolvane:::matrix_model(colnames(pb$x), cs$p, cs$intercept, cs$weighted)
    state <- tolvane:::new_state(model)
    design <- list(x = pb$x, y = pb$y, w = if (cs$weighted) pb$w, dropped = 0)
    fold <- function(kernels) {
      withr::with_options(list(tolvane.fold_kernels = kernels, tolvane.fold_panel = cs$panel),
                          tolvane:::fold_design(state, design, "x", block_rows = cs$block,
                                                threads = cs$threads))
    }
    fast <- fold("auto")
    portable <- fold("portable")
    avx2 <- fold("avx2")
    for (other in list(portable, avx2)) {
      expect_identical(fast$R, other$R, label = label)
      expect_identical(fast$z, other$z, label = label)
      expect_identical(fast$rss, other$rss, label = label)
    }
    # ... and the factor is a QR factor of the rows: its R'R is X'X.
    xm <- if (cs$intercept) cbind(1, pb$x) else pb$x
    if (cs$weighted) xm <- xm * sqrt(pb$w)
    expect_equal(unname(crossprod(fast$R)), unname(crossprod(xm)), tolerance = 1e-12, label = label)
  }
})

test_that("fits through the kernels match lm and glm and do not depend on the build", {
  skip_if(identical(.Call(tolvane:::C_tolvane_fold_kernels), "portable"),
          "the processor has no AVX2: the portable kernels are the only ones")
  pb <- kernel_problem(6001, 100, 71)
  fit <- foldlm.fit(pb$x, pb$y, weights = pb$w)
  for (kernels in c("portable", "avx2")) {
    expect_identical(coef(fit), coef(with_kernels(kernels, foldlm.fit(pb$x, pb$y, weights = pb$w))),
                     label = kernels)
  }
  ref <- lm.wfit(cbind(1, pb$x), pb$y, pb$w)
  expect_equal(unname(coef(fit)), unname(ref$coefficients), tolerance = 1e-9)
  # The BLAS's products for the trailing updates: other bits, the same fit.
  blas <- with_kernels("blas", foldlm.fit(pb$x, pb$y, weights = pb$w))
  expect_equal(coef(blas), coef(fit), tolerance = 1e-9)
  d <- as.data.frame(kernel_problem(4003, 35, 72)$x)
  set.seed(73)
  d$y <- rbinom(nrow(d), 1, plogis(d$x001 - d$x003))
  g <- foldglm(y ~ ., d, binomial())
  expect_identical(coef(g), coef(with_kernels("portable", foldglm(y ~ ., d, binomial()))))
  expect_equal(coef(g), coef(glm(y ~ ., binomial(), d)), tolerance = 1e-8)
})

test_that("a bad value is found and named alike with either build", {
  pb <- kernel_problem(9001, 100, 74)
  x_nan <- pb$x
  x_nan[8500, "x077"] <- NaN
  y_inf <- pb$y
  y_inf[4200] <- -Inf
  for (kernels in c("auto", "avx2", "portable")) {
    with_kernels(kernels, {
      expect_error(foldlm.fit(x_nan, pb$y), "non-finite value \\(row 8500, column 'x077'\\)",
                   label = kernels)
      expect_error(foldlm.fit(pb$x, y_inf, threads = 2),
                   "the response holds a non-finite value \\(row 4200\\)", label = kernels)
    })
  }
})

test_that("options(tolvane.fold_kernels) takes only the builds' names", {
  pb <- kernel_problem(50, 5, 75)
  for (bad in list("avx", NA_character_, c("auto", "portable"), TRUE)) {
    expect_error(with_kernels(bad, foldlm.fit(pb$x, pb$y)), "tolvane.fold_kernels",
                 class = "tolvane_error_argument")
  }
})
