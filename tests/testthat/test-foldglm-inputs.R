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
