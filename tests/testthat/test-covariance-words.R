# One covariance vocabulary for every fit: vcov = "iid" | "hetero" |
# "HC0".."HC3" | ~ g | ~ g1 + g2, and sandwich's type = / cluster =, in
# vcov(), summary(), confint() and lmtest::coeftest().  The reference is
# sandwich's vcovHC / vcovCL on lm() or glm() of the same rows (and the
# peer's feols where it is installed), through a data frame and a CSV file
# read in small chunks.

covariance_panels <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("Grunfeld", package = "AER", envir = env)
  utils::data("CPS1985", package = "AER", envir = env)
  g <- env$Grunfeld
  g$firm <- as.character(g$firm)
  g$year <- as.integer(as.character(g$year))
  list(grunfeld = g, cps = env$CPS1985)
}

# A CSV copy of `d` in a temporary file removed when the calling test ends.
csv_copy <- function(d, env = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".csv", .local_envir = env)
  utils::write.csv(d, path, row.names = FALSE)
  path
}

# The words, and what sandwich gives for them on the reference fit (NULL:
# the model-based covariance).  `cl` and `cl2` name the data's cluster
# columns; `lm` says whether the reference is lm (HC1 for clusters by
# default) or glm (HC0).
covariance_words <- function(cl, cl2) {
  one <- stats::as.formula(paste("~", cl))
  two <- stats::as.formula(paste("~", cl, "+", cl2))
  list(
    list(args = list(), ref = NULL),
    list(args = list(vcov = "iid"), ref = NULL),
    list(args = list(vcov = "hetero"), ref = list(hc = "HC1")),
    list(args = list(vcov = "HC0"), ref = list(hc = "HC0")),
    list(args = list(vcov = "HC2"), ref = list(hc = "HC2")),
    list(args = list(type = "HC3"), ref = list(hc = "HC3")),
    list(args = list(vcov = one), ref = list(cluster = one)),
    list(args = list(cluster = one, type = "HC0"), ref = list(cluster = one, type = "HC0")),
    list(args = list(vcov = one, type = "HC1"), ref = list(cluster = one, type = "HC1")),
    list(args = list(vcov = two), ref = list(cluster = two)),
    list(args = list(vcov = two, type = "HC0"), ref = list(cluster = two, type = "HC0")))
}

sandwich_of <- function(ref, word) {
  if (is.null(word)) return(stats::vcov(ref))
  if (!is.null(word$hc)) return(sandwich::vcovHC(ref, type = word$hc))
  args <- list(ref, cluster = word$cluster)
  if (!is.null(word$type)) args$type <- word$type
  do.call(sandwich::vcovCL, args)
}

# Every word through vcov(), summary(), confint() and coeftest() of `fit`
# against sandwich on `ref`; `data` is what the pass reads, `rows` the
# rows as the reference saw them (for the number of clusters shown).
check_words <- function(fit, ref, data, rows, words, label, z = FALSE, tol = 1e-8) {
  for (w in words) {
    what <- sprintf("%s, %s", label, paste(names(w$args), vapply(w$args, deparse1, ""),
                                           sep = " = ", collapse = ", "))
    robust <- !is.null(w$ref)
    args <- if (robust) c(w$args, list(data = data)) else w$args
    expected <- sandwich_of(ref, w$ref)
    got <- do.call(stats::vcov, c(list(fit), args))
    expect_equal(got, expected, tolerance = tol, info = what)
    # Two-way clusters on few clusters can give a negative variance (as
    # sandwich does): its standard error is NaN on both sides.
    quiet <- if (any(diag(expected) < 0)) suppressWarnings else identity
    table <- quiet(lmtest::coeftest(ref, vcov. = expected))
    s <- quiet(do.call(summary, c(list(fit), args)))
    expect_equal(unname(coef(s)), unname(table[, ]), tolerance = tol, info = what)
    ci <- quiet(suppressMessages(do.call(stats::confint, c(list(fit), args))))
    if (inherits(fit, "foldglm") && !length(w$args)) {
      # Without a covariance asked for, a GLM's intervals are glm's: profile
      # likelihood.
      expect_equal(unname(ci), unname(suppressMessages(confint(ref))), tolerance = 1e-6,
                   info = what)
    } else {
      expect_equal(unname(ci), unname(quiet(lmtest::coefci(ref, vcov. = expected,
                                                           df = if (z) Inf else ref$df.residual))),
                   tolerance = tol, info = what)
    }
    ct <- quiet(do.call(lmtest::coeftest, c(list(fit, vcov. = stats::vcov), args)))
    expect_equal(unname(ct[, ]), unname(table[, ]), tolerance = tol, info = what)
    # The printed summary says which covariance it used.
    shown <- paste(utils::capture.output(print(s)), collapse = "\n")
    expected_line <- if (!robust) {
      "Standard errors: iid"
    } else if (is.null(w$ref$cluster)) {
      sprintf("Standard errors: heteroskedasticity-robust \\(%s\\)", w$ref$hc)
    } else {
      v <- all.vars(w$ref$cluster)[1L]
      sprintf("Standard errors: clustered by %s \\(%d clusters\\)", v, length(unique(rows[[v]])))
    }
    expect_match(shown, expected_line, info = what)
  }
}

