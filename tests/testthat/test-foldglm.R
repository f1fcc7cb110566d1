# foldglm() against glm() on the same rows: every family and link, offsets,
# weights, subsets and missing values, through every kind of source.

skip_if_not_installed("MASS")

birthwt <- local({
  d <- MASS::birthwt
  d$race <- factor(d$race, labels = c("white", "black", "other"))
  d$birth <- factor(d$low, labels = c("normal", "low"))
  d
})
insurance <- local({
  d <- MASS::Insurance
  d$Group <- factor(d$Group, ordered = FALSE)
  d$Age <- factor(d$Age, ordered = FALSE)
  d
})
cats <- MASS::cats
quine <- MASS::quine

# Each case: the arguments both functions take, glm()'s names.
glm_cases <- list(
  logistic = list(formula = low ~ age + lwt + race + smoke + ptl + ht + ui,
                  data = quote(birthwt), family = binomial()),
  probit_weighted = list(formula = low ~ age + lwt + smoke, data = quote(birthwt),
                         family = binomial("probit"), weights = quote(ftv + 1)),
  cloglog_subset = list(formula = low ~ lwt + race, data = quote(birthwt),
                        family = binomial("cloglog"), subset = quote(age > 18)),
  cbind_binomial = list(formula = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp,
                        data = quote(esoph), family = binomial()),
  proportion_weights = list(formula = ncases / (ncases + ncontrols) ~ agegp + alcgp,
                            data = quote(esoph), family = quasibinomial(),
                            weights = quote(ncases + ncontrols)),
  poisson_formula_offset = list(formula = Claims ~ District + Group + Age + offset(log(Holders)),
                                data = quote(insurance), family = poisson()),
  poisson_offset_arg = list(formula = Claims ~ District + Group + Age,
                            data = quote(insurance), family = poisson(),
                            offset = quote(log(Holders))),
  poisson_offset_no_intercept = list(formula = Claims ~ 0 + District + Age,
                                     data = quote(insurance), family = poisson(),
                                     offset = quote(log(Holders))),
  poisson_sqrt = list(formula = Days ~ Eth + Sex + Age + Lrn, data = quote(quine),
                      family = poisson("sqrt")),
  quasipoisson = list(formula = Days ~ Eth * Sex + Age, data = quote(quine),
                      family = quasipoisson()),
  gamma_log = list(formula = Hwt ~ Bwt + Sex, data = quote(cats), family = Gamma("log")),
  gamma_inverse_weighted = list(formula = Hwt ~ Bwt, data = quote(cats), family = Gamma(),
                                weights = quote(Bwt)),
  inverse_gaussian = list(formula = Hwt ~ Bwt + Sex, data = quote(cats),
                          family = inverse.gaussian()),
  gaussian_weighted = list(formula = Hwt ~ Bwt * Sex, data = quote(cats), family = gaussian(),
                           weights = quote(1 / Bwt)),
  gaussian_log = list(formula = Hwt ~ Bwt, data = quote(cats), family = gaussian("log")),
  offset_only = list(formula = Claims ~ 0 + offset(log(Holders)), data = quote(insurance),
                     family = poisson()),
  factor_response = list(formula = birth ~ age + lwt,
                         data = quote(birthwt), family = binomial("log"),
                         start = c(-1, 0, 0)),
  quasi_power = list(formula = Days + 1 ~ Eth + Age, data = quote(quine),
                     family = quasi(link = "log", variance = "mu^2"))
)

fit_both <- function(args, ...) {
  list(ref = do.call(glm, args), fit = do.call(foldglm, c(args, list(...))))
}

test_that("every family, link, offset and weighting matches glm() on a data frame", {
  for (name in names(glm_cases)) {
    both <- fit_both(glm_cases[[name]])
    expect_glm_parity(both$fit, both$ref)
  }
  # The fold on several threads gives the same answers.
  for (name in c("logistic", "gamma_inverse_weighted")) {
    both <- fit_both(glm_cases[[name]], threads = 2L)
    expect_glm_parity(both$fit, both$ref)
  }
})

test_that("ship damage incidents (AER): Poisson rates with an offset and a subset", {
  skip_if_not_installed("AER")
  ships <- local({
    e <- new.env()
    utils::data("ShipAccidents", package = "AER", envir = e)
    e$ShipAccidents
  })
  args <- list(formula = incidents ~ type + construction + operation, data = ships,
               family = poisson(), offset = quote(log(service)), subset = quote(service > 0))
  ref <- do.call(glm, args)
  expect_glm_parity(do.call(foldglm, args), ref)
  args$data <- frame_chunks(ships[order(ships$incidents), ], 7)
  expect_glm_parity(do.call(foldglm, args), ref)
  args$family <- quasipoisson()
  args$data <- ships
  expect_glm_parity(do.call(foldglm, args), do.call(glm, args))
})

