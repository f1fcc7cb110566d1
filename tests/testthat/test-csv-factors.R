# Factors read from text files: a column given as a factor in col_types, or
# named in xlev, is a factor whatever its labels look like, with the levels
# of all its rows, whatever the chunk size; lm on read.csv's frame with that
# column a factor is the reference.

test_that("col_types factor gives lm's levels, baseline and coefficients at every chunk size", {
  set.seed(12)
  n <- 90
  # Sorted so that the first chunks hold only the later levels.
  d <- data.frame(g = sort(sample(c(2L, 3L, 10L, 1L), n, TRUE), decreasing = TRUE),
                  h = sample(c("b", "a", "c"), n, TRUE), x = round(rnorm(n), 3))
  d$y <- round(d$x + d$g / 3 + rnorm(n), 3)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(d, path, row.names = FALSE)
  # Each case: the columns given as factors, the formula.
  cases <- list(
    list(types = c(g = "factor"), formula = y ~ x + g),
    list(types = c(g = "factor", h = "factor"), formula = y ~ g * h),
    list(types = c(h = "factor"), formula = y ~ x + h)
  )
  for (case in cases) {
    classes <- stats::setNames(rep("factor", length(case$types)), names(case$types))
    ref <- lm(case$formula, utils::read.csv(path, colClasses = classes))
    for (rows in c(5L, 17L, 90L)) {
      fit <- foldlm(case$formula, path, chunk_rows = rows,
                    read = read_options(col_types = case$types))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
      expect_equal(nobs(fit), nobs(ref))
    }
  }
})

test_that("a factor with number-like labels named in xlev or col_types is read as a factor", {
  skip_if_not_installed("AER")
  cig <- get(utils::data("CigarettesSW", package = "AER", envir = environment()))
  cig <- cig[order(cig$year, decreasing = TRUE), c("state", "year", "packs", "price", "income")]
  # Each case: data, the formula, the factor named, and how it is named.
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  cases <- list(
    list(data = cig, formula = log(packs) ~ log(price) + year, col = "year", by = "xlev"),
    list(data = cig, formula = log(packs) ~ log(price) + year, col = "year", by = "col_types"),
    list(data = datasets::npk, formula = yield ~ block + N * P, col = "block", by = "xlev"),
    list(data = datasets::npk[24:1, ], formula = yield ~ block + N, col = "block", by = "col_types")
  )
  for (case in cases) {
    utils::write.csv(case$data, path, row.names = FALSE)
    frame <- utils::read.csv(path)
    frame[[case$col]] <- factor(frame[[case$col]])
    levels <- stats::setNames(list(levels(frame[[case$col]])), case$col)
    # N and P of npk are 0/1 labels: factors in the reference, given in xlev here.
    others <- setdiff(intersect(c("N", "P"), all.vars(case$formula)), case$col)
    for (v in others) frame[[v]] <- factor(frame[[v]])
    xlev <- c(if (case$by == "xlev") levels, lapply(frame[others], levels))
    read <- if (case$by == "col_types") {
      read_options(col_types = stats::setNames("factor", case$col))
    }
    ref <- lm(case$formula, frame)
    for (rows in c(6L, 40L)) {
      fit <- expect_silent(foldlm(case$formula, path, chunk_rows = rows,
                                  xlev = if (length(xlev)) xlev, read = read))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
      expect_equal(nobs(fit), nobs(ref))
    }
  }
  # update() reads the new rows as the fit read its own.
  first <- tempfile(fileext = ".csv")
  second <- tempfile(fileext = ".csv")
  on.exit(unlink(c(first, second)), add = TRUE)
  utils::write.csv(cig[1:60, ], first, row.names = FALSE)
  utils::write.csv(cig[61:96, ], second, row.names = FALSE)
  f <- log(packs) ~ log(price) + year
  fit <- update(foldlm(f, first, chunk_rows = 25, xlev = list(year = c("1985", "1995"))), second)
  frame <- rbind(utils::read.csv(first), utils::read.csv(second))
  frame$year <- factor(frame$year)
  expect_equal(coef(fit), coef(lm(f, frame)), tolerance = 1e-10)
  expect_equal(nobs(fit), 96)
})
