# Other packages' functions on foldlm and foldglm fits give what they give
# for lm and glm fits of the same rows.

test_that("car's linearHypothesis, Anova and vif give lm's tables", {
  skip_if_not_installed("car")
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    for (test in c("F", "Chisq")) {
      expect_equal(car::linearHypothesis(fc$fit, case$hypothesis, test = test),
                   car::linearHypothesis(fc$ref, case$hypothesis, test = test),
                   tolerance = 1e-8, label = paste(label, test))
    }
    L <- diag(length(coef(fc$ref)))[2:3, , drop = FALSE]
    expect_equal(car::linearHypothesis(fc$fit, L, rhs = c(1, -1)),
                 car::linearHypothesis(fc$ref, L, rhs = c(1, -1)), tolerance = 1e-8, label = label)
    for (type in c("II", "III")) {
      expect_equal(car::Anova(fc$fit, type = type), car::Anova(fc$ref, type = type),
                   tolerance = 1e-8, label = paste(label, type))
    }
    expect_equal(car::vif(fc$fit), car::vif(fc$ref), tolerance = 1e-8, label = label)
    # Type II with an interaction: each main effect after the others, the
    # interaction last (marginality).
    fi <- ecosystem_fit(case, source, formula = case$interaction)
    expect_equal(car::Anova(fi$fit), car::Anova(fi$ref), tolerance = 1e-8, label = label)
    expect_equal(car::Anova(fi$fit, type = 3), car::Anova(fi$ref, type = 3), tolerance = 1e-8,
                 label = label)
    # A residual mean square from another model.
    expect_equal(car::Anova(fc$fit, error = fi$fit), car::Anova(fc$ref, error = fi$ref),
                 tolerance = 1e-8, label = label)
  })
})

test_that("car's tests of a fit with an aliased column and the arguments it cannot use", {
  skip_if_not_installed("car")
  d <- mtcars
  d$wt2 <- 2 * d$wt
  f <- mpg ~ wt + wt2 + hp + factor(cyl)
  fit <- foldlm(f, d)
  ref <- lm(f, d)
  expect_equal(car::Anova(fit), suppressMessages(car::Anova(ref)), tolerance = 1e-8,
               ignore_attr = "heading")
  expect_error(car::Anova(fit, type = 3), "aliased coefficients", class = "tolvane_error_argument")
  expect_error(car::linearHypothesis(fit, "hp = 0"), "aliased", class = "tolvane_error_argument")
  expect_equal(car::linearHypothesis(fit, "hp = 0", singular.ok = TRUE),
               car::linearHypothesis(ref, "hp = 0", singular.ok = TRUE), tolerance = 1e-8)
  expect_error(car::vif(fit), "aliased")
  fit1 <- foldlm(mpg ~ wt + hp, mtcars)
  expect_error(car::linearHypothesis(fit1, "wt = 0", white.adjust = "hc3"), "vcov\\. = vcov\\(fit",
               class = "tolvane_error_argument")
  expect_error(car::Anova(fit1, vcov. = diag(3)), "vcov\\.", class = "tolvane_error_argument")
  # A robust covariance given: the Wald F test car gives with it.
  v <- sandwich::vcovHC(lm(mpg ~ wt + hp, mtcars), type = "HC1")
  expect_equal(car::linearHypothesis(fit1, "wt = 0", vcov. = v),
               car::linearHypothesis(lm(mpg ~ wt + hp, mtcars), "wt = 0", vcov. = v),
               tolerance = 1e-8)
})

