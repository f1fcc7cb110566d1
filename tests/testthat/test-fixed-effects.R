# Fixed effects absorbed by foldlm(y ~ x | fe1 + fe2): the reference is
# lm() with the effects as factors (and sandwich on that lm, and the peer
# package's feols where it is installed), on the same rows.

fe_panels <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("Grunfeld", package = "AER", envir = env)
  utils::data("Fatalities", package = "AER", envir = env)
  grunfeld <- env$Grunfeld
  grunfeld$firm <- as.character(grunfeld$firm)
  grunfeld$year <- as.integer(grunfeld$year)
  fatal <- env$Fatalities
  fatal$rate <- fatal$fatal / fatal$pop * 1e4
  fatal$state <- as.character(fatal$state)
  fatal$year <- as.integer(as.character(fatal$year))
  # Weights that vary within effects, the same for every run.
  grunfeld$w <- 0.5 + (seq_len(nrow(grunfeld)) * 7919 %% 101) / 50
  fatal$w <- 0.5 + (seq_len(nrow(fatal)) * 104729 %% 89) / 40
  list(
    grunfeld = list(data = grunfeld, y = "invest", x = c("value", "capital"),
                    fe = c("firm", "year")),
    fatalities = list(data = fatal, y = "rate", x = c("beertax", "unemp", "income"),
                      fe = c("state", "year")))
}

fe_formula <- function(case, x = case$x) {
  stats::as.formula(sprintf("%s ~ %s | %s", case$y, paste(x, collapse = " + "),
                            paste(case$fe, collapse = " + ")))
}

lm_formula <- function(case, x = case$x) {
  stats::as.formula(sprintf("%s ~ %s + %s", case$y, paste(x, collapse = " + "),
                            paste(sprintf("factor(%s)", case$fe), collapse = " + ")))
}

# The peer's feols, or NULL (peer_fun(), helper-fixtures.R).
peer_feols <- function() peer_fun("feols")

rel_equal <- function(a, b, tol = 1e-9) {
  expect_equal(unname(a), unname(b), tolerance = tol)
}

# Every source reads the same rows: a data frame, CSV files sorted by the
# first effect and shuffled (read in small chunks), an SQLite table and a
# data frame split over a two-worker forked cluster.
fe_sources <- function(d, sort_by, cl = NULL) {
  dir <- withr::local_tempdir(.local_envir = parent.frame())
  sorted <- file.path(dir, "sorted.csv")
  shuffled <- file.path(dir, "shuffled.csv")
  utils::write.csv(d[order(d[[sort_by]]), ], sorted, row.names = FALSE)
  utils::write.csv(d[order((seq_len(nrow(d)) * 7907) %% nrow(d)), ], shuffled, row.names = FALSE)
  out <- list(frame = list(data = d), sorted_csv = list(data = sorted, chunk_rows = 37L),
              shuffled_csv = list(data = shuffled, chunk_rows = 41L))
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    withr::defer(DBI::dbDisconnect(con), envir = parent.frame())
    DBI::dbWriteTable(con, "panel", d)
    out$sqlite <- list(data = db_source(con, table = "panel"), chunk_rows = 53L)
  }
  if (!is.null(cl)) out$cluster <- list(data = d, cluster = cl)
  out
}

fit_from <- function(src, formula, ...) {
  args <- c(list(formula, src$data), src[setdiff(names(src), "data")], list(...))
  do.call(foldlm, args)
}

