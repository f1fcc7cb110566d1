# Several responses in one fit (R/mlm.R): foldlm(cbind(y1, y2) ~ x) against
# lm()'s "mlm" on the same rows, through a data frame, a CSV file read in
# small chunks, partitions that see different levels and a chunk function
# counted to be read once.

mlm_tests <- c("Pillai", "Wilks", "Hotelling-Lawley", "Roy")

# stats' mlm methods stop for a weighted fit; the same lm() fit with its
# residuals weighted and its weights dropped is what they would give (its
# effects are the weighted fit's already).
weighted_as_unweighted <- function(ref) {
  if (is.null(ref$weights)) return(ref)
  ref$residuals <- ref$residuals * sqrt(ref$weights)
  ref$weights <- NULL
  ref
}

# Everything a fit of cbind() responses answers, against lm() on ref_data.
expect_mlm_matches_lm <- function(fit, ref, newdata, label) {
  expect_s3_class(fit, "foldlm_mlm")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9, label = label)
  plain <- weighted_as_unweighted(ref)
  expect_equal(vcov(fit), vcov(plain), tolerance = 1e-9, label = label)
  expect_equal(vcov(fit, complete = FALSE), vcov(plain, complete = FALSE), tolerance = 1e-9,
               label = label)
  expect_equal(SSD(fit)$SSD, SSD(plain)$SSD, tolerance = 1e-9, label = label)
  expect_equal(estVar(fit), estVar(plain), tolerance = 1e-9, label = label)
  expect_identical(SSD(fit)$df, SSD(plain)$df)
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-9, label = label)
  expect_identical(nobs(fit), nobs(ref))
  # (the weights are no variable of the fit's terms; lm() lists them among
  # the data's classes; an offset is folded with the responses, so the
  # fit's terms are those of the right-hand side without it)
  tt <- terms(ref)
  if (!is.null(attr(tt, "offset")) || !is.null(ref$call$offset)) {
    tt <- stats::terms(stats::update(stats::formula(ref), . ~ . - offset(log(disp))))
  }
  expect_identical(attr(terms(fit), "term.labels"), attr(tt, "term.labels"), label = label)
  if (is.null(ref$offset)) {
    expect_equal(terms(fit), tt, ignore_attr = c(".Environment", "dataClasses"), label = label)
    classes <- attr(terms(fit), "dataClasses")
    expect_identical(classes, attr(tt, "dataClasses")[names(classes)], label = label)
  }
  expect_equal(formula(fit), formula(ref), ignore_attr = TRUE, label = label)
  expect_identical(df.residual(fit), df.residual(ref))
  s <- summary(fit)
  r <- summary(ref)
  expect_s3_class(s, "listof")
  expect_identical(names(s), names(r))
  # A weighted fit's sigma is its summary's (stats' sigma() of a weighted
  # mlm takes the unweighted residuals).
  expect_equal(sigma(fit), vapply(r, function(x) x$sigma, 1), tolerance = 1e-9,
               ignore_attr = TRUE, label = label)
  expect_identical(names(sigma(fit)), colnames(coef(ref)))
  if (is.null(ref$weights)) expect_equal(sigma(fit), sigma(ref), tolerance = 1e-9, label = label)
  for (j in seq_along(r)) {
    what <- paste(label, names(r)[j])
    expect_equal(coef(s[[j]]), coef(r[[j]]), tolerance = 1e-9, label = what)
    expect_equal(s[[j]]$sigma, r[[j]]$sigma, tolerance = 1e-9, label = what)
    expect_equal(c(s[[j]]$r.squared, s[[j]]$adj.r.squared),
                 c(r[[j]]$r.squared, r[[j]]$adj.r.squared), tolerance = 1e-9, label = what)
    expect_equal(s[[j]]$fstatistic, r[[j]]$fstatistic, tolerance = 1e-9, label = what)
  }
  expect_equal(confint(fit), confint(plain), tolerance = 1e-9, label = label)
  parm <- rownames(vcov(plain))[c(2L, length(coef(plain)))]
  expect_equal(confint(fit, parm, level = 0.9), confint(plain, parm, level = 0.9),
               tolerance = 1e-9, label = label)
  # (a rank-deficient fit warns, as lm() does: the aliased case checks it)
  expect_equal(suppressWarnings(predict(fit, newdata)), suppressWarnings(predict(ref, newdata)),
               tolerance = 1e-9, label = label)
  for (test in mlm_tests) {
    expect_equal(anova(fit, test = test), anova(plain, test = test), tolerance = 1e-8,
                 label = paste(label, test))
  }
}

