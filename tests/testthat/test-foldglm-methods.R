# The methods of a foldglm fit against glm()'s on the same rows.

skip_if_not_installed("MASS")

birthwt <- local({
  d <- MASS::birthwt
  d$race <- factor(d$race, labels = c("white", "black", "other"))
  d
})
insurance <- local({
  d <- MASS::Insurance
  d$Group <- factor(d$Group, ordered = FALSE)
  d$Age <- factor(d$Age, ordered = FALSE)
  d
})

test_that("vcov, confint (Wald), logLik, AIC, BIC and family match glm()", {
  cases <- list(
    list(low ~ age + lwt + race + smoke, birthwt, binomial(), list(race = levels(birthwt$race))),
    list(Hwt ~ Bwt + Sex, MASS::cats, Gamma("log"), list(Sex = c("F", "M"))),
    list(Hwt ~ Bwt, MASS::cats, gaussian(), NULL)
  )
  for (case in cases) {
    ref <- glm(case[[1]], case[[3]], case[[2]])
    fit <- foldglm(case[[1]], frame_chunks(case[[2]], 40), case[[3]], xlev = case[[4]])
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8)
    expect_equal(confint(fit, method = "Wald"), confint.default(ref), tolerance = 1e-8)
    expect_equal(confint(fit, "(Intercept)", level = 0.9, method = "Wald"),
                 confint.default(ref, "(Intercept)", level = 0.9), tolerance = 1e-8)
    expect_equal(logLik(fit), logLik(ref), tolerance = 1e-10)
    expect_equal(AIC(fit), AIC(ref), tolerance = 1e-10)
    expect_equal(BIC(fit), BIC(ref), tolerance = 1e-10)
    expect_identical(family(fit)$family, family(ref)$family)
    expect_identical(family(fit)$link, family(ref)$link)
  }
})

test_that("predict gives glm()'s link and response values with their standard errors", {
  ref <- glm(Claims ~ District + Group + Age, poisson(), insurance, offset = log(Holders))
  fit <- foldglm(Claims ~ District + Group + Age, insurance, poisson(), offset = log(Holders))
  new <- insurance[c(5, 17, 40), ]
  for (type in c("link", "response")) {
    expect_equal(predict(fit, new, type = type), predict(ref, new, type = type),
                 tolerance = 1e-10)
    expect_equal(predict(fit, new, type = type,
                         se.fit = TRUE)[c("fit", "se.fit", "residual.scale")],
                 predict(ref, new, type = type,
                         se.fit = TRUE)[c("fit", "se.fit", "residual.scale")],
                 tolerance = 1e-8)
  }
  ref <- glm(Hwt ~ Bwt * Sex + offset(log(Bwt)), Gamma("log"), MASS::cats)
  fit <- foldglm(Hwt ~ Bwt * Sex + offset(log(Bwt)), MASS::cats, Gamma("log"))
  new <- MASS::cats[c(1, 100), ]
  expect_equal(predict(fit, new, type = "response", se.fit = TRUE)[1:3],
               predict(ref, new, type = "response", se.fit = TRUE)[1:3], tolerance = 1e-8)
  expect_error(predict(fit), "'newdata' is required")
})

test_that("summary and print are shaped like glm()'s", {
  ref <- glm(Hwt ~ Bwt + Sex, Gamma("log"), MASS::cats)
  fit <- foldglm(Hwt ~ Bwt + Sex, MASS::cats, Gamma("log"))
  s <- summary(fit)
  expect_equal(s$coefficients, summary(ref)$coefficients, tolerance = 1e-8)
  expect_equal(s$cov.scaled, summary(ref)$cov.scaled, tolerance = 1e-8)
  expect_equal(s$df, summary(ref)$df)
  out <- capture.output(print(s))
  expect_true(any(grepl("Dispersion parameter for Gamma family taken to be", out)))
  expect_true(any(grepl(sprintf("Number of Fisher Scoring iterations: %d", ref$iter), out)))
  expect_true(any(grepl("t value", out)))
  logistic <- summary(foldglm(low ~ age + smoke, birthwt, binomial()))
  expect_identical(colnames(logistic$coefficients),
                   colnames(summary(glm(low ~ age + smoke, binomial(), birthwt))$coefficients))
  expect_true(any(grepl("Residual Deviance", capture.output(print(fit)))))
})

test_that("anova of nested fits matches anova() of the glm() fits", {
  f0 <- foldglm(low ~ age + lwt, birthwt, binomial())
  f1 <- foldglm(low ~ age + lwt + race + smoke, birthwt, binomial())
  g0 <- glm(low ~ age + lwt, binomial(), birthwt)
  g1 <- glm(low ~ age + lwt + race + smoke, binomial(), birthwt)
  expect_equal(as.data.frame(anova(f0, f1, test = "Chisq")),
               as.data.frame(anova(g0, g1, test = "Chisq")), tolerance = 1e-8)
  q0 <- foldglm(Days ~ Eth, MASS::quine, quasipoisson())
  q1 <- foldglm(Days ~ Eth + Age + Lrn, MASS::quine, quasipoisson())
  r0 <- glm(Days ~ Eth, quasipoisson(), MASS::quine)
  r1 <- glm(Days ~ Eth + Age + Lrn, quasipoisson(), MASS::quine)
  expect_equal(as.data.frame(anova(q0, q1, test = "F")),
               as.data.frame(anova(r0, r1, test = "F")), tolerance = 1e-8)
  # One fit: its terms added sequentially, as anova.glm refits them.
  expect_equal(anova(f1, test = "Chisq"), anova(g1, test = "Chisq"), tolerance = 1e-7,
               ignore_attr = "passes")
})