test_that("a CSV file read a few rows at a time, sorted by the response, matches glm()", {
  csv <- withr::local_tempfile(fileext = ".csv")
  d <- insurance[order(insurance$Claims), ]
  d$District <- paste0("d", d$District)
  utils::write.csv(d, csv, row.names = FALSE)
  ref <- glm(Claims ~ factor(District) + Group + Age, family = poisson(), data = within(d, 1),
             offset = log(Holders))
  xlev <- list(District = paste0("d", 1:4), Group = levels(insurance$Group),
               Age = levels(insurance$Age))
  for (cache in c(TRUE, FALSE)) {
    fit <- foldglm(Claims ~ District + Group + Age, csv, family = poisson(), chunk_rows = 5,
                   offset = ~ log(Holders), xlev = xlev, cache = cache)
    names(fit$coefficients) <- names(coef(ref))
    rownames(fit$rinv) <- names(coef(ref))
    fit$aliased <- stats::setNames(fit$aliased, names(coef(ref)))
    expect_glm_parity(fit, ref)
  }
  bw <- birthwt[order(birthwt$bwt), ]
  utils::write.csv(bw, csv, row.names = FALSE)
  ref <- glm(low ~ age + lwt + race + smoke + ht, binomial(), bw)
  fit <- foldglm(low ~ age + lwt + race + smoke + ht, csv, binomial(), chunk_rows = 17,
                 xlev = list(race = levels(bw$race)))
  expect_glm_parity(fit, ref)
  # A text response: binomial counts the levels after the first as successes.
  bw$weight <- ifelse(bw$low == 1, "low", "normal")
  utils::write.csv(bw, csv, row.names = FALSE)
  ref <- glm(factor(weight) ~ age + smoke, binomial(), bw)
  fit <- foldglm(weight ~ age + smoke, csv, binomial(), chunk_rows = 40,
                 xlev = list(weight = c("low", "normal")))
  expect_glm_parity(fit, ref)
  # Without xlev the levels are found while the file is described.
  expect_glm_parity(foldglm(weight ~ age + smoke, csv, binomial(), chunk_rows = 40), ref)
  expect_error(foldglm(weight ~ age + smoke, csv, binomial(), chunk_rows = 40,
                       xlev = list(weight = "low")),
               "chunk 2 .*the value 'normal', not among its levels \\(low\\).*xlev = list\\(weight")
})

test_that("missing values are dropped as na.omit does, or stop the fit with na.fail", {
  d <- birthwt
  d$lwt[c(3, 50, 51)] <- NA
  d$age[189] <- NA
  ref <- glm(low ~ age + lwt + smoke, binomial(), d)
  fit <- foldglm(low ~ age + lwt + smoke, frame_chunks(d, 40), binomial())
  expect_glm_parity(fit, ref)
  expect_equal(fit$n_dropped, 4)
  expect_glm_parity(foldglm(low ~ age + lwt + smoke, d, binomial(), na.action = na.exclude),
                    ref)
  expect_error(foldglm(low ~ age + lwt + smoke, frame_chunks(d, 40), binomial(),
                       na.action = na.fail),
               "chunk 1: missing values .*row 3.*na.fail")
})

test_that("starting coefficients are used as glm() uses them", {
  args <- glm_cases$gamma_log
  start <- c(0.5, 0.2, 0)
  ref <- do.call(glm, c(args, list(start = start)))
  fit <- do.call(foldglm, c(args, list(start = start)))
  expect_glm_parity(fit, ref)
  expect_error(do.call(foldglm, c(args, list(start = c(1, 2)))),
               "length of 'start' should equal 3")
})

test_that("a chunk function reading SQLite again on every pass matches glm()", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("DBI")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "cats", cats)
  result <- NULL
  chunks <- function(reset = FALSE) {
    if (reset || is.null(result)) {
      if (!is.null(result)) DBI::dbClearResult(result)
      result <<- DBI::dbSendQuery(con, "SELECT * FROM cats ORDER BY Hwt")
      if (reset) return(invisible(NULL))
    }
    if (DBI::dbHasCompleted(result)) return(NULL)
    chunk <- DBI::dbFetch(result, n = 25)
    if (nrow(chunk) == 0L) NULL else chunk
  }
  ref <- glm(Hwt ~ Bwt + Sex, Gamma("log"), cats)
  for (cache in c(FALSE, TRUE)) {
    chunks(reset = TRUE)
    fit <- foldglm(Hwt ~ Bwt + Sex, chunks, Gamma("log"), cache = cache,
                   xlev = list(Sex = c("F", "M")))
    expect_glm_parity(fit, ref)
  }
  DBI::dbClearResult(result)
  # The query itself, run again on every pass without the cache.
  query <- db_source(con, query = "SELECT * FROM cats ORDER BY Bwt")
  for (cache in c(TRUE, FALSE)) {
    fit <- foldglm(Hwt ~ Bwt + Sex, query, Gamma("log"), chunk_rows = 20, cache = cache)
    expect_glm_parity(fit, ref)
  }
  sent <- DBI::dbSendQuery(con, "SELECT * FROM cats")
  on.exit(DBI::dbClearResult(sent), add = TRUE, after = FALSE)
  expect_error(foldglm(Hwt ~ Bwt, sent, Gamma()), "result set already sent.*db_source")
})

