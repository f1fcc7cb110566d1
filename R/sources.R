# Chunk sources: each turns one kind of `data` into a reader that returns the
# next chunk as a data frame, or NULL at the end, and describes where a chunk
# came from for error messages.  Every source is a list of
#   next_chunk()  the next chunk, or NULL at the end;
#   where()       where the last chunk came from, for messages;
#   reset()       start again from the first chunk, for a further pass (an
#                 error saying why for a source that can be read once only);
#   close()       release what the source opened.
# A source may also have bytes(), c(read, total) of a file, for progress.
#
# chunk_rows is 100,000 by default for every function that reads rows (the
# fits, update(), the passes after a fit, predict() over a source): one
# chunk of that many rows of a model's columns is a few tens of MB.  A text
# file read without chunk_rows from the caller is cut by size instead
# (read_options(chunk_bytes)); bench/results/readers.md measures chunk
# sizes against time and peak memory.
#
# Every pass over data goes through chunk_source(); `read` (see
# read_options()) carries the reader's settings and is passed through
# unchanged by the callers, `progress` turns on the progress bar.

chunk_source <- function(data, chunk_rows, read = NULL, progress = FALSE) {
  # Arguments the caller checks as it passes them are checked before the
  # source is opened, so that their errors leave no connection open.
  force(progress)
  read <- check_read_options(read)
  source <- open_source(data, chunk_rows, read)
  if (isTRUE(progress)) source <- with_progress(source)
  source
}

open_source <- function(data, chunk_rows, read) {
  if (is.data.frame(data)) return(frame_source(data, chunk_rows))
  if (inherits(data, "tolvane_db_source")) {
    return(keeping_stream(stream_kept_source(db_query_source(data, chunk_rows))))
  }
  if (inherits(data, "tbl_lazy")) {
    return(keeping_stream(stream_kept_source(db_query_source(dbplyr_query(data), chunk_rows))))
  }
  if (is.function(data)) return(function_source(data))
  if (inherits(data, "DBIResult")) return(stream_kept_source(dbi_source(data, chunk_rows)))
  if (inherits(data, "DBIConnection")) {
    arg_fail("data", paste("is a database connection: say what to read with",
                           "db_source(con, query = \"SELECT ...\") or db_source(con, table =",
                           "\"name\")"))
  }
  if (inherits(data, "connection")) return(csv_connection_source(data, chunk_rows, read))
  if (is.character(data) && length(data) == 1L && !is.na(data)) {
    # A file that is not there is a source that cannot be read.
    if (!file.exists(data)) {
      abort_source(sprintf("'data' names a file that does not exist: '%s'", data),
                   argument = "data")
    }
    if (dir.exists(data)) return(rds_dir_source(data))
    return(rereadable(function() csv_source(data, chunk_rows, read)))
  }
  arg_fail("data", paste("must be a data frame, a CSV file path or connection, a directory",
                         "of .rds files, a DBI result set, db_source() or a dbplyr table,",
                         "or a function returning chunks"))
}

# An error of a source read inside a chunk function of the package's own
# (a tee in front of a source), marked to pass through that function's
# handler as it is: it names its chunk already.
passed_on <- function(e) {
  class(e) <- c("tolvane_passed_on", class(e))
  e
}

# Sources that are one data set although they are lists (so not partitions).
is_single_source <- function(data) {
  inherits(data, c("tolvane_db_source", "tbl_lazy", "DBIResult"))
}

# A source that is read again by opening it afresh: open() returns a new
# source positioned at the first chunk.
rereadable <- function(open) {
  current <- open()
  out <- list(
    next_chunk = function() current$next_chunk(),
    where = function() current$where(),
    reset = function() {
      # A pipe or FIFO was read once, as a stream.
      if (!is.null(current$once)) abort_source(current$once)
      current$close()
      current <<- open()
      invisible(NULL)
    },
    close = function() current$close()
  )
  if (!is.null(current$bytes)) out$bytes <- function() current$bytes()
  out
}

# --- data frames ----------------------------------------------------------------

