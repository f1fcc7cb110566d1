# add1() and forward or both-way step() of foldlm fits against lm's on the
# same rows: the scope's terms folded in one more pass, every candidate
# from the factor.

# A chunk function over a data frame that counts the passes made over it
# (the times its first chunk is read).
counting_chunks <- function(data, rows) {
  at <- 0L
  passes <- 0L
  f <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at >= nrow(data)) return(NULL)
    if (at == 0L) passes <<- passes + 1L
    chunk <- data[seq.int(at + 1L, min(at + rows, nrow(data))), , drop = FALSE]
    at <<- at + rows
    chunk
  }
  list(chunks = f, passes = function() passes)
}

forward_cases <- function() {
  cases <- list(mtcars = list(data = mtcars, start = mpg ~ wt,
                              upper = ~ wt + hp + qsec + factor(cyl) + am + drat))
  if (requireNamespace("carData", quietly = TRUE)) {
    cases$salaries <- list(data = carData::Salaries, start = salary ~ 1,
                           upper = ~ rank * discipline + yrs.since.phd + yrs.service + sex)
  }
  cases
}

test_that("add1 gives lm's table for every test, from a frame and from a CSV file in chunks", {
  for (name in names(forward_cases())) {
    case <- forward_cases()[[name]]
    for (source in c("frame", "csv")) {
      label <- paste(name, source)
      fc <- ecosystem_fit(list(data = case$data), source, formula = case$start)
      for (test in c("none", "F", "Chisq")) {
        expect_equal(add1(fc$fit, case$upper, test = test), add1(fc$ref, case$upper, test = test),
                     tolerance = 1e-8, label = paste(label, test))
      }
      s <- sigma(lm(stats::update(case$start, case$upper), fc$frame))^2
      expect_equal(add1(fc$fit, case$upper, scale = s, test = "Chisq"),
                   add1(fc$ref, case$upper, scale = s, test = "Chisq"), tolerance = 1e-8,
                   label = label)
    }
  }
})

test_that("forward and both-way step() end on lm's model with lm's path", {
  for (name in names(forward_cases())) {
    case <- forward_cases()[[name]]
    for (source in c("frame", "csv")) {
      label <- paste(name, source)
      fc <- ecosystem_fit(list(data = case$data), source, formula = case$start)
      for (direction in c("forward", "both")) {
        for (k in c(2, log(nrow(case$data)))) {
          s1 <- step(fc$fit, scope = case$upper, direction = direction, k = k, trace = 0)
          s2 <- step(fc$ref, scope = case$upper, direction = direction, k = k, trace = 0)
          expect_equal(formula(s1), formula(s2), ignore_attr = TRUE, label = label)
          expect_equal(coef(s1), coef(s2), tolerance = 1e-8, label = label)
          expect_equal(s1$anova, s2$anova, tolerance = 1e-8, label = paste(label, direction, k))
        }
      }
      # Both ways from the full model, with a lower bound.
      big <- stats::update(case$start, case$upper)
      fb <- ecosystem_fit(list(data = case$data), source, formula = big)
      s1 <- step(fb$fit, scope = list(lower = case$start, upper = case$upper), trace = 0)
      s2 <- step(fb$ref, scope = list(lower = case$start, upper = case$upper), trace = 0)
      expect_equal(coef(s1), coef(s2), tolerance = 1e-8, label = label)
      expect_equal(s1$anova, s2$anova, tolerance = 1e-8, label = label)
    }
  }
})

test_that(paste("a forward search reads the source once more for main effects, once per new order",
                "of terms"), {
  d <- mtcars
  d$cyl <- factor(d$cyl)
  src <- counting_chunks(d, 5L)
  fit <- do.call(foldlm, list(mpg ~ 1, src$chunks))
  expect_identical(src$passes(), 1L)
  upper <- ~ wt + hp + qsec + cyl + am + drat + disp
  s1 <- step(fit, scope = upper, direction = "forward", trace = 0)
  s2 <- step(lm(mpg ~ 1, d), scope = upper, direction = "forward", trace = 0)
  expect_equal(coef(s1), coef(s2), tolerance = 1e-8)
  expect_gt(nrow(s2$anova), 2L)
  # The fit, then one pass for the scope's terms: the whole search.
  expect_identical(src$passes(), 2L)
  # Interactions become candidates when their main effects are in: one
  # more pass then.
  src <- counting_chunks(d, 5L)
  fit <- do.call(foldlm, list(mpg ~ 1, src$chunks))
  upper <- ~ wt * am + hp
  s1 <- step(fit, scope = upper, direction = "forward", trace = 0)
  s2 <- step(lm(mpg ~ 1, d), scope = upper, direction = "forward", trace = 0)
  expect_equal(coef(s1), coef(s2), tolerance = 1e-8)
  expect_true("wt:am" %in% labels(terms(s2)))
  expect_identical(src$passes(), 3L)
})

test_that("add1 with fewer rows in the combined fit warns as lm's does; what add1 cannot use", {
  d <- mtcars
  d$hp[c(2, 9)] <- NA
  fit <- foldlm(mpg ~ wt, d)
  ref <- lm(mpg ~ wt, d)
  expect_warning(a1 <- add1(fit, ~ . + hp + qsec), "using the 30/32 rows from a combined fit")
  expect_warning(a2 <- add1(ref, ~ . + hp + qsec), "using the 30/32 rows")
  expect_equal(a1, a2, tolerance = 1e-8)
  expect_error(suppressWarnings(step(fit, ~ . + hp, direction = "forward", trace = 0)),
               "number of rows in use has changed")
  expect_error(add1(fit, ~ . + hp, x = matrix(1, 32, 1)), "'x'", class = "tolvane_error_argument")
  expect_error(add1(fit, ~ .), "no terms in scope", class = "tolvane_error_argument")
  # The rows given as data = where the call's data cannot be found again.
  fit$call$data <- quote(no_such_frame_anywhere)
  expect_error(add1(fit, ~ . + qsec), "no_such_frame_anywhere.*data =",
               class = "tolvane_error_argument")
  expect_equal(suppressWarnings(add1(fit, ~ . + qsec, data = d)), add1(ref, ~ . + qsec),
               tolerance = 1e-8)
})
