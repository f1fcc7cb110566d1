# Other packages' functions on fits of the same rows read from a data frame,
# from a CSV file in small chunks and from an SQLite table give what they
# give the lm or glm fit of the data frame.  A file or a table holds a
# factor as its labels (integers, for factors labelled 1, 2, ...): the fit is
# given each factor's levels as xlev (a zero-length copy of the data frame's
# factor, ordered where it is), so that lm's coding of the data frame is the
# reference for every source.

# The sources of `d`: list(name = list(data, chunk_rows)), and a function
# that closes what they opened.
eco_sources <- function(d, sqlite = TRUE) {
  path <- tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  out <- list(frame = list(data = d, chunk_rows = 100000L),
              csv = list(data = path, chunk_rows = 7L))
  con <- NULL
  if (sqlite && requireNamespace("RSQLite", quietly = TRUE)) {
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    DBI::dbWriteTable(con, "rows", d)
    out$sqlite <- list(data = db_source(con, table = "rows"), chunk_rows = 9L)
  }
  attr(out, "close") <- function() {
    unlink(path)
    if (!is.null(con)) DBI::dbDisconnect(con)
  }
  out
}

# xlev for every factor of `d` the formula uses: the factor itself without
# its values.
eco_xlev <- function(d, formula = NULL) {
  if (!is.null(formula)) d <- d[intersect(names(d), all.vars(formula))]
  lapply(Filter(is.factor, d), function(f) f[0L])
}

# The fit of `formula` through one source, called as a user calls it (the
# source itself in the call, so the methods that read the call's rows again
# find them).
eco_fit <- function(fitter, formula, src, d, ..., extra = list()) {
  do.call(fitter, c(list(formula, src$data, chunk_rows = src$chunk_rows,
                         xlev = eco_xlev(d, formula), ...),
                    extra))
}

tight <- stats::glm.control(epsilon = 1e-13, maxit = 50)

test_that("emmeans puts the grid's offset at the offset's mean, both spellings, lm and glm", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("MASS")
  d <- MASS::Insurance
  # District's levels are numbers: a file holds them as integers.
  pois <- stats::poisson()
  cases <- list(
    term = list(fitter = foldglm, reference = stats::glm, family = pois,
                formula = Claims ~ District + Group + Age + offset(log(Holders))),
    argument = list(fitter = foldglm, reference = stats::glm, family = pois,
                    formula = Claims ~ District + Group + Age, offset = quote(log(Holders))),
    two = list(fitter = foldglm, reference = stats::glm, family = pois,
               formula = Claims ~ Group + Age + offset(log(Holders)),
               offset = quote(as.numeric(District) / 10)),
    lm = list(fitter = foldlm, reference = stats::lm,
              formula = log(Claims + 0.5) ~ District + Group + Age + offset(log(Holders))))
  srcs <- eco_sources(d)
  on.exit(attr(srcs, "close")())
  for (name in names(cases)) {
    cs <- cases[[name]]
    extra <- c(if (!is.null(cs$family)) list(family = cs$family),
               if (!is.null(cs$offset)) list(offset = cs$offset))
    ref <- do.call(cs$reference, c(list(cs$formula, data = quote(d)), extra))
    for (s in names(srcs)) {
      label <- paste(name, s)
      expect_no_warning(fit <- eco_fit(cs$fitter, cs$formula, srcs[[s]], d, extra = extra))
      expect_no_warning(em <- summary(emmeans::emmeans(fit, ~ Age)))
      expect_equal(em, summary(emmeans::emmeans(ref, ~ Age)), tolerance = 1e-6, label = label)
      expect_equal(summary(emmeans::emmeans(fit, ~ Group, type = "response")),
                   summary(emmeans::emmeans(ref, ~ Group, type = "response")), tolerance = 1e-6,
                   label = label)
      expect_equal(summary(emmeans::ref_grid(fit)), summary(emmeans::ref_grid(ref)),
                   tolerance = 1e-6, label = label)
    }
  }
  # Given the rows, emmeans still puts the offset at its mean over the fit's.
  ref <- glm(cases$term$formula, stats::poisson(), d)
  fit <- foldglm(cases$term$formula, d, stats::poisson())
  expect_equal(summary(emmeans::emmeans(fit, ~ Age, data = d)),
               summary(emmeans::emmeans(ref, ~ Age, data = d)), tolerance = 1e-6)
  # Partitions and merged fits add the offset's sums as they add the rows.
  parts <- split(d, rep(1:3, length.out = nrow(d)))
  f <- cases$term$formula
  ref <- glm(f, stats::poisson(), d)
  em <- function(fit) summary(emmeans::emmeans(fit, ~ Age))
  expect_equal(em(foldglm(f, unname(parts), stats::poisson())), em(ref), tolerance = 1e-6)
  fl <- cases$lm$formula
  x <- eco_xlev(d, fl)
  merged <- merge(merge(foldlm(fl, parts[[1]], xlev = x), foldlm(fl, parts[[2]], xlev = x)),
                  foldlm(fl, parts[[3]], xlev = x))
  expect_equal(em(merged), em(lm(fl, do.call(rbind, parts))), tolerance = 1e-8)
})

