\name{tidy.foldlm}
\alias{tidy.foldlm}
\alias{glance.foldlm}
\alias{augment.foldlm}
\title{Tidy summaries of a foldlm fit}
\description{
  Methods for the \pkg{generics} package's \code{tidy}, \code{glance} and
  \code{augment}, in the shape \pkg{broom} gives \code{lm} fits. They are
  registered when \pkg{generics} is loaded (as \pkg{broom} loads it), so
  \code{broom::tidy(fit)} works without \pkg{tolvane} importing either.
}
\details{
  \code{tidy(x, conf.int = FALSE, conf.level = 0.95, ...)}: one row per
  coefficient (aliased ones with \code{NA}), with t-based confidence
  intervals on request; \code{...} chooses the covariance of both, as for
  \code{\link{summary.foldlm}} (\code{vcov = "hetero", data = d}).

  \code{glance(x)}: one row of fit statistics, from the fit alone.

  \code{augment(x, data, newdata = NULL, se_fit = FALSE, interval = "none",
  chunk_rows = 100000L)}: with \code{data} (the rows again, any source that
  can be read twice), the rows the fit used with \code{.fitted},
  \code{.resid}, \code{.hat}, \code{.sigma}, \code{.cooksd} and
  \code{.std.resid}, all of them in memory (see
  \code{\link{stream_residuals}} for more rows than fit); with
  \code{newdata}, predictions (and intervals).

  Results are tibbles when \pkg{tibble} is installed, data frames
  otherwise.
}
\seealso{\code{\link{residuals.foldlm}}, \code{\link{predict.foldlm}}}
\examples{
if (requireNamespace("broom", quietly = TRUE)) {
  fit <- foldlm(mpg ~ wt + hp, mtcars)
  print(broom::tidy(fit, conf.int = TRUE))
  print(broom::glance(fit))
  print(head(broom::augment(fit, data = mtcars)))
}
}
\keyword{regression}
