# A data frame's design built inside the native loop (R/fold_native.R)
# against the model matrix folded as before (options(tolvane.native_design
# = FALSE)) and against lm(). No model matrix is shown to
# options(tolvane.observe_design) when the native design serves the model.
# Threads: one and two (as R's check policy allows; two already fold eight
# row ranges).

native_fixture <- function(n = 400L) {
  set.seed(31)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n) + 0.5, xi = sample(1:9, n, TRUE))
  # Unused levels around the ones present, and a first level never seen.
  d$g <- factor(sample(c("b", "c", "d", "e"), n, TRUE), levels = c("a", "b", "c", "d", "e", "z"))
  d$h <- factor(sample(sprintf("h%02d", 1:7), n, TRUE))
  d$s <- sample(c("u", "v", "w"), n, TRUE)
  d$o <- factor(sample(c("lo", "mid", "hi"), n, TRUE), levels = c("lo", "mid", "hi"),
                ordered = TRUE)
  d$l <- d$x1 > 0
  d$w <- runif(n)
  d$w[c(3, 50)] <- 0
  d$xna <- d$x1
  d$xna[c(7, 120, 121)] <- NA
  d$y <- d$x1 - d$x2 + as.integer(d$g) + 0.5 * as.integer(d$h) + rnorm(n)
  d
}

fit_both <- function(f, d, ...) {
  built <- new.env()
  built$count <- 0L
  withr::local_options(tolvane.observe_design = function(x) built$count <- built$count + 1L)
  new <- foldlm(f, d, ...)
  native <- built$count == 0L
  old <- withr::with_options(list(tolvane.native_design = FALSE), foldlm(f, d, ...))
  list(new = new, old = old, native = native)
}

test_that("the native design folds the bits of the model matrix and lm()'s fit", {
  d <- native_fixture()
  cases <- list(
    list(f = y ~ x1 + x2 + g + h, native = TRUE),
    list(f = y ~ log(x2) + I(x1^2) + xi + s, native = TRUE),
    list(f = y ~ g + h - 1, native = TRUE),
    list(f = y ~ x1 + h - 1, native = TRUE),
    list(f = y ~ x1 + x1:g - 1, native = TRUE),
    list(f = y ~ x1 * g, native = TRUE),
    list(f = y ~ g * h + x1:x2, native = TRUE),
    list(f = y ~ g:h, native = TRUE),
    list(f = y ~ xna + g, native = TRUE),
    list(f = y ~ x1 + o, native = FALSE),
    list(f = y ~ x1 + l, native = FALSE),
    list(f = y ~ poly(x1, 2) + g, native = FALSE),
    list(f = y ~ x1 + C(h, contr.helmert), native = FALSE),
    list(f = y ~ x1 * g * s, native = FALSE),
    list(f = y ~ x1 + g + offset(x2), native = FALSE)
  )
  for (case in cases) {
    for (weighted in c(FALSE, TRUE)) {
      for (threads in 1:2) {
        label <- sprintf("%s, weighted %s, %d threads", deparse(case$f), weighted, threads)
        both <- if (weighted) fit_both(case$f, d, weights = w, threads = threads) else
          fit_both(case$f, d, threads = threads)
        expect_identical(both$native, case$native, label = label)
        expect_identical(both$new$R, both$old$R, label = label)
        expect_identical(both$new$z, both$old$z, label = label)
        expect_identical(both$new$rss, both$old$rss, label = label)
        expect_identical(both$new$nobs, both$old$nobs, label = label)
        expect_identical(coef(both$new), coef(both$old), label = label)
        ref <- if (weighted) lm(case$f, d, weights = w) else lm(case$f, d)
        expect_equal(coef(both$new), coef(ref), tolerance = 1e-10, label = label)
        expect_equal(vcov(both$new), vcov(ref), tolerance = 1e-9, label = label)
        expect_equal(summary(both$new)$r.squared, summary(ref)$r.squared, tolerance = 1e-10,
                     label = label)
        expect_identical(both$new$df.residual, ref$df.residual, label = label)
      }
    }
  }
})

test_that("sum contrasts fold natively; the fit's methods work from it", {
  d <- native_fixture()
  withr::local_options(contrasts = c("contr.sum", "contr.poly"))
  f <- y ~ x1 + g * h
  both <- fit_both(f, d, threads = 2L)
  expect_true(both$native)
  expect_identical(coef(both$new), coef(both$old))
  ref <- lm(f, d)
  expect_equal(coef(both$new), coef(ref), tolerance = 1e-10)
  expect_equal(predict(both$new, d[1:20, ]), predict(ref, d[1:20, ]), tolerance = 1e-10)
  expect_equal(anova(both$new), anova(ref), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("a subset and na.exclude fold natively, as lm() takes them", {
  d <- native_fixture()
  built <- new.env()
  built$count <- 0L
  withr::local_options(tolvane.observe_design = function(x) built$count <- built$count + 1L)
  f <- y ~ xna * g + h
  new <- foldlm(f, d, subset = x2 > 1, na.action = na.exclude, threads = 2L)
  expect_identical(built$count, 0L)
  old <- withr::with_options(list(tolvane.native_design = FALSE),
                             foldlm(f, d, subset = x2 > 1, na.action = na.exclude, threads = 2L))
  expect_identical(built$count, 1L)
  expect_identical(new$R, old$R)
  expect_identical(coef(new), coef(old))
  ref <- lm(f, d, subset = x2 > 1, na.action = na.exclude)
  expect_equal(coef(new), coef(ref), tolerance = 1e-10)
  expect_identical(nobs(new), nobs(ref))
})

test_that("a bad value met by the native design names its column and row as before", {
  d <- native_fixture()
  d$x2[200] <- Inf
  d$x1[150] <- NaN
  for (threads in 1:2) {
    for (f in list(y ~ g + x2, y ~ x2:g + h, y ~ xna + x2 + h)) {
      both <- lapply(c(TRUE, FALSE), function(native) {
        withr::with_options(list(tolvane.native_design = native),
                            tryCatch(foldlm(f, d, threads = threads), error = identity))
      })
      expect_s3_class(both[[1L]], "tolvane_error_data")
      expect_identical(conditionMessage(both[[1L]]), conditionMessage(both[[2L]]))
    }
    # x1 is NaN in row 150 (dropped with xna's missing rows as na.omit drops
    # them): the row is the frame's, not the kept rows' count.
    err <- tryCatch(foldlm(y ~ xna + g + x2, d, threads = threads), error = identity)
    expect_match(conditionMessage(err), "row 200, column 'x2'", fixed = TRUE)
    # Weights that overflow once the square root multiplies a value.
    d2 <- native_fixture()
    d2$x1[9] <- 1e300
    d2$w[9] <- 1e20
    err <- tryCatch(foldlm(y ~ g + x1, d2, weights = w, threads = threads), error = identity)
    expect_match(conditionMessage(err), "row 9, column 'x1'", fixed = TRUE)
  }
})
