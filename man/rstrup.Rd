\name{rstrup}
\alias{rstrup}
\title{Restore triangular form to a staircase factor}
\description{
  Restores \code{R} to upper-triangular form when column \code{j} holds
  non-zero entries below the diagonal down to row \code{lastrow[j]}, and
  applies the same orthogonal transformation to \code{z}.
}
\usage{
rstrup(R, lastrow, z)
}
\arguments{
  \item{R}{numeric matrix.}
  \item{lastrow}{whole numbers, one per column of \code{R}: the last row of
    each column that may hold a non-zero, at most \code{nrow(R)} and
    \code{length(z)}. A column whose \code{lastrow} does not exceed its own
    number is left alone.}
  \item{z}{numeric vector, the transformed response belonging to the rows of
    \code{R}.}
}
\details{
  Typical use: after deleting column \code{k} of a triangular factor, the
  columns after it reach one row below the diagonal (an upper Hessenberg
  shape); \code{rstrup} makes the factor triangular again and moves the
  matching part of \code{z} into its last element. The inputs are never
  modified.
}
\value{A list with the transformed \code{R} and \code{z}.}
\seealso{\code{\link{rblock}}}
\examples{
set.seed(1)
X <- matrix(rnorm(40), 10, 4)
y <- rnorm(10)
f <- rblock(matrix(0, 4, 4), numeric(4), X, y)
# drop column 2 and restore triangular form
h <- rstrup(f$R[, -2], c(1, 3, 4), f$z)
round(h$R, 12)
backsolve(h$R[1:3, ], h$z[1:3])
coef(lm(y ~ X[, -2] - 1))
}
\keyword{regression}
