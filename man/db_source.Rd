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
  \item{query}{SQL text. A bare name (letters, digits and underscores)
    that names a table of the connection reads that table, as
    \code{table} does: \code{db_source(con, "mt")}.}
  \item{table}{the name of a table, read whole.}
}
\details{
  Give exactly one of \code{query} and \code{table}. A \pkg{dbplyr} lazy
  table (\code{tbl(con, "t") |> filter(...)}) can be given to \code{foldlm}
  as it is: its SQL is rendered and run the same way. A connection lost
  while fetching is an error naming the chunk; a fit given to
  \code{update} is left as it was.
}
\section{What a fit does on the connection}{
  Each pass sends the query once. Other drivers fetch it through a result
  set (\code{dbSendQuery}, \code{dbFetch}, \code{dbClearResult}), which is
  cleared when the pass ends, however it ends. On PostgreSQL the query runs
  behind a cursor (\code{DECLARE ... NO SCROLL CURSOR}, \code{FETCH FORWARD
  chunk_rows}, \code{CLOSE}), which lives in a transaction:
  \itemize{
    \item on a connection in a transaction the caller opened
      (\code{dbBegin}), the pass sets a savepoint, declares the cursor, and
      when it ends closes the cursor and releases the savepoint; on a
      failure (the query fails, a fetch fails) it rolls back to the
      savepoint, which returns the caller's transaction to where it was
      before the pass. The caller's transaction is never committed or
      rolled back, its uncommitted rows are read as the caller sees them,
      and it is still open after the fit, failed or not;
    \item otherwise the pass begins a transaction of its own and commits it
      when it ends (rolls it back on a failure), so the connection is left
      outside a transaction, as it was.
  }
  Nothing is written to the database. A fit does not draw from R's random
  numbers on any connection (names of cursors and savepoints are counted,
  and \code{.Random.seed} is left as it was even by drivers that set it up
  when a query is sent).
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