test_that(paste("coefficients, iid errors, R^2 and predictions equal lm() with the effects as",
                "factors, from every source"), {
  skip_on_os("windows")
  panels <- fe_panels()
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (name in names(panels)) {
    case <- panels[[name]]
    d <- case$data
    ref <- lm(lm_formula(case), d)
    keep <- case$x
    within_tss <- deviance(lm(stats::as.formula(sprintf("%s ~ %s", case$y,
      paste(sprintf("factor(%s)", case$fe), collapse = " + "))), d))
    # dummy_levels = 0 absorbs both effects: their equations are solved over
    # the level tuples in memory, gathered from a data frame's codes or in
    # one more pass over any other source; the default folds the smaller one
    # as dummies.
    for (dummy_levels in c(100, 0)) {
      for (src_name in names(srcs <- fe_sources(d, case$fe[1L], cl))) {
        label <- sprintf("%s, %s, dummy_levels = %g", name, src_name, dummy_levels)
        fit <- fit_from(srcs[[src_name]], fe_formula(case), dummy_levels = dummy_levels)
        rel_equal(coef(fit), coef(ref)[keep])
        rel_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[keep])
        # Integers, as lm's.
        expect_identical(df.residual(fit), df.residual(ref), info = label)
        expect_identical(nobs(fit), nobs(ref), info = label)
        rel_equal(deviance(fit), deviance(ref))
        s <- summary(fit)
        rel_equal(s$r.squared, summary(ref)$r.squared)
        rel_equal(s$adj.r.squared, summary(ref)$adj.r.squared)
        rel_equal(s$within.r.squared, 1 - deviance(ref) / within_tss)
        rel_equal(predict(fit, d), fitted(ref))
        if (dummy_levels == 0) {
          expect_equal(fit$passes, if (src_name == "frame") 2L else 3L, info = label)
          expect_true(fit$converged, info = label)
          expect_gt(fit$iterations, 0L)
        } else {
          expect_equal(fit$passes, 2L, info = label)
        }
      }
    }
  }
})

test_that("weights and subset are those of lm(), streamed or not", {
  skip_if_not_installed("sandwich")
  panels <- fe_panels()
  for (case in panels) {
    d <- case$data
    ref <- lm(lm_formula(case), d, weights = w, subset = year %% 3 != 0)
    srcs <- fe_sources(d, case$fe[2L])
    for (src in srcs[c("frame", "shuffled_csv")]) {
      for (dummy_levels in c(100, 0)) {
        fit <- fit_from(src, fe_formula(case), weights = ~w, subset = quote(year %% 3 != 0),
                        dummy_levels = dummy_levels)
        rel_equal(coef(fit), coef(ref)[case$x])
        rel_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[case$x])
        rel_equal(summary(fit)$r.squared, summary(ref)$r.squared)
        expect_equal(nobs(fit), nobs(ref))
        # Weighted scores, on the rows the subset keeps.
        kept <- d[d$year %% 3 != 0, ]
        rel_equal(vcov(fit, vcov = stats::as.formula(paste("~", case$fe[1L])), data = src$data,
                       fixef_k = "full"),
                  sandwich::vcovCL(ref, cluster = kept[[case$fe[1L]]], type = "HC1")[case$x,
                      case$x])
        rel_equal(vcov(fit, vcov = "hetero", data = src$data),
                  sandwich::vcovHC(ref, type = "HC1")[case$x, case$x])
      }
    }
  }
})

test_that(paste("clustered and robust errors equal sandwich on the lm when every level counts,",
                "and the peer's default otherwise"), {
  skip_if_not_installed("sandwich")
  skip_on_os("windows")
  panels <- fe_panels()
  feols <- peer_feols()
  cases <- list(
    list(vcov = ~firm, sandwich = ~firm, fixest = ~firm),
    list(vcov = ~year, sandwich = ~year, fixest = ~year),
    list(vcov = ~firm + year, sandwich = ~firm + year, fixest = ~firm + year),
    list(vcov = "hetero", sandwich = NULL, fixest = "hetero"))
  case <- panels$grunfeld
  d <- case$data
  ref <- lm(lm_formula(case), d)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  srcs <- fe_sources(d, "firm", cl)
  for (cv in cases) {
    for (src in srcs[c("frame", "sorted_csv", "sqlite", "cluster")]) {
      if (is.null(src)) next
      fit <- fit_from(src, fe_formula(case), vcov = cv$vcov)
      full <- if (is.null(cv$sandwich)) {
        sandwich::vcovHC(ref, type = "HC1")
      } else {
        sandwich::vcovCL(ref, cluster = d[all.vars(cv$sandwich)], type = "HC1")
      }
      counted <- vcov(fit, vcov = cv$vcov, data = src$data, fixef_k = "full",
                      cluster_df = "conventional")
      rel_equal(counted, full[case$x, case$x])
      if (!is.null(feols)) {
        peer <- feols(fe_formula(case), d, vcov = cv$fixest)
        rel_equal(vcov(fit), stats::vcov(peer))
        rel_equal(summary(fit)$coefficients[, 4L], summary(peer)$coeftable[, 4L])
      }
    }
  }
  # Fatalities: state clusters, state effect nested in them.
  case <- panels$fatalities
  fit <- foldlm(fe_formula(case), case$data, vcov = ~state, dummy_levels = 0)
  ref <- lm(lm_formula(case), case$data)
  rel_equal(vcov(fit, vcov = ~state, data = case$data, fixef_k = "full"),
            sandwich::vcovCL(ref, cluster = case$data["state"], type = "HC1")[case$x, case$x])
  if (!is.null(feols)) rel_equal(vcov(fit),
                                 stats::vcov(feols(fe_formula(case), case$data, vcov = ~state)))
})

