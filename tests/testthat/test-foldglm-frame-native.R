# A data frame fitted by foldglm() with stats' common families: the design
# built from the frame's columns inside the native loop (no model matrix),
# the family's start, the null deviance and the AIC's densities computed
# there too. Every case must give glm()'s fit, and the same bits as the
# model matrix folded as before (options(tolvane.native_design = FALSE)).

glm_frame_fixture <- function(n = 600L) {
  set.seed(41)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n) + 0.5)
  d$g <- factor(sample(c("b", "c", "d"), n, TRUE), levels = c("a", "b", "c", "d"))
  d$h <- factor(sample(sprintf("h%d", 1:4), n, TRUE))
  eta <- 0.3 + 0.6 * d$x1 - 0.4 * d$x2 + 0.5 * (d$g == "c") - 0.3 * (d$h == "h2")
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yp <- rpois(n, exp(0.5 + 0.4 * eta))
  d$yg <- rgamma(n, shape = 4, rate = 4 / exp(0.2 + 0.2 * d$x1))
  d$s <- rbinom(n, 6, plogis(eta))
  d$f <- 6L - d$s
  d$w <- rep(c(1, 2, 3), length.out = n)     # whole: binomial counts stay whole
  d$w0 <- rep(c(0, 1, 1, 1), length.out = n) # rows of weight 0
  d$wr <- runif(n, 0.5, 2)
  d$expo <- runif(n, 0.5, 3)                 # exposure, for log offsets
  d$mat <- cbind(a = rnorm(n), b = runif(n))
  d
}

# A fit, counting the model matrices built for it.
fit_counting <- function(...) {
  built <- new.env()
  built$count <- 0L
  withr::local_options(tolvane.observe_design = function(x) built$count <- built$count + 1L)
  fit <- foldglm(...)
  list(fit = fit, matrices = built$count)
}

test_that("the native loop's frame path gives glm's fit and the model matrix's bits", {
  d <- glm_frame_fixture()
  cases <- list(
    list(f = yb ~ x1 + x2 + g + h, family = binomial(), native = TRUE),
    list(f = yb ~ x1 * g, family = binomial("probit"), native = TRUE),
    list(f = yb ~ x1 + h, family = binomial("cloglog"), weights = "w0", native = TRUE),
    list(f = yb ~ x1 + g, family = binomial(), weights = "w", native = TRUE),
    list(f = cbind(s, f) ~ x1 + g, family = binomial(), native = TRUE),
    list(f = yp ~ x1 + log(x2) + g:h, family = poisson(), native = TRUE),
    list(f = yp ~ x1 + h, family = poisson(), weights = "wr", native = TRUE),
    list(f = yp ~ x1 + g + offset(log(x2)), family = poisson(), native = TRUE),
    list(f = yg ~ x1 + g, family = Gamma("log"), native = TRUE),
    list(f = yg ~ x1 + h - 1, family = gaussian(), native = TRUE),
    # Offsets (the argument, a term, both; with weights; without an
    # intercept) and matrix columns.
    list(f = yp ~ x1 * g + h, family = poisson(), offset = "expo", native = TRUE),
    list(f = yp ~ g:h + offset(log(x2)), family = poisson(), weights = "wr", offset = "expo",
         native = TRUE),
    list(f = yp ~ x1 + h - 1 + offset(log(expo)), family = poisson(), native = TRUE),
    list(f = yb ~ x1 + g + offset(x2 - 1), family = binomial(), weights = "w0", native = TRUE),
    list(f = cbind(s, f) ~ x1 + h, family = binomial("cloglog"), offset = "x2", native = TRUE),
    list(f = yp ~ poly(x1, 2):g + h + offset(log(expo)), family = poisson(), native = TRUE),
    list(f = yb ~ splines::ns(x2, 3) + mat:h, family = binomial(), native = TRUE),
    list(f = yg ~ poly(x1, 3) + g, family = Gamma("log"), weights = "wr", native = TRUE))
  for (case in cases) {
    # Weights and the offset argument (log of the column named) as
    # one-sided formulas to foldglm(), as vectors to glm().
    args <- list(case$f, d, case$family)
    ref_args <- list(case$f, case$family, d)
    if (!is.null(case$weights)) {
      args$weights <- stats::as.formula(paste("~", case$weights))
      ref_args$weights <- d[[case$weights]]
    }
    if (!is.null(case$offset)) {
      args$offset <- stats::as.formula(sprintf("~ log(%s)", case$offset))
      ref_args$offset <- log(d[[case$offset]])
    }
    ref <- do.call(glm, ref_args)
    for (threads in 1:2) {
      label <- sprintf("%s (%s), weights %s, offset %s, %d threads", deparse(case$f),
                       case$family$link, deparse(case$weights), deparse(case$offset), threads)
      args$threads <- threads
      got <- do.call(fit_counting, args)
      expect_glm_parity(got$fit, ref)
      expect_identical(got$matrices == 0L, case$native, label = label)
      old <- withr::with_options(list(tolvane.native_design = FALSE), do.call(foldglm, args))
      for (part in c("coefficients", "rinv", "deviance", "null.deviance", "aic", "iter",
                     "pearson")) {
        expect_identical(got$fit[[part]], old[[part]], label = paste(label, part))
      }
      r_path <- withr::with_options(list(tolvane.glm_native = FALSE), do.call(foldglm, args))
      expect_equal(coef(got$fit), coef(r_path), tolerance = 1e-10, label = label)
      expect_equal(got$fit$aic, r_path$aic, tolerance = 1e-12, label = label)
      expect_equal(got$fit$null.deviance, r_path$null.deviance, tolerance = 1e-12, label = label)
    }
  }
})

