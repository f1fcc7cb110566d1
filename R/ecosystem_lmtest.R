# lmtest's waldtest() for foldlm fits (registered when lmtest is loaded):
# an F test by default, as lmtest's method for lm fits gives.  The tests
# come from the fits' coefficients, covariances and residual degrees of
# freedom; the submodels given as formulas are fitted by update().

suggested_methods_lmtest <- list(
  list("lmtest", "waldtest", "foldlm")
)

waldtest.foldlm <- function(object, ..., test = c("F", "Chisq")) {
  lmtest::waldtest.default(object, ..., test = match.arg(test))
}
