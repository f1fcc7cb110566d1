# Multiple estimation (R/multiple.R): several responses with c() and
# stepwise right-hand sides (sw, sw0, csw, csw0) from one read of the data,
# each model against its own lm() on the same rows, through a data frame, a
# CSV file in small chunks sorted by a factor, SQLite and partitions.

prestige <- function() {
  d <- carData::Prestige
  d <- d[stats::complete.cases(d), ]
  d$type <- as.character(d$type)
  d
}

# A chunk function over d that counts how often the data are read from the
# start (each reset after the first chunk is a new read).
counted_chunks <- function(d, rows) {
  reads <- 0L
  at <- 0L
  fun <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at == 0L) reads <<- reads + 1L
    if (at >= nrow(d)) return(NULL)
    chunk <- d[seq.int(at + 1L, min(at + rows, nrow(d))), , drop = FALSE]
    at <<- at + rows
    chunk
  }
  list(fun = fun, reads = function() reads)
}

# Each model of `multi` against lm() of the same formula on `ref_data`:
# coefficients, covariance, summary's statistics, and the second passes that
# read the rows again (residuals, HC1) over `data`.
expect_models_match_lm <- function(multi, ref_data, data, weights = NULL, label = "") {
  for (i in seq_along(multi)) {
    fit <- multi[[i]]
    f <- stats::formula(fit$terms)
    environment(f) <- environment()
    ref <- if (is.null(weights)) stats::lm(f, ref_data) else stats::lm(f, ref_data, weights = weights)
    what <- paste(label, names(multi)[i])
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = what)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = what)
    s <- summary(fit)
    r <- summary(ref)
    expect_equal(unname(c(s$sigma, s$r.squared, s$adj.r.squared)),
                 unname(c(r$sigma, r$r.squared, r$adj.r.squared)), tolerance = 1e-10, label = what)
    expect_equal(unname(s$fstatistic), unname(r$fstatistic), tolerance = 1e-9, label = what)
    if (!is.null(data)) {
      expect_equal(unname(residuals(fit, data = data)), unname(residuals(ref)), tolerance = 1e-9,
                   label = what)
      expect_equal(unname(sandwich::vcovHC(fit, type = "HC1", data = data)),
                   unname(sandwich::vcovHC(ref, type = "HC1")), tolerance = 1e-9, label = what)
    }
  }
}

test_that("several responses and stepwise right-hand sides give each model's lm() fit", {
  d <- prestige()
  cases <- list(
    list(f = c(prestige, income) ~ education + csw(women, type), n = 4L,
         formulas = c("prestige ~ education + women", "prestige ~ education + women + type",
                      "income ~ education + women", "income ~ education + women + type")),
    list(f = prestige ~ sw0(education, log(income)) + type, n = 3L,
         formulas = c("prestige ~ type", "prestige ~ education + type",
                      "prestige ~ log(income) + type")),
    list(f = c(prestige, census) ~ sw(education, women:education), n = 4L, formulas = NULL),
    list(f = income ~ log(education) + csw0(poly(women, 2), type) - 1, n = 3L, formulas = NULL))
  for (cs in cases) {
    multi <- foldlm(cs$f, d)
    expect_s3_class(multi, "foldlm_multi")
    expect_length(multi, cs$n)
    if (!is.null(cs$formulas)) expect_identical(names(multi), cs$formulas)
    expect_models_match_lm(multi, d, d, label = deparse(cs$f))
  }
})