test_that(paste("foldlm: every covariance word equals sandwich on lm(), from a data frame and a",
                "chunked CSV"), {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  panels <- covariance_panels()
  g <- panels$grunfeld
  ref <- lm(invest ~ value + capital, g)
  words <- covariance_words("firm", "year")
  check_words(foldlm(invest ~ value + capital, g), ref, g, g, words, "Grunfeld, data frame")
  # Rows sorted by year, so every chunk of 37 rows holds a few firms and
  # each firm's rows come in several chunks.
  sorted <- g[order(g$year, g$firm), ]
  path <- csv_copy(sorted)
  check_words(foldlm(invest ~ value + capital, path, chunk_rows = 37L),
              lm(invest ~ value + capital, sorted), path, sorted, words, "Grunfeld, chunked CSV")
  # Weighted, with factors: CPS1985 clustered by occupation and sector.
  cps <- panels$cps
  f <- log(wage) ~ education + experience + I(experience^2) + gender + union
  check_words(foldlm(f, cps, weights = ~ education), lm(f, cps, weights = education), cps, cps,
              covariance_words("occupation", "sector"), "CPS1985 weighted, data frame")
})

test_that(paste("foldglm: every covariance word equals sandwich on glm(), from a data frame and a",
                "chunked CSV"), {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  ins <- MASS::Insurance
  ins$District <- as.integer(ins$District)
  ins$Group <- as.integer(ins$Group)
  # Text, as a CSV file gives it back.
  ins$Age <- as.character(ins$Age)
  f <- Claims ~ factor(District) + Age + offset(log(Holders))
  ref <- glm(f, poisson(), ins)
  words <- covariance_words("Group", "District")
  check_words(foldglm(f, ins, poisson()), ref, ins, ins, words, "Insurance, data frame", z = TRUE,
              tol = 1e-6)
  sorted <- ins[order(ins$Group), ]
  path <- csv_copy(sorted)
  fit <- foldglm(f, path, poisson(), chunk_rows = 13L)
  check_words(fit, glm(f, poisson(), sorted), path, sorted, words, "Insurance, chunked CSV",
              z = TRUE, tol = 1e-6)
  # Cells a^b as clusters, as for the effects of a fit with fixed effects.
  expect_equal(vcov(foldglm(f, ins, poisson()), vcov = ~District^Group, data = ins),
               sandwich::vcovCL(ref, cluster = interaction(ins$District, ins$Group)),
               tolerance = 1e-6)
  skip_if_not_installed("carData")
  mroz <- carData::Mroz
  fm <- lfp ~ k5 + k618 + age + wc + lwg + inc
  check_words(foldglm(fm, mroz, binomial()), glm(fm, binomial(), mroz), mroz, mroz,
              covariance_words("k618", "age"), "Mroz binomial, data frame", z = TRUE, tol = 1e-6)
})

