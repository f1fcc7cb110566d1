\name{foldlm}
\alias{foldlm}
\alias{print.foldlm}
\alias{print.summary.foldlm}
\alias{coef.foldlm}
\alias{nobs.foldlm}
\alias{deviance.foldlm}
\alias{df.residual.foldlm}
\alias{formula.foldlm}
\alias{terms.foldlm}
\alias{merge.foldlm}
\title{Linear models fitted by folding data in chunks}
\description{
  Fits a linear model by folding its data, chunk by chunk, into the
  triangular factor of the model matrix. Data larger than memory is fitted in
  one pass: from a data frame, a CSV file, a database result set or a
  function that returns the next chunk.
}
\usage{
foldlm(formula, data, weights = NULL, chunk_rows = 100000L, xlev = NULL,
       tol = 1e-10, cluster = NULL)

\method{merge}{foldlm}(x, y, \dots)
}
\arguments{
  \item{formula}{a model formula with a response, as for \code{\link{lm}}.}
  \item{data}{a data frame; a path to a CSV file with a header line, or a
    connection to one; a DBI result set from \code{dbSendQuery}, fetched
    \code{chunk_rows} rows at a time; or a function returning the next chunk
    as a data frame and \code{NULL} at the end. Data in partitions is a
    character vector of several CSV paths, or a list of paths, chunk
    functions or data frames: each is folded on its own and the fits are
    merged.}
  \item{weights}{\code{NULL}, a numeric vector with one value per row of a
    data frame, or a one-sided formula naming a column (\code{~ w}) with any
    source. Weights must be non-negative and finite; rows with a missing
    weight are dropped.}
  \item{chunk_rows}{rows read at a time from a file, connection, result
    set. A data frame in memory is turned into one model matrix and folded
    in cache-sized blocks of rows, as by \code{\link{foldlm.fit}}.}
  \item{xlev}{a named list of factor levels to use instead of those of the
    first chunk.}
  \item{tol}{a column is aliased when the magnitude of its diagonal element
    in the factor is at most \code{tol} times the length of the column.}
  \item{cluster}{\code{NULL}, or a cluster from the \pkg{parallel} package
    (\code{makeCluster}, forked or PSOCK, on one host or several). A data
    frame is split into one partition of rows per worker; other partitioned
    data is shared out a partition at a time. Each worker needs
    \pkg{tolvane} installed, and files must be readable at the same paths on
    every host.}
  \item{x}{a \code{"foldlm"} fit.}
  \item{y}{for \code{merge}, a second \code{"foldlm"} fit.}
  \item{\dots}{unused.}
}
\details{
  The terms, contrasts and factor levels are fixed by the first chunk (or by
  \code{xlev}); a later chunk with an unseen level is an error naming the
  chunk. Rows with a missing value in a model variable are dropped and
  counted. Aliased columns get \code{NA} coefficients, as with \code{lm}.

  With a cluster, or data in partitions, the fits of the partitions are
  merged in partition order. The factor levels of a data frame are fixed
  from the whole frame before it is split; for files and functions give
  \code{xlev} unless every partition's first chunk holds every level. An
  error in any partition, or a worker that dies, stops the call with a
  message naming the partition; nothing is returned half-merged.

  \code{update} folds more rows into a copy of a fit; \code{merge} combines
  two fits of the same model over disjoint rows, so partitions of a data set
  can be fitted apart (on several cores or machines) and combined. Neither
  changes its arguments.

  The fit keeps no data: \code{predict} needs \code{newdata}, and there are
  no residuals or fitted values. \code{deviance} is the residual sum of
  squares accumulated from the folded responses.
}
\value{
  An object of class \code{"foldlm"} with \code{coefficients}, \code{rank},
  \code{df.residual}, \code{deviance}, \code{nobs}, \code{n_dropped} (rows
  dropped for missing values), \code{aliased}, \code{terms},
  \code{xlevels}, \code{contrasts} and \code{call}. \code{summary} returns
  an object shaped like that of \code{summary.lm}.
}
\seealso{\code{\link{foldlm.fit}}, \code{\link{lm}}, \code{\link{rblock}};
  \code{\link{update.foldlm}}, \code{\link{predict.foldlm}},
  \code{\link{anova.foldlm}}, \code{\link{residuals.foldlm}},
  \code{\link{tidy.foldlm}}, \code{\link{plot.foldlm}}}
\examples{
fit <- foldlm(mpg ~ wt + factor(cyl), mtcars, chunk_rows = 10)
summary(fit)
all.equal(coef(fit), coef(lm(mpg ~ wt + factor(cyl), mtcars)))
predict(fit, mtcars[1:3, ], se.fit = TRUE)

# from a CSV file, read 8 rows at a time
csv <- tempfile(fileext = ".csv")
write.csv(mtcars, csv, row.names = FALSE)
coef(foldlm(mpg ~ wt + hp, csv, chunk_rows = 8))

# partitions fitted apart and merged
a <- foldlm(mpg ~ wt + hp, mtcars[1:16, ])
b <- foldlm(mpg ~ wt + hp, mtcars[17:32, ])
coef(merge(a, b))

# the same on a two-worker cluster
if (requireNamespace("parallel", quietly = TRUE) && .Platform$OS.type == "unix") {
  cl <- parallel::makeForkCluster(2)
  print(coef(foldlm(mpg ~ wt + hp, mtcars, cluster = cl)))
  parallel::stopCluster(cl)
}
unlink(csv)
}
\keyword{regression}
