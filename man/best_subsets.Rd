\name{best_subsets}
\alias{best_subsets}
\title{Best subsets of a fit's columns, from the factor}
\description{
  The best subsets of the columns of a \code{"foldlm"} fit for each number
  of columns, by residual sum of squares, found by an exhaustive search in
  which every subset's fit comes from the fit's factor (its other columns
  deleted and the triangle restored), with no data.
}
\usage{
best_subsets(fit, max_size = NULL, nbest = 1L, max_columns = 20L)
}
\arguments{
  \item{fit}{a \code{"foldlm"} fit.}
  \item{max_size}{the largest number of columns (besides the intercept) in
    a subset; all by default.}
  \item{nbest}{how many subsets to report for each size.}
  \item{max_columns}{the most candidate columns the search accepts: the
    number of subsets grows as \eqn{2^q} in the number \eqn{q} of
    candidates.}
}
\details{
  Columns are chosen, not terms: a factor's columns are candidates on their
  own. The intercept, when the model has one, is in every subset; aliased
  columns are never candidates. The criteria are those of the subset's
  \code{lm} fit on the same rows: \code{r.squared}, \code{adj.r.squared},
  Mallows' \code{cp} (with the full fit's residual variance) and
  \code{bic} (\eqn{n \log(RSS/n) + k \log n}, which differs from
  \code{BIC()} by a constant).
}
\value{A data frame with one row per subset: \code{size} (columns with the
  intercept), \code{rss}, \code{r.squared}, \code{adj.r.squared},
  \code{cp}, \code{bic} and \code{columns}.}
\seealso{\code{\link{drop1.foldlm}}, \code{\link{step}}}
\examples{
fit <- foldlm(mpg ~ cyl + disp + hp + drat + wt + qsec, mtcars)
best_subsets(fit)
best_subsets(fit, max_size = 3, nbest = 2)
}
\keyword{regression}