test_that("emmeans' grid keeps a skewed covariate within its range: log() of it, and its trend", {
  skip_if_not_installed("emmeans")
  # conc is skewed (mean 435, range 95 to 1000): values half the range
  # about the mean would be negative.
  d <- as.data.frame(CO2)
  f <- uptake ~ Type * Treatment + log(conc)
  ref <- lm(f, d)
  srcs <- eco_sources(d)
  on.exit(attr(srcs, "close")())
  for (s in names(srcs)) {
    fit <- eco_fit(foldlm, f, srcs[[s]], d)
    expect_no_warning(em <- summary(emmeans::emmeans(fit, ~ Type | Treatment)))
    expect_equal(em, summary(emmeans::emmeans(ref, ~ Type | Treatment)), tolerance = 1e-8,
                 label = s)
    expect_equal(summary(emmeans::emtrends(fit, ~ Type, var = "conc")),
                 summary(emmeans::emtrends(ref, ~ Type, var = "conc")), tolerance = 1e-6, label = s)
  }
})

test_that("xlev as text or as a factor keeps lm's coding of the data's ordered factors", {
  skip_if_not_installed("RSQLite")
  # CO2's Plant is ordered (polynomial contrasts), in an order not sorted;
  # ChickWeight's Chick is ordered with numbers for labels, which a file
  # holds as integers.
  co2 <- as.data.frame(CO2)
  chick <- as.data.frame(ChickWeight)
  chick <- chick[chick$Time %in% c(0, 6, 12, 21), ]
  cases <- list(co2 = list(d = co2, formula = uptake ~ Plant + log(conc), text = "Plant"),
                chick = list(d = chick, formula = log(weight) ~ Chick + Time, text = "Chick"))
  for (name in names(cases)) {
    cs <- cases[[name]]
    d <- cs$d
    ref <- lm(cs$formula, d)
    gref <- glm(cs$formula, data = d)
    srcs <- eco_sources(d)
    # A data frame, whole or in partitions, whose levels xlev gives as text.
    as_text <- lapply(eco_xlev(d, cs$formula), levels)
    parts <- unname(split(d, rep(1:3, length.out = nrow(d))))
    text_fits <- list(frame = foldlm(cs$formula, d, xlev = as_text),
                      partitions = foldlm(cs$formula, parts, xlev = as_text),
                      glm = foldglm(cs$formula, d, xlev = as_text),
                      glm_partitions = foldglm(cs$formula, parts, xlev = as_text))
    for (s in names(srcs)) {
      text_fits[[paste("lm", s)]] <- eco_fit(foldlm, cs$formula, srcs[[s]], d)
      text_fits[[paste("glm", s)]] <- eco_fit(foldglm, cs$formula, srcs[[s]], d)
    }
    text_fits$lm_file_partitions <- foldlm(cs$formula, vapply(parts, function(p) {
      path <- tempfile(fileext = ".csv")
      utils::write.csv(p, path, row.names = FALSE)
      path
    }, ""), chunk_rows = 5L, xlev = eco_xlev(d, cs$formula))
    for (label in names(text_fits)) {
      fit <- text_fits[[label]]
      r <- if (inherits(fit, "foldglm")) gref else ref
      expect_equal(coef(fit), coef(r), tolerance = 1e-8, label = paste(name, label))
      expect_equal(vcov(fit), vcov(r), tolerance = 1e-8, label = paste(name, label))
      expect_identical(fit$contrasts[[cs$text]], "contr.poly", label = paste(name, label))
    }
    # The model frame of a file's rows holds the factor lm's does.
    for (s in names(srcs)) {
      fit <- eco_fit(foldlm, cs$formula, srcs[[s]], d)
      mf <- model.frame(fit, data = srcs[[s]]$data, chunk_rows = 11L)
      expect_identical(lapply(mf, class), lapply(model.frame(ref), class), label = paste(name, s))
      expect_identical(levels(mf[[cs$text]]), levels(d[[cs$text]]), label = paste(name, s))
    }
    attr(srcs, "close")()
  }
})

