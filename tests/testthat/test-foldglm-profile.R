# Profile-likelihood intervals and likelihood-ratio tests of foldglm fits,
# by refits over the fit's rows, against confint(), profile() and
# car::Anova() of glm() on the same rows: a data frame, a CSV file sorted
# by a factor read in small chunks, a resettable chunk function and two
# CSV partitions.

# Factors whose labels are not numbers, so that a CSV file reads them back
# as factors.
labelled <- function(d, vars, prefix) {
  for (v in vars) d[[v]] <- factor(paste0(prefix[[v]], as.character(d[[v]])))
  d
}

profile_cases <- function() {
  cases <- list(
    list(name = "esoph binomial (ordered factors, interaction)", data = datasets::esoph,
         formula = cbind(ncases, ncontrols) ~ agegp + tobgp * alcgp, family = binomial(),
         sort = "alcgp"),
    list(name = "Insurance poisson with an offset", data = within(MASS::Insurance, {
           Group <- factor(Group, ordered = FALSE)
           Age <- factor(Age, ordered = FALSE)
         }), formula = Claims ~ District + Group + Age + offset(log(Holders)),
         family = poisson(), sort = "Claims"),
    list(name = "cats Gamma (t scale)", data = MASS::cats, formula = Hwt ~ Bwt * Sex,
         family = Gamma(link = "log"), sort = "Sex"),
    list(name = "cats gaussian", data = MASS::cats, formula = Hwt ~ Bwt + Sex,
         family = gaussian(), sort = "Hwt"),
    list(name = "InsectSprays quasipoisson", data = datasets::InsectSprays,
         formula = count ~ spray, family = quasipoisson(), sort = "spray"),
    list(name = "Pima.tr logistic", data = MASS::Pima.tr,
         formula = type ~ glu + bmi + ped + age, family = binomial(), sort = "type")
  )
  if (requireNamespace("lme4", quietly = TRUE)) {
    cbpp <- labelled(lme4::cbpp, c("herd", "period"), list(herd = "h", period = "p"))
    f <- cbind(incidence, size - incidence) ~ period + herd
    cases <- c(cases, list(
      list(name = "cbpp binomial", data = cbpp, formula = f, family = binomial(), sort = "herd"),
      list(name = "cbpp quasibinomial (t scale)", data = cbpp, formula = f,
           family = quasibinomial(), sort = "period")))
  }
  cases
}

# A foldglm fit of `case` from `source`, with the glm() fit of the same rows
# as that source reads them.
profile_fit <- function(case, source, dir) {
  d <- case$data[order(case$data[[case$sort]]), , drop = FALSE]
  rownames(d) <- NULL
  f <- case$formula
  fam <- case$family
  # A data frame goes into the call, where the refits find it again.
  switch(source,
    frame = list(fit = do.call(foldglm, list(f, d, fam)), ref = glm(f, fam, d)),
    chunks = list(fit = foldglm(f, frame_chunks(d, 17L), fam), ref = glm(f, fam, d)),
    csv = {
      path <- file.path(dir, "rows.csv")
      utils::write.csv(d, path, row.names = FALSE)
      list(fit = foldglm(f, path, fam, chunk_rows = 13L),
           ref = glm(f, fam, utils::read.csv(path, stringsAsFactors = TRUE)))
    },
    partitions = {
      # The halves hold different levels of the sorting factor.
      half <- seq_len(nrow(d)) <= nrow(d) %/% 2L
      files <- write_partitions(list(d[half, ], d[!half, ]), dir)
      # Read as text and bound, so that glm() codes every level of both.
      back <- do.call(rbind, lapply(files, utils::read.csv))
      back[] <- lapply(back, function(v) if (is.character(v)) factor(v) else v)
      list(fit = foldglm(f, files, fam, chunk_rows = 11L), ref = glm(f, fam, back))
    })
}

quietly <- function(expr) suppressWarnings(suppressMessages(expr))

