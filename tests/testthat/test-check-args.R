# The argument checks of the exported functions and methods: each bad
# argument (wrong type, NA, two values, out of range, a misspelt name in
# `...`) is a tolvane_error_argument whose message names the function the
# user called and the argument, and whose `argument` field is that argument.

# The condition `expr` raises, or a failure naming `what` when it raises none.
arg_error <- function(expr, what) {
  err <- tryCatch({
    force(expr)
    NULL
  }, error = function(e) e)
  if (is.null(err)) fail(sprintf("%s: no error", what))
  err
}

expect_arg_error <- function(expr, fun, arg, what) {
  err <- arg_error(expr, what)
  if (is.null(err)) return(invisible(NULL))
  expect_s3_class(err, "tolvane_error_argument")
  expect_s3_class(err, "tolvane_error")
  msg <- conditionMessage(err)
  expect_match(msg, sprintf("%s()", fun), fixed = TRUE, info = what)
  expect_match(msg, sprintf("'%s'", arg), fixed = TRUE, info = what)
  expect_identical(err$argument, arg, info = what)
}

d <- datasets::mtcars
lmfit <- foldlm(mpg ~ wt + hp, d)
glmfit <- foldglm(am ~ wt, d, binomial())
glm0fit <- foldglm(am ~ 1, d, binomial())
fefit <- foldlm(mpg ~ wt | cyl, d)
ivfit <- foldlm(mpg ~ wt | hp ~ qsec, d)
x <- cbind(1, as.matrix(d[, c("wt", "hp")]))
a_file <- withr::local_tempfile(lines = "x")

