# Instrumental variables, foldlm(y ~ x | endo ~ z) and foldlm(y ~ x | fe |
# endo ~ z): the reference is AER::ivreg on the same rows (with the effects
# as factors), sandwich on that ivreg fit, and the peer package's feols where
# it is installed.

iv_cigarettes <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("CigarettesSW", package = "AER", envir = env)
  d <- env$CigarettesSW
  d$rprice <- d$price / d$cpi
  d$rincome <- d$income / d$population / d$cpi
  d$tdiff <- (d$taxs - d$tax) / d$cpi
  d$state <- as.character(d$state)
  d$year <- as.integer(as.character(d$year))
  d
}

# Factors as text, so that the levels read back from a file (sorted) are
# the data frame's.
iv_college <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("CollegeDistance", package = "AER", envir = env)
  d <- env$CollegeDistance
  for (v in names(d)) if (is.factor(d[[v]])) d[[v]] <- as.character(d[[v]])
  d$w <- 0.5 + (seq_len(nrow(d)) * 7919 %% 101) / 50
  d
}

# Each case: the foldlm formula and the same model as ivreg writes it.
iv_cases <- function() {
  cig <- iv_cigarettes()
  college <- iv_college()
  list(
    cigarettes = list(data = cig, sort_by = "state",
                      formula = log(packs) ~ log(rincome) | log(rprice) ~ tdiff + I(tax / cpi),
                      ivreg = log(packs) ~ log(rincome) + log(rprice) | log(rincome) + tdiff +
                      I(tax / cpi)),
    # Factors among the exogenous columns, one instrument (just identified).
    college = list(data = college, sort_by = "ethnicity",
                   formula = log(wage) ~ urban + gender + ethnicity + unemp + income |
                   education ~ distance,
                   ivreg = log(wage) ~ urban + gender + ethnicity + unemp + income + education |
                     urban + gender + ethnicity + unemp + income + distance),
    # Two endogenous variables, four instruments, one of them a factor.
    college_two = list(data = college, sort_by = "region",
                       formula = log(wage) ~ gender + unemp | education + score ~ distance +
                       tuition + fcollege + mcollege,
                       ivreg = log(wage) ~ gender + unemp + education + score |
                         gender + unemp + distance + tuition + fcollege + mcollege))
}

# The same rows from every kind of source: a data frame, CSV files sorted
# and shuffled read in small chunks, an SQLite table, two CSV partitions
# split by the sort variable (so that a factor's levels differ between
# them), and the data frame over a forked cluster.
iv_sources <- function(d, sort_by, cl = NULL) {
  dir <- withr::local_tempdir(.local_envir = parent.frame())
  sorted <- file.path(dir, "sorted.csv")
  shuffled <- file.path(dir, "shuffled.csv")
  utils::write.csv(d[order(d[[sort_by]]), ], sorted, row.names = FALSE)
  utils::write.csv(d[order((seq_len(nrow(d)) * 7907) %% nrow(d)), ], shuffled, row.names = FALSE)
  first <- d[[sort_by]] == sort(unique(d[[sort_by]]))[1L]
  parts <- write_partitions(list(d[first, ], d[!first, ]), dir)
  out <- list(frame = list(data = d), sorted_csv = list(data = sorted, chunk_rows = 37L),
              shuffled_csv = list(data = shuffled, chunk_rows = 41L),
              partitions = list(data = parts, chunk_rows = 500L))
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    withr::defer(DBI::dbDisconnect(con), envir = parent.frame())
    DBI::dbWriteTable(con, "rows", d)
    out$sqlite <- list(data = db_source(con, table = "rows"), chunk_rows = 53L)
  }
  if (!is.null(cl)) out$cluster <- list(data = d, cluster = cl)
  out
}

iv_fit_from <- function(src, formula, ...) {
  args <- c(list(formula, src$data), src[setdiff(names(src), "data")], list(...))
  do.call(foldlm, args)
}

expect_rel <- function(a, b, tol = 1e-8, info = NULL) {
  expect_equal(unname(a), unname(b), tolerance = tol, info = info)
}

# The fit's covariance against a reference in the reference's names.
expect_vcov <- function(fit, ref_v, tol = 1e-8, info = NULL) {
  v <- vcov(fit)
  expect_setequal(rownames(v), rownames(ref_v))
  expect_rel(v, ref_v[rownames(v), colnames(v)], tol, info)
}

