# GLMs with absorbed fixed effects: foldglm(y ~ x | fe1 + fe2, family = ...)
# against glm() with the effects as factors, sandwich on that glm, and the
# peer's fepois/feglm where its library is present.

fatalities <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("Fatalities", package = "AER", envir = env)
  d <- env$Fatalities
  d <- data.frame(state = as.character(d$state), year = as.integer(as.character(d$year)),
                  fatal = d$fatal, young = d$nfatal1517, beertax = d$beertax,
                  lincome = log(d$income), unemp = d$unemp, miles = d$miles / 1000,
                  jail = as.integer(d$jail == "yes"), pop = d$pop / 1e6,
                  stringsAsFactors = FALSE)
  d[stats::complete.cases(d), ]
}

# Each case: a family, a response and the rows glm() is fitted to (the
# rows the absorbed fit keeps).
fe_glm_cases <- function() {
  d <- fatalities()
  d$rate <- pmin(d$young / 20, 1)
  d$high <- as.integer(d$fatal / d$pop > stats::ave(d$fatal / d$pop, d$year, FUN = stats::median))
  list(
    poisson_two_way = list(family = poisson(), y = "fatal", x = c("beertax", "lincome", "unemp"),
                           fe = c("state", "year"), data = d),
    quasipoisson_two_way = list(family = quasipoisson(), y = "young", x = c("beertax", "miles"),
                                fe = c("state", "year"), data = d),
    logit_one_way = list(family = binomial(), y = "jail", x = c("beertax", "unemp"),
                         fe = "year", data = d),
    # A death rate above the year's median: states whose rate is always
    # above or always below have no estimate, and are left out here.
    probit_two_way = list(family = binomial(link = "probit"), y = "high",
                          x = c("beertax", "unemp", "lincome"), fe = c("state", "year"),
                          data = d[d$state %in%
                                   names(which(tapply(d$high, d$state, stats::var) > 0)), ]),
    # A proportion with its counts as prior weights.
    weighted_logit = list(family = binomial(), y = "rate", x = c("beertax", "unemp"),
                          fe = c("state", "year"), weights = "pop",
                          data = d[d$state %in%
                                   names(which(tapply(d$rate, d$state, stats::var) > 0)), ]))
}

ornstein <- function() {
  skip_if_not_installed("carData")
  env <- new.env()
  utils::data("Ornstein", package = "carData", envir = env)
  d <- env$Ornstein
  d$lassets <- log(d$assets)
  d$cell <- interaction(d$sector, d$nation, drop = TRUE)
  d
}

fe_glm_formula <- function(case) {
  stats::as.formula(sprintf("%s ~ %s | %s", case$y, paste(case$x, collapse = " + "),
                            paste(case$fe, collapse = " + ")))
}

dummies_formula <- function(case) {
  stats::as.formula(sprintf("%s ~ %s + %s", case$y, paste(case$x, collapse = " + "),
                            paste(sprintf("factor(%s)", case$fe), collapse = " + ")))
}

fit_case <- function(case, data = case$data, ...) {
  args <- list(fe_glm_formula(case), data, family = case$family, ...)
  if (!is.null(case$weights)) args$weights <- as.name(case$weights)
  suppressWarnings(do.call(foldglm, args))
}

ref_case <- function(case) {
  args <- list(dummies_formula(case), family = case$family, data = case$data)
  if (!is.null(case$weights)) args$weights <- as.name(case$weights)
  suppressWarnings(do.call(glm, args))
}

