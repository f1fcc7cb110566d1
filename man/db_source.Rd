\name{db_source}
\alias{db_source}
\alias{print.tolvane_db_source}
\title{A database query or table as a source of chunks}
\description{
  Names what \code{\link{foldlm}} reads from a DBI connection: a SQL query or
  a table. The query is sent when the fit starts and fetched
  \code{chunk_rows} rows at a time; a later pass over the data (residuals,
  iterations) sends it again, which a result set from \code{dbSendQuery}
  cannot do.
}
\usage{
db_source(con, query = NULL, table = NULL)
}
\arguments{
  \item{con}{a DBI connection.}
  \item{query}{SQL text.}
  \item{table}{the name of a table, read whole.}
}
\details{
  Give exactly one of \code{query} and \code{table}. A \pkg{dbplyr} lazy
  table (\code{tbl(con, "t") |> filter(...)}) can be given to \code{foldlm}
  as it is: its SQL is rendered and run the same way. A connection lost
  while fetching is an error naming the chunk; a fit given to
  \code{update} is left as it was.
}
\value{An object of class \code{"tolvane_db_source"}.}
\seealso{\code{\link{foldlm}}, \code{\link{read_options}}}
\examples{
if (requireNamespace("RSQLite", quietly = TRUE)) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "cars", mtcars)
  fit <- foldlm(mpg ~ wt + hp, db_source(con, table = "cars"), chunk_rows = 10)
  fit2 <- foldlm(mpg ~ wt, db_source(con, query = "SELECT * FROM cars WHERE cyl > 4"))
  print(coef(fit))
  DBI::dbDisconnect(con)
}
}