test_that("confint() gives glm's profile intervals on every source, Wald's when asked", {
  dir <- withr::local_tempdir()
  for (case in profile_cases()) {
    for (source in c("frame", "csv", "chunks", "partitions")) {
      label <- paste(case$name, "from", source)
      fc <- profile_fit(case, source, dir)
      expect_equal(coef(fc$fit), coef(fc$ref), tolerance = 1e-8, label = label)
      expect_equal(quietly(confint(fc$fit)), quietly(confint(fc$ref)), tolerance = 1e-6,
                   label = label)
      expect_equal(confint(fc$fit, method = "Wald"), confint.default(fc$ref), tolerance = 1e-8,
                   label = label)
      if (source == "frame") {
        # A subset of coefficients by name and by number, at another level.
        nm <- names(coef(fc$ref))[c(1L, length(coef(fc$ref)))]
        expect_equal(quietly(confint(fc$fit, nm, level = 0.9)),
                     quietly(confint(fc$ref, nm, level = 0.9)), tolerance = 1e-6, label = label)
        expect_equal(quietly(confint(fc$fit, 2L, level = 0.99)),
                     quietly(confint(fc$ref, 2L, level = 0.99)), tolerance = 1e-6, label = label)
      }
    }
  }
})

test_that("profile intervals and LR tests follow glm's weights, subsets, offsets and families", {
  skip_if_not_installed("car")
  cats <- MASS::cats
  # Rows of weight 0 count in the profile's F quantile, as glm's rows do.
  cats$w <- rep(c(0, 1, 2, 1.5), length.out = nrow(cats))
  budworm <- data.frame(ldose = rep(0:5, 2), sex = factor(rep(c("M", "F"), each = 6L)),
                        dead = c(1, 4, 9, 13, 18, 20, 0, 2, 6, 10, 12, 16))
  budworm$p <- budworm$dead / 20
  budworm$n <- 20
  insects <- datasets::InsectSprays
  cases <- list(
    list("Gamma, weights with zeros and a subset", Hwt ~ Bwt + Sex, Gamma(link = "log"), cats,
         list(weights = quote(w), subset = quote(Bwt > 2.1))),
    list("quasi of a variance and link of its own (the R path)", count ~ spray,
         quasi(link = "log", variance = "mu"), insects, list()),
    list("proportions with binomial weights", p ~ sex * ldose, binomial(), budworm,
         list(weights = quote(n))),
    list("negative binomial of a known theta", dead ~ sex + ldose, MASS::negative.binomial(3),
         budworm, list()),
    list("inverse.gaussian", Hwt ~ Bwt + Sex, inverse.gaussian(), cats, list()),
    list("no intercept, gaussian log link", Hwt ~ 0 + Bwt + Sex, gaussian(link = "log"), cats,
         list()),
    list("the fit's own etastart", count ~ spray, poisson(), insects,
         list(etastart = quote(log(count + 1)))),
    list("an offset argument", count ~ spray, poisson(), insects,
         list(offset = quote(log(seq_along(count) / 10 + 1))))
  )
  for (case in cases) {
    args <- c(list(case[[2]], data = case[[4]], family = case[[3]]), case[[5]])
    fit <- do.call(foldglm, args)
    ref <- do.call(glm, args)
    # The grid itself: intervals interpolated from a grid of other steps
    # can agree to many digits.
    prof <- quietly(profile(fit))
    ref_prof <- quietly(profile(ref))
    for (nm in names(ref_prof)) {
      expect_equal(as.data.frame(prof[[nm]]), as.data.frame(ref_prof[[nm]]), tolerance = 1e-6,
                   label = paste(case[[1]], nm))
    }
    expect_equal(confint(prof), quietly(confint(ref_prof)), tolerance = 1e-6, label = case[[1]])
    for (type in c("II", "III")) {
      expect_equal(quietly(car::Anova(fit, type = type)), quietly(car::Anova(ref, type = type)),
                   tolerance = 1e-7, label = paste(case[[1]], type))
    }
  }
})

