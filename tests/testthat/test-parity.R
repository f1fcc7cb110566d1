# foldlm(f, data) against lm(f, data) on real data sets, whatever the source:
# the data frame itself, a CSV file sorted by each factor and read in chunks
# smaller than its smallest group, a SQLite table read the same way, and a
# two-worker forked cluster (the frame split in two, and two sorted files).

load_set <- function(name, package) {
  env <- new.env()
  utils::data(list = name, package = package, envir = env)
  get(name, envir = env)
}

parity_data <- local({
  cache <- list()
  function(name) {
    if (is.null(cache[[name]])) {
      cache[[name]] <<- switch(name,
        cps = load_set("CPS1985", "AER"),
        iris_no_setosa = subset(iris, Species != "setosa"),
        warpbreaks = warpbreaks,
        helmert = {
          d <- warpbreaks
          stats::contrasts(d$tension) <- stats::contr.helmert(3)
          d
        },
        airquality = airquality,
        prestige = load_set("Prestige", "carData"),
        boston = load_set("Boston", "MASS"),
        cats = load_set("cats", "MASS"),
        mtcars = mtcars,
        diamonds = {
          d <- load_set("diamonds", "ggplot2")
          set.seed(3)
          as.data.frame(d[sample(nrow(d), 1500), ])
        })
    }
    cache[[name]]
  }
})

# One row per formula: the data set, the formula, lm()'s other arguments
# (expressions evaluated in the data, as lm() evaluates them), the columns to
# sort the files by, and for ns()/bs() the same model with the first chunk's
# basis given explicitly.  `stream` gives what a file cannot carry (a
# factor's contrasts attribute) as the caller would give it.
parity_cases <- list(
  list(name = "offset in the formula", data = "cps",
       formula = log(wage) ~ experience + offset(log(education)), sort = "gender"),
  list(name = "offset argument", data = "cps",
       formula = log(wage) ~ experience + gender, args = list(offset = quote(log(education))),
       sort = c("gender", "occupation")),
  list(name = "unused factor level", data = "iris_no_setosa",
       formula = Sepal.Length ~ Petal.Length + Species, sort = "Species"),
  list(name = "factors sorted into groups", data = "warpbreaks",
       formula = breaks ~ wool * tension, sort = c("wool", "tension")),
  list(name = "factor of a number", data = "airquality",
       formula = Ozone ~ Temp + factor(Month), sort = "Month"),
  list(name = "C() contrasts", data = "warpbreaks",
       formula = breaks ~ C(tension, contr.sum) + wool, sort = "tension"),
  list(name = "contrasts set on the frame's factor", data = "helmert",
       formula = breaks ~ tension * wool, sort = "tension",
       stream = list(contrasts = list(tension = "contr.helmert"))),
  list(name = "ordered factors", data = "diamonds",
       formula = log(price) ~ log(carat) + cut + color, sort = c("cut", "color")),
  list(name = "contrasts argument", data = "prestige",
       formula = prestige ~ income + type, args = list(contrasts = list(type = "contr.sum")),
       sort = "type"),
  list(name = "poly()", data = "cps",
       formula = log(wage) ~ poly(experience, 2) + education + gender, sort = "gender"),
  list(name = "scale()", data = "boston",
       formula = medv ~ scale(lstat) + rm + factor(chas), sort = "chas"),
  list(name = "ns()", data = "airquality",
       formula = Ozone ~ splines::ns(Temp, 3) + factor(Month), sort = "Month",
       basis = function(first) {
         b <- splines::ns(first$Temp, 3)
         bquote(Ozone ~ splines::ns(Temp, knots = .(attr(b, "knots")),
                                    Boundary.knots = .(attr(b, "Boundary.knots"))) + factor(Month))
       }),
  list(name = "bs()", data = "boston",
       formula = medv ~ splines::bs(lstat, df = 4) + rm, sort = "chas",
       basis = function(first) {
         b <- splines::bs(first$lstat, df = 4)
         bquote(medv ~ splines::bs(lstat, knots = .(attr(b, "knots")),
                                   Boundary.knots = .(attr(b, "Boundary.knots"))) + rm)
       }),
  list(name = "subset and na.exclude", data = "prestige",
       formula = prestige ~ log(income) + women + type,
       args = list(subset = quote(women < 50), na.action = quote(na.exclude)), sort = "type"),
  list(name = "weights by column name", data = "cats",
       formula = Hwt ~ Bwt * Sex, args = list(weights = quote(Bwt)), sort = "Sex",
       # A file sorted by Sex starts with a chunk of "F" only, which the CSV
       # reader takes for logical FALSE; the database keeps the text.
       csv = FALSE),
  list(name = "formula as a string", data = "mtcars",
       formula = "mpg ~ wt + factor(cyl)", sort = "cyl"),
  list(name = "no intercept", data = "cps",
       formula = log(wage) ~ 0 + education + occupation, sort = "occupation"),
  list(name = "numeric by factor interactions", data = "cps",
       formula = log(wage) ~ experience:sector + education * gender + union, sort = "sector"),
  list(name = "transformed predictors", data = "boston",
       formula = log(medv) ~ log(lstat) + I(rm^2) + crim, sort = "rad")
)