test_that("every second pass reads a file as the fit did: factors written as integers", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("MASS")
  # birthwt's race and ChickWeight's Diet are numbers made factors; Chick is
  # ordered with numbers for labels.
  bw <- MASS::birthwt
  bw$race <- factor(bw$race)
  bw$ftv <- factor(pmin(bw$ftv, 2L))
  chick <- as.data.frame(ChickWeight)
  cases <- list(
    logistic = list(d = bw, formula = low ~ race + smoke + age + ftv, family = stats::binomial(),
                    cluster = ~ race),
    poisson = list(d = bw, formula = ptl ~ race + smoke + lwt, family = stats::poisson(),
                   cluster = ~ ftv),
    gamma = list(d = chick, formula = weight ~ Diet + Time, family = stats::Gamma(link = "log"),
                 cluster = ~ Chick))
  for (name in names(cases)) {
    cs <- cases[[name]]
    d <- cs$d
    ref <- glm(cs$formula, cs$family, d, control = tight)
    srcs <- eco_sources(d)
    for (s in names(srcs)) {
      label <- paste(name, s)
      src <- srcs[[s]]
      fit <- eco_fit(foldglm, cs$formula, src, d, family = cs$family, control = tight)
      for (type in c("HC0", "HC1")) {
        expect_equal(sandwich::vcovCL(fit, cluster = cs$cluster, type = type, data = src$data),
                     sandwich::vcovCL(ref, cluster = cs$cluster, type = type), tolerance = 1e-6,
                     label = paste(label, type))
      }
      # Without type, each class's default: HC0 for a glm.
      expect_equal(sandwich::vcovCL(fit, cluster = cs$cluster),
                   sandwich::vcovCL(ref, cluster = cs$cluster), tolerance = 1e-6, label = label)
      expect_equal(unname(sandwich::estfun(fit, data = src$data)), unname(sandwich::estfun(ref)),
                   tolerance = 1e-6, label = label)
      expect_equal(sandwich::sandwich(fit, data = src$data), sandwich::sandwich(ref),
                   tolerance = 1e-6, label = label)
      expect_equal(sandwich::vcovHC(fit, type = "HC1"), sandwich::vcovHC(ref, type = "HC1"),
                   tolerance = 1e-6, label = label)
      if (requireNamespace("performance", quietly = TRUE)) {
        expect_equal(performance::r2(fit), performance::r2(ref), tolerance = 1e-6, label = label)
      }
    }
    attr(srcs, "close")()
  }
  # A binomial response of counts has no R-squared: performance's warning
  # and NULL, for the glm and the fit.
  skip_if_not_installed("performance")
  d <- bw
  d$n <- 1L + (d$ptl > 0)
  d$k <- pmin(d$low + (d$ptl > 0), d$n)
  f <- cbind(k, n - k) ~ race + smoke
  expect_warning(theirs <- performance::r2(glm(f, stats::binomial(), d)), "Bernoulli")
  srcs <- eco_sources(d, sqlite = FALSE)
  on.exit(attr(srcs, "close")())
  expect_warning(ours <-
                 performance::r2(eco_fit(foldglm, f, srcs$csv, d, family = stats::binomial())),
                 "Bernoulli", class = "tolvane_warning")
  expect_identical(ours, theirs)
})