# The same rows from a data frame, a CSV file read in chunks of 37 rows, an
# SQLite table read in chunks of 53 and (where forking works) a data frame
# split over two workers.
panel_sources <- function(d, env = parent.frame(), workers = TRUE) {
  out <- list(frame = list(data = d), csv = list(data = csv_copy(d, env), chunk_rows = 37L))
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    withr::defer(DBI::dbDisconnect(con), envir = env)
    DBI::dbWriteTable(con, "panel", d)
    out$sqlite <- list(data = db_source(con, table = "panel"), chunk_rows = 53L)
  }
  if (workers && .Platform$OS.type != "windows") {
    cl <- parallel::makeForkCluster(2L)
    withr::defer(parallel::stopCluster(cl), envir = env)
    out$workers <- list(data = d, cluster = cl)
  }
  out
}

fit_source <- function(src, formula, ...) {
  do.call(foldlm, c(list(formula, src$data), src[setdiff(names(src), "data")], list(...)))
}

test_that(paste("fixed-effects fits take the same words: sandwich on lm() with the effects as",
                "factors, and the peer's feols"), {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  g <- covariance_panels()$grunfeld
  x <- c("value", "capital")
  ref <- lm(invest ~ value + capital + factor(firm), g)
  feols <- peer_fun("feols")
  # Every level counted and each cluster's own G / (G - 1): sandwich on
  # the lm with dummies.  `peer` is feols's name for the same covariance.
  words <- list(
    list(args = list(vcov = "hetero"), ref = sandwich::vcovHC(ref, type = "HC1"), peer = "hetero"),
    list(args = list(type = "HC1"), ref = sandwich::vcovHC(ref, type = "HC1"), peer = "hetero"),
    list(args = list(vcov = "HC0"), ref = sandwich::vcovHC(ref, type = "HC0")),
    list(args = list(cluster = ~year), ref = sandwich::vcovCL(ref, cluster = ~year, type = "HC1")),
    list(args = list(vcov = ~year, type = "HC0"),
         ref = sandwich::vcovCL(ref, cluster = ~year, type = "HC0")),
    list(args = list(vcov = ~firm + year),
         ref = sandwich::vcovCL(ref, cluster = ~firm + year, type = "HC1")),
    list(args = list(vcov = "iid"), ref = stats::vcov(ref), peer = "iid"))
  srcs <- panel_sources(g[order(g$year, g$firm), ])
  for (name in names(srcs)) {
    fit <- fit_source(srcs[[name]], invest ~ value + capital | firm)
    for (w in words) {
      what <- sprintf("%s, %s", name, deparse1(w$args))
      args <- c(w$args, list(fixef_k = "full", cluster_df = "conventional"))
      if (!identical(w$args$vcov, "iid")) args$data <- srcs[[name]]$data
      expect_equal(do.call(stats::vcov, c(list(fit), args)), w$ref[x, x], tolerance = 1e-9,
                   info = what)
      s <- do.call(summary, c(list(fit), args))
      expect_equal(unname(s$coefficients[, 2L]), unname(sqrt(diag(w$ref))[x]), tolerance = 1e-9,
                   info = what)
      ci <- do.call(stats::confint, c(list(fit), args))
      expect_equal(unname(ci[, 2L] - ci[, 1L]) / unname(s$coefficients[, 2L]),
                   rep(2 * stats::qt(0.975, if (is.null(s$vcov_info$clusters)) fit$df.residual else
                     min(s$vcov_info$clusters) - 1), 2), tolerance = 1e-9, info = what)
      ct <- do.call(lmtest::coeftest, c(list(fit, vcov. = stats::vcov), args))
      expect_equal(unname(ct[, 2L]), unname(s$coefficients[, 2L]), tolerance = 1e-9, info = what)
      if (!is.null(feols) && !is.null(w$peer)) {
        p <- feols(invest ~ value + capital | firm, g, vcov = w$peer)
        expect_equal(unname(do.call(stats::vcov, c(list(fit), w$args,
                                                   if (!identical(w$peer,
                                                       "iid")) list(data = srcs[[name]]$data)))),
                     unname(stats::vcov(p)), tolerance = 1e-9, info = what)
      }
    }
  }
  # The default stays iid; the summary says so, and names the clusters of
  # a fit made with them, as the peer's default clustering by the effect.
  fit <- foldlm(invest ~ value + capital | firm, g)
  expect_output(print(summary(fit)), "Standard errors: iid")
  clustered <- foldlm(invest ~ value + capital | firm, g, vcov = ~firm)
  expect_output(print(summary(clustered)),
                sprintf("Standard errors: clustered by firm \\(%d clusters\\), HC1",
                        length(unique(g$firm))))
  if (!is.null(feols)) {
    expect_equal(unname(vcov(clustered)),
                 unname(stats::vcov(feols(invest ~ value + capital | firm, g))),
                 tolerance = 1e-9)
  }
  expect_error(vcov(fit, vcov = "HC3", data = g),
               "not available for fits with absorbed fixed effects",
               class = "tolvane_error_argument")
  expect_error(vcov(fit, type = "HC2", data = g), "'type' = \"HC2\"",
               class = "tolvane_error_argument")
  expect_error(vcov(fit, data = g), "'data' is read only", class = "tolvane_error_argument")
})

