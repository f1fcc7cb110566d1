\name{rblock}
\alias{rblock}
\title{Fold a block of rows into a triangular factor}
\description{
  Folds the rows of a block \code{X} with responses \code{y} into the
  upper-triangular factor \code{R} and its transformed response \code{z} by
  Householder reflections, so that \eqn{R^T R} grows by \eqn{X^T X}.
}
\usage{
rblock(R, z, X, y)
}
\arguments{
  \item{R}{numeric matrix with at least as many rows as columns; only its
    upper triangle is used.}
  \item{z}{numeric vector of length \code{ncol(R)}.}
  \item{X}{numeric matrix, the block of rows. With \code{ncol(X) == ncol(R)}
    the columns match those of \code{R}; with \code{ncol(X) == ncol(R) - 1}
    the block is folded as if it carried a leading column of ones (an
    intercept), which is not stored.}
  \item{y}{numeric vector of length \code{nrow(X)}.}
}
\details{
  Integer and logical inputs are coerced to double. The inputs are never
  modified: the routine works on copies. The elements of \code{R} below the
  diagonal, and any rows beyond \code{ncol(R)}, are returned as they came in.
  Any other relation between the column counts is an error,
  \code{"ncol(X) incompatible with ncol(R)"}.
}
\value{
  A list with the updated \code{R} and \code{z}, the consumed block \code{X}
  (left at rounding level) and the block's transformed responses \code{y},
  whose squares sum to what the block adds to the residual sum of squares.
}
\seealso{\code{\link{rstrup}}, \code{\link{foldlm}}}
\examples{
X <- cbind(1, c(1, 2, 3, 4))
y <- c(2.1, 3.9, 6.2, 7.8)
f <- rblock(matrix(0, 2, 2), c(0, 0), X, y)
backsolve(f$R, f$z)          # least-squares coefficients
coef(lm(y ~ X[, 2]))

# the same fit in intercept mode, and in two blocks
g <- rblock(matrix(0, 2, 2), c(0, 0), X[1:2, 2, drop = FALSE], y[1:2])
g <- rblock(g$R, g$z, X[3:4, 2, drop = FALSE], y[3:4])
backsolve(g$R, g$z)
}
\keyword{regression}