test_that(paste("coefficients, deviance, iid and HC1 errors and the linear predictor equal glm()",
                "with dummies"), {
  skip_if_not_installed("sandwich")
  for (name in names(cases <- fe_glm_cases())) {
    case <- cases[[name]]
    ref <- ref_case(case)
    fit <- fit_case(case)
    hc <- fit_case(case, vcov = "hetero")
    expect_equal(coef(fit), coef(ref)[case$x], tolerance = 1e-8, info = name)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, info = name)
    expect_equal(fit$null.deviance, ref$null.deviance, tolerance = 1e-10, info = name)
    expect_identical(nobs(fit), nobs(ref), info = name)
    expect_equal(df.residual(fit), df.residual(ref), info = name)
    expect_equal(fit$iter, ref$iter, info = name)
    expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[case$x], tolerance = 1e-7,
                 info = name)
    expect_equal(sqrt(diag(vcov(hc))),
                 sqrt(diag(sandwich::vcovHC(ref, type = "HC1")))[case$x], tolerance = 1e-7,
                 info = name)
    # The effects' level values make glm()'s linear predictor row by row,
    # whatever the split of the constant between effects.
    expect_equal(unname(predict(fit, case$data)), unname(predict(ref)), tolerance = 1e-8,
                 info = name)
    expect_equal(unname(predict(fit, case$data, type = "response")), unname(fitted(ref)),
                 tolerance = 1e-8, info = name)
    if (!case$family$family %in% c("quasipoisson", "quasibinomial")) {
      expect_equal(fit$aic, ref$aic, tolerance = 1e-10, info = name)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(ref)), tolerance = 1e-10, info = name)
    } else {
      expect_equal(fit$dispersion, summary(ref)$dispersion, tolerance = 1e-8, info = name)
    }
    # confint() is Wald's, as confint.default() on the glm.
    expect_equal(unname(confint(fit)), unname(stats::confint.default(ref)[case$x, ]),
                 tolerance = 1e-7, info = name)
    s <- summary(hc)
    expect_equal(unname(s$coefficients[, 2L]), unname(sqrt(diag(vcov(hc)))), info = name)
    # The iid fit keeps the robust covariances too, for vcov() and summary().
    expect_equal(vcov(fit, vcov = "hetero"), vcov(hc), info = name)
    expect_equal(unname(summary(fit, vcov = "HC0")$coefficients[, 2L]),
                 unname(sqrt(diag(sandwich::vcovHC(ref, type = "HC0")))[case$x]),
                 tolerance = 1e-7, info = name)
    expect_equal(confint(hc, vcov = "iid"), confint(fit), info = name)
    expect_output(print(s), "heteroskedasticity-robust", info = name)
    expect_output(print(fit), case$x[1L], fixed = TRUE, info = name)
  }
})

test_that(paste("a CSV sorted by an effect or shuffled, read in small chunks, a chunk function",
                "and partitions give the frame's fit"), {
  case <- fe_glm_cases()$poisson_two_way
  d <- case$data
  dir <- withr::local_tempdir()
  sorted <- file.path(dir, "sorted.csv")
  shuffled <- file.path(dir, "shuffled.csv")
  utils::write.csv(d[order(d$year, d$state), ], sorted, row.names = FALSE)
  utils::write.csv(d[order((seq_len(nrow(d)) * 97) %% nrow(d)), ], shuffled, row.names = FALSE)
  sliced <- d[order(d$state), ]
  at <- 0L
  chunks <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at >= nrow(sliced)) return(NULL)
    rows <- (at + 1L):min(at + 29L, nrow(sliced))
    at <<- max(rows)
    sliced[rows, ]
  }
  # Two files whose states differ (and a third holding one row).
  states <- unique(d$state)
  parts <- file.path(dir, c("a.csv", "b.csv", "c.csv"))
  in_a <- d$state %in% states[seq(1L, length(states), by = 3L)]
  utils::write.csv(d[in_a, ], parts[1L], row.names = FALSE)
  utils::write.csv(d[!in_a, ][-1L, ], parts[2L], row.names = FALSE)
  utils::write.csv(d[!in_a, ][1L, ], parts[3L], row.names = FALSE)
  ref <- ref_case(case)
  frame <- fit_case(case, vcov = ~ state)
  for (src in list(list(sorted, 23L), list(shuffled, 50L), list(chunks, 100L), list(parts, 31L))) {
    fit <- fit_case(case, data = src[[1L]], chunk_rows = src[[2L]], vcov = ~ state)
    expect_equal(coef(fit), coef(ref)[case$x], tolerance = 1e-8)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
    expect_equal(vcov(fit), vcov(frame), tolerance = 1e-10)
    expect_identical(nobs(fit), nobs(frame))
    expect_equal(predict(fit, d), predict(frame, d), tolerance = 1e-10)
  }
})

