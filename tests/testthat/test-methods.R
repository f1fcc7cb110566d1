# The lm-like methods of a fit against lm's: confint, predict with
# intervals and terms, summary with correlations, class checks, plots.

tol <- 1e-10

test_that("confint uses t quantiles as confint.lm does", {
  for_each_case(function(label, case, fc) {
    for (level in c(0.9, 0.95, 0.99)) {
      expect_equal(confint(fc$fit, level = level), confint(fc$ref, level = level),
                   tolerance = tol, label = label)
    }
    expect_equal(confint(fc$fit, 2:3), confint(fc$ref, 2:3), tolerance = tol, label = label)
    expect_equal(confint(fc$fit, "(Intercept)"), confint(fc$ref, "(Intercept)"),
                 tolerance = tol, label = label)
  })
})

test_that("predict gives lm's intervals, levels and term contributions", {
  for_each_case(function(label, case, fc) {
    new <- fc$frame[seq(1, nrow(fc$frame), length.out = 7), ]
    quiet <- function(expr) suppressWarnings(expr)
    for (interval in c("confidence", "prediction")) {
      for (level in c(0.8, 0.95)) {
        args <- list(new, interval = interval, level = level, se.fit = TRUE)
        if (fc$weighted && interval == "prediction") args$weights <- new$.w
        ours <- quiet(do.call(predict, c(list(fc$fit), args)))
        theirs <- quiet(do.call(predict, c(list(fc$ref), args)))
        expect_equal(ours, theirs, tolerance = tol, label = paste(label, interval, level))
      }
    }
    if (!fc$weighted) {
      # Terms are centred at the fitted rows' column means, which the factor
      # holds (for weighted fits it holds weighted means; lm uses plain ones).
      ours <- quiet(predict(fc$fit, new, type = "terms", se.fit = TRUE))
      theirs <- quiet(predict(fc$ref, new, type = "terms", se.fit = TRUE))
      expect_equal(ours, theirs, tolerance = tol, label = label)
      tl <- attr(terms(fc$ref), "term.labels")[1:2]
      expect_equal(quiet(predict(fc$fit, new, type = "terms", terms = tl)),
                   quiet(predict(fc$ref, new, type = "terms", terms = tl)),
                   tolerance = tol, label = label)
    }
  }, sources = "frame")
  fit <- foldlm(mpg ~ wt, mtcars, weights = ~ qsec)
  expect_warning(predict(fit, mtcars[1:3, ], interval = "prediction"), "constant prediction variance")
})

test_that("predict refuses a variable of another class than the fit's, as lm does", {
  d <- data.frame(x = rnorm(20), g = rep(c("a", "b"), 10), y = rnorm(20))
  fit <- foldlm(y ~ x + g, d)
  ref <- lm(y ~ x + g, d)
  bad <- list(x_character = transform(d, x = as.character(round(x, 2))),
              x_factor = transform(d, x = factor(round(x, 2))),
              g_numeric = transform(d, g = seq_len(20)))
  for (name in names(bad)) {
    expect_error(suppressWarnings(predict(ref, bad[[name]])), "was fitted with type")
    expect_error(suppressWarnings(predict(fit, bad[[name]])), "was fitted with type",
                 label = name)
  }
  expect_equal(predict(fit, d[1:4, ]), predict(ref, d[1:4, ]), tolerance = tol)
})

test_that("summary gives lm's correlations of the coefficients", {
  for_each_case(function(label, case, fc) {
    ours <- summary(fc$fit, correlation = TRUE)
    theirs <- summary(fc$ref, correlation = TRUE)
    expect_equal(ours$correlation, theirs$correlation, tolerance = tol, label = label)
    expect_equal(capture.output(print(ours$correlation)), capture.output(print(theirs$correlation)))
  }, sources = "frame")
  printed <- capture.output(print(summary(foldlm(mpg ~ wt + hp, mtcars), correlation = TRUE)))
  expect_true(any(grepl("Correlation of Coefficients", printed)))
  expect_output(print(summary(foldlm(mpg ~ wt + hp, mtcars), correlation = TRUE,
                              symbolic.cor = TRUE)), "Correlation")
})