peer_iv_feols <- function() {
  if (is.null(peer_fun("feols"))) return(NULL)
  list(feols = peer_fun("feols"), fitstat = peer_fun("fitstat"), coeftable = peer_fun("coeftable"))
}

test_that(paste("coefficients, iid covariance, sigma, R^2, diagnostics and the first stages' F",
                "equal ivreg, from every source"), {
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (name in names(cases <- iv_cases())) {
    case <- cases[[name]]
    ref <- AER::ivreg(case$ivreg, data = case$data)
    sref <- summary(ref, diagnostics = TRUE)
    for (src_name in names(srcs <- iv_sources(case$data, case$sort_by, cl))) {
      label <- sprintf("%s, %s", name, src_name)
      fit <- iv_fit_from(srcs[[src_name]], case$formula)
      expect_s3_class(fit, "foldlm_iv")
      # The endogenous variables by their own names, as ivreg names them.
      expect_setequal(names(coef(fit)), names(coef(ref)))
      expect_rel(coef(fit), coef(ref)[names(coef(fit))], info = label)
      expect_vcov(fit, vcov(ref), info = label)
      expect_rel(sigma(fit), ref$sigma, info = label)
      expect_identical(df.residual(fit), df.residual(ref), info = label)
      expect_identical(nobs(fit), nobs(ref), info = label)
      s <- summary(fit)
      expect_rel(s$coefficients, sref$coefficients[rownames(s$coefficients), ], info = label)
      expect_rel(s$r.squared, sref$r.squared, info = label)
      expect_rel(s$adj.r.squared, sref$adj.r.squared, info = label)
      # ivreg's order: F, p-value, df1, df2.
      expect_rel(s$waldtest[c("statistic", "p.value", "df1", "df2")], sref$waldtest, info = label)
      # Weak instruments (one row per endogenous variable), Wu-Hausman,
      # Sargan (NA when just identified), in ivreg's order.
      expect_rel(s$diagnostics, sref$diagnostics, info = label)
      expect_rel(first_stage_f(fit), sref$diagnostics[seq_along(fit$endogenous), , drop = FALSE],
                 info = label)
      expect_rel(confint(fit), confint(ref)[rownames(confint(fit)), ], info = label)
    }
  }
})

test_that(paste("HC0-HC3 and clustered covariances equal sandwich on the ivreg fit, from a data",
                "frame and a file"), {
  skip_if_not_installed("sandwich")
  for (name in c("cigarettes", "college_two")) {
    case <- iv_cases()[[name]]
    d <- case$data
    ref <- AER::ivreg(case$ivreg, data = d)
    cluster <- if (name == "cigarettes") ~state else ~unemp
    srcs <- iv_sources(d, case$sort_by)[c("frame", "shuffled_csv", "partitions")]
    for (src_name in names(srcs)) {
      for (type in c("HC0", "HC1", "HC2", "HC3")) {
        fit <- iv_fit_from(srcs[[src_name]], case$formula, vcov = type)
        expect_vcov(fit, sandwich::vcovHC(ref, type = type), info = paste(name, src_name, type))
        # The covariance does not move the estimates.
        expect_rel(coef(fit), coef(ref)[names(coef(fit))])
      }
      fit <- iv_fit_from(srcs[[src_name]], case$formula, vcov = "hetero")
      expect_vcov(fit, sandwich::vcovHC(ref, type = "HC1"), info = paste(name, src_name, "hetero"))
      fit <- iv_fit_from(srcs[[src_name]], case$formula, vcov = cluster)
      expect_vcov(fit, sandwich::vcovCL(ref, cluster = d[[all.vars(cluster)]]),
                  info = paste(name, src_name, "cluster"))
      expect_identical(summary(fit)$vcov_info$type, "cluster")
    }
  }
})