test_that("an effect read as numbers that turns to text late in a file keeps its levels apart", {
  case <- fe_glm_cases()$poisson_two_way
  d <- case$data
  d$id <- match(d$state, unique(d$state))
  d <- d[order(d$id), ]
  # The last two states' ids are text, in the last chunks only; "s47" and
  # 47 are different levels.
  last <- d$id >= max(d$id) - 1L
  d$id <- as.character(d$id)
  d$id[last] <- paste0("s", d$id[last])
  path <- file.path(withr::local_tempdir(), "ids.csv")
  utils::write.csv(d, path, row.names = FALSE)
  case$fe <- c("id", "year")
  fit <- fit_case(case, data = path, chunk_rows = 40L)
  ref <- glm(fatal ~ beertax + lincome + unemp + factor(id) + factor(year), poisson(), d)
  expect_equal(coef(fit), coef(ref)[case$x], tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_setequal(names(fixef(fit)$id), unique(d$id))
})

test_that(paste("levels of an all-zero Poisson response or a constant binary one are dropped and",
                "counted"), {
  d <- fatalities()
  zero <- unique(d$state)[c(2L, 7L)]
  d$young[d$state %in% zero] <- 0
  case <- list(family = poisson(), y = "young", x = c("beertax", "miles"), fe = c("state", "year"),
               data = d)
  fit <- fit_case(case)
  kept <- d[!d$state %in% zero, ]
  ref <- ref_case(within(case, data <- kept))
  expect_equal(fit$n_separated, sum(d$state %in% zero))
  expect_equal(unname(fit$levels_dropped), c(2L, 0L))
  expect_identical(nobs(fit), nrow(kept))
  expect_equal(coef(fit), coef(ref)[case$x], tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_true(all(is.na(predict(fit, d[d$state %in% zero, ]))))
  expect_output(print(summary(fit)),
                sprintf("%d in levels whose response is always 0", fit$n_separated))

  # States whose death rate is always above, or always below, the year's
  # median have no estimate in a logit.
  high <- fe_glm_cases()$probit_two_way
  high$family <- binomial()
  d <- fatalities()
  d$high <- as.integer(d$fatal / d$pop > stats::ave(d$fatal / d$pop, d$year, FUN = stats::median))
  varies <- d$state %in% names(which(tapply(d$high, d$state, stats::var) > 0))
  fit <- fit_case(high, data = d)
  ref <- ref_case(within(high, data <- d[varies, ]))
  expect_equal(fit$n_separated, sum(!varies))
  expect_identical(nobs(fit), sum(varies))
  expect_equal(coef(fit), coef(ref)[high$x], tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_output(print(summary(fit)), "in levels whose response does not vary")
  feglm <- peer_fun("feglm")
  if (!is.null(feglm)) {
    peer <- suppressMessages(feglm(fe_glm_formula(high), d, family = binomial()))
    expect_identical(nobs(fit), nobs(peer))
  }
})

test_that("cells a^b of two variables and a gravity-like two-way count equal glm() with dummies", {
  d <- ornstein()
  two_way <- foldglm(interlocks ~ lassets | sector + nation, d, family = poisson(), vcov = "hetero")
  ref <- glm(interlocks ~ lassets + sector + nation, poisson(), d)
  expect_equal(coef(two_way), coef(ref)["lassets"], tolerance = 1e-8)
  expect_equal(deviance(two_way), deviance(ref), tolerance = 1e-10)
  expect_equal(vcov(two_way),
               sandwich::vcovHC(ref, type = "HC1")["lassets", "lassets", drop = FALSE],
               tolerance = 1e-7)
  # Three effects: the sweeps go round all three.
  d$size <- cut(d$assets, stats::quantile(d$assets, 0:4 / 4), include.lowest = TRUE, labels = FALSE)
  three <- foldglm(interlocks ~ lassets | sector + nation + size, d, family = poisson())
  ref <- glm(interlocks ~ lassets + sector + nation + factor(size), poisson(), d)
  expect_equal(coef(three), coef(ref)["lassets"], tolerance = 1e-8)
  expect_equal(deviance(three), deviance(ref), tolerance = 1e-10)
  expect_equal(df.residual(three), df.residual(ref))
  expect_equal(unname(predict(three, d)), unname(predict(ref)), tolerance = 1e-8)
  # Sectors by nation: cells with all-zero counts go, as glm() has no
  # estimate for them.
  cells <- suppressWarnings(foldglm(interlocks ~ lassets | sector^nation, d, family = poisson()))
  zero_cells <- names(which(tapply(d$interlocks, d$cell, sum) == 0))
  kept <- d[!d$cell %in% zero_cells, ]
  ref <- glm(interlocks ~ lassets + cell, poisson(), kept)
  expect_identical(nobs(cells), nrow(kept))
  expect_equal(coef(cells), coef(ref)["lassets"], tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(cells))), sqrt(diag(vcov(ref)))["lassets"], tolerance = 1e-7)
  expect_equal(unname(predict(cells, kept)), unname(predict(ref)), tolerance = 1e-8)
})

test_that(paste("a predictor the effects take whole is aliased, as glm() with the dummies first",
                "finds it"), {
  case <- fe_glm_cases()$poisson_two_way
  d <- case$data
  d$area <- match(d$state, unique(d$state)) %% 7
  fit <- foldglm(fatal ~ beertax + area + unemp | state + year, d, family = poisson())
  ref <- glm(fatal ~ factor(state) + factor(year) + beertax + area + unemp, poisson(), d)
  expect_true(is.na(coef(fit)[["area"]]))
  expect_equal(coef(fit), coef(ref)[c("beertax", "area", "unemp")], tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_equal(df.residual(fit), df.residual(ref))
  v <- vcov(fit)
  expect_true(all(is.na(v["area", ])))
  expect_equal(v[c("beertax", "unemp"), c("beertax", "unemp")],
               vcov(ref)[c("beertax", "unemp"), c("beertax", "unemp")], tolerance = 1e-7)
  expect_equal(unname(predict(fit, d)), unname(predict(ref)), tolerance = 1e-8)
})

test_that("a binomial response is read as glm() reads it: cbind(successes, failures), a factor", {
  # esoph's cases and controls by alcohol score, with age and tobacco groups absorbed.
  d <- esoph
  d$alc <- as.integer(d$alcgp)
  fit <- foldglm(cbind(ncases, ncontrols) ~ alc | agegp + tobgp, d, family = binomial(),
                 vcov = "hetero")
  ref <- glm(cbind(ncases, ncontrols) ~ alc + agegp + tobgp, binomial(), d)
  expect_equal(coef(fit), coef(ref)["alc"], tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_equal(fit$aic, ref$aic, tolerance = 1e-10)
  expect_identical(nobs(fit), nobs(ref))
  expect_equal(vcov(fit), sandwich::vcovHC(ref, type = "HC1")["alc", "alc", drop = FALSE],
               tolerance = 1e-7)
  # A factor: its first level against the others.
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("Fatalities", package = "AER", envir = env)
  f <- env$Fatalities
  fit <- foldglm(jail ~ beertax + unemp | year, f, family = binomial(link = "cloglog"))
  ref <- glm(jail ~ beertax + unemp + factor(year), binomial(link = "cloglog"), f)
  expect_equal(coef(fit), coef(ref)[c("beertax", "unemp")], tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10)
  expect_error(foldglm(cbind(ncases, ncontrols, ncases) ~ alc | agegp, d, family = binomial()),
               "two columns", class = "tolvane_error_data")
})

test_that(paste("rows with a missing effect or predictor go as glm() drops them; a missing",
                "cluster is an error"), {
  case <- fe_glm_cases()$poisson_two_way
  d <- case$data
  d$state[c(3L, 50L)] <- NA
  d$unemp[c(7L, 90L, 91L)] <- NA
  fit <- fit_case(case, data = d, vcov = "hetero")
  ref <- ref_case(within(case, data <- d))
  expect_identical(nobs(fit), nobs(ref))
  expect_equal(fit$n_dropped, 5)
  expect_equal(coef(fit), coef(ref)[case$x], tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(sandwich::vcovHC(ref, type = "HC1")))[case$x],
               tolerance = 1e-7)
  expect_error(fit_case(case, data = d, na.action = na.fail), "na.fail",
               class = "tolvane_error_data")
  d <- case$data
  d$region <- substr(d$state, 1L, 1L)
  d$region[12L] <- NA
  expect_error(fit_case(case, data = d, vcov = ~ region), "cluster region is missing in row 12",
               class = "tolvane_error_data")
})

test_that("singletons are dropped with drop_singletons and leave the coefficients as they were", {
  case <- fe_glm_cases()$poisson_two_way
  d <- case$data
  # Two rows made the only ones of their state.
  d$state[c(5L, 40L)] <- c("lone1", "lone2")
  kept <- fit_case(case, data = d)
  dropped <- fit_case(case, data = d, drop_singletons = TRUE)
  expect_equal(dropped$n_singletons, 2)
  expect_identical(nobs(dropped), nobs(kept) - 2L)
  # A singleton's level fits its row exactly: the coefficients do not move.
  expect_equal(coef(dropped), coef(kept), tolerance = 1e-8)
  expect_equal(deviance(dropped), deviance(kept), tolerance = 1e-8)
  expect_false("lone1" %in% names(fixef(dropped)$state))
  fepois <- peer_fun("fepois")
  if (!is.null(fepois)) {
    peer <- suppressMessages(fepois(fe_glm_formula(case), d, fixef.rm = "both"))
    expect_identical(nobs(dropped), nobs(peer))
  }
})

test_that("clustered errors, one- and two-way, equal the peer's fepois and feglm", {
  fepois <- peer_fun("fepois")
  feglm <- peer_fun("feglm")
  if (is.null(fepois)) skip("the peer library is not installed")
  cases <- fe_glm_cases()
  tight <- list(glm.tol = 1e-12, fixef.tol = 1e-11)
  for (setting in list(list(case = "poisson_two_way", vcov = ~ state),
                    list(case = "poisson_two_way", vcov = ~ state + year),
                    list(case = "poisson_two_way", vcov = ~ year),
                    list(case = "probit_two_way", vcov = ~ state),
                    list(case = "logit_one_way", vcov = ~ state))) {
    case <- cases[[setting$case]]
    fit <- fit_case(case, vcov = setting$vcov, epsilon = 1e-12)
    peer_args <- c(list(fe_glm_formula(case), case$data, vcov = setting$vcov), tight)
    peer <- if (case$family$family == "poisson") do.call(fepois, peer_args)
            else do.call(feglm, c(peer_args, list(family = case$family)))
    label <- sprintf("%s, %s", setting$case, deparse1(setting$vcov))
    expect_equal(coef(fit), coef(peer), tolerance = 1e-7, info = label)
    expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(stats::vcov(peer))), tolerance = 1e-6,
                 info = label)
    # The fit's own clusters, asked for again, are its covariance.
    expect_identical(vcov(fit, vcov = setting$vcov), vcov(fit), info = label)
  }
})

