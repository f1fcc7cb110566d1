# Model selection from the factor (drop1, step, update with a formula,
# likelihoods) against lm and stats on the same rows.

tol <- 1e-10

test_that("drop1, extractAIC, AIC, BIC and logLik equal lm's for every case and source", {
  for_each_case(function(label, case, fc) {
    for (test in c("none", "F", "Chisq")) {
      expect_equal(drop1(fc$fit, test = test), drop1(fc$ref, test = test), tolerance = tol,
                   label = paste(label, test))
    }
    expect_equal(drop1(fc$fit, scale = 2, test = "F"), drop1(fc$ref, scale = 2, test = "F"),
                 tolerance = tol, label = label)
    expect_equal(extractAIC(fc$fit, k = log(nobs(fc$ref))),
                 extractAIC(fc$ref, k = log(nobs(fc$ref))), tolerance = tol, label = label)
    expect_equal(sigma(fc$fit), sigma(fc$ref), tolerance = tol, label = label)
    if (fc$weighted && is.null(fc$fit$sum_log_weights)) {
      expect_error(logLik(fc$fit), "sum of log weights")
    } else {
      for (reml in c(FALSE, TRUE)) {
        expect_equal(logLik(fc$fit, REML = reml), logLik(fc$ref, REML = reml),
                     tolerance = tol, label = label)
      }
      expect_equal(AIC(fc$fit), AIC(fc$ref), tolerance = tol, label = label)
      expect_equal(BIC(fc$fit), BIC(fc$ref), tolerance = tol, label = label)
    }
  })
})

test_that("step() backwards takes lm's path to lm's final model", {
  for_each_case(function(label, case, fc) {
    for (k in c(2, log(nobs(fc$ref)))) {
      ours <- step(fc$fit, trace = 0, k = k)
      theirs <- step(fc$ref, trace = 0, k = k)
      expect_equal(ours$anova, theirs$anova, tolerance = tol, label = label)
      expect_equal(formula(ours), formula(theirs), label = label)
      expect_equal(coef(ours), coef(theirs), tolerance = tol, label = label)
      expect_equal(vcov(ours), vcov(theirs), tolerance = tol, label = label)
    }
  })
})

test_that("a submodel from the factor equals lm on the submodel, aliasing included", {
  d <- mtcars
  d$cylf <- factor(d$cyl)
  d$wt2 <- 2 * d$wt
  d$hp_wt <- d$hp + d$wt
  full <- foldlm(mpg ~ wt + hp + wt2 + hp_wt + cylf * am, d)
  cases <- list(
    ". ~ . - cylf:am",
    ". ~ . - wt",                # wt2 is no longer aliased on wt, hp_wt stays aliased
    ". ~ . - wt - hp",           # hp_wt becomes estimable
    ". ~ . - 1",                 # numeric columns only after this one
    "~ . - cylf:am - cylf",      # a string, as step() passes it
    ". ~ hp + wt"                # another order of the same columns
  )
  for (change in cases[-4]) {
    f <- update.formula(formula(full), as.formula(change))
    sub <- update(full, change)
    ref <- lm(f, d)
    expect_equal(coef(sub), coef(ref), tolerance = tol, label = change)
    expect_equal(vcov(sub), vcov(ref), tolerance = tol, label = change)
    expect_equal(summary(sub)$r.squared, summary(ref)$r.squared, tolerance = tol, label = change)
    expect_equal(summary(sub)$fstatistic, summary(ref)$fstatistic, tolerance = tol, label = change)
    expect_equal(deviance(sub), deviance(ref), tolerance = tol, label = change)
    expect_equal(suppressWarnings(predict(sub, d[1:5, ], se.fit = TRUE))[1:2],
                 suppressWarnings(predict(ref, d[1:5, ], se.fit = TRUE))[1:2],
                 tolerance = tol, label = change)
    expect_equal(formula(sub), f)
  }
  numeric_fit <- foldlm(mpg ~ wt + hp, d)
  no_int <- update(numeric_fit, . ~ . - 1)
  expect_equal(summary(no_int)$r.squared, summary(lm(mpg ~ wt + hp - 1, d))$r.squared,
               tolerance = tol)
  expect_equal(coef(no_int), coef(lm(mpg ~ wt + hp - 1, d)), tolerance = tol)
  # Without the intercept a factor is coded by indicators: not the fit's
  # columns, so the call's data are read again, as lm's update() does.
  expect_equal(coef(update(full, . ~ . - 1)), coef(lm(update.formula(formula(full), . ~ . - 1), d)),
               tolerance = tol)
})