test_that("a covariance asked of the fit afterwards is the one it would have been fitted with", {
  case <- iv_cases()$cigarettes
  d <- case$data
  ref <- AER::ivreg(case$ivreg, data = d)
  srcs <- iv_sources(d, case$sort_by)
  fe_formula <- log(packs) ~ log(rincome) | state + year | log(rprice) ~ tdiff + I(tax / cpi)
  for (src_name in c("frame", "shuffled_csv", "partitions")) {
    src <- srcs[[src_name]]
    fit <- iv_fit_from(src, case$formula)
    for (vc in list("HC3", "HC0", ~state)) {
      at_fit <- iv_fit_from(src, case$formula, vcov = vc)
      expect_rel(vcov(fit, vcov = vc, data = src$data), vcov(at_fit), info = src_name)
      s <- summary(fit, vcov = vc, data = src$data)
      expect_rel(s$coefficients, summary(at_fit)$coefficients)
      expect_identical(s$vcov_info$type, at_fit$vcov_info$type)
      expect_rel(confint(fit, vcov = vc, data = src$data), confint(at_fit))
    }
    # The fit's own is unchanged by asking for another.
    expect_rel(vcov(fit), vcov(ref)[names(coef(fit)), names(coef(fit))])
    fe_fit <- iv_fit_from(src, fe_formula)
    fe_cl <- iv_fit_from(src, fe_formula, vcov = ~state)
    expect_rel(vcov(fe_fit, vcov = ~state, data = src$data), vcov(fe_cl), info = src_name)
    expect_rel(confint(fe_fit, vcov = ~state, data = src$data), confint(fe_cl), info = src_name)
    expect_rel(vcov(fe_cl, vcov = "iid"), vcov(fe_fit))
  }
  err <- expect_error(vcov(fit, vcov = "HC1"), class = "tolvane_error_argument")
  expect_match(conditionMessage(err), "'data' must be given")
})

test_that("weights and subset are those of ivreg, streamed or not", {
  case <- iv_cases()$college_two
  d <- case$data
  ref <- AER::ivreg(case$ivreg, data = d, weights = w, subset = unemp < 9)
  sref <- summary(ref, diagnostics = TRUE)
  for (src in iv_sources(d, case$sort_by)[c("frame", "sorted_csv")]) {
    fit <- iv_fit_from(src, case$formula, weights = ~w, subset = quote(unemp < 9))
    expect_rel(coef(fit), coef(ref)[names(coef(fit))])
    expect_vcov(fit, vcov(ref))
    expect_identical(nobs(fit), nobs(ref))
    expect_rel(summary(fit)$r.squared, sref$r.squared)
    expect_rel(summary(fit)$diagnostics[seq_along(fit$endogenous), ], sref$diagnostics[1:2, ])
  }
  fit <- foldlm(case$formula, d, weights = w, vcov = "HC1")
  expect_vcov(fit, sandwich::vcovHC(AER::ivreg(case$ivreg, data = d, weights = w), type = "HC1"))
  # Rows missing an instrument or an endogenous value are dropped, as ivreg
  # drops them, and counted.
  d$distance[c(3, 50, 4000)] <- NA
  d$score[7] <- NA
  ref <- AER::ivreg(case$ivreg, data = d)
  for (src in iv_sources(d, case$sort_by)[c("frame", "shuffled_csv")]) {
    fit <- iv_fit_from(src, case$formula, vcov = "HC3")
    expect_rel(coef(fit), coef(ref)[names(coef(fit))])
    expect_vcov(fit, sandwich::vcovHC(ref, type = "HC3"))
    expect_identical(nobs(fit), nobs(ref))
    expect_equal(fit$n_dropped, 4)
  }
  # With absorbed effects, weighted.
  cig <- iv_cigarettes()
  cig$w <- 1 + (seq_len(nrow(cig)) %% 5) / 3
  ref <- AER::ivreg(log(packs) ~ log(rincome) + log(rprice) + factor(state) + factor(year) |
                      log(rincome) + tdiff + factor(state) + factor(year), data = cig, weights = w)
  for (src in iv_sources(cig, "state")[c("frame", "sorted_csv")]) {
    fit <- iv_fit_from(src, log(packs) ~ log(rincome) | state + year | log(rprice) ~ tdiff,
                       weights = ~w)
    expect_rel(coef(fit), coef(ref)[names(coef(fit))], tol = 1e-7)
    expect_vcov(fit, vcov(ref)[names(coef(fit)), names(coef(fit))], tol = 1e-7)
  }
})