# Row ranges of a data frame in memory, for passes that go chunk by chunk.
frame_source <- function(data, chunk_rows) {
  n <- nrow(data)
  start <- 0L
  last <- 0L
  index <- 0L
  list(
    next_chunk = function() {
      if (last >= n) return(NULL)
      index <<- index + 1L
      start <<- last + 1L
      last <<- min(n, last + chunk_rows)
      data[start:last, , drop = FALSE]
    },
    where = function() sprintf("data rows %d-%d (chunk %d)", start, last, index),
    reset = function() {
      start <<- 0L
      last <<- 0L
      index <<- 0L
      invisible(NULL)
    },
    close = function() invisible(NULL)
  )
}

# --- chunk functions -------------------------------------------------------------

# A chunk function: fun() returns the next chunk and NULL at the end; one
# with a `reset` argument starts again from the first chunk when called
# with reset = TRUE, so it can be read more than once.
function_source <- function(fun) {
  index <- 0L
  list(
    next_chunk = function() {
      index <<- index + 1L
      chunk <- tryCatch(fun(), error = function(e) {
        if (inherits(e, "tolvane_passed_on")) stop(e)
        abort_source(sprintf("chunk function failed at chunk %d: %s", index,
                             conditionMessage(e)))
      })
      if (is.null(chunk)) return(NULL)
      if (!is.data.frame(chunk)) {
        abort_source(sprintf("chunk function returned %s at chunk %d, not a data frame or NULL",
                             class(chunk)[1L], index))
      }
      chunk
    },
    where = function() sprintf("chunk %d", index),
    reset = function() {
      if (!"reset" %in% names(formals(fun))) {
        abort_source(paste("the chunk function cannot be read again: give it an argument",
                           "'reset' (function(reset = FALSE)) that starts from the first chunk",
                           "when TRUE"))
      }
      tryCatch(fun(reset = TRUE), error = function(e) {
        abort_source(sprintf("chunk function failed to start again: %s", conditionMessage(e)))
      })
      index <<- 0L
      invisible(NULL)
    },
    close = function() invisible(NULL)
  )
}

# --- directories of .rds files --------------------------------------------------

# R's own serialisation is the binary format every R installation reads:
# a directory of .rds files, each a data frame, read in file-name order,
# one file per chunk (a file is loaded whole, so splitting it saves nothing).
rds_dir_source <- function(dir) {
  files <- sort(list.files(dir, pattern = "\\.rds$", full.names = TRUE, ignore.case = TRUE))
  if (length(files) == 0L) {
    arg_fail("data", sprintf("names a directory without .rds files: '%s'", dir))
  }
  index <- 0L
  list(
    next_chunk = function() {
      if (index >= length(files)) return(NULL)
      index <<- index + 1L
      chunk <- tryCatch(readRDS(files[index]), error = function(e) {
        abort_source(sprintf("cannot read '%s': %s", files[index], conditionMessage(e)))
      })
      if (!is.data.frame(chunk)) {
        abort_source(sprintf("'%s' holds %s, not a data frame", files[index], class(chunk)[1L]))
      }
      chunk
    },
    where = function() {
      sprintf("'%s' (chunk %d of %d)", files[max(index, 1L)], index, length(files))
    },
    reset = function() {
      index <<- 0L
      invisible(NULL)
    },
    close = function() invisible(NULL)
  )
}

# --- databases --------------------------------------------------------------------

need_dbi <- function() {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    abort_source("reading a database needs the DBI package")
  }
}

# Fetches chunk_rows rows at a time from a result set; `sent` says how the
# result set came to be, for messages.
dbi_source <- function(result, chunk_rows, label = "database result set") {
  need_dbi()
  index <- 0L
  done <- FALSE
  list(
    next_chunk = function() {
      if (done) return(NULL)
      if (index > 0L && DBI::dbHasCompleted(result)) {
        done <<- TRUE
        return(NULL)
      }
      index <<- index + 1L
      # (A warning here is the driver's word, passed on, not a failure.)
      fetched <- driver_call(DBI::dbFetch(result, n = chunk_rows), warnings = FALSE)
      chunk <- fetched$value
      if (inherits(chunk, "error")) {
        abort_source(sprintf("%s: fetching chunk %d failed: %s", label, index,
                             driver_cause(chunk, fetched$said)))
      }
      if (nrow(chunk) == 0L) {
        done <<- TRUE
        return(NULL)
      }
      chunk
    },
    where = function() sprintf("%s, chunk %d", label, index),
    reset = function() {
      abort_source(paste("a database result set already sent can be read once only; give",
                         "db_source(con, query = ...) instead, so the query can be run again"))
    },
    close = function() invisible(NULL)
  )
}