# foldlm() or lm() called as a user writes it, the extra arguments spliced
# in unevaluated so that they are evaluated in the data.
call_fit <- function(fun, formula, data, args = list(), more = list()) {
  env <- new.env()
  env$data <- data
  eval(as.call(c(list(fun, formula, quote(data)), args, more)), env)
}

# What a file or database cannot carry: every factor's levels in the
# frame's order (zero-length factors, which keep whether they are ordered).
frame_xlev <- function(d, formula) {
  cols <- intersect(names(d)[vapply(d, is.factor, NA)], all.vars(stats::as.formula(formula)))
  stats::setNames(lapply(cols, function(col) d[[col]][0L]), cols)
}

# Coefficient names are compared too, except against a reference whose
# formula writes a basis out (its names spell the knots).
expect_lm_parity <- function(fit, ref, newdata, info, names = TRUE) {
  tol <- 1e-10
  if (names) expect_identical(names(coef(fit)), names(coef(ref)), info = info)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = tol, info = info)
  sf <- summary(fit)
  sl <- summary(ref)
  expect_equal(unname(coef(sf)[, 1:2]), unname(coef(sl)[, 1:2]), tolerance = tol, info = info)
  expect_equal(sf$sigma, sl$sigma, tolerance = tol, info = info)
  expect_equal(sf$r.squared, sl$r.squared, tolerance = tol, info = info)
  expect_equal(unname(sf$fstatistic), unname(sl$fstatistic), tolerance = tol, info = info)
  expect_equal(nobs(fit), nobs(ref), info = info)
  # New rows holding some of a factor's levels drop contrasts set by C()
  # or on the factor, with a warning from model.frame(), for both fits.
  pf <- suppressWarnings(predict(fit, newdata, se.fit = TRUE))
  pl <- suppressWarnings(predict(ref, newdata, se.fit = TRUE))
  expect_equal(unname(pf$fit), unname(pl$fit), tolerance = tol, info = info)
  expect_equal(unname(pf$se.fit), unname(pl$se.fit), tolerance = tol, info = info)
}

# The rows lm() keeps, in a given order, written to a CSV file.
write_sorted <- function(d, by) {
  path <- tempfile(fileext = ".csv")
  sorted <- d[order(d[[by]]), , drop = FALSE]
  utils::write.csv(sorted, path, row.names = FALSE)
  list(path = path, data = sorted)
}

smallest_group <- function(d, by) max(1L, min(table(d[[by]])) - 1L)

# The reference for a chunked fit: lm() itself, or for ns()/bs() lm() with
# the first chunk's basis written out; the chunked fit must warn then.
chunked_reference <- function(case, d, first, info) {
  if (is.null(case$basis)) return(call_fit(quote(lm), case$formula, d, case$args))
  # Rows beyond the first chunk's boundary knots make bs() warn, in lm() as
  # in foldlm().
  suppressWarnings(call_fit(quote(lm), eval(case$basis(first)), d, case$args))
}