test_that("predictions and residuals use the endogenous columns themselves, as ivreg's", {
  case <- iv_cases()$college
  d <- case$data
  ref <- AER::ivreg(case$ivreg, data = d)
  srcs <- iv_sources(d, case$sort_by)
  fit <- iv_fit_from(srcs$sorted_csv, case$formula)
  new <- d[c(5, 1, 4000, 17), ]
  expected <- predict(ref, new)
  # The instruments' columns are not needed to predict.
  new$distance <- NULL
  expect_rel(predict(fit, new), expected)
  # A missing value predicts NA in its row only.
  new$unemp[2L] <- NA
  p <- predict(fit, new)
  expect_true(is.na(p[2L]))
  expect_rel(p[-2L], expected[-2L])
  # The pass reads the rows the fit was fitted on, from the same source.
  for (src in srcs[c("shuffled_csv", "sqlite")]) {
    r <- residuals(iv_fit_from(src, case$formula), data = src$data)
    expect_rel(sort(r), sort(residuals(ref)))
  }
  fit <- foldlm(case$formula, d)
  r <- residuals(fit, data = d)
  expect_rel(r, residuals(ref))
  expect_identical(names(r), rownames(d))
  # sigma from the residuals of the endogenous columns, not of their fits.
  expect_rel(sum(r^2), deviance(fit))
  # The same rows in another order give their residuals in that order;
  # other rows are an error, not wrong residuals.
  expect_rel(residuals(fit, data = d[rev(seq_len(nrow(d))), ]), rev(residuals(ref)))
  expect_error(residuals(fit, data = d[-1L, ]), class = "tolvane_error_data")
})

test_that("with absorbed effects the fit equals ivreg with the effects as factors, and feols", {
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  cig <- iv_cigarettes()
  env <- new.env()
  utils::data("Fatalities", package = "AER", envir = env)
  fatal <- env$Fatalities
  fatal$rate <- fatal$fatal / fatal$pop * 1e4
  fatal$state <- as.character(fatal$state)
  fatal$year <- as.integer(as.character(fatal$year))
  cases <- list(
    cigarettes = list(data = cig, sort_by = "state", cluster = ~state,
                      formula = log(packs) ~ log(rincome) | state + year | log(rprice) ~ tdiff +
                      I(tax / cpi),
                      ivreg = log(packs) ~ log(rincome) + log(rprice) + factor(state) +
                      factor(year) |
                        log(rincome) + tdiff + I(tax / cpi) + factor(state) + factor(year)),
    fatalities = list(data = fatal, sort_by = "year", cluster = ~state,
                      formula = rate ~ unemp | state + year | beertax ~ spirits + income,
                      ivreg = rate ~ unemp + beertax + factor(state) + factor(year) |
                        unemp + spirits + income + factor(state) + factor(year)))
  peer <- peer_iv_feols()
  for (name in names(cases)) {
    case <- cases[[name]]
    d <- case$data
    ref <- AER::ivreg(case$ivreg, data = d)
    sref <- summary(ref, diagnostics = TRUE)
    xnames <- setdiff(names(coef(ref)), grep("factor\\(|Intercept", names(coef(ref)), value = TRUE))
    srcs <- iv_sources(d, case$sort_by, cl)
    # dummy_levels = 0 absorbs both effects; the default folds the smaller
    # one as dummies.
    for (dummy_levels in c(100, 0)) {
      for (src_name in names(srcs)) {
        label <- sprintf("%s, %s, dummy_levels = %g", name, src_name, dummy_levels)
        fit <- iv_fit_from(srcs[[src_name]], case$formula, dummy_levels = dummy_levels)
        expect_setequal(names(coef(fit)), xnames)
        expect_rel(coef(fit), coef(ref)[names(coef(fit))], tol = 1e-7, info = label)
        expect_vcov(fit, vcov(ref)[xnames, xnames], tol = 1e-7, info = label)
        expect_identical(df.residual(fit), df.residual(ref), info = label)
        expect_rel(sigma(fit), ref$sigma, tol = 1e-7, info = label)
        s <- summary(fit)
        expect_rel(s$r.squared, sref$r.squared, tol = 1e-7, info = label)
        expect_rel(s$diagnostics, sref$diagnostics, tol = 1e-6, info = label)
        expect_rel(predict(fit, d), fitted(ref), tol = 1e-7, info = label)
        if (src_name %in% c("frame", "sorted_csv")) {
          r <- residuals(fit, data = srcs[[src_name]]$data)
          expect_rel(sort(r), sort(residuals(ref)), tol = 1e-7, info = label)
          expect_rel(sum(r^2), deviance(fit), tol = 1e-7, info = label)
        }
      }
    }
    if (is.null(peer)) next
    for (vc in list("iid", "hetero", case$cluster)) {
      for (src_name in c("frame", "shuffled_csv", "partitions", "cluster")) {
        label <- sprintf("%s, %s, %s", name, src_name, deparse1(vc))
        fit <- iv_fit_from(srcs[[src_name]], case$formula, vcov = vc)
        pf <- peer$feols(case$formula, d, vcov = vc)
        pv <- stats::vcov(pf)
        dimnames(pv) <- lapply(dimnames(pv), function(n) sub("^fit_", "", n))
        expect_vcov(fit, pv, tol = 1e-7, info = label)
        tab <- summary(fit)$coefficients
        ptab <- peer$coeftable(pf)
        rownames(ptab) <- sub("^fit_", "", rownames(ptab))
        expect_rel(tab[, 4L], ptab[rownames(tab), 4L], tol = 1e-6, info = label)
        ci <- as.matrix(stats::confint(pf))
        rownames(ci) <- sub("^fit_", "", rownames(ci))
        expect_rel(confint(fit), ci[rownames(confint(fit)), ], tol = 1e-7, info = label)
        ivf <- unclass(peer$fitstat(pf, "ivf"))[[1L]]
        ff <- first_stage_f(fit, "feols")
        expect_rel(ff[1L, c("statistic", "p.value", "df1", "df2")],
                   c(ivf$stat, ivf$p, ivf$df1, ivf$df2),
                   tol = 1e-7, info = label)
      }
    }
  }
})