test_that(paste("a 10,000-level effect gives the within estimator, in memory (one or two",
                "threads), from a shuffled CSV and on a cluster"), {
  skip_on_os("windows")
  n <- 30000L
  firm <- (seq_len(n) * 7919L) %% 10000L + 1L
  year <- as.integer(((seq_len(n) * 104729) %/% 13) %% 6 + 2000)
  u <- sin(seq_len(n) * 1.3)
  d <- data.frame(firm = firm, year = year,
                  x1 = cos(seq_len(n) * 0.7) + firm / 5000,
                  x2 = u^2 + year / 1000)
  d$y <- 1.5 * d$x1 - 0.75 * d$x2 + firm %% 17 + (year - 2000) / 3 + sin(seq_len(n) * 2.1)
  # The within estimator: every column less its firm means, the year
  # effect as dummies.
  dummies <- stats::model.matrix(~ factor(year), d)[, -1L]
  X <- cbind(dummies, x1 = d$x1, x2 = d$x2)
  Xd <- apply(X, 2L, function(v) v - stats::ave(v, d$firm))
  yd <- d$y - stats::ave(d$y, d$firm)
  within <- lm(yd ~ 0 + Xd)
  G <- length(unique(d$firm))
  df <- n - ncol(X) - G
  beta <- coef(within)[c("Xdx1", "Xdx2")]
  se <- sqrt(diag(vcov(within)))[c("Xdx1", "Xdx2")] * sqrt(df.residual(within) / df)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d[order((seq_len(n) * 4099L) %% n), ], csv, row.names = FALSE)
  fits <- list(foldlm(y ~ x1 + x2 | firm + year, d),
               foldlm(y ~ x1 + x2 | firm + year, d, threads = 2L),
               foldlm(y ~ x1 + x2 | firm + year, csv, chunk_rows = 2500L),
               foldlm(y ~ x1 + x2 | firm + year, d, cluster = cl))
  for (fit in fits) {
    rel_equal(coef(fit), beta)
    rel_equal(sqrt(diag(vcov(fit))), se)
    expect_equal(df.residual(fit), df)
    expect_equal(fit$passes, 2L)
    expect_equal(length(fixef(fit)$firm), G)
  }
})

test_that(paste("fixef() gives lm()'s level contrasts from the kept sums, and a predictor",
                "constant within levels is aliased"), {
  panels <- fe_panels()
  case <- panels$grunfeld
  d <- case$data
  d$size <- as.numeric(factor(d$firm))   # constant within firms
  ref <- lm(invest ~ value + capital + factor(firm) + factor(year) + size, d)
  for (dummy_levels in c(100, 0)) {
    fit <- foldlm(invest ~ value + capital + size | firm + year, d, dummy_levels = dummy_levels)
    expect_true(is.na(coef(fit)[["size"]]))
    rel_equal(coef(fit)[1:2], coef(ref)[2:3])
    expect_equal(df.residual(fit), df.residual(ref))
    fe <- fixef(fit)
    for (v in c("firm", "year")) {
      ref_coef <- coef(ref)[startsWith(names(coef(ref)), sprintf("factor(%s)", v))]
      ref_coef <- ref_coef[!is.na(ref_coef)]
      levs <- sub(sprintf("factor(%s)", v), "", names(ref_coef), fixed = TRUE)
      base <- sort(names(fe[[v]]))[1L]
      if (v == "firm") base <- sort(unique(d$firm))[1L]
      rel_equal(fe[[v]][levs] - fe[[v]][[as.character(base)]], ref_coef)
    }
    # New rows of known levels, and a level never seen.
    new <- d[c(5, 100, 150), ]
    rel_equal(predict(fit, new), suppressWarnings(predict(ref, new)))
    new$firm[2] <- "no such firm"
    expect_true(is.na(predict(fit, new)[2]))
  }
})