test_that(paste("a cluster missing in a row the fit uses is an error naming the cluster and the",
                "row, from every source"), {
  skip_if_not_installed("sandwich")
  g <- covariance_panels()$grunfeld
  g <- g[order(g$year, g$firm), ]
  rownames(g) <- NULL
  g$cl <- g$firm
  # In the second of two partitions, the fifth chunk of 37 rows and the
  # third of 53.
  g$cl[150] <- NA
  for (src_name in names(srcs <- panel_sources(g))) {
    src <- srcs[[src_name]]
    msg <- "the cluster cl is missing in row 150"
    fe <- fit_source(src, invest ~ value + capital | year)
    expect_error(vcov(fe, vcov = ~cl, data = src$data), msg, class = "tolvane_error_data",
                 info = src_name)
    expect_error(fit_source(src, invest ~ value + capital | year, vcov = ~cl), msg,
                 class = "tolvane_error_data", info = src_name)
    expect_error(fit_source(src, invest ~ value + capital | year, vcov = ~cl + year), msg,
                 class = "tolvane_error_data", info = src_name)
    if (src_name != "workers") {
      plain <- fit_source(src, invest ~ value + capital)
      expect_error(vcov(plain, vcov = ~cl, data = src$data), msg, class = "tolvane_error_data",
                   info = src_name)
    }
  }
  # A row the fit leaves out (its response is missing) needs no cluster.
  g$invest[150] <- NA
  kept <- g[-150, ]
  ref_fe <- lm(invest ~ value + capital + factor(year), kept)
  ref <- lm(invest ~ value + capital, kept)
  for (src_name in c("frame", "csv")) {
    src <- panel_sources(g, workers = FALSE)[[src_name]]
    fe <- fit_source(src, invest ~ value + capital | year)
    expect_equal(vcov(fe, vcov = ~cl, data = src$data, fixef_k = "full"),
                 sandwich::vcovCL(ref_fe, cluster = kept["cl"], type = "HC1")[-1L, -1L][1:2, 1:2],
                 tolerance = 1e-9, info = src_name)
    plain <- fit_source(src, invest ~ value + capital)
    expect_equal(vcov(plain, vcov = ~cl, data = src$data),
                 sandwich::vcovCL(ref, cluster = kept["cl"], type = "HC1"), tolerance = 1e-9,
                 info = src_name)
  }
})