mlm_cases <- function() {
  iris_c <- iris
  iris_c$Species <- as.character(iris_c$Species)
  cars <- mtcars
  cars$qsec[c(4, 19, 30)] <- NA
  list(
    list(label = "iris", data = iris_c,
         f = cbind(Sepal.Length, Sepal.Width) ~ Species + Petal.Length,
         # partitions: setosa and versicolor, then virginica alone
         first = iris_c$Species != "virginica", args = list()),
    list(label = "mtcars", data = mtcars, f = cbind(mpg, qsec, hp) ~ wt + factor(cyl),
         first = mtcars$cyl != 8, args = list()),
    # rows of weight zero among them
    list(label = "weighted", data = mtcars, f = cbind(mpg, qsec, hp) ~ wt + factor(cyl),
         first = mtcars$cyl == 4, args = list(weights = quote(disp * (carb != 1)))),
    list(label = "subset", data = iris_c,
         f = cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Species * Petal.Length,
         first = iris_c$Species == "setosa", args = list(subset = quote(Sepal.Width > 2.6))),
    list(label = "NA in one response", data = cars, f = cbind(mpg, qsec) ~ wt + hp + factor(am),
         first = cars$am == 0, args = list()),
    list(label = "no intercept", data = mtcars, f = cbind(mpg, qsec, hp) ~ 0 + wt + factor(cyl),
         first = mtcars$cyl != 6, args = list()),
    # offsets, subtracted from every response as lm() does: a term of the
    # formula with weights, and the argument beside a term without an intercept
    list(label = "offset term", data = mtcars,
         f = cbind(mpg, qsec, hp) ~ wt + factor(cyl) + offset(log(disp)),
         first = mtcars$cyl != 4, args = list(weights = quote(drat))),
    list(label = "offset argument", data = mtcars,
         f = cbind(mpg, qsec) ~ 0 + wt + factor(am),
         first = mtcars$am == 1, args = list(offset = quote(log(hp)))),
    # responses made in the formula: named as cbind() names them ("" unnamed)
    list(label = "expressions", data = mtcars,
         f = cbind(l = log(mpg), qsec, sqrt(hp)) ~ poly(wt, 2) + factor(gear),
         first = mtcars$gear != 4, args = list()))
}

test_that("cbind() responses give lm()'s mlm from a frame, a file, partitions, a chunk function", {
  dir <- withr::local_tempdir()
  for (cs in mlm_cases()) {
    d <- cs$data
    ref_call <- as.call(c(list(quote(stats::lm), cs$f, data = quote(d)), cs$args))
    ref <- eval(ref_call)
    newdata <- d[seq(2, nrow(d), by = 7), ]
    newdata <- newdata[stats::complete.cases(newdata), ]
    csv <- file.path(dir, paste0(make.names(cs$label), ".csv"))
    utils::write.csv(d, csv, row.names = FALSE)
    part_dir <- file.path(dir, make.names(cs$label))
    dir.create(part_dir)
    parts <- write_partitions(list(d[cs$first, ], d[!cs$first, ]), part_dir)
    counted <- counted_source(d, 9L)
    sources <- list("data frame" = quote(d), csv = csv, partitions = parts,
                    "chunk function" = counted$fun)
    for (nm in names(sources)) {
      fit_call <- as.call(c(list(quote(foldlm), cs$f, data = sources[[nm]]), cs$args,
                            if (nm != "data frame") list(chunk_rows = 7L)))
      fit <- eval(fit_call)
      expect_mlm_matches_lm(fit, ref, newdata, paste(cs$label, nm))
      if (nm == "chunk function") {
        expect_identical(counted$reads(), 1L)
        expect_identical(fit$reads, 1L)
      }
      # One more pass over the same rows: every response's residuals and
      # fitted values (rows named by place where the source has no names).
      again <- if (nm == "data frame") d else sources[[nm]]
      for (pass in list(residuals, fitted)) {
        ours <- pass(fit, data = again, chunk_rows = 8L)
        theirs <- pass(ref)
        if (nm == "partitions") {
          # the partitions' rows in partition order
          order_read <- c(rownames(d)[cs$first], rownames(d)[!cs$first])
          theirs <- theirs[intersect(order_read, rownames(theirs)), , drop = FALSE]
        }
        expect_identical(colnames(ours), colnames(theirs))
        if (nm == "data frame") expect_identical(rownames(ours), rownames(theirs))
        expect_equal(unname(ours), unname(theirs), tolerance = 1e-9, label = paste(cs$label, nm))
      }
    }
  }
})