#' A database query or table as a source of chunks
#'
#' @description
#' Names what \code{\link{foldlm}} reads from a DBI connection: a SQL query or
#' a table. The query is sent when the fit starts and fetched
#' \code{chunk_rows} rows at a time; a later pass over the data (residuals,
#' iterations) sends it again, which a result set from \code{dbSendQuery}
#' cannot do.
#' @param con a DBI connection of this process.
#' @param query SQL text. A bare name (letters, digits and underscores)
#'   that names a table of the connection reads that table, as
#'   \code{table} does: \code{db_source(con, "mt")}.
#' @param table the name of a table, read whole.
#' @param connect instead of \code{con}, a function of no arguments that
#'   returns a new DBI connection, such as
#'   \code{function() DBI::dbConnect(RSQLite::SQLite(), path)}. The
#'   connection is made where the rows are read (on a cluster worker or in a
#'   future, for a partition) and disconnected when the read ends, however it
#'   ends. What the function needs (the path, the host) must be in its own
#'   environment, not in the caller's global environment, so that it travels
#'   with it.
#' @details
#' Give exactly one of \code{con} and \code{connect}, and exactly one of
#' \code{query} and \code{table}. A list of database sources is a list of
#' partitions (\code{lapply(queries, function(q) db_source(connect = f, query = q))}),
#' read in turn, or on a \code{cluster}'s workers or futures; a partition sent
#' to another process must be given with \code{connect}, since a connection
#' cannot be used outside the process that made it. The rows of a query
#' without \code{ORDER BY} may come in another order on every pass: the
#' passes only need the same rows. A \pkg{dbplyr} lazy
#' table (\code{tbl(con, "t") |> filter(...)}) can be given to \code{foldlm}
#' as it is: its SQL is rendered and run the same way. A connection lost
#' while fetching is an error naming the chunk; a fit given to
#' \code{update} is left as it was.
#' @return
#' An object of class \code{"tolvane_db_source"}.
#' @section What a fit does on the connection:
#' Each pass sends the query once. Other drivers fetch it through a result
#' set (\code{dbSendQuery}, \code{dbFetch}, \code{dbClearResult}), which is
#' cleared when the pass ends, however it ends. On PostgreSQL the query runs
#' behind a cursor (\code{DECLARE ... NO SCROLL CURSOR}, \code{FETCH FORWARD
#' chunk_rows}, \code{CLOSE}), which lives in a transaction:
#' \itemize{
#'   \item on a connection in a transaction the caller opened
#'     (\code{dbBegin}), the pass sets a savepoint, declares the cursor, and
#'     when it ends closes the cursor and releases the savepoint; on a
#'     failure (the query fails, a fetch fails) it rolls back to the
#'     savepoint, which returns the caller's transaction to where it was
#'     before the pass. The caller's transaction is never committed or
#'     rolled back, its uncommitted rows are read as the caller sees them,
#'     and it is still open after the fit, failed or not;
#'   \item otherwise the pass begins a transaction of its own and commits it
#'     when it ends (rolls it back on a failure), so the connection is left
#'     outside a transaction, as it was.
#' }
#' Nothing is written to the database. A fit does not draw from R's random
#' numbers on any connection (names of cursors and savepoints are counted,
#' and \code{.Random.seed} is left as it was even by drivers that set it up
#' when a query is sent).
#' @seealso
#' \code{\link{foldlm}}, \code{\link{read_options}}
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(con, "cars", mtcars)
#'   fit <- foldlm(mpg ~ wt + hp, db_source(con, table = "cars"), chunk_rows = 10)
#'   fit2 <- foldlm(mpg ~ wt, db_source(con, query = "SELECT * FROM cars WHERE cyl > 4"))
#'   print(coef(fit))
#'   DBI::dbDisconnect(con)
#'
#'   path <- tempfile(fileext = ".sqlite")
#'   con <- DBI::dbConnect(RSQLite::SQLite(), path)
#'   DBI::dbWriteTable(con, "cars", cbind(mtcars, id = seq_len(nrow(mtcars))))
#'   DBI::dbDisconnect(con)
#'   connect <- local({
#'     file <- path
#'     function() DBI::dbConnect(RSQLite::SQLite(), file)
#'   })
#'   parts <- lapply(c("SELECT * FROM cars WHERE id % 2 = 0",
#'                     "SELECT * FROM cars WHERE id % 2 = 1"),
#'                   function(q) db_source(connect = connect, query = q))
#'   print(coef(foldlm(mpg ~ wt + hp, parts)))
#'   unlink(path)
#' }
#' @aliases print.tolvane_db_source
#' @export
db_source <- function(con = NULL, query = NULL, table = NULL, connect = NULL) {
  need_dbi()
  if (is.null(connect) == is.null(con)) {
    arg_fail("con", paste("or 'connect': give exactly one (a DBI connection, or a function that",
                          "makes one where the rows are read)"))
  }
  connect <- check_function(connect, null_ok = TRUE,
                            hint = "a function of no arguments returning a DBI connection")
  if (!is.null(con) && !inherits(con, "DBIConnection")) arg_fail("con", "must be a DBI connection")
  if (is.null(query) == is.null(table)) arg_fail("query", "or 'table': give exactly one")
  # A bare name is no query: the table of that name, where there is one.
  if (is_table_name(con, query)) {
    table <- query
    query <- NULL
  }
  if (!is.null(table)) {
    table <- check_string(table, empty_ok = FALSE, hint = "the name of one table")
    # With `connect` the name is quoted on the connection it makes.
    query <- if (!is.null(con)) paste("SELECT * FROM", DBI::dbQuoteIdentifier(con, table))
    label <- sprintf("table %s", table)
  } else {
    if (!is.character(query) && !inherits(query, "SQL")) arg_fail("query", "must be SQL text")
    query <- paste(as.character(query), collapse = "\n")
    label <- "query"
  }
  structure(list(con = con, query = query, label = label, connect = connect, table = table),
            class = "tolvane_db_source")
}