# One row per argument: the function the message names, the argument, a
# call taking the bad value `v`, and the bad values of each kind that apply.
bad_count <- list(type = "10", na = NA_real_, two = c(10, 20), range = 0)
bad_flag <- list(type = "yes", na = NA, two = c(TRUE, FALSE), range = 2)
bad_level <- list(type = "0.9", na = NA_real_, two = c(0.9, 0.95), range = 1)
argument_cases <- list(
  list("foldlm", "chunk_rows", function(v) foldlm(mpg ~ wt, d, chunk_rows = v), bad_count),
  list("foldlm", "tol", function(v) foldlm(mpg ~ wt, d, tol = v),
       list(type = "1e-7", na = NA_real_, two = c(0, 0.1), range = 1)),
  list("foldlm", "threads", function(v) foldlm(mpg ~ wt, d, threads = v),
       list(type = "2", na = NA_real_, two = c(1, 2), range = 1025)),
  list("foldlm", "timeout", function(v) foldlm(mpg ~ wt, d, timeout = v),
       list(type = "5", na = NA_real_, two = c(5, 6), range = -1)),
  list("foldlm", "retries", function(v) foldlm(mpg ~ wt, d, retries = v),
       list(type = "1", na = NA_real_, two = c(1, 2), range = -1)),
  list("foldlm", "refine", function(v) foldlm(mpg ~ wt, d, refine = v), bad_flag),
  list("foldlm", "progress", function(v) foldlm(mpg ~ wt, d, progress = v), bad_flag),
  list("foldlm", "xlev", function(v) foldlm(mpg ~ wt, d, xlev = v),
       list(type = "cyl", unnamed = list(c("4", "6")))),
  list("foldglm", "chunk_rows", function(v) foldglm(am ~ wt, d, binomial(), chunk_rows = v),
       bad_count),
  list("foldglm", "tol", function(v) foldglm(am ~ wt, d, binomial(), tol = v),
       list(type = "0", na = NA_real_, two = c(0, 0.1), range = -1)),
  list("foldglm", "cache", function(v) foldglm(am ~ wt, d, binomial(), cache = v), bad_flag),
  list("foldglm", "progress", function(v) foldglm(am ~ wt, d, binomial(), progress = v),
       bad_flag),
  list("foldglm", "retries", function(v) foldglm(am ~ wt, d, binomial(), retries = v),
       list(type = "1", na = NA_real_, range = 0.5)),
  list("foldglm", "start", function(v) foldglm(am ~ wt, d, binomial(), start = v),
       list(type = c("0", "0"), na = c(0, NA))),
  list("foldlm.fit", "intercept", function(v) foldlm.fit(x, d$mpg, intercept = v), bad_flag),
  list("foldlm.fit", "refine", function(v) foldlm.fit(x, d$mpg, refine = v), bad_flag),
  list("foldlm.fit", "tol", function(v) foldlm.fit(x, d$mpg, tol = v),
       list(type = "0", na = NA_real_, range = 2)),
  list("confint", "level", function(v) confint(lmfit, level = v), bad_level),
  list("confint", "level", function(v) confint(glmfit, level = v, method = "Wald"), bad_level),
  list("confint", "level", function(v) confint(fefit, level = v), bad_level),
  list("confint", "method", function(v) confint(glmfit, method = v),
       list(type = 1, na = NA_character_, range = "profle")),
  list("predict", "interval", function(v) predict(lmfit, d, interval = v),
       list(type = 1, na = NA_character_, range = "bogus")),
  list("predict", "level", function(v) predict(lmfit, d, interval = "confidence", level = v),
       bad_level),
  list("predict", "se.fit", function(v) predict(lmfit, d, se.fit = v), bad_flag),
  list("predict", "type", function(v) predict(glmfit, d, type = v),
       list(type = 2, na = NA_character_, range = "probability")),
  list("residuals", "chunk_rows", function(v) residuals(lmfit, d, chunk_rows = v), bad_count),
  list("residuals", "type", function(v) residuals(lmfit, d, type = v),
       list(type = 1, na = NA_character_, range = "studentized")),
  list("residuals", "type", function(v) residuals(glmfit, d, type = v),
       list(type = 1, na = NA_character_, range = "raw")),
  list("fitted", "chunk_rows", function(v) fitted(glmfit, d, chunk_rows = v), bad_count),
  list("hatvalues", "chunk_rows", function(v) hatvalues(lmfit, d, chunk_rows = v), bad_count),
  list("rstandard", "type", function(v) rstandard(glmfit, d, type = v),
       list(type = 1, range = "working")),
  list("weights", "type", function(v) weights(glmfit, d, type = v),
       list(type = 1, range = "response")),
  list("vcov", "chunk_rows", function(v) vcov(lmfit, vcov = "HC1", data = d, chunk_rows = v),
       bad_count),
  list("summary", "correlation", function(v) summary(lmfit, correlation = v), bad_flag),
  list("logLik", "REML", function(v) logLik(lmfit, REML = v), bad_flag),
  list("extractAIC", "k", function(v) extractAIC(lmfit, k = v),
       list(type = "2", na = NA_real_, two = c(2, 3), range = -1)),
  list("extractAIC", "scale", function(v) extractAIC(lmfit, scale = v),
       list(type = "0", na = NA_real_, range = -1)),
  list("drop1", "test", function(v) drop1(lmfit, test = v),
       list(type = 1, range = "Wald")),
  list("alias", "complete", function(v) alias(lmfit, complete = v), bad_flag),
  list("variable.names", "full", function(v) variable.names(lmfit, full = v), bad_flag),
  list("influence_measures", "chunk_rows", function(v) influence_measures(lmfit, d, v),
       bad_count),
  list("best_subsets", "nbest", function(v) best_subsets(lmfit, nbest = v), bad_count),
  list("best_subsets", "max_size", function(v) best_subsets(lmfit, max_size = v), bad_count),
  list("best_subsets", "max_columns", function(v) best_subsets(lmfit, max_columns = v),
       bad_count),
  list("stream_residuals", "file", function(v) stream_residuals(lmfit, d, file = v),
       list(type = 3, na = NA_character_, two = c("a.csv", "b.csv"), range = "")),
  list("stream_residuals", "callback", function(v) stream_residuals(lmfit, d, callback = v),
       list(type = "print", two = list(print, print))),
  list("summary", "dispersion", function(v) summary(glmfit, dispersion = v),
       list(type = "1", na = NA_real_, two = c(1, 2), range = -1)),
  list("predict", "se.fit", function(v) predict(glmfit, d, se.fit = v), bad_flag),
  list("drop1", "k", function(v) drop1(glmfit, k = v),
       list(type = "2", na = NA_real_, two = c(2, 3), range = -1)),
  list("plot", "bins", function(v) plot(lmfit, d, bins = v), bad_count),
  list("print", "digits", function(v) print(lmfit, digits = v),
       list(type = "3", na = NA_integer_, two = c(3, 4), range = 23)),
  list("print", "digits", function(v) print(summary(glmfit), digits = v),
       list(type = "3", na = NA_integer_, range = -1)),
  list("read_options", "delim", function(v) read_options(delim = v),
       list(type = 1, na = NA_character_, two = c(",", ";"), range = "||")),
  list("read_options", "guess_rows", function(v) read_options(guess_rows = v),
       list(type = "10", na = NA_real_, two = c(10, 20), range = 0)),
  list("read_options", "encoding", function(v) read_options(encoding = v),
       list(type = 1, na = NA_character_, two = c("UTF-8", "UTF-8"), range = "latin1")),
  list("foldlm", "read", function(v) foldlm(mpg ~ wt, d, read = list(delim = v)),
       list(type = 1, range = "||")),
  list("foldlm", "checkpoint",
       function(v) foldlm(mpg ~ wt, list(d[1:16, ], d[17:32, ]), checkpoint = v),
       list(type = 3, na = NA_character_, two = c("a", "b"), range = "",
            file = a_file)),
  list("foldglm", "cache_dir", function(v) foldglm(am ~ wt, d, binomial(), cache_dir = v),
       list(type = 3, na = NA_character_, two = c("a", "b"), range = "",
            absent = file.path(tempdir(), "no-such-directory"))),
  list("foldlm", "fixef_tol", function(v) foldlm(mpg ~ wt | cyl, d, fixef_tol = v),
       list(type = "1e-8", na = NA_real_, two = c(1e-8, 1e-9), range = 1)),
  list("foldlm", "drop_singletons", function(v) foldlm(mpg ~ wt | cyl, d, drop_singletons = v),
       bad_flag),
  list("foldlm", "dummy_levels", function(v) foldlm(mpg ~ wt | cyl, d, dummy_levels = v),
       list(type = "10", na = NA_real_, range = -1)),
  list("foldglm", "fixef_tol",
       function(v) foldglm(carb ~ wt | cyl, d, poisson(), fixef_tol = v),
       list(type = "1e-8", na = NA_real_, two = c(1e-8, 1e-9), range = 0)),
  list("foldglm", "fixef_max_passes",
       function(v) foldglm(carb ~ wt | cyl, d, poisson(), fixef_max_passes = v),
       list(type = "10", na = NA_real_, range = 0)),
  list("anova", "test", function(v) anova(foldlm(mpg ~ wt, d), lmfit, test = v),
       list(type = 1, na = NA_character_, range = "Wald")),
  list("anova", "scale", function(v) anova(foldlm(mpg ~ wt, d), lmfit, scale = v),
       list(type = "1", na = NA_real_, two = c(1, 2), range = -1)),
  list("anova", "test", function(v) anova(glmfit, test = v),
       list(type = 1, na = NA_character_, range = "Wald")),
  list("anova", "dispersion", function(v) anova(glm0fit, glmfit, dispersion = v),
       list(type = "1", na = NA_real_, range = -1)),
  list("influence", "do.coef", function(v) influence(lmfit, do.coef = v, data = d), bad_flag),
  list("influence", "do.coef", function(v) influence(glmfit, d, do.coef = v), bad_flag),
  list("summary", "fixef_k", function(v) summary(fefit, fixef_k = v),
       list(type = 1, na = NA_character_, range = "all")),
  list("profile", "alpha", function(v) profile(glmfit, alpha = v), bad_level),
  list("first_stage_f", "convention", function(v) first_stage_f(ivfit, convention = v),
       list(type = 1, na = NA_character_, two = c("ivreg", "ivreg"), range = "stata"))
)
if (requireNamespace("generics", quietly = TRUE)) {
  argument_cases <- c(argument_cases, list(
    list("tidy", "conf.int", function(v) generics::tidy(lmfit, conf.int = v), bad_flag),
    list("tidy", "conf.level",
         function(v) generics::tidy(glmfit, conf.int = TRUE, conf.level = v), bad_level),
    list("tidy", "exponentiate", function(v) generics::tidy(glmfit, exponentiate = v),
         bad_flag),
    list("tidy", "conf.level",
         function(v) generics::tidy(fefit, conf.int = TRUE, conf.level = v), bad_level),
    list("augment", "se_fit", function(v) generics::augment(lmfit, newdata = d, se_fit = v),
         bad_flag)))
}
if (requireNamespace("sandwich", quietly = TRUE)) {
  argument_cases <- c(argument_cases, list(
    list("vcovHC", "type", function(v) sandwich::vcovHC(lmfit, type = v, data = d),
         list(type = 3, na = NA_character_, range = "HC4")),
    list("vcovHC", "type", function(v) sandwich::vcovHC(glmfit, type = v, data = d),
         list(type = 3, na = NA_character_, range = "HC4"))))
}
if (requireNamespace("car", quietly = TRUE)) {
  argument_cases <- c(argument_cases, list(
    list("Anova", "type", function(v) car::Anova(lmfit, type = v),
         list(type = 2.5, na = NA_character_, range = "IV"))))
}
if (requireNamespace("DBI", quietly = TRUE)) {
  argument_cases <- c(argument_cases, list(
    list("db_source", "connect", function(v) db_source(connect = v, query = "SELECT 1"),
         list(type = "sqlite", two = list(function() 1, function() 2))),
    list("db_source", "table", function(v) db_source(connect = function() NULL, table = v),
         list(type = 1, na = NA_character_, two = c("a", "b"), range = ""))))
}

