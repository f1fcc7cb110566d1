# The NIST StRD linear-regression sets through foldlm().

test_that("foldlm reaches the certified digits on every NIST StRD set", {
  for (name in names(nist_digits)) {
    set <- read_nist(name)
    fit <- foldlm(nist_formula(set), set$data)
    expect_false(anyNA(coef(fit)), label = paste(name, "keeps every coefficient"))
    lre <- log_relative_error(unname(coef(fit)), set$certified)
    expect_gte(lre, nist_digits[[name]], label = paste(name, "digits"))
  }
})

test_that("foldlm keeps every Filip coefficient and beats lm on Longley", {
  filip <- read_nist("Filip")
  expect_true(anyNA(coef(lm(nist_formula(filip), filip$data))))
  expect_false(anyNA(coef(foldlm(nist_formula(filip), filip$data))))

  longley <- read_nist("Longley")
  f <- nist_formula(longley)
  ours <- log_relative_error(unname(coef(foldlm(f, longley$data))), longley$certified)
  theirs <- log_relative_error(unname(coef(lm(f, longley$data))), longley$certified)
  expect_gt(ours, theirs)
})