test_that("the variables of the formula's environment without data, and a formula as a string", {
  local({
    withr::local_seed(7)
    y1 <- rnorm(40)
    y2 <- rnorm(40)
    x <- rnorm(40)
    g <- gl(4, 10)
    ref <- lm(cbind(y1, y2) ~ x + g)
    expect_mlm_matches_lm(foldlm(cbind(y1, y2) ~ x + g), ref, data.frame(x = 1:3, g = "2"),
                          "no data")
  })
  expect_mlm_matches_lm(foldlm("cbind(mpg, qsec) ~ wt", mtcars),
                        lm(cbind(mpg, qsec) ~ wt, mtcars), mtcars[1:3, ], "string")
})

test_that("a data frame and partitions on a cluster give the same fit", {
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  f <- cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Species + Petal.Length
  ref <- lm(f, iris)
  expect_mlm_matches_lm(foldlm(f, iris, cluster = cl), ref, iris[1:4, ], "frame on a cluster")
  parts <- split(iris, iris$Species)
  expect_mlm_matches_lm(foldlm(f, unname(parts), cluster = cl), ref, iris[1:4, ],
                        "partitions on a cluster")
})

test_that("anova() of nested fits is anova.mlm's for every test", {
  d <- iris
  small <- foldlm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length, d)
  mid <- foldlm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length + Species, d,
                chunk_rows = 13)
  big <- foldlm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length * Species, d)
  r_small <- lm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length, d)
  r_mid <- lm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length + Species, d)
  r_big <- lm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length * Species, d)
  for (test in mlm_tests) {
    expect_equal(anova(small, big, test = test), anova(r_small, r_big, test = test),
                 tolerance = 1e-8, label = test)
    # three models, and the larger first: each step against the largest
    expect_equal(anova(small, mid, big, test = test), anova(r_small, r_mid, r_big, test = test),
                 tolerance = 1e-8, label = test)
    expect_equal(anova(big, small, test = test), anova(r_big, r_small, test = test),
                 tolerance = 1e-8, label = test)
  }
  # the default test is Pillai's
  expect_equal(anova(small, big), anova(r_small, r_big), tolerance = 1e-8)
  expect_equal(anova(big), anova(r_big), tolerance = 1e-8)
  other <- foldlm(cbind(Sepal.Length, Petal.Width) ~ Petal.Length, d)
  expect_error(anova(small, other), class = "tolvane_error_argument")
  expect_error(anova(small, foldlm(Sepal.Length ~ Petal.Length, d)),
               class = "tolvane_error_argument")
  fewer <- foldlm(cbind(Sepal.Length, Sepal.Width, Petal.Width) ~ Petal.Length, d[-1, ])
  expect_error(anova(fewer, big), class = "tolvane_error_data")
})

test_that("aliased columns are NA as lm() has them, and the tests leave them out", {
  d <- mtcars
  d$wt2 <- 2 * d$wt - d$am
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  f <- cbind(mpg, qsec) ~ wt + am + wt2 + factor(gear)
  ref <- lm(f, d)
  for (fit in list(foldlm(f, d), foldlm(f, csv, chunk_rows = 5))) {
    expect_true(all(is.na(coef(fit)["wt2", ])))
    expect_mlm_matches_lm(fit, ref, d[1:5, ], "aliased")
    expect_warning(predict(fit, d[1:5, ]), "rank-deficient")
  }
})