test_that("partitions on a two-worker forked cluster match glm()", {
  skip_on_os("windows")
  skip_on_second_blas()
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (name in c("logistic", "poisson_offset_arg", "gamma_inverse_weighted",
                 "cbind_binomial")) {
    both <- fit_both(glm_cases[[name]], cluster = cl)
    expect_glm_parity(both$fit, both$ref)
  }
  # The workers kept their partitions of the frame between passes, and let
  # them go at the end.
  held <- parallel::clusterCall(cl, function() ls(asNamespace("tolvane")$glm_held))
  expect_length(unlist(held), 0L)
  dir <- withr::local_tempdir()
  files <- file.path(dir, c("a.csv", "b.csv", "c.csv"))
  rows <- split(seq_len(nrow(cats)), rep(1:3, length.out = nrow(cats)))
  d <- cats
  d$Sex <- ifelse(d$Sex == "F", "female", "male")
  for (i in 1:3) utils::write.csv(d[rows[[i]], ], files[i], row.names = FALSE)
  ref <- glm(Hwt ~ Bwt + Sex, inverse.gaussian(), d[unlist(rows), ])
  cache_dir <- withr::local_tempdir()
  fit <- foldglm(Hwt ~ Bwt + Sex, files, inverse.gaussian(), chunk_rows = 9, cluster = cl,
                 xlev = list(Sex = c("female", "male")), cache_dir = cache_dir)
  expect_glm_parity(fit, ref)
  expect_length(list.files(cache_dir), 0L)
  fit <- foldglm(Hwt ~ Bwt + Sex, files, inverse.gaussian(), chunk_rows = 9, cluster = cl,
                 cache = FALSE)
  expect_glm_parity(fit, ref)
})

test_that("non-convergence, separation and step halving give glm()'s warnings", {
  args <- glm_cases$logistic
  ref <- collect_warnings(do.call(glm, c(args, list(control = list(maxit = 2)))))
  fit <- collect_warnings(do.call(foldglm, c(args, list(control = list(maxit = 2)))))
  expect_identical(fit$warnings, ref$warnings)
  expect_true("glm.fit: algorithm did not converge" %in% fit$warnings)
  expect_glm_parity(fit$value, ref$value)

  separated <- data.frame(x = c(1:10, 11:20), y = rep(0:1, each = 10))
  ref <- collect_warnings(glm(y ~ x, binomial(), separated))
  fit <- collect_warnings(foldglm(y ~ x, frame_chunks(separated, 6), binomial()))
  expect_identical(fit$warnings, ref$warnings)
  expect_true("glm.fit: fitted probabilities numerically 0 or 1 occurred" %in% fit$warnings)
  expect_equal(coef(fit$value), coef(ref$value), tolerance = 1e-8)
  expect_identical(fit$value$iter, ref$value$iter)

  # An identity-link Poisson model whose full steps leave the valid range.
  set.seed(3)
  d <- data.frame(x = runif(60))
  d$y <- rpois(60, 0.2 + 4 * d$x)
  args <- list(formula = y ~ x, data = d, family = poisson("identity"), start = c(2, 0.1))
  ref <- collect_warnings(do.call(glm, args))
  fit <- collect_warnings(do.call(foldglm, c(args, list(data = frame_chunks(d, 25)))[-2]))
  expect_identical(fit$warnings, ref$warnings)
  expect_true("step size truncated: out of bounds" %in% fit$warnings)
  expect_glm_parity(fit$value, ref$value)
})

test_that("rank-deficient designs give NA coefficients where glm() does", {
  d <- cats
  d$Bwt2 <- 2 * d$Bwt
  ref <- glm(Hwt ~ Bwt + Bwt2 + Sex, Gamma("log"), d)
  fit <- foldglm(Hwt ~ Bwt + Bwt2 + Sex, d, Gamma("log"))
  expect_identical(is.na(coef(fit)), is.na(coef(ref)))
  expect_glm_parity(fit, ref)
})

test_that("bad arguments are errors that say what to do", {
  expect_error(foldglm(Hwt ~ Bwt, cats, family = "nofamily"), "'nofamily' is not a family")
  expect_error(foldglm(Hwt ~ Bwt, cats, na.action = na.pass), "na.omit, na.exclude or na.fail")
  once <- local({
    done <- FALSE
    function() {
      if (done) return(NULL)
      done <<- TRUE
      cats
    }
  })
  expect_error(foldglm(Hwt ~ Bwt, once, Gamma(), cache = FALSE), "cannot be read again")
  expect_s3_class(foldglm(Hwt ~ Bwt, once, Gamma(), cache = TRUE), "foldglm")
  expect_error(foldglm(Hwt ~ Bwt, frame_chunks(cats, 50), Gamma(), weights = cats$Bwt),
               "'weights' gives 144 values for 50 rows")
  expect_error(foldglm(Hwt ~ Bwt, cats, Gamma(), cluster = NULL, cache = TRUE),
               "'cache' applies to data read from a source")
})