fit_chunked <- function(case, data, chunk_rows, d, more = list()) {
  more <- c(list(chunk_rows = chunk_rows, xlev = frame_xlev(d, case$formula)), case$stream, more)
  if (is.null(case$basis)) {
    expect_no_warning(fit <- call_fit(quote(foldlm), case$formula, data, case$args, more))
  } else {
    label <- gsub("([().^])", "\\\\\\1", deparse(stats::as.formula(case$formula)[[3L]][[2L]]))
    warned <- character()
    fit <- withCallingHandlers(call_fit(quote(foldlm), case$formula, data, case$args, more),
                               warning = function(w) {
                                 warned <<- c(warned, conditionMessage(w))
                                 invokeRestart("muffleWarning")
                               })
    basis <- grepl(paste("basis of", label, "is fixed from the first chunk"), warned)
    expect_identical(sum(basis), 1L)
    expect_true(all(basis | grepl("beyond boundary knots", warned)))
  }
  fit
}

test_that("foldlm on a data frame is lm on it", {
  skip_if_not_installed("AER")
  skip_if_not_installed("carData")
  skip_if_not_installed("ggplot2")
  for (case in parity_cases) {
    d <- parity_data(case$data)
    ref <- call_fit(quote(lm), case$formula, d, case$args)
    fit <- call_fit(quote(foldlm), case$formula, d, case$args)
    expect_lm_parity(fit, ref, d[seq(1, nrow(d), length.out = 12), ], case$name)
  }
})

test_that("a CSV file sorted by each factor, read in chunks smaller than a group, gives lm", {
  skip_if_not_installed("AER")
  skip_if_not_installed("carData")
  skip_if_not_installed("ggplot2")
  for (case in parity_cases) {
    if (isFALSE(case$csv)) next
    d <- parity_data(case$data)
    for (by in case$sort) {
      info <- sprintf("%s, sorted by %s", case$name, by)
      file <- write_sorted(d, by)
      rows <- smallest_group(d, by)
      fit <- fit_chunked(case, file$path, rows, d)
      ref <- chunked_reference(case, d, file$data[seq_len(rows), ], info)
      expect_lm_parity(fit, ref, d[seq(1, nrow(d), length.out = 12), ], info, is.null(case$basis))
      unlink(file$path)
    }
  }
})

test_that("a SQLite table read in small chunks gives lm", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("AER")
  skip_if_not_installed("carData")
  skip_if_not_installed("ggplot2")
  skip_on_second_blas()
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db), add = TRUE)
  for (case in parity_cases) {
    d <- parity_data(case$data)
    by <- case$sort[1L]
    sorted <- d[order(d[[by]]), , drop = FALSE]
    DBI::dbWriteTable(db, "obs", sorted, overwrite = TRUE)
    rows <- smallest_group(d, by)
    res <- DBI::dbSendQuery(db, "SELECT * FROM obs")
    fit <- fit_chunked(case, res, rows, d)
    DBI::dbClearResult(res)
    info <- sprintf("%s, SQLite sorted by %s", case$name, by)
    ref <- chunked_reference(case, d, sorted[seq_len(rows), ], info)
    expect_lm_parity(fit, ref, d[seq(1, nrow(d), length.out = 12), ], info, is.null(case$basis))
  }
})