is_table_name <- function(con, query) {
  is.character(query) && !inherits(query, "SQL") && length(query) == 1L && !is.na(query) &&
    grepl("^[A-Za-z_][A-Za-z0-9_$]*$", query) &&
    isTRUE(tryCatch(DBI::dbExistsTable(con, query), error = function(e) FALSE))
}

#' @export
print.tolvane_db_source <- function(x, ...) {
  sql <- if (is.null(x$query)) sprintf("SELECT * FROM %s", x$table) else x$query
  cat(sprintf("<database source: %s%s>\n%s\n", x$label,
              if (is.null(x$connect)) "" else ", connecting where it is read", sql))
  invisible(x)
}

# A dbplyr lazy table: its rendered SQL on its connection.
dbplyr_query <- function(tbl) {
  if (!requireNamespace("dbplyr", quietly = TRUE)) {
    abort_source("reading a dbplyr table needs the dbplyr package")
  }
  sql <- dbplyr::sql_render(tbl)
  structure(list(con = dbplyr::remote_con(tbl), query = as.character(sql),
                 label = "dbplyr table"),
            class = "tolvane_db_source")
}

# A query run on a connection: each pass sends it again.  PostgreSQL drivers
# hand over the whole result when the query is sent, so there the query runs
# behind a cursor that gives chunk_rows rows per fetch (and a lost
# connection shows at the chunk it breaks).
db_query_source <- function(src, chunk_rows) {
  need_dbi()
  if (!is.null(src$connect)) return(db_connect_source(src, chunk_rows))
  if (inherits(src$con, c("PostgreSQLConnection", "PqConnection"))) {
    return(rereadable(function() pg_cursor_source(src, chunk_rows)))
  }
  open <- function() {
    result <- tryCatch(DBI::dbSendQuery(src$con, src$query), error = function(e) {
      abort_source(sprintf("database %s: the query failed: %s", src$label, conditionMessage(e)))
    })
    inner <- dbi_source(result, chunk_rows, sprintf("database %s", src$label))
    inner$close <- function() {
      try(DBI::dbClearResult(result), silent = TRUE)
      invisible(NULL)
    }
    inner
  }
  rereadable(open)
}