test_that("the models of a file, SQLite and partitions match lm() and the file is read once", {
  skip_if_not_installed("RSQLite")
  d <- prestige()
  d <- d[order(d$type), ]
  rownames(d) <- NULL
  dir <- withr::local_tempdir()
  src <- partitioned_sources(d, d$type != "prof", dir)
  on.exit(DBI::dbDisconnect(src$db), add = TRUE)
  f <- c(prestige, income) ~ women + csw(education, type)
  csv <- file.path(dir, "all.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  # A file sorted by type in chunks smaller than its smallest group.
  expect_models_match_lm(foldlm(f, csv, chunk_rows = 7), d, csv, label = "csv")
  expect_models_match_lm(foldlm(f, tolvane::db_source(src$db, table = "obs"), chunk_rows = 9),
                         src$from_db, NULL, label = "sqlite")
  expect_models_match_lm(foldlm(f, src$files, chunk_rows = 11), src$files_read, NULL,
                         label = "partitions")
  counted <- counted_chunks(d, 10L)
  multi <- foldlm(f, counted$fun)
  expect_identical(counted$reads(), 1L)
  expect_identical(attr(multi, "reads"), 1L)
  expect_models_match_lm(multi, d, NULL, label = "chunk function")
})

test_that("weights and missing values: every model on the rows complete in all its variables", {
  d <- prestige()
  d$income[c(3, 40)] <- NA
  d$women[7] <- NA
  w <- d$education
  multi <- foldlm(c(prestige, income) ~ education + sw(women, type), d, weights = education)
  complete <- d[stats::complete.cases(d[c("prestige", "income", "education", "women", "type")]), ]
  expect_models_match_lm(multi, complete, NULL, weights = complete$education, label = "weighted")
  for (fit in multi) expect_identical(nobs(fit), nrow(complete))
})

test_that("a model of another response is an ordinary fit: drop1, anova, predict, update", {
  d <- prestige()
  multi <- foldlm(c(prestige, income) ~ education + women + type, d)
  fit <- multi[[2]]
  ref <- lm(income ~ education + women + type, d)
  expect_equal(drop1(fit, test = "F"), drop1(ref, test = "F"), tolerance = 1e-9,
               ignore_attr = TRUE)
  expect_equal(anova(fit), anova(ref), tolerance = 1e-9, ignore_attr = TRUE)
  new <- d[1:5, ]
  expect_equal(predict(fit, new, interval = "confidence"), predict(ref, new, interval = "confidence"),
               tolerance = 1e-10)
  small <- update(fit, . ~ . - women)
  expect_equal(coef(small), coef(lm(income ~ education + type, d)), tolerance = 1e-10)
  # More rows folded into the union, the model cut again.
  more <- update(foldlm(c(prestige, income) ~ education + women + type, d[1:60, ])[[2]],
                 d[61:nrow(d), ])
  expect_equal(coef(more), coef(ref), tolerance = 1e-10)
  expect_equal(coef(multi)["income ~ education + women + type", ], coef(ref), tolerance = 1e-10)
})

test_that("an offset or absorbed effects fit each model on its own, with lm()'s answer", {
  d <- prestige()
  multi <- foldlm(c(prestige, census) ~ education + offset(women / 10), d)
  # The union serves the first response; the offset keeps the second apart.
  expect_identical(attr(multi, "reads"), 2L)
  for (i in 1:2) {
    ref <- lm(stats::formula(multi[[i]]$terms), d)
    expect_equal(coef(multi[[i]]), coef(ref), tolerance = 1e-10)
    expect_equal(vcov(multi[[i]]), vcov(ref), tolerance = 1e-10)
  }
  fe <- foldlm(c(prestige, income) ~ csw(education, women) | type, d)
  expect_length(fe, 4L)
  ref <- lm(income ~ education + women + factor(type), d)
  expect_equal(coef(fe[[4]]), coef(ref)[c("education", "women")], tolerance = 1e-10)
})

test_that("malformed multiple estimations are errors that say what is wrong", {
  d <- prestige()
  expect_error(foldlm(prestige ~ sw(education) + csw(women), d), "one of sw\\(\\)",
               class = "tolvane_error_argument")
  expect_error(foldlm(prestige ~ education - sw(women), d), "cannot subtract sw",
               class = "tolvane_error_argument")
  expect_error(foldlm(prestige ~ csw(), d), "names no variable", class = "tolvane_error_argument")
  expect_error(foldlm(c(prestige, type) ~ education, d), "response type .* numeric",
               class = "tolvane_error_data")
})