test_that("one coefficient: the intercept alone, one slope without intercept", {
  for (f in list(cbind(mpg, qsec, hp) ~ 1, cbind(mpg, qsec) ~ wt - 1)) {
    fit <- foldlm(f, mtcars, chunk_rows = 5)
    ref <- lm(f, mtcars)
    label <- deparse(f)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = label)
    expect_equal(SSD(fit)$SSD, SSD(ref)$SSD, tolerance = 1e-10, label = label)
    expect_equal(anova(fit), anova(ref), tolerance = 1e-10, label = label)
    expect_equal(lapply(summary(fit), coef), lapply(summary(ref), coef), tolerance = 1e-10,
                 label = label)
    # lm() drops the responses' names of a one-row coefficient matrix here;
    # the fit keeps them
    pred <- predict(fit, mtcars[1:3, ])
    expect_identical(colnames(pred), colnames(coef(ref)))
    expect_equal(unname(pred), unname(predict(ref, mtcars[1:3, ])), tolerance = 1e-10)
  }
})

test_that("offsets in the formula and the argument together are both subtracted", {
  f <- cbind(mpg, qsec) ~ wt + hp + offset(drat / 2)
  ref <- lm(f, mtcars, offset = log(disp))
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(mtcars, csv, row.names = FALSE)
  fit <- foldlm(f, csv, offset = log(disp), chunk_rows = 6)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(lapply(summary(fit), function(s) c(s$r.squared, s$fstatistic)),
               lapply(summary(ref), function(s) c(s$r.squared, s$fstatistic)), tolerance = 1e-10)
  expect_equal(unname(fitted(fit, data = csv)), unname(fitted(ref)), tolerance = 1e-10)
  # stats' predict() of an mlm adds the formula's offset alone when both are
  # given; its fitted values have both, as the fit's predictions do
  expect_equal(predict(fit, mtcars[3:6, ]), fitted(ref)[3:6, ], tolerance = 1e-10)
})

test_that("cbind() of one response is its plain fit, as in lm()", {
  fit <- foldlm(cbind(mpg) ~ wt + hp, mtcars, chunk_rows = 10)
  ref <- lm(cbind(mpg) ~ wt + hp, mtcars)
  expect_s3_class(fit, "foldlm")
  expect_false(inherits(fit, "foldlm_mlm"))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10)
})

test_that("what a fit of cbind() responses cannot take is a classed error naming it", {
  d <- mtcars
  d$name <- rownames(d)
  d$g <- factor(d$gear)
  # absorbed effects, instruments, stepwise right-hand sides, split: pointed to c()
  cases <- list(
    list(call = quote(foldlm(cbind(mpg, qsec) ~ wt | cyl, d)), pattern = "c\\(y1, y2\\)"),
    list(call = quote(foldlm(cbind(mpg, qsec) ~ wt | hp ~ disp, d)), pattern = "instruments"),
    list(call = quote(foldlm(cbind(mpg, qsec) ~ csw(wt, hp), d)), pattern = "csw"),
    list(call = quote(foldlm(cbind(mpg, qsec) ~ ., d)), pattern = "'\\.'"),
    list(call = quote(foldlm(cbind(mpg, qsec) ~ wt, d, split = ~ am)), pattern = "split"),
    list(call = quote(foldlm(cbind() ~ wt, d)), pattern = "no response"))
  for (cs in cases) {
    expect_error(eval(cs$call), cs$pattern, class = "tolvane_error_argument",
                 label = deparse(cs$call))
  }
  # a response that is not numeric: text and factors
  expect_error(foldlm(cbind(mpg, name) ~ wt, d), "name", class = "tolvane_error_data")
  expect_error(foldlm(cbind(mpg, g) ~ wt, d), "g", class = "tolvane_error_data")
  expect_error(foldlm(cbind(name, mpg) ~ wt, d), class = "tolvane_error")
  # a response that is also a term
  expect_error(foldlm(cbind(mpg, wt) ~ wt + hp, d), "wt", class = "tolvane_error_argument")
  fit <- foldlm(cbind(mpg, qsec) ~ wt, d)
  for (f in list(residuals, fitted)) {
    expect_error(f(fit), "keeps no data", class = "tolvane_error_argument")
    # other rows than the fit's are named, not taken
    expect_error(f(fit, data = d[-3, ]), class = "tolvane_error")
  }
  expect_error(predict(fit), "newdata", class = "tolvane_error_argument")
  expect_error(anova(fit, test = "Spherical"), class = "tolvane_error_argument")
  expect_error(vcov(fit, type = "HC1"), class = "tolvane_error_argument")
  # responses whose residuals are collinear leave the tests undefined, as for lm()
  d$mpg2 <- 2 * d$mpg + d$wt
  collinear <- foldlm(cbind(mpg, mpg2) ~ wt, d)
  expect_error(anova(lm(cbind(mpg, mpg2) ~ wt, d)), "rank")
  expect_error(anova(collinear), "rank", class = "tolvane_error_data")
})