test_that("a bad argument of each kind is an argument error naming the function and argument", {
  for (case in argument_cases) {
    for (kind in names(case[[4L]])) {
      what <- sprintf("%s(%s = <%s>)", case[[1L]], case[[2L]], kind)
      expect_arg_error(case[[3L]](case[[4L]][[kind]]), case[[1L]], case[[2L]], what)
    }
  }
})

test_that("an unknown or misspelt argument in `...` is an error naming it, not ignored", {
  cases <- list(
    list("foldlm", "chunksize", quote(foldlm(mpg ~ wt, d, chunksize = 10))),
    list("foldglm", "chunksize", quote(foldglm(am ~ wt, d, binomial(), chunksize = 10))),
    list("vcov", "tpye", quote(vcov(lmfit, tpye = "HC1", data = d))),
    list("coef", "complete", quote(coef(lmfit, complete = FALSE))),
    list("coef", "foo", quote(coef(glmfit, foo = 1))),
    list("coef", "foo", quote(coef(fefit, foo = 1))),
    list("nobs", "foo", quote(nobs(lmfit, foo = 1))),
    list("deviance", "foo", quote(deviance(glmfit, foo = 1))),
    list("df.residual", "foo", quote(df.residual(fefit, foo = 1))),
    list("family", "lnk", quote(family(glmfit, lnk = "logit"))),
    list("sigma", "foo", quote(sigma(fefit, foo = 1))),
    list("logLik", "REML", quote(logLik(glmfit, REML = TRUE))),
    list("predict", "intervl", quote(predict(lmfit, d, intervl = "confidence"))),
    list("merge", "weight", quote(merge(lmfit, lmfit, weight = 2))),
    list("alias", "compleet", quote(alias(lmfit, compleet = TRUE))),
    list("extractAIC", "K", quote(extractAIC(lmfit, K = 3))),
    list("drop1", "tset", quote(drop1(lmfit, tset = "F"))),
    list("effects", "foo", quote(effects(lmfit, foo = 1))),
    list("labels", "foo", quote(labels(lmfit, foo = 1))),
    list("variable.names", "fulll", quote(variable.names(lmfit, fulll = TRUE))),
    list("anova", "tset", quote(anova(lmfit, tset = "F"))),
    list("add1", "tset", quote(add1(lmfit, ~ . + qsec, tset = "F"))),
    list("coef", "foo", quote(coef(foldlm(c(mpg, hp) ~ wt, d), foo = 1)))
  )
  if (requireNamespace("generics", quietly = TRUE)) {
    cases <- c(cases, list(list("glance", "foo", quote(generics::glance(lmfit, foo = 1))),
                           list("glance", "foo", quote(generics::glance(glmfit, foo = 1)))))
  }
  if (requireNamespace("car", quietly = TRUE)) {
    cases <- c(cases, list(list("vif", "foo", quote(car::vif(lmfit, foo = 1)))))
  }
  for (case in cases) {
    what <- deparse1(case[[3L]])
    err <- arg_error(eval(case[[3L]]), what)
    if (is.null(err)) next
    expect_s3_class(err, "tolvane_error_argument")
    expect_match(conditionMessage(err),
                 sprintf("%s(): unused argument '%s'", case[[1L]], case[[2L]]), fixed = TRUE,
                 info = what)
    expect_identical(err$argument, case[[2L]], info = what)
  }
  # A misspelling is named with the argument it resembles (an abbreviation
  # is R's partial matching of the argument, as for lm).
  expect_error(foldlm(mpg ~ wt, d, chunk_rwos = 10), "did you mean 'chunk_rows'",
               class = "tolvane_error_argument")
  expect_error(predict(lmfit, d, intervl = "confidence"), "did you mean 'interval'",
               class = "tolvane_error_argument")
  expect_equal(variable.names(lmfit, ful = TRUE), variable.names(lm(mpg ~ wt + hp, d), ful = TRUE))
  skip_if_not_installed("sandwich")
  expect_equal(vcov(lmfit, typ = "HC1", data = d),
               sandwich::vcovHC(lm(mpg ~ wt + hp, d), type = "HC1"), tolerance = 1e-10)
})