test_that("tidy() and glance() give the summary's figures", {
  skip_if_not_installed("broom")
  case <- fe_panels()$grunfeld
  fit <- foldlm(fe_formula(case), case$data, vcov = ~firm)
  s <- summary(fit)
  td <- broom::tidy(fit, conf.int = TRUE)
  expect_equal(td$term, case$x)
  expect_equal(td$std.error, unname(s$coefficients[, 2L]))
  expect_equal(td$conf.low, unname(confint(fit)[, 1L]))
  gl <- broom::glance(fit)
  expect_equal(gl$within.r.squared, s$within.r.squared)
  expect_equal(gl$nobs, nobs(fit))
})

test_that("errors say what is wrong and where", {
  case <- fe_panels()$grunfeld
  d <- case$data
  expect_error(foldlm(invest ~ value | nofirm, d), "fixed effect 'nofirm' is not a column",
               class = "tolvane_error_data")
  expect_error(foldlm(invest ~ value | log(firm), d), "neither a variable",
               class = "tolvane_error_argument")
  expect_error(foldlm(invest ~ value | firm, d, vcov = "HC3"), "vcov",
               class = "tolvane_error_argument")
  expect_error(foldlm(invest ~ value, d, vcov = ~ firm + year + value),
               "one or two variables", class = "tolvane_error_argument")
  fit <- foldlm(invest ~ value | firm, d)
  expect_error(vcov(fit, vcov = ~firm), "'data' must be given", class = "tolvane_error_argument")
  expect_error(predict(fit), "newdata")
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  DBI::dbWriteTable(con, "panel", d)
  # A result set is read once: enough when the first pass keeps the rows
  # for the later ones, an error naming it when it does not.
  res <- DBI::dbSendQuery(con, "SELECT * FROM panel")
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  once <- foldlm(invest ~ value | firm, res, chunk_rows = 60L)
  expect_equal(coef(once), coef(lm(invest ~ value + factor(firm), d))["value"], tolerance = 1e-9)
  expect_identical(once$reads, 1L)
  withr::local_options(list(tolvane.fe_row_cache = FALSE))
  res2 <- DBI::dbSendQuery(con, "SELECT * FROM panel")
  on.exit(DBI::dbClearResult(res2), add = TRUE, after = FALSE)
  expect_error(foldlm(invest ~ value | firm, res2),
               "further pass over 'data' is not possible.*read once",
               class = "tolvane_error_source")
})

test_that(paste("singletons are kept by default, as lm() keeps them; dropped on request, until",
                "none is left"), {
  skip_on_os("windows")
  # Levels of one row, and a level left with one row once they go.
  d <- data.frame(firm = c(1, 1, 2, 2, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 7),
                  year = c(1, 2, 1, 2, 3, 1, 3, 4, 1, 2, 3, 2, 3, 4, 4))
  d$x <- cos(seq_len(nrow(d)) * 1.1)
  d$y <- 2 * d$x + d$firm / 3 + sin(seq_len(nrow(d)) * 0.9)
  kept <- d
  repeat {
    single <- Reduce(`|`,
                     lapply(kept[c("firm", "year")],
                            function(v) v %in% names(which(table(v) == 1))))
    if (!any(single)) break
    kept <- kept[!single, ]
  }
  expect_lt(nrow(kept), nrow(d) - 1L)
  all_rows <- lm(y ~ x + factor(firm) + factor(year), d)
  ref <- lm(y ~ x + factor(firm) + factor(year), kept)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  for (src in list(list(data = d), list(data = csv, chunk_rows = 4L),
                   list(data = d, cluster = cl))) {
    for (dummy_levels in c(100, 0)) {
      fit <- fit_from(src, y ~ x | firm + year, dummy_levels = dummy_levels)
      rel_equal(coef(fit), coef(all_rows)["x"])
      expect_equal(df.residual(fit), df.residual(all_rows))
      fit <- fit_from(src, y ~ x | firm + year, dummy_levels = dummy_levels, drop_singletons = TRUE)
      rel_equal(coef(fit), coef(ref)["x"])
      rel_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))["x"])
      expect_equal(nobs(fit), nrow(kept))
      expect_equal(df.residual(fit), df.residual(ref))
      expect_output(print(summary(fit)), sprintf("%d singletons dropped", nrow(d) - nrow(kept)))
    }
  }
})