# A source that makes its own connection (db_source(connect =)), in the
# process that reads it (a cluster worker's, for a partition): connected
# when the source is opened, disconnected when it is closed, or when an
# error stops the opening, or (should a caller drop the source unclosed)
# when it is collected.  Its passes share the one connection.
db_connect_source <- function(src, chunk_rows) {
  label <- sprintf("database %s", src$label)
  con <- tryCatch(src$connect(), error = function(e) {
    abort_source(sprintf("%s: connecting failed: %s", label, conditionMessage(e)))
  })
  if (!inherits(con, "DBIConnection")) {
    abort_source(sprintf("%s: 'connect' returned %s, not a DBI connection", label,
                         class(con)[1L]))
  }
  held <- new.env(parent = emptyenv())
  held$con <- con
  disconnect <- function(...) {
    if (!is.null(held$con)) {
      try(suppressWarnings(DBI::dbDisconnect(held$con)), silent = TRUE)
      held$con <- NULL
    }
    invisible(NULL)
  }
  reg.finalizer(held, disconnect, onexit = TRUE)
  src$con <- con
  src$connect <- NULL
  inner <- tryCatch({
    if (is.null(src$query)) src$query <-
        paste("SELECT * FROM", DBI::dbQuoteIdentifier(con, src$table))
    db_query_source(src, chunk_rows)
  }, error = function(e) {
    disconnect()
    stop(e)
  })
  inner_close <- inner$close
  inner$close <- function() {
    on.exit(disconnect(), add = TRUE)
    inner_close()
  }
  inner
}

# The cursor lives in a transaction, and the caller's transaction state is
# left as it was: on a connection in a transaction already, the cursor is
# declared after a savepoint and the savepoint released when the pass ends
# (rolled back to on a failure, which brings the caller's transaction back
# from the error), so the caller's work is neither committed nor rolled back;
# otherwise the pass begins a transaction of its own and ends it.
pg_cursor_source <- function(src, chunk_rows) {
  label <- sprintf("database %s", src$label)
  cursor <- session_name("tolvane_cursor")
  con <- src$con
  inside <- tryCatch(pg_in_transaction(con), error = function(e) {
    abort_source(sprintf("%s: the query failed: %s", label, conditionMessage(e)))
  })
  savepoint <- if (inside) session_name("tolvane_savepoint")
  # (On a lost connection the driver warns as well: the error says so.)
  undo <- function() {
    # (What the driver prints of its own failures is taken, not shown.)
    quietly <- function(expr) driver_call(suppressWarnings(expr), warnings = FALSE)
    if (inside) {
      quietly(DBI::dbExecute(con, sprintf("ROLLBACK TO SAVEPOINT %s", savepoint)))
      quietly(DBI::dbExecute(con, sprintf("RELEASE SAVEPOINT %s", savepoint)))
    } else {
      quietly(DBI::dbRollback(con))
    }
    invisible(NULL)
  }
  started <- FALSE
  tryCatch({
    if (inside) DBI::dbExecute(con, sprintf("SAVEPOINT %s", savepoint)) else DBI::dbBegin(con)
    started <- TRUE
    DBI::dbExecute(con, sprintf("DECLARE %s NO SCROLL CURSOR FOR %s", cursor, src$query))
  }, error = function(e) {
    if (started) undo()
    abort_source(sprintf("%s: the query failed: %s", label, conditionMessage(e)))
  })
  index <- 0L
  done <- FALSE
  open <- TRUE
  list(
    next_chunk = function() {
      if (done) return(NULL)
      index <<- index + 1L
      failed <- function(why) {
        if (open) {
          open <<- FALSE
          undo()
        }
        abort_source(sprintf("%s: fetching chunk %d failed: %s", label, index, why))
      }
      # RPostgreSQL reports a lost connection as a warning and returns NULL.
      # (The handlers return the condition: failed() raised inside a
      # warning handler would be caught by the error handler of the same
      # tryCatch() and its message wrapped twice.)
      fetched <- driver_call(
        DBI::dbGetQuery(con, sprintf("FETCH FORWARD %d FROM %s", chunk_rows, cursor)))
      chunk <- fetched$value
      if (inherits(chunk, "condition")) failed(driver_cause(chunk, fetched$said))
      if (!is.data.frame(chunk)) {
        failed(driver_cause(simpleCondition("the server sent no rows (is the connection lost?)"),
                            fetched$said))
      }
      if (nrow(chunk) == 0L) {
        done <<- TRUE
        return(NULL)
      }
      chunk
    },
    where = function() sprintf("%s, chunk %d", label, index),
    reset = function() abort_source("reset is done by declaring the cursor again"),
    close = function() {
      if (open) {
        open <<- FALSE
        ended <- driver_call({
          DBI::dbExecute(con, sprintf("CLOSE %s", cursor))
          if (inside) {
            DBI::dbExecute(con, sprintf("RELEASE SAVEPOINT %s", savepoint))
          } else {
            DBI::dbCommit(con)
          }
          TRUE
        }, warnings = FALSE)$value
        if (!isTRUE(ended)) undo()
      }
      invisible(NULL)
    }
  )
}

