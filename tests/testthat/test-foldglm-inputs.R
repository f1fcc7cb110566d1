# Rows foldglm() (and foldlm()) take as glm() and lm() take them:
# partitions that do not all hold every level, a factor response over
# chunks that keep no row, and logical responses.

test_that("partitions whose levels differ are fitted as glm() fits all their rows", {
  skip_if_not_installed("carData")
  insects <- datasets::InsectSprays
  titanic <- carData::TitanicSurvival
  titanic <- titanic[order(titanic$passengerClass), ]
  cut_at <- function(d, k) list(d[seq_len(k), ], d[-seq_len(k), ])
  cases <- list(
    list(name = "InsectSprays poisson, sprays A-C and D-F", parts = cut_at(insects, 36L),
         formula = count ~ spray, family = poisson()),
    list(name = "TitanicSurvival by class, 1st apart", formula = survived ~ sex + passengerClass,
         parts = cut_at(titanic, sum(titanic$passengerClass == "1st")), family = binomial()))
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (case in cases) {
    all_rows <- do.call(rbind, case$parts)
    ref <- glm(case$formula, case$family, all_rows)
    paths <- vapply(case$parts, function(p) {
      path <- tempfile(fileext = ".csv")
      utils::write.csv(p, path, row.names = FALSE)
      path
    }, "")
    on.exit(unlink(paths), add = TRUE)
    fits <- list(
      frames = foldglm(case$formula, case$parts, case$family),
      "frames on the cluster" = foldglm(case$formula, case$parts, case$family, cluster = cl),
      "files on the cluster" = foldglm(case$formula, paths, case$family, cluster = cl,
                                       chunk_rows = 25L))
    for (what in names(fits)) {
      expect_glm_parity(fits[[what]], ref, tolerance = 1e-7)
    }
    # foldlm merges them the same way.
    lm_fit <- foldlm(update(case$formula, as.numeric(.) ~ .), case$parts)
    expect_equal(coef(lm_fit), coef(lm(update(case$formula, as.numeric(.) ~ .), all_rows)),
                 tolerance = 1e-8, label = case$name)
  }
})

test_that("a factor response over chunks that keep no row fits as glm() fits the rows kept", {
  skip_if_not_installed("carData")
  d <- carData::Mroz
  d <- d[order(d$age), ]
  rownames(d) <- NULL
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  ref <- glm(lfp ~ k5 + inc, binomial(), d, subset = age > 40)
  # The first chunks of 50 rows are all 40 or younger.
  for (chunk_rows in c(50L, 7L)) {
    fit <- foldglm(lfp ~ k5 + inc, path, binomial(), subset = age > 40, chunk_rows = chunk_rows)
    expect_glm_parity(fit, ref)
    expect_equal(residuals(fit, path, type = "pearson"), residuals(ref, type = "pearson"),
                 tolerance = 1e-7)
  }
  ref_missing <- glm(lfp ~ k5 + inc, binomial(), transform(d, inc = ifelse(age < 36, NA, inc)))
  frame_missing <- transform(d, inc = ifelse(age < 36, NA, inc))
  expect_glm_parity(foldglm(lfp ~ k5 + inc, frame_chunks(frame_missing, 40), binomial()),
                    ref_missing)
})

test_that("a logical response is 0/1 for foldlm and foldglm, as for lm and glm", {
  d <- datasets::mtcars
  d$economical <- d$mpg > 20
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  lm_ref <- lm(economical ~ wt + hp, d)
  glm_ref <- glm(economical ~ wt, binomial(), d)
  for (source in list(d, path, frame_chunks(d, 9))) {
    lm_fit <- foldlm(economical ~ wt + hp, source, chunk_rows = 9L)
    expect_equal(coef(lm_fit), coef(lm_ref), tolerance = 1e-8)
    expect_equal(summary(lm_fit)$coefficients, summary(lm_ref)$coefficients, tolerance = 1e-8)
    expect_glm_parity(foldglm(economical ~ wt, source, binomial(), chunk_rows = 9L), glm_ref)
  }
})

test_that("mustart and etastart start the iterations as they start glm's", {
  skip_if_not_installed("carData")
  d <- carData::Mroz
  d$m0 <- ifelse(d$lfp == "yes", 0.7, 0.3)
  d$e0 <- stats::qlogis(d$m0)
  f <- lfp ~ k5 + age + wc
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  mu_vector <- fitted(glm(f, binomial(), d))
  cases <- list(
    list("mustart column, frame", foldglm(f, d, binomial(), mustart = m0),
         glm(f, binomial(), d, mustart = m0)),
    list("mustart column, CSV", foldglm(f, path, binomial(), mustart = m0, chunk_rows = 50L),
         glm(f, binomial(), d, mustart = m0)),
    list("etastart expression, frame", foldglm(f, d, binomial(), etastart = e0 / 2),
         glm(f, binomial(), d, etastart = e0 / 2)),
    list("etastart before start, CSV", foldglm(f, path, binomial(), etastart = e0,
                                               start = c(1, 1, 0, 0), chunk_rows = 50L),
         glm(f, binomial(), d, etastart = e0, start = c(1, 1, 0, 0))),
    list("mustart vector, frame", foldglm(f, d, binomial(), mustart = mu_vector),
         glm(f, binomial(), d, mustart = mu_vector)),
    list("Gamma from mustart", foldglm(Hwt ~ Bwt, MASS::cats, Gamma(), mustart = Hwt + 1),
         glm(Hwt ~ Bwt, Gamma(), MASS::cats, mustart = Hwt + 1)))
  for (case in cases) expect_glm_parity(case[[2L]], case[[3L]])
  expect_error(foldglm(f, path, binomial(), mustart = mu_vector, chunk_rows = 50L),
               "chunk 1.*'mustart' must give one number per row \\(50 rows\\), not 753 values",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, binomial(), etastart = no_such_column), "'etastart'.*no_such_column")
})