test_that(paste("cells of two variables (a^b) are one effect, from a chunk function and from CSV",
                "partitions on a cluster"), {
  skip_on_os("windows")
  case <- fe_panels()$grunfeld
  d <- case$data
  d$period <- ifelse(d$year > 1944, "late", "early")
  dir <- withr::local_tempdir()
  files <- file.path(dir, c("a.csv", "b.csv", "c.csv"))
  # Partitions with different levels: each holds some firms only.
  part <- match(d$firm, unique(d$firm)) %% 3L + 1L
  for (i in 1:3) utils::write.csv(d[part == i, ], files[i], row.names = FALSE)
  starts <- seq(1L, nrow(d), by = 30L)
  at <- 0L
  chunks <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    at <<- at + 1L
    if (at > length(starts)) return(NULL)
    d[starts[at]:min(nrow(d), starts[at] + 29L), ]
  }
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  cases <- list(
    list(fe = invest ~ value + capital | firm^period,
         lm = invest ~ value + capital + factor(paste(firm, period))),
    list(fe = invest ~ value + capital | firm^period + year,
         lm = invest ~ value + capital + factor(paste(firm, period)) + factor(year)),
    list(fe = invest ~ value + capital | firm + year^period,
         lm = invest ~ value + capital + factor(firm) + factor(paste(year, period))))
  for (cs in cases) {
    ref <- lm(cs$lm, d)
    for (dummy_levels in c(100, 0)) {
      chunks(reset = TRUE)
      fits <- list(foldlm(cs$fe, chunks, dummy_levels = dummy_levels),
                   foldlm(cs$fe, files, cluster = cl, chunk_rows = 25L,
                          dummy_levels = dummy_levels))
      for (fit in fits) {
        rel_equal(coef(fit), coef(ref)[2:3])
        rel_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[2:3])
        expect_equal(df.residual(fit), df.residual(ref))
        rel_equal(predict(fit, d), fitted(ref))
      }
    }
  }
})