test_that("refits read a database query again, and a cluster's fit its rows", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("car")
  case <- profile_cases()[[2L]]
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  plain <- case$data
  for (v in names(plain)) if (is.factor(plain[[v]])) plain[[v]] <- as.character(plain[[v]])
  DBI::dbWriteTable(con, "claims", plain)
  fit <- foldglm(case$formula, db_source(con, query = "SELECT * FROM claims"), case$family,
                 chunk_rows = 20L)
  back <- DBI::dbReadTable(con, "claims")
  ref <- glm(case$formula, case$family, back)
  expect_equal(quietly(confint(fit)), quietly(confint(ref)), tolerance = 1e-6)
  expect_equal(car::Anova(fit), car::Anova(ref), tolerance = 1e-7)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  d <- case$data
  fit <- do.call(foldglm, list(case$formula, d, case$family, cluster = cl))
  ref <- glm(case$formula, case$family, d)
  expect_equal(quietly(confint(fit)), quietly(confint(ref)), tolerance = 1e-6)
  expect_equal(car::Anova(fit, type = "III"), car::Anova(ref, type = "III"), tolerance = 1e-7)
})

test_that("profile() holds glm's grid: the same steps, signed roots and coefficients", {
  cases <- profile_cases()
  for (case in cases[c(1L, 3L)]) {
    fc <- profile_fit(case, "frame")
    prof <- quietly(profile(fc$fit))
    ref <- quietly(profile(fc$ref))
    expect_s3_class(prof, "profile")
    expect_identical(names(prof), names(ref))
    for (nm in names(ref)) {
      expect_equal(as.data.frame(prof[[nm]]), as.data.frame(ref[[nm]]), tolerance = 1e-6,
                   label = paste(case$name, nm))
    }
    # The intervals of the profile object itself, as MASS's confint() of
    # glm's profile gives them.
    expect_equal(confint(prof, level = 0.9), quietly(confint(ref, level = 0.9)),
                 tolerance = 1e-6, label = case$name)
  }
})

test_that("aliased coefficients get NA intervals and are held out of the refits", {
  d <- MASS::cats
  d$Bwt2 <- 2 * d$Bwt
  f <- Hwt ~ Bwt + Bwt2 + Sex
  fit <- foldglm(f, d, Gamma(link = "log"))
  ref <- glm(f, Gamma(link = "log"), d)
  expect_true(is.na(coef(fit)[["Bwt2"]]))
  expect_equal(quietly(confint(fit)), quietly(confint(ref)), tolerance = 1e-6)
})

test_that("tidy(conf.int = TRUE) follows confint(): broom's profile intervals of a glm", {
  skip_if_not_installed("broom")
  case <- profile_cases()[[1L]]
  fc <- profile_fit(case, "frame")
  for (exponentiate in c(FALSE, TRUE)) {
    got <- as.data.frame(quietly(generics::tidy(fc$fit, conf.int = TRUE, conf.level = 0.9,
                                                exponentiate = exponentiate)))
    want <- as.data.frame(quietly(broom::tidy(fc$ref, conf.int = TRUE, conf.level = 0.9,
                                              exponentiate = exponentiate)))
    expect_equal(got, want, tolerance = 1e-6)
  }
  # One coefficient: confint() gives a vector, as glm's does.
  one <- foldglm(count ~ 1, datasets::InsectSprays, poisson())
  one_ref <- glm(count ~ 1, poisson(), datasets::InsectSprays)
  expect_equal(as.data.frame(quietly(generics::tidy(one, conf.int = TRUE))),
               as.data.frame(quietly(broom::tidy(one_ref, conf.int = TRUE))), tolerance = 1e-6)
})