test_that("car's tests of a foldglm fit give glm's, Wald from the fit and LR by refits", {
  skip_if_not_installed("car")
  skip_if_not_installed("carData")
  mroz <- list(data = carData::Mroz, formula = lfp ~ k5 + log(age) + wc + lwg + inc)
  gauss <- list(data = carData::Salaries,
                formula = log(salary) ~ rank * sex + discipline + yrs.since.phd)
  families <- list(binomial = list(case = mroz, family = stats::binomial()),
                   gaussian = list(case = gauss, family = stats::gaussian()),
                   gamma = list(case = gauss, family = stats::Gamma(link = "log")))
  for (name in names(families)) {
    for (source in c("frame", "csv")) {
      label <- paste(name, source)
      fc <- ecosystem_fit(families[[name]]$case, source, fitter = foldglm, reference = stats::glm,
                          family = families[[name]]$family)
      for (type in c("II", "III")) {
        expect_equal(car::Anova(fc$fit, type = type, test.statistic = "Wald"),
                     car::Anova(fc$ref, type = type, test.statistic = "Wald"), tolerance = 1e-6,
                     label = paste(label, type))
      }
      h <- names(coef(fc$ref))[2:3]
      for (test in c("Chisq", "F")) {
        expect_equal(car::linearHypothesis(fc$fit, paste(h, "= 0"), test = test),
                     car::linearHypothesis(fc$ref, paste(h, "= 0"), test = test),
                     tolerance = 1e-6, label = paste(label, test))
      }
      expect_equal(car::vif(fc$fit), car::vif(fc$ref), tolerance = 1e-6, label = label)
      for (type in c("II", "III")) {
        expect_equal(car::Anova(fc$fit, type = type), car::Anova(fc$ref, type = type),
                     tolerance = 1e-7, label = paste(label, type, "LR"))
      }
    }
  }
})

test_that("lmtest's waldtest gives lm's F test, and its chi-squared test when asked", {
  skip_if_not_installed("lmtest")
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    small <- stats::as.formula(paste(". ~ . -", case$drop))
    f0 <- update(fc$fit, small)
    r0 <- update(fc$ref, small)
    expect_equal(lmtest::waldtest(f0, fc$fit), lmtest::waldtest(r0, fc$ref), tolerance = 1e-8,
                 label = label)
    expect_equal(lmtest::waldtest(fc$fit, small, test = "Chisq"),
                 lmtest::waldtest(fc$ref, small, test = "Chisq"), tolerance = 1e-8, label = label)
    expect_equal(lmtest::coeftest(fc$fit), lmtest::coeftest(fc$ref), tolerance = 1e-8,
                 label = label)
    expect_equal(lmtest::lrtest(f0, fc$fit), lmtest::lrtest(r0, fc$ref), tolerance = 1e-8,
                 label = label)
  })
  skip_if_not_installed("carData")
  f <- lfp ~ k5 + age + wc + lwg + inc
  fits <- lapply(list(f, update(f, . ~ . - inc)), function(f) {
    list(fit = foldglm(f, carData::Mroz, family = stats::binomial()),
         ref = glm(f, data = carData::Mroz, family = stats::binomial()))
  })
  expect_equal(lmtest::waldtest(fits[[2]]$fit, fits[[1]]$fit),
               lmtest::waldtest(fits[[2]]$ref, fits[[1]]$ref), tolerance = 1e-6)
  expect_equal(lmtest::coeftest(fits[[1]]$fit), lmtest::coeftest(fits[[1]]$ref), tolerance = 1e-6)
  expect_equal(lmtest::coefci(fits[[1]]$fit), lmtest::coefci(fits[[1]]$ref), tolerance = 1e-6)
  expect_equal(lmtest::lrtest(fits[[2]]$fit, fits[[1]]$fit),
               lmtest::lrtest(fits[[2]]$ref, fits[[1]]$ref), tolerance = 1e-6)
})

