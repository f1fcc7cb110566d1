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
db_source(con = NULL, query = NULL, table = NULL, connect = NULL)
}
\arguments{
  \item{con}{a DBI connection of this process.}
  \item{query}{SQL text. A bare name (letters, digits and underscores)
    that names a table of the connection reads that table, as
    \code{table} does: \code{db_source(con, "mt")}.}
  \item{table}{the name of a table, read whole.}
  \item{connect}{instead of \code{con}, a function of no arguments that
    returns a new DBI connection, such as
    \code{function() DBI::dbConnect(RSQLite::SQLite(), path)}. The
    connection is made where the rows are read (on a cluster worker or in a
    future, for a partition) and disconnected when the read ends, however it
    ends. What the function needs (the path, the host) must be in its own
    environment, not in the caller's global environment, so that it travels
    with it.}
}
\details{
  Give exactly one of \code{con} and \code{connect}, and exactly one of
  \code{query} and \code{table}. A list of database sources is a list of
  partitions (\code{lapply(queries, function(q) db_source(connect = f, query = q))}),
  read in turn, or on a \code{cluster}'s workers or futures; a partition sent
  to another process must be given with \code{connect}, since a connection
  cannot be used outside the process that made it. The rows of a query
  without \code{ORDER BY} may come in another order on every pass: the
  passes only need the same rows. A \pkg{dbplyr} lazy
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

  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "cars", cbind(mtcars, id = seq_len(nrow(mtcars))))
  DBI::dbDisconnect(con)
  connect <- local({
    file <- path
    function() DBI::dbConnect(RSQLite::SQLite(), file)
  })
  parts <- lapply(c("SELECT * FROM cars WHERE id \% 2 = 0", "SELECT * FROM cars WHERE id \% 2 = 1"),
                  function(q) db_source(connect = connect, query = q))
  print(coef(foldlm(mpg ~ wt + hp, parts)))
  unlink(path)
}
}
