\name{update.foldlm}
\alias{update.foldlm}
\title{More rows, a submodel, or a refit of a foldlm fit}
\description{
  \code{update(fit, more_rows)} folds more rows into a copy of the fit.
  \code{update(fit, formula.)} gives another model: a submodel (terms
  removed) is computed from the fit's factor alone, with no data; any other
  formula is refitted on \code{data =}, or without it on the data the fit's
  call names (a data frame, file or source, read again), as \code{update}
  of an \code{lm} fit evaluates its call. \code{update(fit, data = d)} refits
  the fit's own formula on \code{d}, as \code{update} of an \code{lm} fit
  does.
}
\usage{
\method{update}{foldlm}(object, formula., \dots, data, weights = NULL,
       chunk_rows = 100000L, y = NULL, evaluate = TRUE, read = NULL,
       progress = NULL)
}
\arguments{
  \item{object}{a \code{"foldlm"} fit.}
  \item{formula.}{either rows to fold in (a data frame, a CSV path or
    connection, a DBI result set, a chunk function, or for a fit from
    \code{\link{foldlm.fit}} a matrix of predictors) or a formula (or a
    string holding one, such as \code{"~ . - x"}) changing the model, as
    for \code{\link{update.formula}}.}
  \item{\dots}{arguments of the fit's call given again (\code{subset},
    \code{offset}, \code{na.action}, \code{contrasts}, \code{xlev},
    \code{tol}, \code{cluster}, \code{threads}, \code{timeout}): the fit is
    refitted with them on its own data (or \code{data}), and they are
    evaluated there as the fit's were, as \code{update} of an \code{lm} fit
    does (\code{update(fit, subset = rank != "Prof")}). Any other argument
    is an error.}
  \item{data}{rows to refit on, for a formula that is not a submodel of the
    fit (by default the data of the fit's call) or to refit the same
    formula on other rows.}
  \item{weights}{weights of the new rows (for folding) or of the refit.}
  \item{chunk_rows}{rows read at a time from the rows or data.}
  \item{y}{for a fit from \code{foldlm.fit}, the responses of the new rows.}
  \item{evaluate}{if \code{FALSE}, a call that gives the result when
    evaluated (as \code{\link{step}} asks for).}
  \item{read, progress}{the reader's settings for a delimited text file
    (\code{\link{read_options}}) and whether to show a progress bar, as for
    \code{\link{foldlm}}.}
}
\details{
  A formula is a submodel when its model matrix is a selection of the fit's
  columns: the same names and the same coding, as when terms are removed
  while the terms they are marginal to stay. Its fit deletes the other
  columns from the factor \eqn{R} and restores triangular form with
  \code{\link{rstrup}}; the part of the transformed response that falls
  below the new triangle is added to the residual sum of squares. Columns
  aliased in the submodel are found as the fit finds them. A submodel is
  fitted to the rows the fit used (rows dropped for a missing value in a
  removed variable stay dropped), and rows folded into it later are folded
  into the full model behind it. A formula that adds a variable, changes
  the response or recodes a factor (removing the intercept with factors in
  the model) is refitted: on \code{data =}, or else on what the fit's call
  names as its data, evaluated where \code{update} is called (or where the
  fit's formula was made). Without \code{data =} it is an error, that says
  so, when those data cannot be found, or when the fit holds rows folded
  in by \code{update(fit, more_rows)} or \code{merge} beyond them, or when
  they hold another number of rows than the fit read.

  Neither form changes \code{object}.
}
\value{A \code{"foldlm"} fit, or a call if \code{evaluate = FALSE}.}
\seealso{\code{\link{foldlm}}, \code{\link{drop1.foldlm}}, \code{\link{step}}}
\examples{
fit <- foldlm(mpg ~ wt + hp + qsec + factor(am), mtcars[1:20, ])
fit <- update(fit, mtcars[21:32, ])          # fold more rows
sub <- update(fit, . ~ . - qsec)             # from the factor, no data
all.equal(coef(sub), coef(lm(mpg ~ wt + hp + factor(am), mtcars)))
bigger <- update(fit, . ~ . + disp, data = mtcars)   # a refit
coef(bigger)
small <- foldlm(mpg ~ wt, mtcars)
coef(update(small, . ~ . + hp))              # refitted on mtcars again
}
\keyword{regression}