test_that("the native frame path answers as glm for the methods that read the data again", {
  d <- glm_frame_fixture(300L)
  fit <- foldglm(yb ~ x1 + g + h, d, binomial(), threads = 2L)
  ref <- glm(yb ~ x1 + g + h, binomial(), d)
  expect_equal(unname(fitted(fit, data = d)), unname(fitted(ref)), tolerance = 1e-8)
  expect_equal(unname(residuals(fit, "pearson", data = d)), unname(residuals(ref, "pearson")),
               tolerance = 1e-8)
  new <- d[1:20, ]
  expect_equal(unname(predict(fit, new, type = "response")),
               unname(predict(ref, new, type = "response")), tolerance = 1e-8)
  # A submodel refitted from the frame, and the same model from chunks.
  expect_equal(deviance(update(fit, . ~ . - h)), deviance(update(ref, . ~ . - h)),
               tolerance = 1e-8)
  expect_glm_parity(foldglm(yb ~ x1 + g + h, frame_chunks(d, 71L), binomial()), ref)
})

test_that("one iteration from the family's start made in the loop is glm's first step", {
  # Stopped after one iteration, the coefficients are the first solve from
  # the starting means: any difference in the start shows.
  d <- glm_frame_fixture(400L)
  one <- glm.control(maxit = 1L)
  cases <- list(
    list(f = yb ~ x1 + x2 + g, family = binomial()),
    list(f = yb ~ x1 + h, family = binomial("cloglog"), weights = "w"),
    list(f = yb ~ x1 + h, family = binomial(), weights = "w0"),
    list(f = yp ~ x1 + g + h, family = poisson()),
    list(f = yp ~ x1 + g, family = poisson(), weights = "wr"))
  for (case in cases) {
    w <- if (!is.null(case$weights)) d[[case$weights]]
    ref <- suppressWarnings(glm(case$f, case$family, d, weights = w, control = one))
    for (threads in 1:2) {
      fit <- suppressWarnings(foldglm(case$f, d, case$family, weights = w, control = one,
                                      threads = threads))
      expect_identical(fit$iter, 1L)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-12, label = deparse(case$f))
      expect_equal(deviance(fit), deviance(ref), tolerance = 1e-12, label = deparse(case$f))
    }
  }
})

test_that("starts the loop cannot make are glm.fit's, with its errors and warnings", {
  d <- glm_frame_fixture(200L)
  # A response of 1 where its weight is 0: glm's initialize sets it to 0.
  d$yz <- d$yb
  d$yz[d$w0 == 0] <- 1
  expect_glm_parity(foldglm(yz ~ x1 + g, d, binomial(), weights = w0),
                    glm(yz ~ x1 + g, binomial(), d, weights = w0))
  # Successes that are not whole: glm's warning, once, and its fit.
  ref <- collect_warnings(glm(yb ~ x1, binomial(), d, weights = wr))
  got <- collect_warnings(foldglm(yb ~ x1, d, binomial(), weights = wr))
  expect_setequal(got$warnings, ref$warnings)
  expect_match(got$warnings, "non-integer #successes", all = FALSE)
  expect_glm_parity(got$value, ref$value)
  # Starting values given are used as glm uses them.
  expect_glm_parity(foldglm(yp ~ x1 + g, d, poisson(), mustart = yp + 0.5),
                    glm(yp ~ x1 + g, poisson(), d, mustart = yp + 0.5))
  expect_glm_parity(foldglm(yp ~ x1 + g, d, poisson(), etastart = log(yp + 1)),
                    glm(yp ~ x1 + g, poisson(), d, etastart = log(yp + 1)))
  # Responses outside the family's range stop the fit with glm's message.
  bad <- d
  bad$yb[5] <- 2
  expect_error(foldglm(yb ~ x1, bad, binomial()), "y values must be 0 <= y <= 1")
  bad$yp[5] <- -1
  expect_error(foldglm(yp ~ x1, bad, poisson()), "negative values not allowed")
})

