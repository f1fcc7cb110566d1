\name{plot.foldglm}
\alias{plot.foldglm}
\title{Diagnostic plots of a foldglm fit}
\description{
  The six panels \code{\link{plot.lm}} draws for a glm (Pearson residuals
  against the linear predictor, normal Q-Q and scale-location of the
  standardised Pearson residuals, Cook's distances, standardised Pearson
  residuals against leverage with Cook's distance contours, Cook's
  distance against leverage), drawn by \code{plot.lm} itself from one more
  pass over data that fit in memory; for a large source, each panel from
  summaries of bounded size counted in one pass, as
  \code{\link{plot.foldlm}} draws them, so that any number of rows can be
  looked at.
}
\usage{
\method{plot}{foldglm}(x, data, which = c(1L, 2L, 3L, 5L),
     binned = !is.data.frame(data), bins = 60L, chunk_rows = 100000L,
     ask = FALSE, \dots)
}
\arguments{
  \item{x}{a \code{"foldglm"} fit.}
  \item{data}{the fit's rows again (see \code{\link{residuals.foldglm}}).}
  \item{which}{the panels, numbered as for \code{plot.lm} (1 to 6).}
  \item{binned}{whether to draw the binned plot; by default for any source
    other than a data frame.}
  \item{bins}{bins along each axis (see \code{\link{plot.foldlm}}).}
  \item{chunk_rows}{rows read at a time.}
  \item{ask}{whether to ask before each new page.}
  \item{\dots}{arguments of \code{plot.lm} (\code{caption}, \code{id.n},
    \code{sub.caption}, \code{cook.levels}, \dots) and graphical
    parameters.}
}
\value{Invisibly, the rows' values (in memory) or the binned summaries
  (see \code{\link{plot.foldlm}}).}
\examples{
fit <- foldglm(am ~ wt, datasets::mtcars, binomial())
plot(fit, datasets::mtcars, which = 1)
}