test_that("an argument refused deeper down is named with the function the user called", {
  cases <- list(
    list("foldglm", "family", quote(foldglm(am ~ wt, d, "binomal"))),
    list("merge", "y", quote(merge(lmfit, 1))),
    list("summary", "vcov", quote(summary(lmfit, vcov = "robust", data = d))),
    # confint() reads the covariance through vcov.foldlm(): still confint's.
    list("confint", "vcov", quote(confint(lmfit, vcov = "robust", data = d))),
    list("vcov", "type", quote(vcov(glmfit, vcov = ~ gear, type = "HC3", data = d))),
    list("foldlm", "xlev", quote(foldlm(mpg ~ wt, d, xlev = list(1)))),
    list("foldlm", "checkpoint", quote(foldlm(mpg ~ wt, d, checkpoint = tempdir()))),
    list("rblock", "R", quote(rblock("a", 1, matrix(1), 1))))
  for (case in cases) {
    what <- deparse1(case[[3L]])
    expect_arg_error(eval(case[[3L]]), case[[1L]], case[[2L]], what)
    err <- arg_error(eval(case[[3L]]), what)
    expect_match(conditionMessage(err), sprintf("^%s\\(\\): '%s'", case[[1L]], case[[2L]]),
                 info = what)
  }
})

test_that("a checked value is what the function then uses, as lm's and glm's methods take it", {
  ref <- lm(mpg ~ wt + hp, d)
  gref <- glm(am ~ wt, binomial(), d)
  # A whole number given as a double, a prefix of a choice, a level near 0 or 1.
  expect_equal(coef(foldlm(mpg ~ wt + hp, d, chunk_rows = 10, threads = 2)), coef(ref),
               tolerance = 1e-10)
  for (level in c(0.5, 0.999)) {
    expect_equal(confint(lmfit, level = level), confint(ref, level = level), tolerance = 1e-10)
  }
  expect_equal(predict(lmfit, d, interval = "pred", level = 0.8),
               predict(ref, d, interval = "prediction", level = 0.8), tolerance = 1e-10)
  expect_equal(predict(glmfit, d, type = "resp"), predict(gref, d, type = "response"),
               tolerance = 1e-8)
  expect_equal(residuals(glmfit, d, type = "pear"), residuals(gref, type = "pearson"),
               tolerance = 1e-8)
  expect_equal(extractAIC(lmfit, k = log(nrow(d))), extractAIC(ref, k = log(nrow(d))),
               tolerance = 1e-10)
  # anova() of one fit takes anova.lm's words for several (and ignores them,
  # as anova.lm does).
  expect_equal(anova(lmfit, test = "F")[["F value"]], anova(ref, test = "F")[["F value"]],
               tolerance = 1e-10)
  expect_equal(summary(glmfit, dispersion = 2)$coefficients,
               summary(gref, dispersion = 2)$coefficients, tolerance = 1e-6)
  # Arguments stats' own callers hand on are taken (step() asks nobs() for
  # use.fallback, sigma() may be given it).
  expect_identical(nobs(lmfit, use.fallback = TRUE), nobs(ref))
  expect_equal(sigma(lmfit, use.fallback = TRUE), sigma(ref), tolerance = 1e-10)
})