test_that("car's Anova() gives glm's LR and F tests by refits, and Wald's when asked", {
  skip_if_not_installed("car")
  dir <- withr::local_tempdir()
  cases <- profile_cases()
  for (case in cases) {
    for (source in c("frame", "csv", "partitions")) {
      label <- paste(case$name, "from", source)
      fc <- profile_fit(case, source, dir)
      for (type in c("II", "III")) {
        expect_equal(car::Anova(fc$fit, type = type), car::Anova(fc$ref, type = type),
                     tolerance = 1e-7, label = paste(label, type, "LR"))
        expect_equal(quietly(car::Anova(fc$fit, type = type, test.statistic = "F")),
                     quietly(car::Anova(fc$ref, type = type, test.statistic = "F")),
                     tolerance = 1e-7, label = paste(label, type, "F"))
        expect_equal(car::Anova(fc$fit, type = type, test.statistic = "Wald"),
                     car::Anova(fc$ref, type = type, test.statistic = "Wald"),
                     tolerance = 1e-6, label = paste(label, type, "Wald"))
      }
      if (source == "frame") {
        for (estimate in c("dispersion", "deviance")) {
          expect_equal(quietly(car::Anova(fc$fit, test.statistic = "F", error.estimate = estimate)),
                       quietly(car::Anova(fc$ref, test.statistic = "F", error.estimate = estimate)),
                       tolerance = 1e-7, label = paste(label, estimate))
        }
      }
    }
  }
})

test_that("Anova() of a model with an aliased column: type II tests it, type III refuses", {
  skip_if_not_installed("car")
  d <- MASS::cats
  d$Bwt2 <- 2 * d$Bwt
  f <- Hwt ~ Sex + Bwt + Bwt2
  fit <- foldglm(f, d, Gamma(link = "log"))
  ref <- glm(f, Gamma(link = "log"), d)
  expect_equal(car::Anova(fit), car::Anova(ref), tolerance = 1e-7)
  expect_error(car::Anova(fit, type = "III"), "aliased", class = "tolvane_error_argument")
  # An intercept alone: car substitutes type III, warning, and has no term
  # to refit without (its own test of a glm fails); Wald's test remains.
  one <- foldglm(Hwt ~ 1, d, Gamma(link = "log"))
  one_ref <- glm(Hwt ~ 1, Gamma(link = "log"), d)
  expect_error(suppressWarnings(car::Anova(one_ref)))
  expect_warning(expect_error(car::Anova(one), "no terms", class = "tolvane_error_argument"),
                 "Type III test substituted")
  expect_equal(suppressWarnings(car::Anova(one, test.statistic = "Wald")),
               suppressWarnings(car::Anova(one_ref, test.statistic = "Wald")), tolerance = 1e-6)
})

test_that("drop1() and add1() LR, Chisq and F tests equal glm's from a resettable chunk function", {
  skip_if_not_installed("lme4")
  cases <- profile_cases()
  for (case in cases[vapply(cases, function(x) startsWith(x$name, "cbpp"), NA)]) {
    d <- case$data
    fit <- foldglm(case$formula, frame_chunks(d, 9L), case$family)
    ref <- glm(case$formula, case$family, d)
    small <- cbind(incidence, size - incidence) ~ period
    fit_small <- foldglm(small, frame_chunks(d, 9L), case$family)
    ref_small <- glm(small, case$family, d)
    for (test in c("LRT", "Chisq", "F")) {
      label <- paste(case$name, test)
      expect_equal(quietly(drop1(fit, test = test)), quietly(drop1(ref, test = test)),
                   tolerance = 1e-7, ignore_attr = "passes", label = label)
      expect_equal(quietly(add1(fit_small, ~ . + herd, test = test)),
                   quietly(add1(ref_small, ~ . + herd, test = test)),
                   tolerance = 1e-7, ignore_attr = "passes", label = label)
    }
  }
})

