\name{plot.foldlm}
\alias{plot.foldlm}
\title{Diagnostic plots of a foldlm fit}
\description{
  The six diagnostic panels of \code{\link{plot.lm}} (residuals against
  fitted values, normal Q-Q, scale-location, Cook's distances, residuals
  against leverage with Cook's distance contours, Cook's distance against
  leverage), with its captions and labels, drawn by \code{plot.lm} itself
  from one more pass over data that fits in memory; for a large source,
  each of those panels from summaries of bounded size counted in one pass,
  so that any number of rows can be looked at.
}
\usage{
\method{plot}{foldlm}(x, data, which = c(1L, 2L, 3L, 5L),
     binned = !is.data.frame(data), bins = 60L, chunk_rows = 100000L,
     ask = FALSE, weights = NULL, offset = NULL, \dots)
}
\arguments{
  \item{x}{a \code{"foldlm"} fit.}
  \item{data}{the rows again (see \code{\link{residuals.foldlm}}).}
  \item{which}{the panels, numbered as for \code{plot.lm} (1 to 6).}
  \item{binned}{whether to draw the panels from binned summaries; by
    default for any source other than a data frame.}
  \item{bins}{bins along each axis, fixed from the first chunk's range; a
    later value outside it doubles the bins' width, so the grid never has
    more than \code{2 * bins} cells a side.}
  \item{chunk_rows}{rows read at a time.}
  \item{ask}{whether to ask before each new page.}
  \item{weights, offset}{vectors for a fit whose weights or offset were
    given as vectors (see \code{\link{residuals.foldlm}}).}
  \item{\dots}{arguments of \code{plot.lm} (\code{caption}, \code{id.n},
    \code{sub.caption}, \code{cook.levels}, \dots) and graphical
    parameters.}
}
\details{
  The binned panels, from one pass in memory bounded by \code{bins} and
  the number of chunks: 1, 3, 5 and 6 show the counts of rows in 2-D bins
  (log10 scale) of the values \code{plot.lm} plots; 2 plots the
  histogram of the standardised residuals against the normal quantiles of
  its cumulative counts (the Q-Q curve to a bin's width) with the line
  through its quartiles; 4 draws each chunk's largest Cook's distance at
  its row. Each labels the three rows \code{plot.lm} labels (largest
  residual, standardised residual or Cook's distance) on the side away
  from the nearer edge, and panel 5 draws the contours of Cook's distance
  0.5 and 1 with their legend.
}
\value{Invisibly, the per-row diagnostics (in memory), or the binned
  summaries (a list: \code{grids}, the 2-D bins of each panel, each with
  its \code{counts}; \code{cooks}, each chunk's largest Cook's distance;
  \code{top}, the labelled rows; \code{rows}, \code{hat_range}).}
\examples{
fit <- foldlm(mpg ~ wt + hp, mtcars)
op <- par(mfrow = c(2, 2))
plot(fit, mtcars)
par(op)
csv <- tempfile(fileext = ".csv")
write.csv(mtcars, csv, row.names = FALSE)
op <- par(mfrow = c(2, 3))
plot(fit, csv, which = 1:6, bins = 10, chunk_rows = 8)
par(op)
unlink(csv)
}
\keyword{hplot}
