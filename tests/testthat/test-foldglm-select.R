# Refits and model selection of foldglm fits against glm()'s: update() with
# a formula, data = or more rows, drop1(), add1(), anova() of one fit,
# extractAIC() and step(), from a data frame, a CSV file sorted by a factor
# in small chunks, SQLite and a two-worker cluster.

select_cases <- function() {
  esoph_plain <- datasets::esoph
  for (v in c("agegp", "alcgp", "tobgp")) esoph_plain[[v]] <- factor(as.character(esoph_plain[[v]]))
  list(
    list(name = "Mroz logistic", data = carData::Mroz, sort = "lfp",
         formula = lfp ~ k5 + k618 + age + wc + hc + lwg + inc, family = binomial(),
         small = lfp ~ k5 + age, add = ~ . + wc + lwg + inc + k5:age, test = "LRT"),
    list(name = "Pima.tr logistic", data = MASS::Pima.tr, sort = "type",
         formula = type ~ npreg + glu + bp + skin + bmi + ped + age, family = binomial(),
         small = type ~ glu, add = ~ . + bmi + ped + age, test = "Chisq"),
    list(name = "InsectSprays poisson", data = datasets::InsectSprays, sort = "spray",
         formula = count ~ spray, family = poisson(), small = count ~ 1, add = ~ . + spray,
         test = "LRT"),
    list(name = "esoph cbind binomial", data = esoph_plain, sort = "alcgp",
         formula = cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, family = binomial(),
         small = cbind(ncases, ncontrols) ~ agegp, add = ~ . + tobgp + alcgp, test = "LRT"),
    list(name = "cats Gamma (F tests)", data = MASS::cats, sort = "Sex",
         formula = Hwt ~ Bwt * Sex, family = Gamma(link = "log"), small = Hwt ~ Sex,
         add = ~ . + Bwt + Bwt:Sex, test = "F")
  )
}

sorted_rows <- function(case) {
  d <- case$data[order(case$data[[case$sort]]), , drop = FALSE]
  rownames(d) <- NULL
  d
}

# A fit of `formula` from `source` over the rows `d`; sources are opened
# in `env` and closed when it ends.  Refits evaluate the fit's call again
# where step() or update() was called, as glm's do: the frame `d`, the
# family and the cluster `cl` are found there.
select_fit <- function(formula, family, d, source, env, cl = NULL) {
  switch(source,
    frame = foldglm(formula, d, family),
    csv = {
      path <- withr::local_tempfile(fileext = ".csv", .local_envir = env)
      utils::write.csv(d, path, row.names = FALSE)
      foldglm(formula, path, family, chunk_rows = 29L)
    },
    sqlite = {
      con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
      withr::defer(DBI::dbDisconnect(con), envir = env)
      plain <- d
      for (v in names(plain)) if (is.factor(plain[[v]])) plain[[v]] <- as.character(plain[[v]])
      DBI::dbWriteTable(con, "rows", plain)
      foldglm(formula, db_source(con, query = "SELECT * FROM rows"), family, chunk_rows = 40L)
    },
    cluster = foldglm(formula, d, family, cluster = cl))
}

test_that("drop1, add1, anova, extractAIC and step equal glm's on every source", {
  skip_if_not_installed("carData")
  skip_if_not_installed("RSQLite")
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  here <- environment()
  for (case in select_cases()) {
    d <- sorted_rows(case)
    family <- case$family
    formula <- case$formula
    smaller <- case$small
    environment(formula) <- environment(smaller) <- here
    ref <- glm(formula, family, d)
    ref_small <- glm(smaller, family, d)
    quiet <- function(expr) suppressWarnings(expr)  # F tests of binomial fits warn, as glm's
    for (source in c("frame", "csv", "sqlite", "cluster")) {
      env <- environment()
      label <- paste(case$name, "from", source)
      fit <- select_fit(formula, family, d, source, env, cl)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
      expect_equal(extractAIC(fit), extractAIC(ref), tolerance = 1e-8, label = label)
      expect_equal(extractAIC(fit, k = log(nobs(fit))), extractAIC(ref, k = log(nobs(ref))),
                   tolerance = 1e-8, label = label)
      expect_equal(quiet(drop1(fit, test = case$test)), quiet(drop1(ref, test = case$test)),
                   tolerance = 1e-7, ignore_attr = "passes", label = paste(label, "drop1"))
      expect_equal(anova(fit, test = case$test), anova(ref, test = case$test),
                   tolerance = 1e-7, ignore_attr = "passes", label = paste(label, "anova"))
      small <- select_fit(smaller, family, d, source, env, cl)
      expect_equal(quiet(add1(small, case$add, test = case$test)),
                   quiet(add1(ref_small, case$add, test = case$test)),
                   tolerance = 1e-7, ignore_attr = "passes", label = paste(label, "add1"))
      for (direction in c("backward", "both")) {
        stepped <- step(fit, trace = 0, direction = direction)
        ref_stepped <- step(ref, trace = 0, direction = direction)
        expect_equal(formula(stepped), formula(ref_stepped), ignore_attr = TRUE,
                     label = paste(label, "step", direction))
        expect_equal(coef(stepped), coef(ref_stepped), tolerance = 1e-7, label = label)
        expect_equal(stepped$anova, ref_stepped$anova, tolerance = 1e-7, ignore_attr = TRUE,
                     label = label)
      }
      forward <- step(small, scope = list(lower = smaller, upper = formula),
                      direction = "forward", trace = 0)
      ref_forward <- step(ref_small, scope = list(lower = smaller, upper = formula),
                          direction = "forward", trace = 0)
      expect_equal(formula(forward), formula(ref_forward), ignore_attr = TRUE,
                   label = paste(label, "forward step"))
      withr::deferred_run(env)
    }
  }
})