test_that(paste("a data frame of numeric columns (the native way) equals lm(), its covariances",
                "sandwich's, whatever the effects' types"), {
  skip_if_not_installed("sandwich")
  n <- 900L
  i <- seq_len(n)
  firm <- (i * 7919L) %% 90L + 1L
  year <- as.integer(((i * 104729) %/% 7) %% 9 + 1990)
  d <- data.frame(firm = firm, year = year,
                  x1 = cos(i * 0.7) + firm / 50, x2 = sin(i * 1.9)^2 + year / 1000,
                  xi = as.integer((i * 31L) %% 11L))
  d$y <- 1.5 * d$x1 - 0.75 * d$x2 + 0.1 * d$xi + firm %% 17 + (year - 1990) / 3 + sin(i * 2.1)
  d$region <- firm %% 7L                          # firms nested in regions
  d$firm_f <- factor(paste0("f", firm), levels = c("unused", paste0("f", sample(90))))
  d$firm_id <- firm * 1e7                          # too sparse to index by value
  d$year_s <- as.character(year)
  d$cohort <- firm %% 5L                           # its dummies the firms take whole
  # The residual degrees of freedom of the small-sample factor leave out the
  # levels of an effect nested in a cluster (in either of two), but one.
  nested_adj <- function(ref, effects, clusters) {
    r <- ref$rank
    nested <- 0
    for (e in effects) {
      within <- vapply(clusters,
                       function(cl) all(tapply(cl, e, function(v) length(unique(v))) == 1L), NA)
      if (any(within)) nested <- nested + length(unique(e)) - 1
    }
    (nobs(ref) - r) / (nobs(ref) - r + nested)
  }
  cases <- list(
    list(f = y ~ x1 + x2 + xi | firm + year, lm = y ~ x1 + x2 + xi + factor(firm) + factor(year),
         fe = c("firm", "year")),
    list(f = y ~ x1 + x2 | firm_f + year, lm = y ~ x1 + x2 + firm_f + factor(year),
         fe = c("firm", "year")),
    list(f = y ~ x1 + x2 | firm_id + year_s, lm = y ~ x1 + x2 + factor(firm_id) + year_s,
         fe = c("firm", "year")),
    list(f = y ~ x1 + x2 | firm, lm = y ~ x1 + x2 + factor(firm), fe = "firm"),
    list(f = y ~ x1 + x2 | firm + cohort, lm = y ~ x1 + x2 + factor(firm) + factor(cohort),
         fe = "firm"))
  for (cs in cases) {
    ref <- lm(cs$lm, d)
    x <- all.vars(cs$f[[3L]][[2L]])
    label <- deparse1(cs$f)
    for (threads in c(1L, 3L)) {
      fit <- foldlm(cs$f, d, threads = threads)
      rel_equal(coef(fit), coef(ref)[x])
      rel_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[x])
      expect_identical(df.residual(fit), df.residual(ref), info = label)
      rel_equal(summary(fit)$r.squared, summary(ref)$r.squared)
      rel_equal(predict(fit, d), fitted(ref))
      expect_equal(fit$passes, 2L, info = label)
      fit <- foldlm(cs$f, d, threads = threads, vcov = "hetero")
      rel_equal(vcov(fit), sandwich::vcovHC(ref, type = "HC1")[x, x])
      for (cl in list("region", "year", "firm", c("region", "year"), c("firm", "year"))) {
        fit <- foldlm(cs$f, d, threads = threads,
                      vcov = stats::as.formula(paste("~", paste(cl, collapse = " + "))))
        adj <- nested_adj(ref, d[cs$fe], d[cl])
        # Two-way: each cluster's and the cells' meat times G / (G - 1) of
        # the fewer clusters (the fit's default, cluster_df = "min").
        G <- min(vapply(d[cl], function(v) length(unique(v)), 0L))
        ref_v <- if (length(cl) == 1L) {
          sandwich::vcovCL(ref, cluster = d[cl], type = "HC1")
        } else {
          G / (G - 1) * sandwich::vcovCL(ref, cluster = d[cl], type = "HC1", cadjust = FALSE)
        }
        rel_equal(vcov(fit), adj * ref_v[x, x])
        expect_equal(fit$passes, 3L, info = label)
      }
    }
  }
  # Missing values and infinite values go the general way: lm()'s rows, and
  # the error names the value.
  e <- d
  e$x1[c(3, 50)] <- NA
  e$year[7] <- NA
  ref <- lm(y ~ x1 + x2 + factor(firm) + factor(year), e)
  fit <- foldlm(y ~ x1 + x2 | firm + year, e, vcov = ~region)
  rel_equal(coef(fit), coef(ref)[c("x1", "x2")])
  expect_equal(nobs(fit), nobs(ref))
  rel_equal(vcov(fit), nested_adj(ref, stats::na.omit(e[c("firm", "year", "x1")])[1:2],
                                  stats::na.omit(e[c("region", "year", "x1")])["region"]) *
              sandwich::vcovCL(ref, cluster = ~region, type = "HC1")[c("x1", "x2"), c("x1", "x2")])
  e <- d
  e$x2[11] <- Inf
  expect_error(foldlm(y ~ x1 + x2 | firm + year, e), "x2", class = "tolvane_error_data")
})

test_that("fixef() answers through the fixef generic of every package that may mask ours", {
  case <- fe_panels()$grunfeld
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(case$data, csv, row.names = FALSE)
  fits <- list(frame = foldlm(fe_formula(case), case$data),
               csv = foldlm(fe_formula(case), csv, chunk_rows = 37L))
  generics <- list()
  for (pkg in c("nlme", "plm")) {
    if (requireNamespace(pkg, quietly = TRUE)) generics[[pkg]] <- getExportedValue(pkg, "fixef")
  }
  generics$peer <- peer_fun("fixef")
  if (!length(generics)) skip("none of nlme, plm and the peer package is installed")
  # Called from where a user calls it (the global environment), so that
  # the method is found through the generic's registry alone, not through
  # this file's view of the package's namespace.
  for (src in names(fits)) {
    ours <- fixef(fits[[src]])
    for (pkg in names(generics)) {
      at_top <- new.env(parent = globalenv())
      at_top$fixef <- generics[[pkg]]
      at_top$fit <- fits[[src]]
      expect_identical(eval(quote(fixef(fit)), at_top), ours,
                       label = sprintf("%s::fixef(fit) of the %s fit", pkg, src))
    }
  }
  # The levels' contrasts are lm's, whichever source.
  for (v in c("firm", "year")) {
    expect_equal(fixef(fits$csv)[[v]] - fixef(fits$csv)[[v]][[1L]],
                 fixef(fits$frame)[[v]][names(fixef(fits$csv)[[v]])] -
                   fixef(fits$frame)[[v]][[names(fixef(fits$csv)[[v]])[1L]]],
                 tolerance = 1e-8, label = v)
  }
})