test_that(paste("no function drops an argument: unknown ones are errors naming them and what they",
                "resemble"), {
  d <- mtcars
  lmfit <- foldlm(mpg ~ wt + hp, d)
  glmfit <- foldglm(am ~ wt, d, binomial())
  fefit <- foldlm(mpg ~ wt | cyl, d)
  cases <- list(
    list(quote(vcov(lmfit, tpye = "HC3", data = d)),
         "vcov\\(\\): unused argument 'tpye' \\(did you mean 'type'\\?\\)"),
    list(quote(summary(lmfit, vcvo = ~gear, data = d)),
         "summary\\(\\): unused argument 'vcvo' \\(did you mean 'vcov'\\?\\)"),
    list(quote(confint(lmfit, levle = 0.9)),
         "confint\\(\\): unused argument 'levle' \\(did you mean 'level'\\?\\)"),
    list(quote(vcov(glmfit, clusters = ~gear, data = d)),
         "unused argument 'clusters' \\(did you mean 'cluster'\\?\\)"),
    list(quote(summary(glmfit, correlation = TRUE)), "unused argument 'correlation'"),
    list(quote(confint(glmfit, vcov = "HC0", dat = d)),
         "unused argument 'dat' \\(did you mean 'data'\\?\\)"),
    list(quote(vcov(fefit, vcv = ~gear, data = d)),
         "unused argument 'vcv' \\(did you mean 'vcov'\\?\\)"),
    list(quote(summary(fefit, fixefk = "full")),
         "unused argument 'fixefk' \\(did you mean 'fixef_k'\\?\\)"),
    list(quote(confint(fefit, nonsense = 1)), "confint\\(\\): unused argument 'nonsense'"),
    list(quote(predict(fefit, newdata = d, se.fit = TRUE)),
         "predict\\(\\): unused argument 'se.fit'"),
    list(quote(fixef(fefit, d)), "fixef\\(\\): unused argument \\(unnamed\\)"),
    list(quote(residuals(lmfit, d, weigths = d$wt)),
         "residuals\\(\\): unused argument 'weigths' \\(did you mean 'weights'\\?\\)"),
    list(quote(hatvalues(lmfit, d, nonsense = 1)), "hatvalues\\(\\): unused argument 'nonsense'"),
    list(quote(residuals(glmfit, d, tpye = "pearson")),
         "unused argument 'tpye' \\(did you mean 'type'\\?\\) for a foldglm fit"),
    list(quote(foldlm(mpg ~ wt | cyl, d, fixef_tl = 1e-8)),
         "foldlm\\(\\): unused argument 'fixef_tl' \\(did you mean 'fixef_tol'\\?\\)"),
    list(quote(foldlm(mpg ~ wt, d, wieghts = ~hp)),
         "unused argument 'wieghts' \\(did you mean 'weights'\\?\\)"),
    list(quote(foldlm(mpg ~ wt, d, dummy_levels = 3)),
         "'dummy_levels' is an argument of fits with fixed effects only"),
    list(quote(foldlm(mpg ~ wt, d, vcov = "robust")), "must be \"iid\", \"hetero\""),
    list(quote(foldglm(am ~ wt, d, binomial(), maxiter = 5)),
         "unused argument 'maxiter' \\(did you mean 'maxit'\\?\\)"),
    list(quote(foldglm(am ~ wt, d, binomial(), maxit = 5, control = glm.control(maxit = 9))),
         "'maxit' is given both"),
    # Data for a covariance that reads none, and words that contradict each other.
    list(quote(vcov(lmfit, data = d)), "'data' is read only for a robust covariance"),
    list(quote(summary(lmfit, weights = d$wt)), "'weights' is read only for a robust covariance"),
    list(quote(vcov(glmfit, data = d)), "'data' is read only for a robust covariance"),
    list(quote(vcov(lmfit, vcov = "hetero", type = "HC3", data = d)),
         "contradicts vcov = \"hetero\""),
    list(quote(vcov(lmfit, vcov = ~gear, cluster = ~carb, data = d)), "both name clusters"),
    list(quote(vcov(lmfit, vcov = "HC1", cluster = ~carb, data = d)),
         "cannot be given with vcov = \"HC1\""),
    list(quote(vcov(lmfit, vcov = "robust", data = d)), "must be \"iid\", \"hetero\""),
    list(quote(vcov(lmfit, vcov = ~gear, type = "HC3", data = d)),
         "\"HC0\" or \"HC1\" with clusters"),
    list(quote(vcov(lmfit, vcov = ~gear + carb + am, data = d)), "one or two variables"),
    list(quote(vcov(glmfit, vcov = "HC1", dispersion = 2, data = d)),
         "'dispersion' cannot be given with a robust"))
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], class = "tolvane_error_argument",
                 info = deparse1(case[[1L]]))
  }
})