test_that("a two-worker forked cluster gives lm, from a frame and from sorted files", {
  skip_on_os("windows")
  skip_if_not_installed("AER")
  skip_if_not_installed("carData")
  skip_if_not_installed("ggplot2")
  skip_on_second_blas()
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (case in parity_cases) {
    d <- parity_data(case$data)
    ref <- call_fit(quote(lm), case$formula, d, case$args)
    newdata <- d[seq(1, nrow(d), length.out = 12), ]
    fit <- call_fit(quote(foldlm), case$formula, d, case$args, list(cluster = cl))
    expect_lm_parity(fit, ref, newdata, sprintf("%s, frame on a cluster", case$name))
    if (isFALSE(case$csv)) next
    by <- case$sort[1L]
    sorted <- d[order(d[[by]]), , drop = FALSE]
    half <- floor(nrow(d) / 2)
    paths <- c(tempfile(fileext = ".csv"), tempfile(fileext = ".csv"))
    utils::write.csv(sorted[seq_len(half), ], paths[1L], row.names = FALSE)
    utils::write.csv(sorted[-seq_len(half), ], paths[2L], row.names = FALSE)
    rows <- smallest_group(d, by)
    fit <- fit_chunked(case, paths, rows, d, list(cluster = cl))
    info <- sprintf("%s, two sorted files on a cluster", case$name)
    expect_lm_parity(fit, chunked_reference(case, d, sorted[seq_len(rows), ], info), newdata, info,
                     is.null(case$basis))
    unlink(paths)
  }
})

test_that("update and merge of fits read in chunks stay lm's fit of all their rows", {
  skip_if_not_installed("AER")
  d <- parity_data("cps")
  f <- log(wage) ~ poly(experience, 2) + occupation * gender
  sorted <- d[order(d$occupation), ]
  half <- 267
  first <- tempfile(fileext = ".csv")
  utils::write.csv(sorted[seq_len(half), ], first, row.names = FALSE)
  on.exit(unlink(first), add = TRUE)
  xlev <- frame_xlev(d, f)
  fit <- foldlm(f, first, chunk_rows = 40, xlev = xlev)
  before <- fit
  # The second half brings occupations the first never saw, and rows that
  # change the basis poly() computes from every row.
  ref <- lm(f, d)
  newdata <- d[seq(1, nrow(d), length.out = 12), ]
  expect_lm_parity(update(fit, sorted[-seq_len(half), ]), ref, newdata, "update")
  # Two streamed fits centre their powers apart; merged, the basis is still
  # the one of all rows.
  rest <- tempfile(fileext = ".csv")
  utils::write.csv(sorted[-seq_len(half), ], rest, row.names = FALSE)
  on.exit(unlink(rest), add = TRUE)
  other <- foldlm(f, rest, chunk_rows = 25, xlev = xlev)
  expect_lm_parity(merge(fit, other), ref, newdata, "merge")
  expect_lm_parity(merge(other, fit), ref, newdata, "merge, the other way")
  expect_identical(fit, before)
})

test_that("every shape of formula read from sorted chunks is lm's fit", {
  set.seed(1)
  n <- 300
  d <- data.frame(y = rnorm(n), x = rnorm(n), z = runif(n), a = sample(c("p", "q", "r"), n, TRUE),
                  b = factor(sample(c("u", "v"), n, TRUE), levels = c("v", "u")),
                  l = sample(c(TRUE, FALSE), n, TRUE), stringsAsFactors = FALSE)
  formulas <- list(y ~ a:b, y ~ x %in% a, y ~ (x + a + b)^2, y ~ a - 1, y ~ l + x, y ~ .,
                   y ~ a * b * x, y ~ 0 + a:b, y ~ x + I(a == "p"), y ~ poly(x, 3) * b,
                   y ~ log(z) + scale(x):a, y ~ 0 + poly(z, 2), y ~ x:a + b,
                   y ~ poly(x, 2, raw = TRUE) * b, y ~ log(z):a + x, y ~ 0 + b + a, y ~ l:a)
  sorted <- d[order(d$a, d$b), ]
  parts <- split(sorted, rep(1:10, each = 30))
  for (f in formulas) {
    # Chunks that keep b a factor with its own level order.
    i <- 0L
    chunks <- function() {
      i <<- i + 1L
      if (i > length(parts)) NULL else parts[[i]]
    }
    fit <- foldlm(f, chunks)
    expect_lm_parity(fit, lm(f, d), d[c(1, 50, 100, 200), ], deparse(f))
  }
})