test_that("an aliased exogenous column is NA as in ivreg, the rest unchanged", {
  case <- iv_cases()$cigarettes
  d <- case$data
  d$lri2 <- 2 * log(d$rincome)
  ref <- AER::ivreg(log(packs) ~ log(rincome) + lri2 + log(rprice) | log(rincome) + lri2 + tdiff +
                    I(tax / cpi),
                    data = d)
  for (src in iv_sources(d, "state")[c("frame", "shuffled_csv")]) {
    fit <- iv_fit_from(src, log(packs) ~ log(rincome) + lri2 | log(rprice) ~ tdiff + I(tax / cpi))
    expect_identical(is.na(coef(fit)), is.na(coef(ref))[names(coef(fit))])
    ok <- names(coef(ref))[!is.na(coef(ref))]
    expect_rel(coef(fit)[ok], coef(ref)[ok])
    expect_rel(vcov(fit)[ok, ok], vcov(ref)[ok, ok])
    expect_identical(df.residual(fit), df.residual(ref))
  }
})

test_that(paste("an interaction with an endogenous variable is endogenous, in whichever order it",
                "is written"), {
  d <- iv_college()
  ref <- AER::ivreg(log(wage) ~ unemp + education + education:unemp | unemp + distance +
                    distance:unemp,
                    data = d)
  for (f in list(log(wage) ~ unemp | education + education:unemp ~ distance + distance:unemp,
                 log(wage) ~ unemp | education + unemp:education ~ unemp:distance + distance)) {
    fit <- foldlm(f, d)
    expect_length(fit$endogenous, 2L)
    expect_rel(sort(coef(fit)), sort(coef(ref)))
    expect_rel(sort(diag(vcov(fit))), sort(diag(vcov(ref))))
    expect_rel(first_stage_f(fit)[, "statistic"],
               summary(ref, diagnostics = TRUE)$diagnostics[1:2, "statistic"])
  }
})

