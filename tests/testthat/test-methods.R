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
  expect_warning(predict(fit, mtcars[1:3, ], interval = "prediction"),
                 "constant prediction variance")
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

test_that(paste("summary prints lm's block of residuals when the rows are at hand, and says how",
                "to get it otherwise"), {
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
    fit_with <- function(fun, data) {
      eval(as.call(c(list(as.name(fun), case$f, data = data), case$args)))
    }
    ref <- residual_block(capture.output(print(summary(fit_with("lm", quote(d))))))
    ref_file <- residual_block(capture.output(print(summary(fit_with("lm", quote(from_file))))))
    frame_fit <- fit_with("foldlm", quote(d))
    expect_identical(residual_block(capture.output(print(summary(frame_fit)))), ref, label = name)
    expect_identical(residual_block(capture.output(print(summary(frame_fit, data = d)))), ref,
                     label = name)
    file_fit <- eval(as.call(c(list(quote(foldlm), case$f, data = csv, chunk_rows = 7L),
                               case$args)))
    expect_identical(residual_block(capture.output(print(summary(file_fit, data = csv)))), ref_file,
                     label = name)
    expect_match(residual_block(capture.output(print(summary(file_fit)))),
                 "^Residuals: not at hand.*summary\\(fit, data = ", all = FALSE, label = name)
  }
  # Given data, the summary holds lm's residuals and weights.
  d_plain <- d[!is.na(d$hp), ]
  s <- summary(foldlm(mpg ~ wt + hp, d_plain, weights = w), data = d_plain)
  theirs <- summary(lm(mpg ~ wt + hp, d_plain, weights = w))
  expect_equal(s$residuals, theirs$residuals, tolerance = 1e-10)
  expect_equal(s$weights, theirs$weights)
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
  expect_error(summary(fit, data = changed), class = "tolvane_error")
})

test_that("plot draws lm's panels from data in memory and bins a large source", {
  fc <- fit_case(inference_cases()$boston, "csv")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  d <- plot(fc$fit, fc$frame)
  expect_equal(d$.std.resid, unname(rstandard(fc$ref)), tolerance = tol)
  grid <- plot(fc$fit, fc$data, bins = 20, chunk_rows = 50)$grids$fitted
  expect_equal(sum(grid$counts), nobs(fc$ref))
  expect_true(all(dim(grid$counts) <= 40))
  # A chunk far outside the first chunk's range coarsens the grid.
  x <- c(rnorm(300), 1e4)
  d2 <- data.frame(x = x, y = c(rnorm(300), -1e5))
  fit <- foldlm(y ~ x, d2)
  g <- plot(fit, frame_chunks(d2, 100L), bins = 10)$grids$fitted
  expect_equal(sum(g$counts), 301)
  expect_true(all(dim(g$counts) <= 20))
  expect_error(plot(fit), "keeps no data")
  expect_error(plot(fit, d2, which = 7), "which", class = "tolvane_error_argument")
})

# What a panel drew: the display list of a pdf device, each entry its
# graphics routine and arguments.
recorded_panel <- function(draw) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  lapply(grDevices::recordPlot()[[1L]], function(entry) {
    args <- as.list(entry[[2L]])
    list(routine = args[[1L]]$name, args = args[-1L])
  })
}

drawn_strings <- function(panel) {
  unlist(lapply(panel, function(e) {
    unlist(lapply(e$args, function(a) if (is.character(a)) a else if (is.expression(a)) deparse(a)))
  }))
}

test_that(paste("plot of a fit in memory draws plot.lm's six panels, captions, labels and",
                "contours from lm's values"), {
  d <- mtcars
  d$w <- d$qsec
  d$w[c(4, 9)] <- 0
  cases <- list(
    plain = list(fit = function() foldlm(mpg ~ wt + hp, d), ref = function() lm(mpg ~ wt + hp, d)),
    weighted = list(fit = function() foldlm(mpg ~ wt + hp + factor(am), d, weights = w),
                    ref = function() lm(mpg ~ wt + hp + factor(am), d, weights = w)),
    glm = list(fit = function() foldglm(am ~ wt + hp, d, family = binomial()),
               ref = function() glm(am ~ wt + hp, binomial(), d)))
  for (name in names(cases)) {
    fit <- cases[[name]]$fit()
    ref <- cases[[name]]$ref()
    for (k in 1:6) {
      ours <- recorded_panel(function() plot(fit, d, which = k))
      theirs <- recorded_panel(function() suppressWarnings(plot(ref, which = k)))
      label <- sprintf("%s, which = %d", name, k)
      expect_identical(vapply(ours, `[[`, "", "routine"), vapply(theirs, `[[`, "", "routine"),
                       label = label)
      # The sub-caption is the call: foldlm(...) for lm(...).
      expect_identical(sub("^fold(g?lm)\\(", "\\1(", drawn_strings(ours)), drawn_strings(theirs),
                       label = label)
      numbers <- function(panel) {
        unlist(lapply(panel, function(e) Filter(is.numeric, e$args)))
      }
      expect_equal(numbers(ours), numbers(theirs), tolerance = 1e-7, label = label)
    }
  }
  # plot.lm's own arguments pass through.
  ours <- recorded_panel(function() {
    plot(foldlm(mpg ~ wt, d), d, which = 1, id.n = 0, caption = "mine")
  })
  expect_true("mine" %in% drawn_strings(ours))
})

