\name{influence.foldlm}
\alias{influence.foldlm}
\alias{rstudent.foldlm}
\alias{dfbeta.foldlm}
\alias{dfbetas.foldlm}
\alias{kappa.foldlm}
\alias{labels.foldlm}
\alias{variable.names.foldlm}
\alias{case.names.foldlm}
\alias{weights.foldlm}
\alias{qr.foldlm}
\alias{proj.foldlm}
\title{Influence measures and lm's other accessors for a foldlm fit}
\description{
  Studentized residuals, changes in the coefficients when each row is left
  out, and the pieces \code{lm.influence} returns, from one more pass over
  the fit's rows; the accessors \code{kappa}, \code{labels},
  \code{variable.names}, \code{case.names} and \code{weights} as for an
  \code{lm} fit.
}
\usage{
\method{influence}{foldlm}(model, do.coef = TRUE, data, chunk_rows = 100000L, \dots)
\method{rstudent}{foldlm}(model, data, chunk_rows = 100000L, \dots)
\method{dfbeta}{foldlm}(model, data, chunk_rows = 100000L, \dots)
\method{dfbetas}{foldlm}(model, data, chunk_rows = 100000L, \dots)
\method{kappa}{foldlm}(z, \dots)
\method{labels}{foldlm}(object, \dots)
\method{variable.names}{foldlm}(object, full = FALSE, \dots)
\method{case.names}{foldlm}(object, full = FALSE, data, chunk_rows = 100000L, \dots)
\method{weights}{foldlm}(object, data, chunk_rows = 100000L, \dots)
\method{qr}{foldlm}(x, \dots)
\method{proj}{foldlm}(object, \dots)
}
\arguments{
  \item{model, z, object, x}{a \code{"foldlm"} fit with a formula.}
  \item{do.coef}{whether \code{influence} returns the changes in the
    coefficients.}
  \item{data}{the rows again, any source \code{\link{residuals.foldlm}}
    takes. \code{influence} without it evaluates the fit's call's
    \code{data} again (as \code{update} does), so that functions calling
    \code{influence(fit)} find the rows.}
  \item{chunk_rows}{rows read at a time.}
  \item{full}{for \code{variable.names}, whether aliased coefficients are
    named too; \code{case.names(full = TRUE)} is not available (the fit
    keeps no record of the rows it dropped).}
  \item{\dots}{\code{weights} and \code{offset} vectors for a fit given
    them as vectors; for \code{kappa}, passed to \code{kappa.default}.}
}
\details{
  The pass holds one chunk plus \eqn{O(p^2)} numbers beside the rows it
  returns. Rows of weight zero are left out, as \code{lm.influence} leaves
  them out. \code{stats::dffits} is not a generic: with
  \code{infl <- influence(fit, data = d)},
  \code{dffits(fit, infl, infl$wt.res)} gives lm's. \code{qr} and
  \code{proj} need the orthogonal factor of all rows, which a fold does not
  form: they are errors saying so (the triangle is \code{fit$factor$R}).
}
\value{
  As the methods for \code{lm} fits: named vectors per row, a matrix with a
  row per observation and a column per estimable coefficient
  (\code{dfbeta}, \code{dfbetas}), the list \code{lm.influence} returns
  (\code{influence}), \code{NULL} weights for an unweighted fit.
}
\examples{
fit <- foldlm(mpg ~ wt + hp, mtcars)
head(rstudent(fit, data = mtcars))
infl <- influence(fit)
head(dffits(fit, infl, infl$wt.res))
kappa(fit)
}
