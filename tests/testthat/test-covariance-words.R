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
    ci <- quiet(do.call(stats::confint, c(list(fit), args)))
    expect_equal(unname(ci), unname(quiet(lmtest::coefci(ref, vcov. = expected,
                                                         df = if (z) Inf else ref$df.residual))),
                 tolerance = tol, info = what)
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

test_that("foldlm: every covariance word equals sandwich on lm(), from a data frame and a chunked CSV", {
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

test_that("foldglm: every covariance word equals sandwich on glm(), from a data frame and a chunked CSV", {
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
  skip_if_not_installed("carData")
  mroz <- carData::Mroz
  fm <- lfp ~ k5 + k618 + age + wc + lwg + inc
  check_words(foldglm(fm, mroz, binomial()), glm(fm, binomial(), mroz), mroz, mroz,
              covariance_words("k618", "age"), "Mroz binomial, data frame", z = TRUE, tol = 1e-6)
})