test_that("plot of a source draws each of plot.lm's panels from its bounded summaries", {
  d <- MASS::Boston
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  f <- medv ~ crim + rm + lstat + factor(chas)
  ref <- lm(f, d)
  fit <- foldlm(f, path, chunk_rows = 100L)
  chunks <- split(seq_len(nrow(d)), (seq_len(nrow(d)) - 1L) %/% 100L)
  captions <- eval(formals(utils::getS3method("plot", "lm"))$caption)
  for (k in 1:6) {
    drawn <- drawn_strings(recorded_panel(function() plot(fit, path, which = k, chunk_rows = 100L)))
    caption <- captions[[k]]
    expect_true((if (is.expression(caption)) deparse(caption) else caption) %in% drawn,
                label = sprintf("caption of panel %d", k))
    # Every panel but the Q-Q one names the rows plot.lm labels.
    if (k == 4L || k == 5L || k == 6L) {
      expect_true(all(names(sort(cooks.distance(ref), decreasing = TRUE))[1:3] %in% drawn),
                  label = sprintf("labels of panel %d", k))
    }
  }
  grDevices::pdf(NULL)
  panels <- plot(fit, path, which = 1:6, chunk_rows = 100L)
  grDevices::dev.off()
  expect_true("Cook's distance" %in% drawn_strings(recorded_panel(function() {
    plot(fit, path, which = 5, chunk_rows = 100L)
  })))
  # Panel 1: the (fitted, residual) pairs counted chunk by chunk. The
  # pairs are the fit's, equal to lm's to rounding (a pair within rounding
  # of a bin's edge may fall in either bin).
  fitted_values <- fitted(fit, path)
  residual_values <- residuals(fit, path)
  expect_equal(unname(fitted_values), unname(fitted(ref)), tolerance = 1e-10)
  expect_equal(unname(residual_values), unname(residuals(ref)), tolerance = 1e-10)
  expected <- NULL
  for (rows in chunks) {
    fx <- fitted_values[rows]
    r <- residual_values[rows]
    if (is.null(expected)) expected <- tolvane:::new_grid(range(fx), range(r), 60L)
    expected <- tolvane:::add_to_grid(expected, fx, r)
  }
  expect_equal(panels$grids$fitted$counts, expected$counts)
  # Panel 2: each bin's upper edge bounds the order statistic its
  # cumulative count reaches, within one bin.
  g <- panels$grids$qq
  counts <- colSums(g$counts)
  upper <- g$y0 + (g$iy + seq_along(counts)) * g$dy
  std <- sort(rstandard(ref))
  at <- cumsum(counts)[counts > 0]
  expect_equal(sum(counts), nobs(ref))
  expect_true(all(std[at] <= upper[counts > 0] + 1e-9 & std[at] > upper[counts > 0] - g$dy - 1e-9))
  # Panel 4: each chunk's largest Cook's distance, and the rows it labels.
  cook <- cooks.distance(ref)
  expect_equal(panels$cooks$cook, unname(vapply(chunks, function(r) max(cook[r]), 0)),
               tolerance = 1e-7)
  expect_equal(panels$top$cook_rows$name, names(sort(cook, decreasing = TRUE))[1:3])
  # Panels 5 and 6 count every row.
  expect_equal(sum(panels$grids$leverage$counts), nobs(ref))
  expect_equal(sum(panels$grids$cook_leverage$counts), nobs(ref))
  expect_equal(panels$hat_range, range(hatvalues(ref)), tolerance = 1e-7)
  # A glm's panels: its Pearson residuals and Cook's distances, as plot.lm
  # takes them for a glm.
  gref <- glm(chas ~ crim + rm + lstat, binomial(), d)
  gfit <- foldglm(chas ~ crim + rm + lstat, path, binomial(), chunk_rows = 100L)
  for (k in 1:6) {
    caption <- captions[[k]]
    expect_true((if (is.expression(caption)) deparse(caption) else caption) %in%
                  drawn_strings(recorded_panel(function() plot(gfit, path, which = k))),
                label = sprintf("caption of the glm's panel %d", k))
  }
  grDevices::pdf(NULL)
  gpanels <- plot(gfit, path, which = 1:6, chunk_rows = 100L)
  grDevices::dev.off()
  gcook <- cooks.distance(gref)
  expect_equal(gpanels$cooks$cook, unname(vapply(chunks, function(r) max(gcook[r]), 0)),
               tolerance = 1e-6)
  expect_equal(gpanels$top$rs$name,
               names(sort(abs(rstandard(gref, type = "pearson")), decreasing = TRUE))[1:3])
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
