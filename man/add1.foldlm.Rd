\name{add1.foldlm}
\alias{add1.foldlm}
\title{Single term additions and forward selection over the factor}
\description{
  \code{add1} of a \code{"foldlm"} fit, equal to \code{add1} of an
  \code{lm} fit on the same rows, and through it forward and both-way
  \code{\link{step}}. The scope's terms that the fit has not folded are
  folded in one more pass over the fit's source: its call's \code{data}
  evaluated again where the formula was made (as \code{step} evaluates an
  \code{lm} fit's call again), or \code{data} when given. Every candidate is
  then a submodel of that scope fit, computed from its factor with
  \code{\link{rstrup}}, and so is the model \code{step} moves to, so a
  forward search over main effects reads the source once in all; a scope
  whose interactions become candidates only once their main effects are in
  reads it once more when they do.
}
\usage{
\method{add1}{foldlm}(object, scope, scale = 0, test = c("none", "Chisq", "F"),
     x = NULL, k = 2, data = NULL, \dots)
}
\arguments{
  \item{object}{a \code{"foldlm"} fit with a formula.}
  \item{scope, scale, test, k}{as for \code{\link{add1}}.}
  \item{x}{not available (an error when given): the candidates' columns
    come from the scope fit.}
  \item{data}{the rows again, when the fit's call's \code{data} cannot be
    found or read again: any source \code{\link{foldlm}} reads.}
  \item{\dots}{unused.}
}
\details{
  When the scope's terms have missing values in rows the fit used, the
  model itself is taken on the rows the combined fit uses, with the warning
  \code{add1} gives for an \code{lm} fit; \code{step} then stops as it does
  for one. The scope fit is kept in memory (\eqn{O(p^2)}) until the next
  \code{add1} that needs another, so that \code{update(fit, ~ . + x)} after
  \code{add1(fit, ...)} takes its model from it.
}
\value{An \code{"anova"} table as \code{add1} of an \code{lm} fit.}
\seealso{\code{\link{anova.foldlm}} for \code{drop1} and backward steps.}
\examples{
fit <- foldlm(mpg ~ wt, mtcars)
add1(fit, ~ . + hp + qsec + factor(cyl), test = "F")
step(fit, scope = ~ wt + hp + qsec + factor(cyl), direction = "forward", trace = 0)
}
