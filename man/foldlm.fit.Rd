\name{foldlm.fit}
\alias{foldlm.fit}
\title{Linear least squares from a matrix, by folding}
\description{
  The matrix interface to \code{\link{foldlm}}, as \code{\link{lm.fit}} is to
  \code{lm}: fits \code{y} on the columns of \code{x} (and an intercept) by
  folding the rows, a cache-sized block at a time, into the triangular factor
  of the model matrix. The data is not copied.
}
\usage{
foldlm.fit(x, y, weights = NULL, intercept = TRUE, tol = 1e-7,
           threads = getOption("tolvane.threads", default_threads()), refine = FALSE)
}
\arguments{
  \item{x}{a numeric matrix of predictors, without a column of ones; or
    with one, written as for \code{lm.fit} (\code{cbind(1, X)}): see
    \code{intercept}.}
  \item{y}{a numeric vector of responses, one per row of \code{x}.}
  \item{weights}{\code{NULL} or non-negative finite weights, one per row.}
  \item{intercept}{whether to fit an intercept; it is folded without
    building a column of ones. When it is not given and \code{x} has a
    column of ones, no second intercept is added: the fit is
    \code{lm.fit(x, y)}'s, its coefficients named as \code{lm.fit} names
    them (\code{x}'s column names, \code{""} for an unnamed one, or
    \code{x1}, \code{x2}, ... when \code{x} has none); a first column of ones
    is the fit's intercept (for \eqn{R^2} and the F statistic of
    \code{summary}). Given as \code{TRUE}, an intercept is added whatever
    \code{x} holds.}
  \item{tol}{the tolerance for aliased columns, as for \code{foldlm}.}
  \item{threads}{how many threads fold the rows: each folds a contiguous
    range into its own factor and the factors are merged in range order, so
    a given count gives the same bits on every run. The BLAS is kept to one
    thread meanwhile where it is OpenBLAS; with another threaded BLAS set
    its own thread count to 1. The default is \code{\link{foldlm}}'s, no
    more than one thread per 10,000 rows of \code{x}.}
  \item{refine}{\code{TRUE} refines the coefficients over
    \code{x} again, as \code{foldlm(refine = TRUE)} does.}
}
\details{
  Missing and infinite values are errors naming the row and column; drop
  incomplete rows first. So is a finite value that overflows once multiplied
  by the square root of its weight: rescale the column or the weights. The columns are named after those of \code{x}
  (\code{x1}, \code{x2}, \dots if it has none), the intercept
  \code{(Intercept)}.
}
\value{
  A \code{"foldlm"} fit with no terms: \code{predict} takes a matrix shaped
  like \code{x}, \code{update(fit, x2, y = y2)} folds more rows, and
  \code{merge} combines fits of matrices with the same columns.
}
\seealso{\code{\link{foldlm}}, \code{\link{lm.fit}}}
\examples{
x <- as.matrix(mtcars[, c("wt", "hp")])
fit <- foldlm.fit(x, mtcars$mpg)
coef(fit)
coef(lm.fit(cbind(1, x), mtcars$mpg))
predict(fit, x[1:3, ])
all.equal(coef(foldlm.fit(x, mtcars$mpg, threads = 2)), coef(fit))
}
\keyword{regression}
