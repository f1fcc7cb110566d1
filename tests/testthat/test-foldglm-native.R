# GLM iterations of stats' common family/link pairs run in the native loop
# (src/glm_rows.cpp); options(tolvane.glm_native = FALSE) keeps the R
# path. Both must give glm()'s fit on the same rows.

clotting <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
                       lot1 = c(118, 58, 42, 35, 27, 25, 21, 19, 18),
                       lot2 = c(69, 35, 26, 21, 18, 16, 13, 12, 12))

native_cases <- function() {
  pima <- MASS::Pima.tr
  weighted_pima <- pima
  weighted_pima$w <- rep(c(0, 1, 3), length.out = nrow(pima))   # zero weights leave rows out
  insurance <- MASS::Insurance
  list(
    list(f = type ~ ., family = binomial(), data = pima),
    list(f = type ~ npreg + glu + bmi + ped + age, family = binomial("probit"), data = pima),
    list(f = type ~ glu + bmi + ped + age, family = binomial("cloglog"), data = weighted_pima,
         weights = "w"),
    list(f = lfp ~ ., family = binomial(), data = carData::Mroz),
    list(f = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, family = binomial(),
         data = datasets::esoph),
    list(f = count ~ spray, family = poisson(), data = datasets::InsectSprays),
    list(f = Claims ~ District + Group + Age + offset(log(Holders)), family = poisson(),
         data = insurance),
    list(f = lot1 ~ log(u), family = Gamma(), data = clotting),
    list(f = lot2 ~ log(u), family = Gamma("log"), data = clotting),
    list(f = lot1 ~ log(u), family = inverse.gaussian(), data = clotting),
    list(f = mpg ~ wt + hp + factor(cyl), family = gaussian(), data = datasets::mtcars),
    list(f = mpg ~ wt + hp, family = gaussian("log"), data = datasets::mtcars))
}

fit_native_case <- function(case, ..., glm_call = FALSE) {
  w <- if (!is.null(case$weights)) case$data[[case$weights]]
  if (glm_call) {
    return(if (is.null(w)) glm(case$f, case$family, case$data)
           else glm(case$f, case$family, case$data, weights = w))
  }
  if (is.null(w)) foldglm(case$f, case$data, case$family, ...)
  else foldglm(case$f, case$data, case$family, weights = w, ...)
}

test_that("native iterations give glm's fit on real data, on one and two threads", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("carData")
  for (case in native_cases()) {
    expect_true(tolvane:::glm_native_family(case$family))
    ref <- fit_native_case(case, glm_call = TRUE)
    for (threads in 1:2) {
      fit <- fit_native_case(case, threads = threads)
      expect_glm_parity(fit, ref)
      r_path <- withr::with_options(list(tolvane.glm_native = FALSE),
                                    fit_native_case(case, threads = threads))
      expect_equal(coef(fit), coef(r_path), tolerance = 1e-10)
      expect_equal(fit$fitted.values, r_path$fitted.values, tolerance = 1e-10)
    }
  }
})

test_that("a pass that checks the deviance before it folds gives the same fit to the bit", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("carData")
  # Splitting every pass (evaluation, then the fold of the working rows it
  # kept) must not change a bit of any fit, on one thread or three; the
  # halving case splits passes that step back too.
  halving <- list(f = y ~ x, family = Gamma(), start = c(0.05, 0.5),
                  data = data.frame(x = c(0.1, 0.5, 1, 2, 4, 8), y = c(9, 3, 1.6, 0.9, 0.5, 0.3)))
  for (case in c(native_cases(), list(halving))) {
    for (threads in c(1L, 3L)) {
      fit <- function() {
        suppressWarnings(if (is.null(case$start)) {
          fit_native_case(case, threads = threads)
        } else {
          foldglm(case$f, case$data, case$family, start = case$start, threads = threads)
        })
      }
      combined <- withr::with_options(list(tolvane.glm_split = FALSE), fit())
      split <- withr::with_options(list(tolvane.glm_split = TRUE), fit())
      for (part in c("coefficients", "deviance", "aic", "rinv", "factor", "iter", "pearson",
                     "boundary", "null.deviance")) {
        expect_identical(split[[part]], combined[[part]], label = paste(deparse(case$f), part))
      }
    }
  }
})

test_that("native iterations over chunks of a source match glm", {
  skip_if_not_installed("MASS")
  pima <- MASS::Pima.tr
  ref <- glm(type ~ ., binomial(), pima)
  expect_glm_parity(foldglm(type ~ ., frame_chunks(pima, 37L), binomial(), threads = 2L), ref)
  ins <- MASS::Insurance
  f <- Claims ~ District + Group + Age + offset(log(Holders))
  expect_glm_parity(foldglm(f, frame_chunks(ins, 9L), poisson()), glm(f, poisson(), ins))
})

test_that("a family whose functions were changed keeps the R path and glm's answers", {
  skip_if_not_installed("MASS")
  fam <- binomial()
  fam$variance <- function(mu) 2 * mu * (1 - mu)
  expect_false(tolvane:::glm_native_family(fam))
  fam2 <- poisson()
  fam2$linkinv <- function(eta) pmax(exp(eta), 1e-10)
  expect_false(tolvane:::glm_native_family(fam2))
  expect_false(tolvane:::glm_native_family(quasipoisson()))
  expect_false(tolvane:::glm_native_family(binomial("cauchit")))
  pima <- MASS::Pima.tr
  ref <- suppressWarnings(glm(type ~ glu + bmi, fam, pima))
  fit <- suppressWarnings(foldglm(type ~ glu + bmi, pima, fam))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-8)
})

test_that("native iterations halve steps and warn as glm does", {
  # Separable binomial data: fitted probabilities reach 0 and 1.
  d <- data.frame(x = c(1:10, 2.5), y = c(rep(0, 5), rep(1, 5), 0))
  ref <- collect_warnings(glm(y ~ x, binomial(), d))
  got <- collect_warnings(foldglm(y ~ x, d, binomial()))
  expect_setequal(got$warnings, ref$warnings)
  expect_equal(coef(got$value), coef(ref$value), tolerance = 1e-6)
  # A Gamma fit with the inverse link whose first step leaves the valid
  # range: glm's step halving, from a start that is valid.
  g <- data.frame(x = c(0.1, 0.5, 1, 2, 4, 8), y = c(9, 3, 1.6, 0.9, 0.5, 0.3))
  ref <- collect_warnings(glm(y ~ x, Gamma(), g, start = c(0.05, 0.5)))
  got <- collect_warnings(foldglm(y ~ x, g, Gamma(), start = c(0.05, 0.5)))
  expect_setequal(got$warnings, ref$warnings)
  expect_equal(coef(got$value), coef(ref$value), tolerance = 1e-8)
  expect_identical(got$value$boundary, ref$value$boundary)
})

test_that("a working value that overflows is named by row and column, as on the R path", {
  set.seed(5)
  d <- data.frame(x1 = rnorm(60), x2 = rnorm(60))
  d$y <- d$x1 + rnorm(60)
  w <- rep(1, 60)
  w[41] <- 1e300
  d$x2[41] <- 1e200
  for (threads in 1:2) {
    native <- tryCatch(foldglm(y ~ x1 + x2, d, gaussian(), weights = w, threads = threads),
                       error = conditionMessage)
    r_path <- withr::with_options(list(tolvane.glm_native = FALSE), tryCatch(
      foldglm(y ~ x1 + x2, d, gaussian(), weights = w, threads = threads),
      error = conditionMessage))
    expect_match(native, "overflow \\(row 41, column 'x2'\\)")
    expect_identical(native, r_path)
  }
})