test_that("summary prints lm's block of residuals when the rows are at hand, and says how to get it otherwise", {
  residual_block <- function(lines) {
    from <- grep("Residuals", lines)[1L]
    to <- grep("^Coefficients", lines)[1L]
    trimws(lines[from:(to - 1L)], "right")
  }
  d <- mtcars
  d$w <- d$qsec
  d$w[c(3, 17)] <- 0
  d$hp[c(5, 20)] <- NA
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  from_file <- utils::read.csv(csv)
  # Each case: the fit's arguments beside the formula and data (the same
  # for lm), and the rows.
  cases <- list(
    plain = list(f = mpg ~ wt + hp, args = list()),
    weighted = list(f = mpg ~ wt + hp + factor(am), args = list(weights = quote(w))),
    subset_na_exclude = list(f = mpg ~ wt + hp, args = list(subset = quote(cyl != 6),
                                                            na.action = quote(na.exclude))),
    # Five residual degrees of freedom or fewer: every residual, named.
    few_rows = list(f = mpg ~ wt + hp, args = list(subset = quote(gear == 5))),
    no_residual_df = list(f = mpg ~ wt + hp, args = list(subset = quote(cyl == 6 & am == 1))))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit_with <- function(fun, data) eval(as.call(c(list(as.name(fun), case$f, data = data), case$args)))
    ref <- residual_block(capture.output(print(summary(fit_with("lm", quote(d))))))
    ref_file <- residual_block(capture.output(print(summary(fit_with("lm", quote(from_file))))))
    frame_fit <- fit_with("foldlm", quote(d))
    expect_identical(residual_block(capture.output(print(summary(frame_fit)))), ref, label = name)
    expect_identical(residual_block(capture.output(print(summary(frame_fit, data = d)))), ref,
                     label = name)
    file_fit <- eval(as.call(c(list(quote(foldlm), case$f, data = csv, chunk_rows = 7L), case$args)))
    expect_identical(residual_block(capture.output(print(summary(file_fit, data = csv)))), ref_file,
                     label = name)
    expect_match(residual_block(capture.output(print(summary(file_fit)))),
                 "^Residuals: not at hand.*summary\\(fit, data = ", all = FALSE, label = name)
  }
  # Rows taken from a frame in the call are at hand too.
  expect_identical(residual_block(capture.output(print(summary(foldlm(mpg ~ wt, d[d$am == 1, ]))))),
                   residual_block(capture.output(print(summary(lm(mpg ~ wt, d[d$am == 1, ]))))))
  # A frame changed since the fit is not its rows: the line, not an error
  # or another fit's residuals.
  changed <- d
  fit <- foldlm(mpg ~ wt, changed)
  changed <- changed[1:10, ]
  expect_match(residual_block(capture.output(print(summary(fit)))), "^Residuals: not at hand",
               all = FALSE)
  expect_null(summary(fit)$residuals)
  expect_error(summary(fit, data = changed), class = "tolvane_error")
})

test_that("plot draws lm's panels from data in memory and bins a large source", {
  fc <- fit_case(inference_cases()$boston, "csv")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  d <- plot(fc$fit, fc$frame)
  expect_equal(d$.std.resid, unname(rstandard(fc$ref)), tolerance = tol)
  grid <- plot(fc$fit, fc$data, bins = 20, chunk_rows = 50)
  expect_equal(sum(grid$counts), nobs(fc$ref))
  expect_true(all(dim(grid$counts) <= 40))
  # A chunk far outside the first chunk's range coarsens the grid.
  x <- c(rnorm(300), 1e4)
  d2 <- data.frame(x = x, y = c(rnorm(300), -1e5))
  fit <- foldlm(y ~ x, d2)
  g <- plot(fit, frame_chunks(d2, 100L), bins = 10)
  expect_equal(sum(g$counts), 301)
  expect_true(all(dim(g$counts) <= 20))
  expect_error(plot(fit), "keeps no data")
})

test_that("printed summaries show the coefficient table lm and glm print, aliased rows included", {
  d <- mtcars
  d$wt2 <- 2 * d$wt
  table_of <- function(lines) {
    from <- grep("^Coefficients", lines)
    to <- grep("^---|^Signif", lines)[1L]
    lines[from:(to - 1L)]
  }
  cases <- list(
    plain = list(f = mpg ~ wt + hp, fit = foldlm, ref = lm, family = NULL),
    aliased = list(f = mpg ~ wt + wt2 + hp, fit = foldlm, ref = lm, family = NULL),
    glm_aliased = list(f = am ~ wt + wt2 + hp, fit = foldglm, ref = glm, family = binomial()))
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- if (is.null(case$family)) list() else list(family = case$family)
    ours <- capture.output(print(summary(do.call(case$fit, c(list(case$f, d), args)))))
    theirs <- capture.output(print(summary(do.call(case$ref, c(list(case$f, data = d), args)))))
    expect_identical(trimws(table_of(ours), "right"), trimws(table_of(theirs), "right"),
                     label = name)
  }
})