test_that("na.exclude keeps the rows missing in one response as NA rows of residuals and fitted", {
  cars <- mtcars
  cars$qsec[c(4, 19, 30)] <- NA
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(cars, csv, row.names = FALSE)
  f <- cbind(mpg, qsec, hp) ~ wt + factor(cyl)
  ref <- lm(f, cars, weights = disp, na.action = na.exclude)
  for (data in list(cars, csv)) {
    fit <- foldlm(f, data, weights = disp, na.action = na.exclude, chunk_rows = 5)
    expect_identical(nobs(fit), nobs(ref))
    for (pass in list(residuals, fitted)) {
      ours <- pass(fit, data = data, chunk_rows = 6)
      expect_identical(dim(ours), c(32L, 3L))
      expect_equal(unname(ours), unname(pass(ref)), tolerance = 1e-9)
    }
  }
})

test_that("predict() of new rows with a level the fit lacks, and printing", {
  fit <- foldlm(cbind(mpg, qsec) ~ wt + factor(cyl), mtcars)
  ref <- lm(cbind(mpg, qsec) ~ wt + factor(cyl), mtcars)
  one <- mtcars[5, ]
  expect_equal(predict(fit, one), predict(ref, one), tolerance = 1e-10)
  bad <- mtcars[1:2, ]
  bad$cyl <- c(4, 5)
  expect_error(predict(fit, bad), "new levels")
  # printed as lm() prints its mlm, after the call
  after_call <- function(x) {
    out <- capture.output(print(x))
    out[seq(grep("^Coefficients", out), length(out))]
  }
  expect_identical(after_call(fit), after_call(ref))
  expect_output(print(summary(fit)), "Response qsec")
})

test_that("a fit leaves the random stream and options alone, and a bad later chunk is named", {
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "cars.csv")
  utils::write.csv(mtcars, csv, row.names = FALSE)
  f <- cbind(mpg, qsec) ~ wt + factor(cyl)
  foldlm(f, csv, chunk_rows = 7)
  withr::local_seed(3)
  seed <- .Random.seed
  opts <- options()
  fit <- foldlm(f, csv, chunk_rows = 7)
  residuals(fit, data = csv, chunk_rows = 9)
  expect_identical(.Random.seed, seed)
  expect_identical(options(), opts)
  # a response that turns to text in the fourth chunk
  chunks <- split(mtcars, rep(1:5, length.out = 32))
  chunks[[4]]$qsec <- as.character(chunks[[4]]$qsec)
  at <- 0L
  hostile <- function() {
    at <<- at + 1L
    if (at > length(chunks)) NULL else chunks[[at]]
  }
  expect_error(foldlm(f, hostile), "chunk 4.*qsec", class = "tolvane_error_data")
  # text from the first row on: named as a response of cbind()
  bad <- mtcars
  bad$qsec <- sprintf("q%d", seq_len(32))
  expect_error(foldlm(f, bad), "response qsec of cbind", class = "tolvane_error_data")
})
