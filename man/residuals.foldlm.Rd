\name{residuals.foldlm}
\alias{residuals.foldlm}
\alias{fitted.foldlm}
\alias{hatvalues.foldlm}
\alias{rstandard.foldlm}
\alias{cooks.distance.foldlm}
\alias{model.frame.foldlm}
\alias{vcov.foldlm}
\alias{vcovHC.foldlm}
\alias{vcovCL.foldlm}
\alias{stream_residuals}
\title{Residuals, leverages and robust covariances from one more pass}
\description{
  A \code{"foldlm"} fit keeps no data. What needs the rows again takes one
  more pass over a source that can be read again: residuals, fitted values,
  leverages and influence measures, the model frame, and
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
\method{vcov}{foldlm}(object, complete = TRUE, type = NULL, cluster = NULL,
     data = NULL, chunk_rows = 100000L, workers = NULL, \dots)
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
    read once only: a second pass over one is an error saying so.}
  \item{type}{for \code{residuals}, the kind (\code{"partial"} is not
    available); for \code{vcov}, \code{"HC0"}, \code{"HC1"}, \code{"HC2"} or
    \code{"HC3"} (\code{"HC0"} or \code{"HC1"} with clusters).}
  \item{chunk_rows}{rows read at a time.}
  \item{complete}{whether aliased coefficients get \code{NA} rows and
    columns.}
  \item{cluster}{a one-sided formula naming the cluster variable
    (\code{~ id}), evaluated in each chunk. Clusters need not be
    contiguous; the number of clusters in the small-sample factor counts
    those that occur (\code{sandwich::vcovCL} counts all levels of a factor,
    used or not). One variable only: for the cells of two, use
    \code{~ interaction(a, b)}.}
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
  \item{\dots}{\code{weights}, \code{offset} and \code{read} as above;
    otherwise unused.}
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
  dispatches to this pass. \code{sandwich::vcovCL} is not a generic in the
  installed \pkg{sandwich}; use \code{vcov(fit, cluster = ~ id, data = )}.
  A covariance from either can be given to \code{summary(fit, vcov = V)} or
  to \code{lmtest::coeftest(fit, vcov. = V)}.

  Rows of weight zero are not observations: they have residuals and fitted
  values but no leverages or influence measures (as from
  \code{lm.influence}), and robust covariances leave them out, which is
  \code{sandwich}'s result on the fit without them. With
  \code{na.action = na.exclude} the rows dropped for a missing value come
  back as \code{NA}.

  The pass must read the rows the fit was fitted on: it counts the rows it
  reads and keeps and sums exact checksums of their responses and weights,
  and compares them with the fit's at the end. Other rows (fewer, more,
  others, in another order) are an error naming the pass, both counts and
  the source, not results for rows the fit never saw. \code{stream_residuals}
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
  Named vectors, a model frame, a covariance matrix, or (for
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
