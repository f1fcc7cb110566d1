\name{anova.foldlm}
\alias{anova.foldlm}
\alias{drop1.foldlm}
\alias{extractAIC.foldlm}
\alias{logLik.foldlm}
\alias{sigma.foldlm}
\alias{effects.foldlm}
\alias{alias.foldlm}
\alias{dummy.coef.foldlm}
\title{Analysis of variance and model selection from the factor}
\description{
  The sequential analysis of variance, comparisons of nested fits, single
  term deletions, likelihoods and information criteria of a
  \code{"foldlm"} fit, each computed from the fit's factor, transformed
  response and residual sum of squares, with no data, and equal to its
  \code{lm} counterpart on the same rows. \code{\link{step}} works on a fit
  with \code{direction = "backward"} (its default for a fit without a
  scope) through these methods and \code{\link{update.foldlm}}; \code{AIC}
  and \code{BIC} go through \code{logLik}.
}
\usage{
\method{anova}{foldlm}(object, \dots)
\method{drop1}{foldlm}(object, scope, scale = 0, all.cols = TRUE,
      test = c("none", "Chisq", "F"), k = 2, \dots)
\method{extractAIC}{foldlm}(fit, scale = 0, k = 2, \dots)
\method{logLik}{foldlm}(object, REML = FALSE, \dots)
\method{sigma}{foldlm}(object, \dots)
\method{effects}{foldlm}(object, \dots)
\method{alias}{foldlm}(object, complete = TRUE, partial = FALSE, \dots)
\method{dummy.coef}{foldlm}(object, use.na = FALSE, \dots)
}
\arguments{
  \item{object, fit}{a \code{"foldlm"} fit with a formula.}
  \item{\dots}{for \code{anova}, more fits of nested models of the same
    response and rows, and optionally \code{test} (\code{"F"},
    \code{"Chisq"}, \code{"Cp"}) and \code{scale}; otherwise unused.}
  \item{scope, scale, all.cols, test, k}{as for \code{\link{drop1}} and
    \code{\link{extractAIC}}.}
  \item{REML}{whether to return the restricted log-likelihood.}
  \item{complete, partial}{complete aliasing is given; partial aliasing is
    not available.}
  \item{use.na}{as for \code{\link{dummy.coef}}.}
}
\details{
  The elements of the transformed response for the estimable columns are
  the fit's effects (\eqn{Q'y}, with the signs of the factor's diagonal), so
  each term's sequential sum of squares is the sum of its effects squared.
  A deletion's residual sum of squares comes from deleting the term's
  columns from the factor and restoring its triangle with
  \code{\link{rstrup}}. The log-likelihood of a weighted fit uses the sum of
  the log weights kept while folding.
}
\value{As the \code{lm} methods: \code{"anova"} tables, a numeric pair for
  \code{extractAIC}, a \code{"logLik"} object, and so on.}
\seealso{\code{\link{update.foldlm}}, \code{\link{anova.lm}}, \code{\link{step}}}
\examples{
fit <- foldlm(mpg ~ wt + hp + qsec + drat + factor(am), mtcars)
anova(fit)
drop1(fit, test = "F")
c(AIC = AIC(fit), BIC = BIC(fit))
small <- step(fit, trace = 0)
formula(small)
anova(small, fit)
}
\keyword{regression}