test_that("the checkers take what match.arg() takes and name what they reject", {
  choices <- c("deviance", "pearson", "working", "response")
  chk <- function(type = choices) tolvane:::check_match_arg(type)
  inputs <- list(choices, "deviance", "pear", "w", "resp", "p", "x", "", NA_character_, 1,
                 c("pearson", "working"), "Pearson")
  for (input in inputs) {
    ref <- tryCatch(match.arg(input, choices), error = function(e) e)
    got <- tryCatch(chk(input), error = function(e) e)
    info <- deparse1(input)
    if (inherits(ref, "error")) {
      expect_s3_class(got, "tolvane_error_argument")
      expect_match(conditionMessage(got), "^chk\\(\\): 'type' must be one of \"deviance\"",
                   info = info)
    } else {
      expect_identical(got, ref, info = info)
    }
  }
  expect_match(conditionMessage(arg_error(chk("pearsn"), "pearsn")), "did you mean \"pearson\"",
               fixed = TRUE)

  # Bounds: open and closed ends, and the types given back.
  count <- tolvane:::check_count
  number <- tolvane:::check_number
  f <- function(n) count(n, positive = TRUE, upper = 4)
  expect_identical(f(4), 4L)
  expect_identical(f(1L), 1L)
  for (bad in list(0, 5, 2.5, TRUE, 1e10, NULL)) {
    expect_error(f(bad), "^f\\(\\): 'n' must be one whole number from 1 to 4",
                 class = "tolvane_error_argument")
  }
  expect_identical(count(0), 0L)
  g <- function(p) number(p, lower = 0, upper = 1, open = "upper")
  expect_identical(g(0L), 0)
  expect_error(g(1), "'p' must be one number in \\[0, 1\\), not 1")
  expect_error(g(-1e-12), "'p' must be one number in \\[0, 1\\)")
  expect_error(g(Inf), "'p'")
  expect_identical(number(Inf, lower = 0), Inf)
  expect_error(number(Inf, finite = TRUE), "one number \\(finite\\)")
  expect_null(number(NULL, null_ok = TRUE))
  # The value given is shown as a value or as its type and length.
  expect_error(f(c(1, 2)), "not a double of length 2", fixed = TRUE)
  expect_error(f("3"), "not \"3\"", fixed = TRUE)
  expect_error(f(data.frame(a = 1)), "not a data.frame of length 1", fixed = TRUE)
})