test_that(paste("rows that lm() treats specially through chunks: zero weights, offset and subset,",
                "a last level"), {
  set.seed(4)
  n <- 240
  d <- data.frame(y = rnorm(n), x = rnorm(n), o = runif(n), w = runif(n),
                  g = sample(c("b", "a", "c"), n, TRUE), stringsAsFactors = FALSE)
  d$w[sample(n, 30)] <- 0
  d$x[c(5, 70)] <- NA
  # A level that only the last rows have, in the last chunk.
  d$g[(n - 3):n] <- "d"
  parts <- split(d, ceiling(seq_len(n) / 50))
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  new <- d[c(1, 5, 100, n), ]
  cases <- list(
    list(name = "zero weights", args = list(weights = quote(w))),
    list(name = "offset and subset",
         args = list(offset = quote(o), subset = quote(x > -1 | g == "d"))),
    list(name = "na.exclude", args = list(na.action = quote(na.exclude), weights = quote(w)))
  )
  for (case in cases) {
    ref <- call_fit(quote(lm), y ~ x * g, d, case$args)
    sources <- list(frame = d, file = csv, chunks = local({
      i <- 0L
      function() {
        i <<- i + 1L
        if (i > length(parts)) NULL else parts[[i]]
      }
    }))
    for (src in names(sources)) {
      fit <- call_fit(quote(foldlm), y ~ x * g, sources[[src]], case$args, list(chunk_rows = 50))
      expect_lm_parity(fit, ref, new, paste(case$name, src))
      expect_equal(fit$df.residual, ref$df.residual, info = paste(case$name, src))
    }
  }
})

test_that(paste("the default tolerance aliases what lm and glm alias; a smaller one keeps what",
                "theirs keep"), {
  set.seed(6)
  d <- data.frame(y = rnorm(100), x = rnorm(100), g = sample(c("a", "b"), 100, TRUE))
  d$x2 <- d$x + 1e-8 * rnorm(100)
  d$k <- rpois(100, 2)
  ref <- lm(y ~ x + g + x2, d)
  expect_true(is.na(coef(ref)[["x2"]]))
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d[order(d$g), ], csv, row.names = FALSE)
  on.exit(unlink(csv), add = TRUE)
  expect_lm_parity(foldlm(y ~ x + g + x2, d), ref, d[1:5, ], "frame")
  expect_lm_parity(foldlm(y ~ x + g + x2, csv, chunk_rows = 20), ref, d[1:5, ], "file")
  expect_equal(coef(foldlm.fit(cbind(x = d$x, x2 = d$x2), d$y)), coef(lm(y ~ x + x2, d)),
               tolerance = 1e-10)
  # At 1e-10 both keep x2, with its huge, opposite coefficients.
  small <- lm(y ~ x + g + x2, d, tol = 1e-10)
  expect_false(anyNA(coef(small)))
  kept <- foldlm(y ~ x + g + x2, d, tol = 1e-10)
  expect_identical(is.na(coef(kept)), is.na(coef(small)))
  expect_equal(coef(kept), coef(small), tolerance = 1e-5)
  # The columns are collinear to 1e-8: two QR factorisations' residual sums of
  # squares agree to about that times the rounding, on each BLAS.
  expect_equal(deviance(kept), deviance(small), tolerance = 1e-8)
  # glm's own tolerance, min(1e-7, epsilon / 1000), keeps x2: so does foldglm's default.
  for (family in list(gaussian(), poisson())) {
    resp <- if (family$family == "poisson") "k" else "y"
    f <- stats::reformulate(c("x", "g", "x2"), resp)
    gref <- glm(f, family, d)
    expect_false(anyNA(coef(gref)))
    gfit <- foldglm(f, d, family)
    expect_identical(is.na(coef(gfit)), is.na(coef(gref)), info = family$family)
    expect_equal(deviance(gfit), deviance(gref), tolerance = 1e-8, info = family$family)
    loose <- glm(f, family, d, control = list(epsilon = 1e-4))
    expect_true(is.na(coef(loose)[["x2"]]))
    expect_identical(is.na(coef(foldglm(f, d, family, control = list(epsilon = 1e-4)))),
                     is.na(coef(loose)), info = family$family)
  }
})