test_that("update with more rows refits on all of them from glm's start", {
  odd <- seq(1, 189, by = 2)
  first <- birthwt[odd, ]
  more <- birthwt[-odd, ]
  fit <- foldglm(low ~ age + lwt + race + smoke, first, binomial())
  grown <- update(fit, more)
  ref <- glm(low ~ age + lwt + race + smoke, binomial(), rbind(first, more))
  expect_glm_parity(grown, ref)
  expect_equal(coef(fit), coef(glm(low ~ age + lwt + race + smoke, binomial(), first)),
               tolerance = 1e-8)

  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(MASS::cats[1:80, ], csv, row.names = FALSE)
  fit <- foldglm(Hwt ~ Bwt, csv, Gamma("log"), chunk_rows = 30)
  grown <- update(fit, MASS::cats[81:144, ])
  expect_glm_parity(grown, glm(Hwt ~ Bwt, Gamma("log"), MASS::cats))
})

test_that("tidy and glance have broom's columns and glm()'s values", {
  skip_if_not_installed("broom")
  ref <- glm(low ~ age + lwt + race + smoke, binomial(), birthwt)
  fit <- foldglm(low ~ age + lwt + race + smoke, birthwt, binomial())
  t1 <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  # broom's glm intervals are profile likelihood, as confint()'s are.
  t2 <- suppressMessages(broom::tidy(ref, conf.int = TRUE, exponentiate = TRUE))
  expect_identical(names(t1), names(t2))
  expect_equal(as.data.frame(t1), as.data.frame(t2), tolerance = 1e-7)
  expect_equal(as.data.frame(generics::glance(fit)), as.data.frame(broom::glance(ref)),
               tolerance = 1e-8)
})

test_that("a progress line per iteration when asked, none otherwise", {
  lines <- capture_messages(foldglm(Hwt ~ Bwt, MASS::cats, Gamma(), progress = TRUE))
  ref <- glm(Hwt ~ Bwt, Gamma(), MASS::cats)
  # Each iteration, counted as glm counts them (from 1), and the pass for
  # the final statistics.
  expect_length(lines, ref$iter + 1L)
  expect_match(lines[1], "^iteration 1: deviance [0-9.e+-]+, change [0-9.e+-]+, [0-9.]+ s")
  expect_false(any(grepl("iteration 0", lines)))
  expect_silent(foldglm(Hwt ~ Bwt, MASS::cats, Gamma(), progress = FALSE))
  withr::with_options(list(tolvane.progress = TRUE), {
    expect_length(capture_messages(foldglm(Hwt ~ Bwt, MASS::cats, Gamma())), ref$iter + 1L)
  })
  # Not asked for, an interactive session sees the lines only once the fit
  # has run as long as the bar waits (cli.progress_show_after).
  withr::with_options(list(rlang_interactive = TRUE, cli.progress_show_after = 3600), {
    expect_length(capture_messages(foldglm(Hwt ~ Bwt, MASS::cats, Gamma())), 0L)
  })
  withr::with_options(list(rlang_interactive = TRUE, cli.progress_show_after = 0), {
    lines <- capture_messages(foldglm(Hwt ~ Bwt, MASS::cats, Gamma()))
    expect_length(grep("^iteration [0-9]+: deviance", lines), ref$iter)
  })
})

test_that("control = list(trace = TRUE) prints glm's trace, iteration by iteration from 1", {
  d <- MASS::birthwt
  cases <- list(list(f = low ~ age + lwt + smoke, family = binomial()),
                list(f = Hwt ~ Bwt, family = Gamma(), data = MASS::cats),
                list(f = ftv ~ age + smoke, family = poisson()))
  csv <- withr::local_tempfile(fileext = ".csv")
  for (case in cases) {
    data <- if (is.null(case$data)) d else case$data
    utils::write.csv(data, csv, row.names = FALSE)
    theirs <- capture.output(ref <- glm(case$f, case$family, data, control = list(trace = TRUE)))
    for (src in c("frame", "csv")) {
      ours <- capture.output(fit <- foldglm(case$f, if (src == "frame") data else csv,
                                            case$family, control = list(trace = TRUE),
                                            chunk_rows = 50L))
      label <- paste(deparse(case$f), src)
      expect_length(ours, ref$iter)
      deviance_of <- function(lines) {
        as.numeric(sub("^Deviance = (.*) Iterations - [0-9]+$", "\\1", lines))
      }
      expect_equal(deviance_of(ours), deviance_of(theirs), tolerance = 1e-6, label = label)
      expect_identical(sub(".* Iterations - ", "", ours), sub(".* Iterations - ", "", theirs),
                       label = label)
    }
  }
})

test_that("with progress, every pass over a file or the cache draws the package's bar", {
  skip_if_not_installed("cli")
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(MASS::cats, csv, row.names = FALSE)
  withr::local_options(list(cli.progress_show_after = 0, cli.dynamic = FALSE,
                            cli.progress_handlers_only = "cli", cli.width = 200,
                            tolvane.progress_every_chunk = TRUE))
  shown <- capture.output(fit <- foldglm(Hwt ~ Bwt, csv, Gamma(), chunk_rows = 50,
                                         progress = TRUE), type = "message")
  text <- paste(shown, collapse = "\n")
  ref <- glm(Hwt ~ Bwt, Gamma(), MASS::cats)
  # The file's pass, then one bar per iteration over the kept chunks or
  # designs, each beside the iteration's line.
  expect_match(text, "144 rows, 3 chunks")
  for (i in seq_len(ref$iter)) {
    expect_match(text, sprintf("iteration %d .*144 rows, 3 chunks", i))
    expect_match(text, sprintf("iteration %d: deviance [0-9.e+-]+, change", i))
  }
})