# A driver's call, with what the driver printed of an error it caught
# itself: RPostgreSQL runs its statements in try(), which prints the
# server's own words ("terminating connection due to administrator
# command") where R prints errors, and then warns only "Could not create
# execute".  The text try() prints is taken (through the try.outFile option,
# set back however the call ends) so that the error can carry it.  Returns
# list(value, said): the call's value or the condition it raised (or, with
# `warnings`, warned).
driver_call <- function(expr, warnings = TRUE) {
  out <- textConnection(NULL, open = "w", local = TRUE)
  old <- options(try.outFile = out)
  on.exit({
    options(old)
    close(out)
  }, add = TRUE)
  value <- if (warnings) {
    tryCatch(expr, warning = function(w) w, error = function(e) e)
  } else {
    tryCatch(expr, error = function(e) e)
  }
  said <- textConnectionValue(out)
  list(value = value, said = said)
}

# The cause of a driver's failure in one line: the server's words the
# driver printed (without R's "Error in f(...) :" and the driver's own
# prefixes), then the condition's message where it adds anything.
driver_cause <- function(cond, said = character()) {
  # One line: a line indented under the one before continues it.
  said <- unlist(strsplit(said, "\n", fixed = TRUE))
  said <- said[nzchar(trimws(said))]
  sep <- ifelse(grepl("^\\s", said), " ", "; ")
  said <- paste0(c("", sep[-1L]), trimws(said), collapse = "")
  said <- gsub("\\s+", " ", said)
  said <- trimws(sub("^Error in [^:]*:( ;)? ", "", said))
  said <- sub("^RPosgreSQL error: (could not [^:]*: )?", "", said)
  msg <- trimws(gsub("\\s+", " ", conditionMessage(cond)))
  if (!nzchar(said)) return(msg)
  if (!nzchar(msg) || grepl(msg, said, fixed = TRUE)) return(said)
  sprintf("%s (%s)", said, msg)
}

# Whether the connection is in a transaction the caller opened: outside
# one, each statement is a transaction of its own, begun with it.
pg_in_transaction <- function(con) {
  isTRUE(DBI::dbGetQuery(con, paste("SELECT transaction_timestamp() <> statement_timestamp()",
                                    "AS inside"))$inside)
}

# A database source whose every call leaves the random stream alone (see
# keeping_stream()).
stream_kept_source <- function(source) {
  for (f in c("next_chunk", "reset", "close")) {
    local({
      inner <- source[[f]]
      source[[f]] <<- function() keeping_stream(inner())
    })
  }
  source
}
