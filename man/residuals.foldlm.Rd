\name{residuals.foldlm}
\alias{residuals.foldlm}
\alias{fitted.foldlm}
\alias{hatvalues.foldlm}
\alias{rstandard.foldlm}
\alias{cooks.distance.foldlm}
\alias{model.frame.foldlm}
\alias{model.matrix.foldlm}
\alias{vcov.foldlm}
\alias{vcovHC.foldlm}
\alias{vcovCL.foldlm}
\alias{stream_residuals}
\title{Residuals, leverages and robust covariances from one more pass}
\description{
  A \code{"foldlm"} fit keeps no data. What needs the rows again takes one
  more pass over a source that can be read again: residuals, fitted values,
  leverages and influence measures, the model frame and model matrix, and
  heteroscedasticity-consistent or clustered covariances.
  \code{stream_residuals} writes the per-row results to a CSV file or hands
  them to a function chunk by chunk, for more rows than fit in memory.
}
\usage{
\method{residuals}{foldlm}(object, data,
          type = c("response", "working", "pearson", "partial", "deviance"),
          chunk_rows = 100000L, \dots)
\method{fitted}{foldlm}(object, data, chunk_rows = 100000L, \dots)
\method{hatvalues}{foldlm}(model, data, chunk_rows = 100000L, \dots)
\method{rstandard}{foldlm}(model, data, chunk_rows = 100000L, \dots)
\method{cooks.distance}{foldlm}(model, data, chunk_rows = 100000L, \dots)
\method{model.frame}{foldlm}(formula, data, chunk_rows = 100000L, \dots)
\method{model.matrix}{foldlm}(object, data = NULL, chunk_rows = 100000L, \dots)
\method{vcov}{foldlm}(object, complete = TRUE, vcov = NULL, type = NULL, cluster = NULL,
     data = NULL, chunk_rows = 100000L, workers = NULL, weights = NULL,
     offset = NULL, read = NULL, \dots)
stream_residuals(fit, data, file = NULL, callback = NULL,
                 chunk_rows = 100000L, weights = NULL, offset = NULL, read = NULL)
}
\arguments{
  \item{object, model, formula, fit}{a \code{"foldlm"} fit with a formula.}
  \item{data}{the rows again: a data frame, a CSV file path, a chunk
    function that can start again (\code{function(reset = FALSE)}
    returning the next chunk, and starting from the first when called with
    \code{reset = TRUE}), or any other source \code{\link{foldlm}} reads
    that can be read twice, or partitioned data (several CSV paths, a list
    of sources) read in turn. A database result set already sent can be
    read once only: a second pass over one is an error saying so. For
    \code{model.frame}, \code{model.matrix} and \pkg{sandwich}'s methods,
    which other packages call without rows, it may be left out: the fit's
    call's data is evaluated again where the formula was made (a data
    frame, a file path, a \code{\link{db_source}}), as for an \code{lm}
    fit; data that cannot be found again is an error saying to give
    \code{data =}.}
  \item{vcov}{for \code{vcov}, the covariance, in the words every fit of the
    package takes (with fixed effects too, see \code{\link{fixef}}):
    \code{"iid"} (the default, \eqn{\sigma^2 (X'WX)^{-1}}), \code{"hetero"}
    (heteroskedasticity-robust, \code{sandwich::vcovHC(type = "HC1")}),
    \code{"HC0"} to \code{"HC3"}, or a one-sided formula of one or two
    cluster variables, \code{~ g} or \code{~ g1 + g2}
    (\code{sandwich::vcovCL}); \code{type} alone and \code{cluster} are
    sandwich's words for the same.}
  \item{type}{for \code{residuals}, the kind (\code{"partial"} is not
    available); for \code{vcov}, \code{"HC0"}, \code{"HC1"}, \code{"HC2"} or
    \code{"HC3"}, or with clusters their small-sample factor (\code{"HC1"},
    the default: \eqn{(n - 1) / (n - k)}; \code{"HC0"}: none).}
  \item{chunk_rows}{rows read at a time.}
  \item{complete}{whether aliased coefficients get \code{NA} rows and
    columns.}
  \item{cluster}{a one-sided formula naming the cluster variables
    (\code{~ id}, \code{~ firm + year}), each evaluated in each chunk;
    \code{a^b} is the cells of \code{a} and \code{b}, as for fixed effects.
    Clusters need not be contiguous; the number of clusters in the
    small-sample factor counts those that occur (\code{sandwich::vcovCL}
    counts all levels of a factor, used or not). Two-way clusters add the
    covariances of each less that of their cells, each with its own
    \eqn{G / (G - 1)}, as \code{sandwich::vcovCL}. A cluster missing in a
    row the fit used is an error naming the cluster and the row.}
  \item{workers}{for partitioned \code{data}, a cluster from the
    \pkg{parallel} package or \code{"future"}: each worker reads its own
    partitions and sends back only its sums (the fit is sent out, never
    rows), as \code{foldlm(cluster = )} does for the fit.}
  \item{file, callback}{where \code{stream_residuals} sends each chunk's
    rows: a CSV file, or a function called as \code{callback(rows, where)}
    with a data frame and a text naming the chunk.}
  \item{weights, offset}{for a fit whose weights or offset were given as
    vectors (which cannot be evaluated in the rows again): the same vectors,
    one value per row of \code{data}. A weights formula (\code{~ w}), a
    column name or an offset in the formula is evaluated in each chunk and
    needs nothing more.}
  \item{read}{\code{NULL} (the settings the fit read its data with) or
    \code{\link{read_options}()} for reading \code{data} otherwise.}
  \item{\dots}{for the per-row methods, \code{weights}, \code{offset} and
    \code{read} as above. Any other argument is an error naming it (and
    the argument it resembles).}
}
\details{
  The pass holds one chunk plus \eqn{O(p^2)} numbers, and with clusters
  \eqn{O(G p)} for the \eqn{G} clusters' score sums. It computes only what
  is asked (\code{residuals()} neither leverages nor the other measures),
  into vectors filled chunk by chunk, and parses a delimited file on the
  fit's threads (\code{fit$threads}). Leverages are the
  squared lengths of \eqn{R^{-T} x_i}. The robust covariances use the
  small-sample factors of \code{sandwich::vcovHC} and
  \code{sandwich::vcovCL} for \code{lm} fits (\code{cadjust = TRUE}), and
  equal them on the same rows.

  When \pkg{sandwich} is loaded, \code{sandwich::vcovHC(fit, type, data =)}
  dispatches to this pass. Where \code{sandwich::vcovCL} is not a generic
  (\pkg{sandwich} 3.0), it takes the scores from \code{estfun()}, which
  called from it evaluates a cluster formula (\code{cluster = ~ id}) in the
  rows of its own pass and gives lm's default type (HC1), so that its
  result is that of the \code{lm} fit for a fit of a file or a database
  too; \code{vcov(fit, cluster = ~ id, data = )} streams the same sums.
  \code{model.matrix} gives every column of the fit's coding (aliased ones
  too) for the rows the fit used, as \code{model.matrix} of an \code{lm}
  fit, one row per row: for data that fit in memory.
  A covariance from either can be given to \code{summary(fit, vcov = V)} or
  to \code{lmtest::coeftest(fit, vcov. = V)}.

  Rows of weight zero are not observations: they have residuals and fitted
  values but no leverages or influence measures (as from
  \code{lm.influence}), and robust covariances leave them out, which is
  \code{sandwich}'s result on the fit without them. With
  \code{na.action = na.exclude} the rows dropped for a missing value come
  back as \code{NA}.

  The pass must read the rows the fit was fitted on, in any order: it counts
  the rows it reads and keeps and sums (modulo \eqn{2^{64}}, so that the
  order of the rows does not matter) 64-bit hashes of the values of every
  column the fit reads (the data's columns named in the formula, the
  weights and the offset), per column and per row, and compares them with
  the fit's at the end. Other rows (fewer, more, others) or other values
  (a table updated, a file rewritten since the fit) are an error of class
  \code{"tolvane_error_rows"} naming the pass, both counts, the source and
  the columns whose values changed, not results for rows the fit never saw.
  A file written from the fitted data frame with fewer significant digits
  than a double holds (\code{write.csv} keeps 15) holds other values. \code{stream_residuals}
  writes to a new file beside \code{file}, which takes its name when the
  pass has succeeded: a pass that fails leaves no partial file, and an older
  \code{file} as it was.

  Residuals and the results of \code{stream_residuals} are named by the row
  names of a data frame, or by the row number in the source.
  \code{stream_residuals} gives columns \code{.row}, \code{.fitted},
  \code{.resid}, \code{.hat}, \code{.sigma}, \code{.cooksd} and
  \code{.std.resid}, as \code{lm.influence} and \code{rstandard} define them.
}
\value{
  Named vectors, a model frame, a model matrix, a covariance matrix, or (for
  \code{stream_residuals}, invisibly) the number of rows written.
}
\seealso{\code{\link{foldlm}}, \code{\link{predict.foldlm}},
  \code{\link{tidy.foldlm}}, \code{\link{plot.foldlm}}}
\examples{
csv <- tempfile(fileext = ".csv")
write.csv(mtcars, csv, row.names = FALSE)
fit <- foldlm(mpg ~ wt + hp, csv, chunk_rows = 10)
head(residuals(fit, csv))
head(hatvalues(fit, csv, chunk_rows = 10))
vcov(fit, type = "HC1", data = csv)
vcov(fit, cluster = ~ gear, data = csv)
summary(fit, vcov = vcov(fit, type = "HC3", data = csv))
out <- tempfile(fileext = ".csv")
stream_residuals(fit, csv, file = out, chunk_rows = 10)
head(read.csv(out))
stream_residuals(fit, csv, chunk_rows = 16,
                 callback = function(rows, where) cat(where, nrow(rows), "rows\n"))
if (requireNamespace("sandwich", quietly = TRUE)) {
  sandwich::vcovHC(fit, type = "HC3", data = csv)
}
unlink(c(csv, out))
}
\keyword{regression}