test_that("sandwich's estimators take the fit with its rows: sandwich, meat, vcovHAC, vcovCL", {
  skip_if_not_installed("sandwich")
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    # lm's estfun names rows by the frame's row names; ours by position in
    # a file.
    expect_equal(unname(sandwich::estfun(fc$fit, data = fc$data)),
                 unname(sandwich::estfun(fc$ref)), tolerance = 1e-8, label = label)
    expect_equal(sandwich::bread(fc$fit), sandwich::bread(fc$ref), tolerance = 1e-8, label = label)
    expect_equal(sandwich::sandwich(fc$fit, data = fc$data), sandwich::sandwich(fc$ref),
                 tolerance = 1e-8, label = label)
    # vcovHAC keeps data = for its own order.by: the fit's rows come from
    # its call, as update() finds them.
    expect_equal(sandwich::vcovHAC(fc$fit), sandwich::vcovHAC(fc$ref), tolerance = 1e-8,
                 label = label)
    expect_equal(sandwich::NeweyWest(fc$fit, lag = 2), sandwich::NeweyWest(fc$ref, lag = 2),
                 tolerance = 1e-8, label = label)
    g <- fc$frame[[case$cluster]]
    for (type in c("HC0", "HC1")) {
      expect_equal(sandwich::vcovCL(fc$fit, cluster = g, type = type, data = fc$data),
                   sandwich::vcovCL(fc$ref, cluster = g, type = type), tolerance = 1e-8,
                   label = paste(label, type))
    }
    # The streamed pass the package makes itself gives the same.
    expect_equal(vcov(fc$fit, type = "HC1", cluster = stats::as.formula(paste("~", case$cluster)),
                      data = fc$data),
                 sandwich::vcovCL(fc$ref, cluster = g, type = "HC1"), tolerance = 1e-8,
                 label = label)
  })
  fit <- foldlm(mpg ~ wt, mtcars)
  fit$call$data <- quote(no_such_frame_anywhere)
  expect_error(sandwich::vcovHAC(fit), "no_such_frame_anywhere.*data =",
               class = "tolvane_error_argument")
})

test_that("sandwich's estimators of a foldglm fit give glm's, fixed dispersion or free", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("carData")
  mroz <- list(data = carData::Mroz, formula = lfp ~ k5 + log(age) + wc + lwg + inc)
  gauss <- list(data = carData::Salaries,
                formula = log(salary) ~ rank + sex + discipline + yrs.since.phd)
  families <- list(binomial = list(case = mroz, family = stats::binomial(), cluster = "k618"),
                   poisson = list(case = list(data = carData::Mroz,
                                              formula = k618 ~ age + wc + lwg),
                                  family = stats::poisson(), cluster = "k5"),
                   gamma = list(case = gauss, family = stats::Gamma(link = "log"),
                                cluster = "rank"))
  for (name in names(families)) {
    for (source in c("frame", "csv")) {
      label <- paste(name, source)
      fam <- families[[name]]
      # glm leaves in its fit the working weights of its last iteration's
      # start, one step behind its coefficients; ours are at the
      # coefficients.  Iterated to convergence, the two agree.
      fc <- ecosystem_fit(fam$case, source, fitter = foldglm, reference = stats::glm,
                          family = fam$family,
                          control = stats::glm.control(epsilon = 1e-13, maxit = 50))
      expect_equal(unname(sandwich::estfun(fc$fit, data = fc$data)),
                   unname(sandwich::estfun(fc$ref)), tolerance = 1e-6, label = label)
      expect_equal(sandwich::bread(fc$fit), sandwich::bread(fc$ref), tolerance = 1e-6,
                   label = label)
      expect_equal(sandwich::sandwich(fc$fit, data = fc$data), sandwich::sandwich(fc$ref),
                   tolerance = 1e-6, label = label)
      expect_equal(sandwich::vcovHAC(fc$fit), sandwich::vcovHAC(fc$ref), tolerance = 1e-6,
                   label = label)
      g <- fc$frame[[fam$cluster]]
      expect_equal(sandwich::vcovCL(fc$fit, cluster = g, data = fc$data),
                   sandwich::vcovCL(fc$ref, cluster = g), tolerance = 1e-6, label = label)
    }
  }
})