test_that("a source that cannot be read again: a classed error offering the Wald methods", {
  skip_if_not_installed("car")
  d <- MASS::cats
  once <- function(rows) {
    at <- 0L
    function() {
      if (at >= nrow(rows)) return(NULL)
      chunk <- rows[seq.int(at + 1L, min(at + 50L, nrow(rows))), , drop = FALSE]
      at <<- at + 50L
      chunk
    }
  }
  f <- Hwt ~ Bwt + Sex
  fit <- foldglm(f, once(d), Gamma(link = "log"), cache = TRUE)
  ref <- glm(f, Gamma(link = "log"), d)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_error(confint(fit), "cannot be read again(.|\n)*method = \"Wald\"",
               class = "tolvane_error_reread")
  expect_error(profile(fit), "cannot be read again", class = "tolvane_error_source")
  expect_error(car::Anova(fit), "cannot be read again(.|\n)*test.statistic = \"Wald\"",
               class = "tolvane_error_reread")
  expect_error(drop1(fit, test = "LRT"), "cannot be read again", class = "tolvane_error_reread")
  expect_error(add1(fit, ~ . + Bwt:Sex), "cannot be read again", class = "tolvane_error_reread")
  # The methods from the fit alone still answer, and the rows given again
  # answer as the refits would.
  expect_equal(confint(fit, method = "Wald"), confint.default(ref), tolerance = 1e-8)
  expect_equal(car::Anova(fit, test.statistic = "Wald"),
               car::Anova(ref, test.statistic = "Wald"), tolerance = 1e-6)
  expect_equal(quietly(confint(fit, data = d)), quietly(confint(ref)), tolerance = 1e-6)
  expect_equal(car::Anova(fit, data = d), car::Anova(ref), tolerance = 1e-7)
  # Other rows than the fitted ones are refused, not profiled.
  expect_error(quietly(confint(fit, data = d[-1L, ])), "rows", class = "tolvane_error_data")
  expect_error(confint(fit, method = "Wald", data = d), "Wald", class = "tolvane_error_argument")
})

test_that("a data frame the refits cannot find is an error offering the Wald methods", {
  skip_if_not_installed("car")
  # The formula's environment does not hold the frame the call names.
  fit_rows <- function(f) {
    rows <- MASS::cats
    foldglm(f, rows, Gamma(link = "log"))
  }
  fit <- fit_rows(Hwt ~ Bwt + Sex)
  expect_error(confint(fit), "'rows' cannot be found(.|\n)*method = \"Wald\"",
               class = "tolvane_error_argument")
  expect_error(car::Anova(fit), "'rows' cannot be found(.|\n)*test.statistic = \"Wald\"",
               class = "tolvane_error_argument")
  expect_equal(quietly(confint(fit, data = MASS::cats)),
               quietly(confint(glm(Hwt ~ Bwt + Sex, Gamma(link = "log"), MASS::cats))),
               tolerance = 1e-6)
})

test_that("refits leave the random stream, the options and the temporary directory as they were", {
  skip_if_not_installed("car")
  dir <- withr::local_tempdir()
  fc <- profile_fit(profile_cases()[[3L]], "csv", dir)
  set.seed(7)
  seed <- .Random.seed
  opts <- options()
  files <- list.files(tempdir(), all.files = TRUE, recursive = TRUE, include.dirs = TRUE)
  quietly(confint(fc$fit))
  car::Anova(fc$fit)
  expect_identical(.Random.seed, seed)
  expect_identical(options(), opts)
  expect_identical(list.files(tempdir(), all.files = TRUE, recursive = TRUE, include.dirs = TRUE),
                   files)
})

test_that("profiling that finds a better fit than the fit's own is an error", {
  d <- MASS::Pima.tr
  f <- type ~ glu + bmi
  # Stopped after one iteration, far from the maximum.
  fit <- suppressWarnings(foldglm(f, d, binomial(), control = glm.control(maxit = 1)))
  ref <- suppressWarnings(glm(f, binomial(), d, control = glm.control(maxit = 1)))
  expect_error(quietly(confint(ref)), "better solution")
  expect_error(quietly(confint(fit)), "better solution", class = "tolvane_error_data")
})