test_that(paste("an under-identified model, and formulas that cannot be meant, are errors naming",
                "the problem"), {
  d <- iv_cigarettes()
  under <- list(
    # Fewer instruments than endogenous variables.
    log(packs) ~ log(rincome) | log(rprice) + tdiff ~ I(tax / cpi),
    # An instrument that is also exogenous excludes nothing.
    log(packs) ~ log(rincome) | log(rprice) ~ log(rincome))
  for (f in under) {
    err <- expect_error(foldlm(f, d), class = "tolvane_error_underidentified")
    expect_match(conditionMessage(err), "under-identified")
    expect_s3_class(err, "tolvane_error_argument")
  }
  # A factor of three levels is two instruments: enough for two endogenous
  # variables.
  college <- iv_college()
  fit <- foldlm(log(wage) ~ gender | education + score ~ ethnicity, college)
  ref <- AER::ivreg(log(wage) ~ gender + education + score | gender + ethnicity, data = college)
  expect_rel(coef(fit), coef(ref)[names(coef(fit))])
  expect_vcov(fit, vcov(ref))
  err <- expect_error(foldlm(log(wage) ~ gender | education + score + tuition ~ ethnicity, college),
                      class = "tolvane_error_underidentified")
  expect_match(conditionMessage(err), "3 endogenous variables but 2 excluded instruments")
  # An instrument collinear with the exogenous columns, found in the data.
  d$z_same <- 3 * log(d$rincome) + 1
  err <- expect_error(foldlm(log(packs) ~ log(rincome) | log(rprice) ~ z_same, d),
                      class = "tolvane_error_underidentified")
  expect_match(conditionMessage(err), "1 endogenous variable but 0 excluded instruments")
  # An instrument constant within the absorbed effects' levels is taken by them.
  d$by_state <- as.numeric(factor(d$state))
  expect_error(foldlm(log(packs) ~ log(rincome) | state | log(rprice) ~ by_state, d),
               class = "tolvane_error_underidentified")
  bad <- list(
    list(log(packs) ~ log(rincome) | log(rincome) ~ tdiff, "both as exogenous and as endogenous"),
    list(log(packs) ~ log(rincome) | log(rprice) ~ log(rprice) + tdiff,
         "both as endogenous and as an instrument"),
    list(log(packs) ~ log(rincome) | state | year | log(rprice) ~ tdiff, "too many"),
    list(log(packs) ~ log(rincome) ~ tdiff, "no endogenous"))
  for (b in bad) {
    err <- expect_error(foldlm(b[[1L]], d), class = "tolvane_error_argument")
    expect_match(conditionMessage(err), b[[2L]], fixed = TRUE)
  }
  args <- list(list(offset = quote(log(cpi)), what = "'offset'"),
               list(vcov = "HC7", what = "'vcov'"),
               list(dummy_levels = 3, what = "'dummy_levels'"),
               list(refine = TRUE, what = "'refine'"))
  for (a in args) {
    err <- expect_error(do.call(foldlm, c(list(log(packs) ~ log(rincome) | log(rprice) ~ tdiff, d),
                                          a[names(a) != "what"])), class = "tolvane_error_argument")
    expect_match(conditionMessage(err), a$what, fixed = TRUE)
  }
  fit <- foldlm(log(packs) ~ log(rincome) | state | log(rprice) ~ tdiff, d, subset = state != "AL")
  expect_error(residuals(fit, data = d), class = "tolvane_error_argument")
  # HC2 and HC3 need leverages, which absorbed effects do not give.
  expect_error(foldlm(log(packs) ~ log(rincome) | state | log(rprice) ~ tdiff, d, vcov = "HC3"),
               class = "tolvane_error_argument")
})

test_that("a fit leaves the caller's random stream and options as they were", {
  d <- iv_cigarettes()
  set.seed(7)
  before <- .Random.seed
  opts <- options()
  fit <- foldlm(log(packs) ~ log(rincome) | state | log(rprice) ~ tdiff, d, vcov = ~state)
  fit <- foldlm(log(packs) ~ log(rincome) | log(rprice) ~ tdiff, d, vcov = "HC3")
  expect_identical(.Random.seed, before)
  expect_identical(options(), opts)
})

test_that(paste("a formula as a string, and variables from the formula's environment, fit as with",
                "a data frame"), {
  d <- iv_cigarettes()
  ref <- AER::ivreg(log(packs) ~ log(rincome) + log(rprice) | log(rincome) + tdiff, data = d)
  from_string <- foldlm("log(packs) ~ log(rincome) | log(rprice) ~ tdiff", d)
  expect_rel(coef(from_string), coef(ref)[names(coef(from_string))])
  local({
    packs <- d$packs
    rincome <- d$rincome
    rprice <- d$rprice
    tdiff <- d$tdiff
    fit <- foldlm(log(packs) ~ log(rincome) | log(rprice) ~ tdiff, vcov = "HC1")
    expect_rel(coef(fit), coef(ref)[names(coef(fit))])
    expect_vcov(fit, sandwich::vcovHC(ref, type = "HC1"))
  })
})