test_that("emmeans gives lm's and glm's marginal means from the fit's levels and means alone", {
  skip_if_not_installed("emmeans")
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    by <- stats::as.formula(paste("~", case$by))
    expect_equal(summary(emmeans::emmeans(fc$fit, by)), summary(emmeans::emmeans(fc$ref, by)),
                 tolerance = 1e-8, label = label)
    expect_equal(summary(emmeans::ref_grid(fc$fit)), summary(emmeans::ref_grid(fc$ref)),
                 tolerance = 1e-8, label = label)
    fi <- ecosystem_fit(case, source, formula = case$interaction)
    ei <- function(fit) {
      summary(emmeans::emmeans(fit,
                               stats::as.formula(paste("pairwise ~",
                                                       all.vars(case$interaction)[3])),
                               by = NULL)$contrasts)
    }
    expect_equal(ei(fi$fit), ei(fi$ref), tolerance = 1e-8, label = label)
  })
  # A file read in chunks: emmeans needs no rows, so the file may be gone.
  case <- ecosystem_cases()$mtcars
  fc <- ecosystem_fit(case, "csv")
  unlink(fc$data)
  expect_equal(summary(emmeans::emtrends(fc$fit, ~ gear, var = "wt")),
               summary(emmeans::emtrends(fc$ref, ~ gear, var = "wt")), tolerance = 1e-8)
  skip_if_not_installed("carData")
  for (source in c("frame", "csv")) {
    g <- ecosystem_fit(list(data = carData::Mroz, formula = lfp ~ k5 + age + wc + hc + lwg),
                       source, fitter = foldglm, reference = stats::glm, family = stats::binomial())
    for (type in c("link", "response")) {
      expect_equal(summary(emmeans::emmeans(g$fit, ~ wc | hc, type = type)),
                   summary(emmeans::emmeans(g$ref, ~ wc | hc, type = type)), tolerance = 1e-6,
                   label = paste(source, type))
    }
  }
})

test_that(paste("emmeans' covariate means are over the rows the fit used: missing values,",
                "subsets, weights, rows added"), {
  skip_if_not_installed("emmeans")
  d <- mtcars
  d$cyl <- factor(d$cyl)
  d$hp[c(3, 11, 25)] <- NA
  d$w <- rep(c(1, 2, 0.5, 3), 8)
  f <- mpg ~ wt + hp + cyl
  em <- function(fit) summary(emmeans::emmeans(fit, ~ cyl))
  path <- tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  on.exit(unlink(path))
  ref <- lm(f, d, subset = qsec > 16, weights = w)
  for (data in list(d, path)) {
    fit <- foldlm(f, data, subset = qsec > 16, weights = ~ w, chunk_rows = 5,
                  xlev = list(cyl = levels(d$cyl)))
    expect_equal(em(fit), em(ref), tolerance = 1e-8)
  }
  # Rows folded in later count as the rows fitted at once.
  fit <- update(foldlm(f, d[1:20, ], xlev = list(cyl = levels(d$cyl))), d[21:32, ])
  expect_equal(em(fit), em(lm(f, d)), tolerance = 1e-8)
})

test_that("emmeans of fits of partitions and of merged fits counts every row once", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("carData")
  d <- carData::Salaries
  parts <- split(d, rep(1:3, length.out = nrow(d)))
  files <- vapply(parts, function(p) {
    path <- tempfile(fileext = ".csv")
    utils::write.csv(p, path, row.names = FALSE)
    path
  }, "")
  on.exit(unlink(files))
  frame <- do.call(rbind, lapply(files, utils::read.csv, stringsAsFactors = TRUE))
  f <- salary ~ rank + discipline + yrs.since.phd + yrs.service + sex
  ref <- lm(f, frame)
  em <- function(fit) summary(emmeans::emmeans(fit, ~ rank | sex))
  expect_equal(em(foldlm(f, files, chunk_rows = 50)), em(ref), tolerance = 1e-8)
  merged <- merge(merge(foldlm(f, files[1], chunk_rows = 50), foldlm(f, files[2], chunk_rows = 50)),
                  foldlm(f, files[3], chunk_rows = 50))
  expect_equal(em(merged), em(ref), tolerance = 1e-8)
  gf <- log(salary) ~ rank + sex + yrs.service
  g <- foldglm(gf, files, family = stats::Gamma(link = "log"), chunk_rows = 50)
  gr <- glm(gf, data = frame, family = stats::Gamma(link = "log"))
  expect_equal(summary(emmeans::emmeans(g, ~ rank, type = "response")),
               summary(emmeans::emmeans(gr, ~ rank, type = "response")), tolerance = 1e-6)
})