test_that("projections on several threads give the one-thread fit", {
  case <- fe_glm_cases()$poisson_two_way
  # Every row 300 times: enough rows for the threads, and the coefficients
  # and level values of the rows once.
  big <- case$data[rep(seq_len(nrow(case$data)), 300L), ]
  ref <- ref_case(case)
  one <- fit_case(case, data = big, threads = 1L)
  four <- fit_case(case, data = big, threads = 4L)
  expect_identical(coef(four), coef(one))
  expect_identical(vcov(four), vcov(one))
  expect_equal(coef(four), coef(ref)[case$x], tolerance = 1e-8)
  expect_equal(unname(predict(four, case$data)), unname(predict(ref)), tolerance = 1e-8)
})

test_that("fixef() gives every kept level, and predictions of unseen levels are NA", {
  case <- fe_glm_cases()$poisson_two_way
  fit <- fit_case(case)
  fe <- fixef(fit)
  expect_setequal(names(fe$state), unique(case$data$state))
  expect_setequal(names(fe$year), as.character(unique(case$data$year)))
  # The second effect is 0 at its first level.
  expect_equal(unname(fe$year[1L]), 0)
  new <- case$data[1:3, ]
  new$state[2L] <- "nowhere"
  p <- predict(fit, new)
  expect_true(is.na(p[2L]))
  expect_equal(unname(p[-2L]), unname(predict(fit, case$data[c(1L, 3L), ])))
})