test_that("foldglm takes glm.control's arguments in ... as glm does, and in control", {
  skip_if_not_installed("carData")
  mroz <- carData::Mroz
  f <- lfp ~ k5 + k618 + age + wc + lwg + inc
  for (args in list(list(maxit = 2L), list(epsilon = 1e-3),
                    list(control = glm.control(epsilon = 1e-3)),
                    list(control = list(maxit = 3L)), list(epsilon = 1e-2, maxit = 4L))) {
    ref <- suppressWarnings(do.call(glm, c(list(f, binomial(), mroz), args)))
    fit <- suppressWarnings(do.call(foldglm, c(list(f, mroz, binomial()), args)))
    expect_identical(fit$iter, ref$iter, info = deparse1(args))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, info = deparse1(args))
    expect_identical(fit$converged, ref$converged, info = deparse1(args))
  }
  # trace = TRUE prints glm.fit's line per iteration, the same deviances.
  expect_identical(utils::capture.output(invisible(foldglm(f, mroz, binomial(), trace = TRUE))),
                   utils::capture.output(invisible(glm(f, binomial(), mroz, trace = TRUE))))
})

test_that(paste("two-way clusters over partitions on workers add each partition's sums by",
                "cluster, as sandwich on the whole"), {
  skip_if_not_installed("sandwich")
  skip_on_os("windows")
  g <- covariance_panels()$grunfeld
  # Partitions that share firms and years: every cluster's sums come from
  # both workers.
  g <- g[order((seq_len(nrow(g)) * 7907) %% nrow(g)), ]
  parts <- c(csv_copy(g[1:130, ]), csv_copy(g[131:220, ]))
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  fit <- foldlm(invest ~ value + capital, parts, chunk_rows = 29L)
  ref <- lm(invest ~ value + capital, g)
  gfit <- foldglm(I(invest > 100) ~ value + capital, parts, binomial(), chunk_rows = 29L)
  gref <- glm(I(invest > 100) ~ value + capital, binomial(), g)
  for (words in list(list(vcov = ~firm + year), list(cluster = ~year, type = "HC0"),
                     list(vcov = "HC3"))) {
    for (on in list(NULL, cl)) {
      what <- paste(deparse1(words), if (is.null(on)) "in turn" else "on workers")
      sw <- if (is.null(words$vcov) || inherits(words$vcov, "formula")) {
        by <- if (is.null(words$vcov)) words$cluster else words$vcov
        function(r, glm) {
          type <- if (!is.null(words$type)) words$type else if (glm) "HC0" else "HC1"
          sandwich::vcovCL(r, cluster = by, type = type)
        }
      } else {
        function(r, glm) sandwich::vcovHC(r, type = words$vcov)
      }
      expect_equal(do.call(stats::vcov, c(list(fit), words, list(data = parts, workers = on))),
                   sw(ref, FALSE), tolerance = 1e-9, info = what)
      expect_equal(do.call(stats::vcov, c(list(gfit), words, list(data = parts, workers = on))),
                   sw(gref, TRUE), tolerance = 1e-6, info = what)
    }
  }
})

test_that("tidy() takes the covariance words for its errors and its intervals alike", {
  skip_if_not_installed("generics")
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  g <- covariance_panels()$grunfeld
  cases <- list(
    list(fit = foldlm(invest ~ value + capital, g), ref = lm(invest ~ value + capital, g)),
    list(fit = foldglm(I(invest > 100) ~ value + capital, g, binomial()),
         ref = glm(I(invest > 100) ~ value + capital, binomial(), g)))
  for (case in cases) {
    for (words in list(list(vcov = ~firm + year), list(type = "HC3"))) {
      v <- if (is.null(words$type)) {
        sandwich::vcovCL(case$ref, cluster = ~firm + year,
                         type = if (inherits(case$fit, "foldglm")) "HC0" else "HC1")
      } else {
        sandwich::vcovHC(case$ref, type = "HC3")
      }
      what <- paste(class(case$fit)[1L], deparse1(words))
      td <- do.call(generics::tidy, c(list(case$fit, conf.int = TRUE), words, list(data = g)))
      expect_equal(td$std.error, unname(sqrt(diag(v))), tolerance = 1e-7, info = what)
      expect_equal(unname(cbind(td$conf.low, td$conf.high)),
                   unname(lmtest::coefci(case$ref, vcov. = v)), tolerance = 1e-7, info = what)
    }
  }
})
