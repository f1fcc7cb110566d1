# The NIST StRD linear-regression sets through foldlm().

test_that("foldlm reaches the certified digits on every NIST StRD set", {
  for (name in names(nist_digits)) {
    set <- read_nist(name)
    # Filip's raw polynomial needs a tolerance below lm()'s to keep every
    # term, as lm() needs it.
    fit <- foldlm(nist_formula(set), set$data, tol = 1e-10)
    expect_false(anyNA(coef(fit)), label = paste(name, "keeps every coefficient"))
    lre <- log_relative_error(unname(coef(fit)), set$certified)
    expect_gte(lre, nist_digits[[name]], label = paste(name, "digits"))
  }
})

test_that("Filip is aliased as lm aliases it at each tolerance, and foldlm beats lm on Longley", {
  filip <- read_nist("Filip")
  f <- nist_formula(filip)
  for (tol in c(1e-7, 1e-10)) {
    ref <- lm(f, filip$data, tol = tol)
    fit <- if (tol == 1e-7) foldlm(f, filip$data) else foldlm(f, filip$data, tol = tol)
    expect_identical(is.na(coef(fit)), is.na(coef(ref)), info = tol)
  }
  expect_true(anyNA(coef(lm(f, filip$data))))

  longley <- read_nist("Longley")
  f <- nist_formula(longley)
  ours <- log_relative_error(unname(coef(foldlm(f, longley$data))), longley$certified)
  theirs <- log_relative_error(unname(coef(lm(f, longley$data))), longley$certified)
  expect_gt(ours, theirs)
})
