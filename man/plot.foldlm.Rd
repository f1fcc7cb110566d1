\name{plot.foldlm}
\alias{plot.foldlm}
\title{Diagnostic plots of a foldlm fit}
\description{
  The diagnostic panels of \code{\link{plot.lm}} (residuals against fitted
  values, normal Q-Q, scale-location, residuals against leverage) from one
  more pass over data that fits in memory; for a large source, residuals
  against fitted values counted in 2-D bins in the same pass, so that any
  number of rows can be looked at.
}
\usage{
\method{plot}{foldlm}(x, data, which = c(1L, 2L, 3L, 5L),
     binned = !is.data.frame(data), bins = 60L, chunk_rows = 100000L,
     ask = FALSE, weights = NULL, offset = NULL, \dots)
}
\arguments{
  \item{x}{a \code{"foldlm"} fit.}
  \item{data}{the rows again (see \code{\link{residuals.foldlm}}).}
  \item{which}{the panels, numbered as for \code{plot.lm} (1, 2, 3, 5).}
  \item{binned}{whether to draw the binned plot; by default for any source
    other than a data frame.}
  \item{bins}{bins along each axis, fixed from the first chunk's range; a
    later value outside it doubles the bins' width, so the grid never has
    more than \code{2 * bins} cells a side.}
  \item{chunk_rows}{rows read at a time.}
  \item{ask}{whether to ask before each new page.}
  \item{weights, offset}{vectors for a fit whose weights or offset were
    given as vectors (see \code{\link{residuals.foldlm}}).}
  \item{\dots}{graphical parameters.}
}
\value{Invisibly, the per-row diagnostics (panels) or the grid of counts
  (binned).}
\examples{
fit <- foldlm(mpg ~ wt + hp, mtcars)
op <- par(mfrow = c(2, 2))
plot(fit, mtcars)
par(op)
csv <- tempfile(fileext = ".csv")
write.csv(mtcars, csv, row.names = FALSE)
plot(fit, csv, bins = 10, chunk_rows = 8)
unlink(csv)
}
\keyword{hplot}
