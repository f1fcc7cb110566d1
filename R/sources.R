# Chunk sources: each turns one kind of `data` into a reader that returns the
# next chunk as a data frame, or NULL at the end, and describes where a chunk
# came from for error messages.  Every source is a list of
#   next_chunk()  the next chunk, or NULL at the end;
#   where()       where the last chunk came from, for messages;
#   reset()       start again from the first chunk, for a further pass (an
#                 error saying why for a source that can be read once only);
#   close()       release what the source opened.

# (A data frame in memory is not read in chunks: see fold_frame().)
chunk_source <- function(data, chunk_rows) {
  if (is.function(data)) return(function_source(data))
  if (inherits(data, "DBIResult")) return(dbi_source(data, chunk_rows))
  if (inherits(data, "connection")) return(csv_source(data, chunk_rows, "connection"))
  if (is.character(data) && length(data) == 1L && !is.na(data)) {
    if (!file.exists(data)) arg_fail("data", sprintf("names a file that does not exist: '%s'", data))
    return(rereadable(function() csv_source(data, chunk_rows, sprintf("'%s'", data))))
  }
  arg_fail("data", paste("must be a data frame, a CSV file path or connection,",
                         "a DBI result set, or a function returning chunks"))
}

# A chunk function: fun() returns the next chunk and NULL at the end; one
# with a `reset` argument starts again from the first chunk when called
# with reset = TRUE, so it can be read more than once.
function_source <- function(fun) {
  index <- 0L
  list(
    next_chunk = function() {
      index <<- index + 1L
      chunk <- tryCatch(fun(), error = function(e) {
        stop(sprintf("chunk function failed at chunk %d: %s", index,
                     conditionMessage(e)), call. = FALSE)
      })
      if (is.null(chunk)) return(NULL)
      if (!is.data.frame(chunk)) {
        stop(sprintf("chunk function returned %s at chunk %d, not a data frame or NULL",
                     class(chunk)[1L], index), call. = FALSE)
      }
      chunk
    },
    where = function() sprintf("chunk %d", index),
    reset = function() {
      if (!"reset" %in% names(formals(fun))) {
        stop(paste("the chunk function cannot be read again: give it an argument",
                   "'reset' (function(reset = FALSE)) that starts from the first chunk",
                   "when TRUE"), call. = FALSE)
      }
      tryCatch(fun(reset = TRUE), error = function(e) {
        stop(sprintf("chunk function failed to start again: %s", conditionMessage(e)),
             call. = FALSE)
      })
      index <<- 0L
      invisible(NULL)
    },
    close = function() invisible(NULL)
  )
}

dbi_source <- function(result, chunk_rows) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    stop("reading a database result set needs the DBI package", call. = FALSE)
  }
  index <- 0L
  list(
    next_chunk = function() {
      if (DBI::dbHasCompleted(result) && index > 0L) return(NULL)
      index <<- index + 1L
      chunk <- tryCatch(DBI::dbFetch(result, n = chunk_rows), error = function(e) {
        stop(sprintf("database fetch failed at chunk %d: %s", index,
                     conditionMessage(e)), call. = FALSE)
      })
      if (nrow(chunk) == 0L) return(NULL)
      chunk
    },
    where = function() sprintf("chunk %d", index),
    reset = function() {
      stop(paste("a database result set already sent can be read once only; give the",
                 "connection and the query instead, so it can be run again"), call. = FALSE)
    },
    close = function() invisible(NULL)
  )
}

# A source that is read again by opening it afresh: open() returns a new
# source positioned at the first chunk.
rereadable <- function(open) {
  current <- open()
  list(
    next_chunk = function() current$next_chunk(),
    where = function() current$where(),
    reset = function() {
      current$close()
      current <<- open()
      invisible(NULL)
    },
    close = function() current$close()
  )
}

# A CSV file with a header line, read chunk_rows lines at a time.  Column
# types are fixed by the first chunk so every chunk reads the same way.
csv_source <- function(file, chunk_rows, label) {
  opened <- FALSE
  if (is.character(file)) {
    con <- file(file, open = "rt")
    opened <- TRUE
  } else {
    con <- file
    if (!isOpen(con)) {
      open(con, "rt")
      opened <- TRUE
    }
  }
  header <- readLines(con, n = 1L, warn = FALSE)
  if (length(header) == 0L || !nzchar(trimws(header))) {
    if (opened) close(con)
    stop(sprintf("CSV file %s is empty: no header line", label), call. = FALSE)
  }
  columns <- tryCatch(
    names(utils::read.csv(text = header, header = TRUE, check.names = TRUE)),
    error = function(e) {
      if (opened) close(con)
      stop(sprintf("CSV file %s: cannot read the header line: %s", label,
                   conditionMessage(e)), call. = FALSE)
    })
  classes <- NULL
  next_line <- 2L
  index <- 0L
  first <- 0L
  last <- 0L
  where <- function() {
    sprintf("CSV file %s, chunk %d (lines %d-%d)", label, index, first, last)
  }
  list(
    next_chunk = function() {
      lines <- readLines(con, n = chunk_rows, warn = FALSE)
      if (length(lines) == 0L) return(NULL)
      index <<- index + 1L
      first <<- next_line
      last <<- next_line + length(lines) - 1L
      next_line <<- last + 1L
      chunk <- tryCatch(
        utils::read.csv(text = lines, header = FALSE, col.names = columns,
                        colClasses = if (is.null(classes)) NA else classes,
                        stringsAsFactors = FALSE, strip.white = TRUE, fill = FALSE,
                        blank.lines.skip = TRUE),
        error = function(e) {
          msg <- conditionMessage(e)
          # Point at the first line whose field count is wrong, numbered as
          # in the file; read.csv itself counts within the chunk, if at all.
          fields <- tryCatch(utils::count.fields(textConnection(lines), sep = ",",
                                                 quote = "\"", comment.char = "",
                                                 blank.lines.skip = FALSE),
                             error = function(e2) NULL)
          wrong <- which(!is.na(fields) & fields != length(columns))
          if (length(wrong)) {
            msg <- sprintf("line %d has %d fields, expected %d", first + wrong[1L] - 1L,
                           fields[wrong[1L]], length(columns))
          } else {
            m <- regmatches(msg, regexec("line ([0-9]+)", msg))[[1L]]
            if (length(m) == 2L) {
              at <- first + as.integer(m[2L]) - 1L
              msg <- sub("line [0-9]+", sprintf("line %d", at), msg)
            }
          }
          stop(sprintf("%s: %s", where(), msg), call. = FALSE)
        },
        warning = function(w) {
          stop(sprintf("%s: %s", where(), conditionMessage(w)), call. = FALSE)
        })
      if (is.null(classes)) {
        classes <<- vapply(chunk, function(col) class(col)[1L], "")
        # Integers in the first chunk may be reals later on.
        classes[classes == "integer"] <<- "numeric"
        classes[classes == "logical"] <<- NA_character_
      }
      chunk
    },
    where = where,
    reset = function() {
      stop("a connection can be read once only; give the file's path instead", call. = FALSE)
    },
    close = function() if (opened) close(con)
  )
}