test_that("glht's mcp(), influence measures, effects and sandwich read the call's rows again", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("multcomp")
  d <- warpbreaks
  srcs <- eco_sources(d)
  on.exit(attr(srcs, "close")())
  f <- breaks ~ wool + tension
  refs <- list(lm = lm(f, d), glm = glm(f, stats::poisson(), d, control = tight))
  tukey <- function(fit) {
    g <- multcomp::glht(fit, linfct = multcomp::mcp(tension = "Tukey"))
    summary(g, test = multcomp::adjusted("bonferroni"))$test[c("coefficients", "sigma", "tstat",
                                                              "pvalues")]
  }
  for (kind in names(refs)) {
    ref <- refs[[kind]]
    tol <- if (kind == "lm") 1e-8 else 1e-6
    for (s in names(srcs)) {
      label <- paste(kind, s)
      fit <- if (kind == "lm") eco_fit(foldlm, f, srcs[[s]], d) else
        eco_fit(foldglm, f, srcs[[s]], d, family = stats::poisson(), control = tight)
      expect_equal(tukey(fit), tukey(ref), tolerance = tol, label = label)
      expect_equal(unname(model.matrix(fit)), unname(model.matrix(ref)), label = label)
      expect_equal(attr(model.matrix(fit), "assign"), attr(model.matrix(ref), "assign"),
                   label = label)
      # stats' own reads the residuals and QR an lm stores: its error
      # names the function that gives its table.
      expect_error(stats::influence.measures(fit), "influence_measures\\(fit\\)",
                   class = "tolvane_error_argument", label = label)
      im <- influence_measures(fit)
      expect_equal(unname(im$infmat), unname(stats::influence.measures(ref)$infmat),
                   tolerance = tol, label = label)
      expect_identical(unname(im$is.inf), unname(stats::influence.measures(ref)$is.inf),
                       label = label)
      expect_equal(sandwich::vcovHC(fit), sandwich::vcovHC(ref), tolerance = tol, label = label)
      expect_equal(sandwich::vcovCL(fit, cluster = ~ tension),
                   sandwich::vcovCL(ref, cluster = ~ tension), tolerance = tol, label = label)
      if (requireNamespace("effects", quietly = TRUE)) {
        expect_equal(as.data.frame(effects::allEffects(fit)),
                     as.data.frame(effects::allEffects(ref)), tolerance = tol, label = label)
      }
    }
  }
  # Rows that cannot be found again: an error saying to give data =.
  fit <- foldlm(f, d)
  fit$call$data <- quote(no_such_frame_anywhere)
  for (what in list(function() sandwich::vcovHC(fit), function() model.matrix(fit),
                    function() influence_measures(fit))) {
    expect_error(what(), "no_such_frame_anywhere.*data =", class = "tolvane_error_argument")
  }
  expect_error(multcomp::glht(fit, linfct = multcomp::mcp(tension = "Tukey")), "model.matrix")
  # A chunk function is read again where it starts again, and is an error
  # saying to give data = where it can be read once only.
  restart <- local({
    sent <- FALSE
    function(reset = FALSE) {
      if (reset) return(invisible(sent <<- FALSE))
      if (sent) return(NULL)
      sent <<- TRUE
      d
    }
  })
  once <- local({
    sent <- FALSE
    function() {
      if (sent) return(NULL)
      sent <<- TRUE
      d
    }
  })
  expect_equal(sandwich::vcovHC(foldlm(f, restart)), sandwich::vcovHC(refs$lm), tolerance = 1e-8)
  expect_equal(influence_measures(foldlm(f, restart))$infmat,
               stats::influence.measures(refs$lm)$infmat, tolerance = 1e-8)
  expect_error(sandwich::vcovHC(foldlm(f, once)), "once.*cannot be read again.*data =",
               class = "tolvane_error_argument")
  # A fit of rows from the formula's environment has no source to re-read.
  breaks <- d$breaks
  tension <- d$tension
  wool <- d$wool
  expect_error(sandwich::vcovHC(foldlm(f)), "data", class = "tolvane_error_argument")
})