test_that("multcomp's glht tests linear functions of a fit's coefficients as lm's", {
  skip_if_not_installed("multcomp")
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    nm <- names(coef(fc$ref))
    K <- rbind(diag(length(nm))[2:3, ], c(0, 1, -1, rep(0, length(nm) - 3L)))
    rownames(K) <- c("a", "b", "a - b")
    s <- function(fit) {
      test <- summary(multcomp::glht(fit, linfct = K), test = multcomp::adjusted("bonferroni"))$test
      test[c("coefficients", "sigma", "tstat", "pvalues")]
    }
    expect_equal(s(fc$fit), s(fc$ref), tolerance = 1e-8, label = label)
    ci <- function(fit) {
      stats::confint(multcomp::glht(fit, linfct = paste(case$hypothesis[1])),
                     calpha = multcomp::univariate_calpha())$confint
    }
    expect_equal(ci(fc$fit), ci(fc$ref), tolerance = 1e-8, label = label)
  })
  skip_if_not_installed("carData")
  g <- ecosystem_fit(list(data = carData::Mroz, formula = lfp ~ k5 + age + wc + lwg), "csv",
                     fitter = foldglm, reference = stats::glm, family = stats::binomial())
  s <- function(fit) {
    summary(multcomp::glht(fit, linfct = c("k5 = 0", "age = 0")),
            test = multcomp::adjusted("bonferroni"))$test[c("coefficients", "sigma", "tstat",
                                                            "pvalues")]
  }
  expect_equal(s(g$fit), s(g$ref), tolerance = 1e-6)
})

test_that("performance's r2 gives lm's R-squared and its F test", {
  skip_if_not_installed("performance")
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    expect_equal(performance::r2(fc$fit), performance::r2(fc$ref), tolerance = 1e-8, label = label)
  })
  expect_error(performance::r2(foldlm(mpg ~ wt, mtcars), ci = 0.95), "ci",
               class = "tolvane_error_argument")
  skip_if_not_installed("carData")
  glms <- list(logistic = list(case = list(data = carData::Mroz,
                                           formula = lfp ~ k5 + age + wc + lwg),
                               family = stats::binomial()),
               poisson = list(case = list(data = carData::Mroz, formula = k618 ~ age + wc + lwg),
                              family = stats::poisson()),
               gamma = list(case = list(data = carData::Salaries,
                                        formula = salary ~ rank + sex + yrs.service),
                            family = stats::Gamma(link = "log")))
  for (name in names(glms)) {
    for (source in c("frame", "csv")) {
      fc <- ecosystem_fit(glms[[name]]$case, source, fitter = foldglm, reference = stats::glm,
                          family = glms[[name]]$family)
      expect_equal(performance::r2(fc$fit), performance::r2(fc$ref), tolerance = 1e-6,
                   label = paste(name, source))
    }
  }
  expect_error(performance::r2(foldglm(mpg ~ wt, mtcars)), "foldlm",
               class = "tolvane_error_argument")
})

test_that("anova() compares a foldlm fit with lm fits, and names the classes it cannot compare", {
  for_each_ecosystem_case(function(label, case, source) {
    fc <- ecosystem_fit(case, source)
    small <- stats::as.formula(paste(". ~ . -", case$drop))
    r0 <- update(fc$ref, small)
    for (test in c("F", "Chisq")) {
      expect_equal(anova(fc$fit, r0, test = test), anova(fc$ref, r0, test = test),
                   tolerance = 1e-8, ignore_attr = "heading", label = label)
    }
  }, cases = ecosystem_cases()["mtcars"])
  fit <- foldlm(mpg ~ wt + hp, mtcars)
  g <- foldglm(mpg ~ wt, mtcars)
  gr <- glm(mpg ~ wt, data = mtcars)
  expect_error(anova(fit, g), "classes foldlm, foldglm", class = "tolvane_error_argument")
  expect_error(anova(fit, gr), "classes foldlm, glm", class = "tolvane_error_argument")
  expect_error(anova(g, fit), "classes foldglm, foldlm", class = "tolvane_error_argument")
  expect_error(anova(g, lm(mpg ~ wt, mtcars)), "classes foldglm, lm",
               class = "tolvane_error_argument")
})