test_that("update() refits where glm's update refits, and folds more rows from glm's start", {
  skip_if_not_installed("carData")
  d <- sorted_rows(select_cases()[[1L]])
  f <- lfp ~ k5 + age + wc + lwg + inc
  ref <- glm(f, binomial(), d)
  path <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  other <- d[seq(1L, nrow(d), by = 2L), ]
  from_file <- foldglm(f, path, binomial(), chunk_rows = 50L)
  from_frame <- foldglm(f, d, binomial())
  cases <- list(
    list("a new formula, the fit's own file", update(from_file, . ~ . - wc + hc),
         update(ref, . ~ . - wc + hc)),
    list("a new formula, the fit's own frame", update(from_frame, . ~ . + k618),
         update(ref, . ~ . + k618)),
    list("data = other rows", update(from_file, data = other), update(ref, data = other)),
    list("data = and a formula", update(from_frame, . ~ . - inc, data = other),
         update(ref, . ~ . - inc, data = other)),
    list("another family", update(from_frame, family = binomial("probit")),
         update(ref, family = binomial("probit"))))
  for (case in cases) {
    expect_s3_class(case[[2L]], "foldglm")
    expect_equal(coef(case[[2L]]), coef(case[[3L]]), tolerance = 1e-8, label = case[[1L]])
    expect_equal(deviance(case[[2L]]), deviance(case[[3L]]), tolerance = 1e-8, label = case[[1L]])
    expect_equal(nobs(case[[2L]]), nobs(case[[3L]]), label = case[[1L]])
  }
  # The file sorted by the response: its first part holds one value only,
  # whose fit runs off; the rows folded in are fitted with all rows from
  # the family's start, as glm() fits them.
  first <- d$lfp == "no"
  degenerate <- suppressWarnings(foldglm(f, d[first, ], binomial()))
  more <- update(degenerate, d[!first, ])
  expect_equal(coef(more), coef(glm(f, binomial(), rbind(d[first, ], d[!first, ]))),
               tolerance = 1e-8)
  expect_true(more$converged)
  expect_error(update(from_frame), "nothing to change", class = "tolvane_error_argument")
  expect_error(update(from_frame, d, data = d), "not both", class = "tolvane_error_argument")
  expect_error(update(from_frame, d[1:10, ], family = poisson()), "more_rows",
               class = "tolvane_error_argument")
})

test_that("start is checked by length and by names, and named values go to their columns", {
  d <- carData::Mroz
  f <- lfp ~ k5 + age + wc
  ref_start <- c(0.1, -0.5, 0, 0.2)
  ref <- glm(f, binomial(), d, start = ref_start)
  named <- stats::setNames(rev(ref_start), rev(c("(Intercept)", "k5", "age", "wcyes")))
  fit <- foldglm(f, d, binomial(), start = named)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_identical(fit$iter, ref$iter)
  bad <- list(
    list(c(0, 1), "length of 'start' should equal 4"),
    list(c(a = 0, k5 = 0, age = 0, wcyes = 0), "names 'a', which are not columns"),
    list(c(k5 = 0, age = 0), "has 2 values for the 4 columns"),
    list(c(0, NA, 0, 0), "without NA"))
  for (b in bad) {
    expect_error(foldglm(f, d, binomial(), start = b[[1L]]), b[[2L]],
                 class = "tolvane_error_argument")
  }
})

test_that("selection over the fit's rows needs rows it can find, and refuses what it cannot do", {
  d <- carData::Mroz
  fit_rows <- function(f) {
    rows <- d
    foldglm(f, rows, binomial())
  }
  fit <- fit_rows(lfp ~ k5 + age)
  expect_error(drop1(fit), "cannot be found.*data =", class = "tolvane_error_argument")
  expect_equal(drop1(fit, data = d), drop1(glm(lfp ~ k5 + age, binomial(), d)), tolerance = 1e-7,
               ignore_attr = "passes")
  expect_error(drop1(fit, data = d, test = "Rao"), "Rao", class = "tolvane_error_argument")
  expect_error(drop1(fit, data = d, scope = ~ wc), "scope is not a subset")
  expect_error(add1(fit, data = d), "no terms in scope")
  # Other rows than the fitted ones are an error, not a table of them.
  expect_error(drop1(fit, data = d[-1, ]), "rows", class = "tolvane_error_data")
})