test_that(paste("a formula the factor cannot give refits on the call's data, from every source,",
                "or on data ="), {
  skip_if_not_installed("RSQLite")
  d <- MASS::birthwt
  d$race <- factor(d$race, labels = c("white", "black", "other"))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  withr::defer(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "births", d)
  fits <- list(frame = foldlm(bwt ~ lwt + smoke, d),
               csv = foldlm(bwt ~ lwt + smoke, csv, chunk_rows = 47L),
               db = foldlm(bwt ~ lwt + smoke, db_source(con, table = "births"), chunk_rows = 53L))
  # lm on the rows as each source gives them back (a file's and a table's
  # strings are factors of sorted levels).
  ref_data <- list(frame = d, csv = utils::read.csv(csv), db = DBI::dbReadTable(con, "births"))
  changes <- c(". ~ . + age", "log(bwt) ~ .", ". ~ . + I(lwt^2)", ". ~ . + race",
               ". ~ . - 1 + race")
  for (src in names(fits)) {
    fit <- fits[[src]]
    for (change in changes) {
      f <- update.formula(bwt ~ lwt + smoke, as.formula(change))
      ref <- lm(f, ref_data[[src]])
      label <- sprintf("%s: update(fit, %s)", src, change)
      refit <- update(fit, as.formula(change))
      expect_equal(unname(coef(refit)), unname(coef(ref)), tolerance = tol, label = label)
      expect_equal(deviance(refit), deviance(ref), tolerance = tol, label = label)
      expect_equal(formula(refit), f, label = label)
      # The new fit's call names the data as the fit's did, so it can be updated again.
      expect_identical(refit$call$data, fit$call$data, label = label)
      again <- update(refit, . ~ . + ht)
      expect_equal(unname(coef(again)),
                   unname(coef(lm(update.formula(f, . ~ . + ht), ref_data[[src]]))),
                   tolerance = tol, label = label)
    }
  }
  fit <- fits$frame
  # data = refits on those rows, with a new formula or alone, as for lm.
  expect_equal(coef(update(fit, . ~ . + age, data = d[1:120, ])),
               coef(lm(bwt ~ lwt + smoke + age, d[1:120, ])), tolerance = tol)
  expect_equal(coef(update(fit, data = d[1:20, ])), coef(lm(bwt ~ lwt + smoke, d[1:20, ])),
               tolerance = tol)
  unevaluated <- update(fit, . ~ . + age, evaluate = FALSE)
  expect_equal(coef(eval(unevaluated)), coef(lm(bwt ~ lwt + smoke + age, d)), tolerance = tol)
  expect_identical(unevaluated$data, quote(d))
  # Data that cannot be found again, and a fit with rows beyond its call's
  # data, need data =.
  gone <- local({
    rows <- d
    fit <- foldlm(bwt ~ lwt, rows)
    rm(rows)
    fit
  })
  expect_error(update(gone, . ~ . + age), "data \\(rows\\) cannot be found.*give data =",
               class = "tolvane_error_argument")
  grown <- update(foldlm(bwt ~ lwt, d[1:100, ]), d[101:189, ])
  expect_error(update(grown, . ~ . + age), "rows folded in.*give data =",
               class = "tolvane_error_argument")
  expect_equal(coef(update(grown, . ~ . + age, data = d)), coef(lm(bwt ~ lwt + age, d)),
               tolerance = tol)
  merged <- merge(foldlm(bwt ~ lwt, d[1:100, ]), foldlm(bwt ~ lwt, d[101:189, ]))
  expect_error(update(merged, . ~ . + age), "rows folded in", class = "tolvane_error_argument")
  # A submodel of a grown fit has all its rows too.
  sub_of_grown <- update(update(foldlm(bwt ~ lwt + smoke, d[1:100, ]), d[101:189, ]), . ~ . - smoke)
  expect_equal(nobs(sub_of_grown), 189)
  expect_error(update(sub_of_grown, . ~ . + age), "give data =", class = "tolvane_error_argument")
  # So are data changed since the fit.
  changing <- d
  fit_changing <- foldlm(bwt ~ lwt, changing)
  changing <- changing[1:50, ]
  expect_error(update(fit_changing, . ~ . + age), "hold 50 rows now, but the fit read 189",
               class = "tolvane_error_argument")
  expect_error(update(fit, d, data = d), "not both")
  expect_error(update(fit), "is missing")
  expect_error(update(fit, . ~ . - lwt, nonsense = 1), "unused argument")
})