test_that("formulas, directories, functions and named lists are checked as such", {
  form <- tolvane:::check_formula
  h <- function(f, sides = 2L) form(f, sides = sides)
  expect_equal(h("y ~ x"), y ~ x, ignore_attr = TRUE)
  here <- new.env()
  expect_identical(environment(form("y ~ x", env = here)), here)
  expect_error(h(~ x), "^h\\(\\): 'f' must have a response", class = "tolvane_error_argument")
  expect_error(h(y ~ x, sides = 1L), "must be a one-sided formula")
  expect_identical(h(~ g, sides = 1L), ~ g)
  expect_error(h("y ~"), "'f' cannot be read as a formula")
  expect_error(h(42), "'f' must be a formula, not 42")

  dir_check <- tolvane:::check_dir
  file <- withr::local_tempfile(lines = "x")
  expect_identical(dir_check(tempdir(), must_exist = TRUE), tempdir())
  expect_error(dir_check(file), "names a file, not a directory", class = "tolvane_error_argument")
  expect_error(dir_check(file.path(tempdir(), "no-such-dir-here"), must_exist = TRUE),
               "names a directory that does not exist")
  expect_error(dir_check(c("a", "b")), "must be the path of one directory")
  expect_null(dir_check(NULL, null_ok = TRUE))

  fun_check <- tolvane:::check_function
  expect_identical(fun_check(print), print)
  expect_error(fun_check("print", args = c("rows", "where")),
               "must be a function(rows, where), not \"print\"", fixed = TRUE)

  named <- tolvane:::check_named_list
  expect_identical(named(list(a = 1)), list(a = 1))
  expect_identical(named(list()), list())
  expect_error(named(list(1, b = 2)), "must be a named list")
  expect_error(named(c(a = 1)), "must be a named list")
})

test_that("a rejected argument leaves the caller's objects and options as they were", {
  before <- list(d = d, lmfit = lmfit, opts = options())
  for (case in argument_cases[1:8]) try(case[[3L]](case[[4L]][[1L]]), silent = TRUE)
  expect_identical(list(d = d, lmfit = lmfit, opts = options()), before)
})