test_that("arguments the absorbed GLM does not take are errors naming them", {
  case <- fe_glm_cases()$poisson_two_way
  d <- case$data
  f <- fe_glm_formula(case)
  expect_error(foldglm(f, d, family = gaussian()), "not available with absorbed",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), offset = log(pop)), "offset",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), vcov = "HC3"), "HC3",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), fixef_tol = 2), "fixef_tol",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), vcv = "hetero"), "vcov",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), cluster = 2L), "workers",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), mustart = fatal + 1), "mustart",
               class = "tolvane_error_argument")
  expect_error(foldglm(f, d, family = poisson(), start = c(0, 0, 0)), "start",
               class = "tolvane_error_argument")
  # Projections cut short are a warning, not a silent answer.
  expect_warning(foldglm(f, d, family = poisson(), fixef_max_passes = 1),
                 "stopped after 1 sweeps", class = "tolvane_warning_data")
  fit <- foldglm(f, d, family = poisson())
  expect_error(vcov(fit, vcov = ~ state), "chosen when fitting", class = "tolvane_error_argument")
  expect_error(summary(fit, vcov = "HC3"), "HC3", class = "tolvane_error_argument")
  bad <- d
  bad$fatal[3L] <- -1
  expect_error(foldglm(f, bad, family = poisson()), "negative", class = "tolvane_error_data")
  expect_error(foldglm(fatal ~ beertax | nowhere, d, family = poisson()), "nowhere",
               class = "tolvane_error_data")
})