test_that("rows given to a submodel are folded into its full model", {
  d <- MASS::Boston
  full <- foldlm(medv ~ crim + zn + rm + lstat, d[1:300, ])
  sub <- update(full, . ~ . - zn)
  grown <- update(sub, d[301:506, ])
  expect_equal(coef(grown), coef(lm(medv ~ crim + rm + lstat, d)), tolerance = tol)
  expect_equal(formula(grown), medv ~ crim + rm + lstat)
  expect_equal(coef(update(grown, . ~ . - crim)), coef(lm(medv ~ rm + lstat, d)),
               tolerance = tol)
  # The fit given to update() is left as it was.
  expect_equal(nobs(sub), 300)
  expect_equal(coef(sub), coef(lm(medv ~ crim + rm + lstat, d[1:300, ])), tolerance = tol)
})

test_that("update(evaluate = FALSE) gives a call that evaluates to the submodel", {
  fit <- foldlm(mpg ~ wt + hp + qsec, mtcars)
  call <- update(fit, ~ . - qsec, evaluate = FALSE)
  expect_true(is.call(call))
  expect_equal(coef(eval(call)), coef(lm(mpg ~ wt + hp, mtcars)), tolerance = tol)
})

test_that("effects, alias, dummy.coef and nobs follow lm", {
  d <- mtcars
  d$cylf <- factor(d$cyl)
  d$gearf <- factor(d$gear)
  d$wt2 <- 3 * d$wt - d$hp
  f <- mpg ~ wt + hp + wt2 + cylf + gearf
  fit <- foldlm(f, d)
  ref <- lm(f, d)
  # Effects are defined up to the signs of the triangle's diagonal: compare
  # both with the diagonal made positive.
  eff <- effects(fit) * sign(diag(estimable_factor(fit)$R))
  r <- ref$qr
  expect_equal(unclass(unname(eff)), unname(effects(ref)[seq_len(ref$rank)] *
                                              sign(diag(r$qr))[seq_len(ref$rank)]),
               tolerance = tol)
  expect_equal(names(effects(fit)), names(coef(ref))[!is.na(coef(ref))])
  plain <- function(m) structure(as.numeric(m), dim = dim(m), dimnames = dimnames(m))
  expect_equal(plain(alias(fit)$Complete), plain(alias(ref)$Complete), tolerance = 1e-8)
  ref2 <- lm(mpg ~ wt + hp + cylf + gearf, d)
  fit2 <- foldlm(mpg ~ wt + hp + cylf + gearf, d)
  expect_equal(dummy.coef(fit2), dummy.coef(ref2), tolerance = tol)
  w <- warpbreaks
  w$x <- seq_len(nrow(w))
  for (f in list(breaks ~ wool * tension, breaks ~ x + wool:tension + tension)) {
    expect_equal(dummy.coef(foldlm(f, w)), dummy.coef(lm(f, w)), tolerance = tol)
  }
  expect_null(alias(fit2)$Complete)
  expect_equal(nobs(fit), nobs(ref))
})

test_that("weighted log-likelihoods use the sum of log weights kept while folding", {
  fit <- foldlm(mpg ~ wt + hp, mtcars, weights = ~ qsec)
  skip_if(is.null(fit$sum_log_weights), "fits do not keep the sum of log weights yet")
  ref <- lm(mpg ~ wt + hp, mtcars, weights = qsec)
  expect_equal(logLik(fit), logLik(ref), tolerance = tol)
  expect_equal(AIC(fit), AIC(ref), tolerance = tol)
  expect_equal(BIC(fit), BIC(ref), tolerance = tol)
})

