\name{plot.foldglm}
\alias{plot.foldglm}
\title{Diagnostic plots of a foldglm fit}
\description{
  The panels \code{\link{plot.lm}} draws for a glm (deviance residuals
  against the linear predictor, normal Q-Q and scale-location of the
  standardised deviance residuals, standardised Pearson residuals against
  leverage with Cook's distance contours) from one more pass over data
  that fit in memory; for a large source, deviance residuals against the
  linear predictor counted in 2-D bins in the same pass, so that any number
  of rows can be looked at.
}
\usage{
\method{plot}{foldglm}(x, data, which = c(1L, 2L, 3L, 5L),
     binned = !is.data.frame(data), bins = 60L, chunk_rows = 100000L,
     ask = FALSE, \dots)
}
\arguments{
  \item{x}{a \code{"foldglm"} fit.}
  \item{data}{the fit's rows again (see \code{\link{residuals.foldglm}}).}
  \item{which}{the panels, numbered as for \code{plot.lm} (1, 2, 3, 5).}
  \item{binned}{whether to draw the binned plot; by default for any source
    other than a data frame.}
  \item{bins}{bins along each axis (see \code{\link{plot.foldlm}}).}
  \item{chunk_rows}{rows read at a time.}
  \item{ask}{whether to ask before each new page.}
  \item{\dots}{graphical parameters.}
}
\value{Invisibly, the rows' values (in memory) or the grid of counts
  (binned).}
\examples{
fit <- foldglm(am ~ wt, datasets::mtcars, binomial())
plot(fit, datasets::mtcars, which = 1)
}