test_that("the AIC's densities summed in the loop are stats' dbinom and dpois", {
  set.seed(43)
  # Means near 0 and 1 (dbinom's series branch) and counts on each side of
  # the bounds where Stirling's error term changes its formula.
  mu <- c(runif(300), 1e-9, 0.02, 0.09, 0.11, 0.5, 0.91, 0.99, 1 - 1e-9)
  y <- as.double(rbinom(length(mu), 1, mu))
  w <- rep(c(1, 0, 1), length.out = length(mu))
  fam <- binomial()
  got <- tolvane:::glm_aic_terms(fam, y, NULL, mu, w, FALSE, 2L)
  # Rows of weight 0 take no share.
  kept <- w > 0
  expect_equal(got[["fam"]], -2 * sum(dbinom(y[kept], 1, mu[kept], log = TRUE)),
               tolerance = 1e-14)
  counts <- as.double(c(0:20, 34:37, 79:82, 499:502, 5000, rpois(300, 7)))
  lambda <- counts * runif(length(counts), 0.5, 1.5) + 0.01
  pw <- runif(length(counts))
  got <- tolvane:::glm_aic_terms(poisson(), counts, NULL, lambda, pw, FALSE, 2L)
  expect_equal(got[["fam"]], -2 * sum(dpois(counts, lambda, log = TRUE) * pw),
               tolerance = 1e-14)
  # Binomial totals above one and counts that are not whole: R's densities.
  m <- rep(c(2, 5), length.out = length(mu))
  k <- round(m * runif(length(mu))) / m
  got <- tolvane:::glm_aic_terms(fam, k, m, mu, m, TRUE, 2L)
  expect_identical(got[["fam"]],
                   -2 * sum(dbinom(round(m * k), round(m), mu, log = TRUE)))
})

test_that("the covariates summed chunk by chunk are the whole data's, in a stream and a file", {
  skip_if_not_installed("MASS")
  d <- MASS::Boston
  path <- file.path(tempdir(), "boston-covariates.csv")
  on.exit(unlink(path), add = TRUE)
  utils::write.csv(d, path, row.names = FALSE)
  f <- medv ~ crim + rm + tax + rad + lstat + factor(chas)
  fits <- list(frame_chunks = foldlm(f, d, chunk_rows = 37L),
               file = foldlm(f, path, chunk_rows = 37L),
               one_row_file = foldlm(f, path, chunk_rows = 1L),
               glm_file = foldglm(I(medv > 25) ~ crim + rm + tax + rad, path, binomial(),
                                  chunk_rows = 50L))
  for (name in names(fits)) {
    cov <- fits[[name]]$description$covariates
    # Every numeric variable of the right-hand side, chas in factor(chas) too.
    vars <- all.vars(formula(fits[[name]])[[3L]])
    expect_identical(names(cov$sum), vars, label = name)
    expect_equal(unname(cov$sum), vapply(vars, function(v) sum(as.double(d[[v]])), 0),
                 tolerance = 1e-14, ignore_attr = TRUE, label = name)
    expect_identical(unname(cov$min), vapply(vars, function(v) as.double(min(d[[v]])), 0),
                     ignore_attr = TRUE, label = name)
    expect_identical(unname(cov$max), vapply(vars, function(v) as.double(max(d[[v]])), 0),
                     ignore_attr = TRUE, label = name)
    expect_equal(cov$n, nrow(d), label = name)
  }
})

test_that("the covariates' sums, least and greatest values are R's, NA or not", {
  d <- glm_frame_fixture(500L)
  d$xi <- sample(1:50, nrow(d), TRUE)
  d$xna <- d$x1
  d$xna[c(4, 90)] <- NA
  for (threads in c(1L, 3L)) {
    fit <- foldglm(yb ~ x1 + x2 + xi + g, d, binomial(), threads = threads)
    cov <- fit$description$covariates
    for (v in c("x1", "x2", "xi")) {
      expect_identical(unname(cov$sum[v]), sum(as.double(d[[v]])))
      expect_identical(unname(cov$min[v]), as.double(min(d[[v]])))
      expect_identical(unname(cov$max[v]), as.double(max(d[[v]])))
    }
    # Rows left out for a missing value: the sums of the rows kept.
    fit <- foldglm(yb ~ xna + x2, d, binomial(), threads = threads)
    cov <- fit$description$covariates
    kept <- !is.na(d$xna)
    expect_identical(unname(cov$sum["xna"]), sum(d$xna[kept]))
    expect_identical(unname(cov$max["x2"]), max(d$x2[kept]))
    # A column the model keeps with its NA (na.pass): R's answer, NA.
    s <- tolvane:::observe_covariates(list(terms = terms(y ~ xna + x2)),
                                      data.frame(xna = d$xna, x2 = d$x2, y = 1), list(),
                                      threads = threads)$covariates
    expect_true(is.na(s$sum[["xna"]]) && is.na(s$min[["xna"]]))
    expect_identical(s$sum[["x2"]], sum(d$x2))
  }
})