test_that("a submodel grows with its full model when new rows bring new levels", {
  d <- data.frame(x = seq(0, 1, length.out = 60), g = rep(c("a", "b", "c"), 20))
  d$y <- 1 + 2 * d$x + c(a = 0, b = 1, c = -1)[d$g] + sin(seq_len(60))
  chunks <- function(rows) {
    i <- 0L
    function() {
      i <<- i + 1L
      if (i > 1L) NULL else rows
    }
  }
  # A stream (not a data frame) keeps its factor levels open.
  first <- foldlm(y ~ x + g, chunks(d[d$g != "c", ]))
  sub <- update(first, . ~ . - x)
  grown <- update(sub, chunks(d[d$g == "c", ]))
  expect_equal(coef(grown), coef(lm(y ~ g, rbind(d[d$g != "c", ], d[d$g == "c", ]))),
               tolerance = tol)
})

test_that("submodels and step keep data-dependent bases and offsets", {
  skip_if_not_installed("AER")
  e <- new.env()
  utils::data("CPS1985", package = "AER", envir = e)
  d <- e$CPS1985
  forms <- list(log(wage) ~ poly(experience, 2) + splines::ns(education, 3) + gender + union,
                log(wage) ~ education * gender + experience:union + offset(log(age)))
  for (f in forms) {
    fit <- foldlm(f, d)
    ref <- lm(f, d)
    for (term in attr(terms(ref), "term.labels")) {
      change <- as.formula(paste(". ~ . -", term))
      sub <- tryCatch(update(fit, change), error = function(e) e)
      if (inherits(sub, "error")) {
        # A main effect under an interaction: lm recodes the interaction.
        expect_match(conditionMessage(sub), "not a selection of the fit's columns")
        next
      }
      theirs <- update(ref, change)
      expect_equal(coef(sub), coef(theirs), tolerance = tol, label = term)
      expect_equal(predict(sub, d[1:9, ]), predict(theirs, d[1:9, ]), tolerance = tol,
                   label = term)
    }
    expect_equal(step(fit, trace = 0)$anova, step(ref, trace = 0)$anova, tolerance = tol)
  }
})

test_that("best_subsets finds the subsets an exhaustive search of lm fits finds", {
  d <- mtcars
  preds <- c("cyl", "disp", "hp", "drat", "wt", "qsec", "am")
  f <- as.formula(paste("mpg ~", paste(preds, collapse = " + ")))
  fit <- foldlm(f, d)
  best <- best_subsets(fit, nbest = 2)
  for (k in seq_along(preds)) {
    sets <- utils::combn(preds, k, simplify = FALSE)
    rss <- vapply(sets, function(s) deviance(lm(reformulate(s, "mpg"), d)), 1)
    top <- order(rss)[seq_len(min(2, length(rss)))]
    ours <- best[best$size == k + 1, ]
    expect_equal(ours$rss, rss[top], tolerance = tol)
    expect_equal(ours$columns, vapply(sets[top], paste, "", collapse = " + "))
    ref <- lm(reformulate(sets[[top[1]]], "mpg"), d)
    expect_equal(ours$adj.r.squared[1], summary(ref)$adj.r.squared, tolerance = tol)
    # The criterion differs from BIC() by constants only.
    n <- nrow(d)
    expect_equal(ours$bic[1], BIC(ref) - n * (log(2 * pi) + 1) - log(n), tolerance = tol)
  }
  expect_error(best_subsets(fit, max_columns = 3), "exhaustive search")
})

test_that("submodels of fits over disjoint rows merge into the submodel of all rows", {
  a <- foldlm(mpg ~ wt + hp + qsec, mtcars[1:16, ])
  b <- foldlm(mpg ~ wt + hp + qsec, mtcars[17:32, ])
  merged <- merge(update(a, . ~ . - hp), update(b, . ~ . - hp))
  expect_equal(coef(merged), coef(lm(mpg ~ wt + qsec, mtcars)), tolerance = tol)
  expect_equal(nobs(merged), 32)
  expect_error(merge(update(a, . ~ . - hp), update(b, . ~ . - qsec)), "different models")
})
