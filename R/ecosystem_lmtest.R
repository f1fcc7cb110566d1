# lmtest's generics for foldlm and foldglm fits (registered when lmtest is
# loaded), as lmtest's methods for lm and glm fits: waldtest() gives an F
# test by default (a glm is an lm to lmtest), coeftest() and coefci() of a
# foldglm fit use the normal distribution as for glm.  The tests come from
# the fits' coefficients, covariances and residual degrees of freedom; a
# submodel given to waldtest() as a formula comes from the factor.

#' @exportS3Method lmtest::waldtest
waldtest.foldlm <- function(object, ..., test = c("F", "Chisq")) {
  lmtest::waldtest.default(object, ..., test = match.arg(test))
}

#' @exportS3Method lmtest::waldtest
waldtest.foldglm <- function(object, ..., test = c("F", "Chisq")) {
  lmtest::waldtest.default(object, ..., test = match.arg(test))
}

#' @exportS3Method lmtest::coeftest
# coeftest() of a glm tests with the normal distribution (df = Inf), as
# lmtest's method for glm fits does, whatever the family.
coeftest.foldglm <- function(x, vcov. = NULL, df = Inf, ...) {  # nolint: object_name_linter.
  lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)
}

#' @exportS3Method lmtest::coefci
coefci.foldglm <- function(x, parm = NULL, level = 0.95,
                           vcov. = NULL, df = Inf, ...) {  # nolint: object_name_linter.
  lmtest::coefci.default(x, parm = parm, level = level, vcov. = vcov., df = df, ...)
}
