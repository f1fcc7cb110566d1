# Delimited text (CSV, TSV, ';' with a decimal comma, compressed or zipped)
# read chunk by chunk.
#
# The reader.  Of the parsers measured (bench/R/readers.R, figures in
# bench/results/readers.md), fread parses a file fastest, but neither it nor
# vroom reads in chunks (vroom indexes the whole file first, its memory
# growing with the file), and reading a line range per chunk with
# skip/nrows re-scans the file from the start each time (quadratic in its
# length, and wrong when quoted fields hold line breaks).  So the file is
# read through an R connection (which also decompresses .gz, .bz2 and .xz;
# unz() reads a .zip member) in blocks of bytes; a small native pass cuts
# each block after the chunk's last complete record (src/csv_frame.c:
# quote-aware, counts lines, finds NUL bytes) and writes those records to a
# temporary file, and fread parses exactly them with the column types fixed
# for the whole file.  Whatever the file's length, memory holds one block and
# one chunk.  A plain file is read and cut one chunk ahead on a thread of the
# native reader once the types are fixed (record_reader()'s ahead(),
# src/csv_frame.c), so that reading and cutting overlap the parse and the
# fold: two chunks' bytes are held then.  Without chunk_rows from the caller,
# a chunk is chunk_bytes of whole records, and fread runs on the fit's
# threads (bench/results/csv-threads.md).  Where the fit reads only some of
# the columns, the thread writes a chunk with those fields alone (unless it
# holds a quote byte), and chunk_bytes counts the bytes of those fields, so
# that unused columns cost little (bench/results/csv-wide.md).  A text
# column named in xlev is written there as its levels' numbers where each
# of its fields in the chunk is a level or a spelling of a missing value:
# fread then parses integers and the chunk's column is the factor the model
# would make of the text, so that no string is made of each field nor
# matched against the levels on R's thread; a chunk with any other field
# there is written as text, read and checked as text.

# Types: guessed by fread over the first `guess_rows` records (more than one
# chunk, read chunk by chunk, so the guess is also bounded in memory), merged
# across those chunks (logical < integer < double < character) and then used
# for every chunk; types given in `col_types` are used as given.  A column
# with no value in the guessed rows is read as numeric.  Integers are read as
# doubles, since a later chunk may hold fractions.  A value that does not fit
# its column's type is an error naming the file, line, column and value;
# nothing is turned into NA behind the caller's back.

#' Settings for reading delimited text files
#'
#' @description
#' How \code{\link{foldlm}} reads a delimited text file chunk by chunk: the
#' delimiter, quote and decimal mark, the spellings of a missing value, and
#' the column types, given or guessed.
#' @param delim the field delimiter; \code{NULL} takes the one of
#'   \code{,}, tab, \code{;} and \code{|} the header line holds most of.
#' @param quote the quote character, or \code{""} for none. Quoted fields may
#'   hold delimiters and line breaks.
#' @param dec the decimal mark; \code{NULL} means \code{"."}, except for a
#'   \code{;}-delimited file, where the mark that reads more columns of the
#'   whole guess window (see \code{guess_rows}) as numbers is taken, once for
#'   the file (\code{,} when both read as many, as \code{write.csv2} files
#'   have it).
#' @param na the spellings of a missing value. An empty field of a numeric
#'   column is missing too.
#' @param col_types a named character vector (or list) of column types:
#'   \code{"numeric"} (or \code{"double"}), \code{"integer"},
#'   \code{"character"}, \code{"factor"}, \code{"logical"}, \code{"Date"} or
#'   \code{"POSIXct"}. Columns not named are guessed. A factor (and a column
#'   named in \code{xlev} of \code{foldlm} or \code{foldglm}, whatever its
#'   labels look like) is read as its labels and made a factor by the model
#'   with the levels of all its rows, as \code{lm} on the whole file has them,
#'   or those given in \code{xlev}.
#' @param guess_rows the number of rows whose values fix the types of the
#'   columns not given; they are read as the first chunks (the last of them
#'   cut short where the window ends, so that the window is the same however
#'   the file is chunked) and kept while the types are guessed.
#' @param guess_bytes a limit in bytes on the same window: it ends with the
#'   first record that brings it to \code{guess_bytes} bytes, if that comes
#'   before \code{guess_rows} records, so a wide file does not keep
#'   \code{guess_rows} parsed rows in memory. The default,
#'   16 MiB, is measured in \file{bench/results/readers.md}.
#' @param record_bytes the longest record (one line, or several when a quoted
#'   field holds line breaks) read, in bytes. A longer one is an error naming
#'   the line where it begins, or, for a quoted field that runs on (a quote
#'   never closed), the line where the quote opened; so a damaged file or a
#'   device such as \file{/dev/zero} never grows the memory without bound.
#' @param encoding \code{"unknown"} (the session's), \code{"UTF-8"} or
#'   \code{"Latin-1"}.
#' @param chunk_bytes the size of a chunk when the fit is given no
#'   \code{chunk_rows}: each chunk is the whole records up to the first that
#'   brings it to \code{chunk_bytes} bytes (as many rows as fit; with
#'   \code{chunk_rows} given, a chunk is that many rows). \code{NULL}, the
#'   default, takes 4 MiB for each of the parser's threads (the fit's
#'   \code{threads}), no less than 8 MiB and no more than 32 MiB: 8 MiB on
#'   one or two threads, 16 MiB on four, 32 MiB on eight or more; for a
#'   plain file, also no more than an eighth of the file (but not under 8
#'   MiB), so that a smaller file is still read a chunk ahead while the
#'   chunks before it are parsed. Each parse starts and stops the parser's
#'   threads, so on many threads fewer, larger parses take less time and
#'   much less processor time; past 32 MiB they only take more memory. When the model
#'   reads two or more of a file's columns but not all, the bytes counted
#'   after the types' window are those of the fields it reads (their share
#'   of the first records; a chunk then spans up to eight times
#'   \code{chunk_bytes} of the file), so that a file with many columns the
#'   model does not use is cut into as many chunks as the file of its used
#'   columns alone. See Memory below.
#' @details
#' Files are parsed by \pkg{data.table}'s \code{fread}, one chunk of whole
#' records at a time, so a file of any size is read in the memory of one
#' chunk. Every record must have as many fields as the header line: a line
#' with more or fewer (a note, a \code{#} comment, a line cut short) is an
#' error naming the file, the line and its field count, wherever it stands;
#' no line is skipped or filled. Empty lines are skipped. Lines end at LF,
#' CRLF or CR, mixed as they come, as \code{read.csv} reads them. A quote
#' opens a quoted field only at the start of a field; elsewhere it is a
#' character of the field. Column names are kept as the file has them (a
#' name with a space is written in backticks in the formula, as with
#' \code{lm} on \code{fread}'s frame). A fit parses only the columns its
#' model reads (those of the formula, weights, offset, subset and
#' \code{xlev}; all of them when the formula has \code{.}); the other
#' columns' values are neither parsed nor checked, as \code{lm} does not use
#' them. In a chunk read ahead from a file (see \strong{Memory}), a column
#' named in \code{xlev} whose fields are all among its levels or missing is
#' parsed as the levels' numbers, the factor the model would make of its
#' text; a chunk with any other field there is read as text and checked as
#' any other.
#'
#' Compressed files (\file{.gz}, \file{.bz2}, \file{.xz}, told by their first
#' bytes) are read to the verified end of their stream: a file cut short or
#' damaged (gzip's CRC and length, the end of an xz or bzip2 stream) is an
#' error naming it, never a fit on part of the rows. A \file{.zip} archive of
#' one file is read; an empty one, or one of several files, is an error
#' saying so. A FIFO, pipe or device (\file{/dev/stdin}) is opened once and
#' read as a stream: a further pass over it is an error saying that it
#' cannot be read again (\code{foldglm} caches its one pass). A path is a
#' file: a file named \file{stdin} is that file; a process's standard input
#' is read when given as a connection (\code{stdin()}) or as
#' \file{/dev/stdin}.
#'
#' Column types are fixed before the first chunk is folded and kept for every
#' chunk: a column whose values in the first \code{guess_rows} rows (and
#' \code{guess_bytes} bytes) are all numbers is numeric (whole numbers are
#' read as doubles), dates (\code{2024-01-31}) are dates of class
#' \code{IDate} and times (\code{2024-01-31 12:30:00}) \code{POSIXct} in UTC,
#' as \code{fread} gives them, one with any other text is character (a
#' factor in the model), \code{TRUE}/\code{FALSE} is logical, and a column
#' with no value there is numeric. The response of \code{foldlm} is a number:
#' a text value in it is an error naming its line. A later value that
#' does not fit its column's type is an error naming the file, line, column
#' and value; no value is turned into \code{NA} silently.
#'
#' \strong{Memory.} A file (not a pipe, device, connection or compressed
#' file) is read two chunks deep: while one chunk is parsed and folded, a
#' thread of the package reads the next one's bytes and cuts them after its
#' last record. So a fit holds, besides the folded factor, the bytes of two
#' chunks (each about \code{chunk_bytes}, plus the part of a record after
#' the cut, in a buffer and in the temporary file the parser reads mapped)
#' and one chunk's parsed columns, model frame and model matrix (8 bytes per
#' row and column each): a few times \code{chunk_bytes} in all. The
#' default chunk is at most 32 MiB whatever the threads, so the memory a
#' fit takes is bounded by a few times 32 MiB and does not grow with the
#' file. On a 12-column file of 92 bytes a row, R with the packages loaded
#' took about 70 MB; a fit on one thread (8 MiB chunks, about 90,000 rows)
#' peaked at 150 to 190 MB, and on eight threads (32 MiB chunks) at about
#' 300 MB (\file{bench/results/csv-threads.md}); with 64 MiB chunks at
#' about 470 MB, and no faster. Chunks of \code{chunk_rows} rows take their rows' share
#' instead. Where the model reads only some of the columns, the thread
#' writes each chunk with the fields the model reads alone (through a
#' buffer of 1 MiB) (a chunk holding
#' a quote character is written whole, and parsed with only those columns
#' selected), so the parser tokenises none of the others; the chunk's bytes
#' read from the file are then up to eight times \code{chunk_bytes} (see
#' \code{chunk_bytes}). On a million-row file of 12 used and 40 unused
#' numeric columns, the fit took about the time it took on the 12 columns
#' alone (\file{bench/results/csv-wide.md}). Other sources read one chunk at a time.
#' The parser, \code{fread}, runs on the fit's \code{threads} (of
#' \code{foldlm}; elsewhere on \pkg{data.table}'s own setting,
#' \code{data.table::setDTthreads}).
#'
#' UTF-16 files and files with NUL bytes are errors that say so: save such
#' files as UTF-8 text. Other formats come in through a chunk function (see
#' \code{\link{foldlm}}).
#' @return
#' A list of class \code{"tolvane_read_options"}, passed to
#' \code{foldlm(read = )} or \code{update(read = )}.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{db_source}}
#' @examples
#' d <- data.frame(x = c(1.5, 2.25, 3, 4.75, 5), g = c("a", "b", "a", "b", "a"),
#'                 y = c(2.1, 3.9, 6.2, 8.1, 9.8))
#' path <- tempfile(fileext = ".csv")
#' write.csv2(d, path, row.names = FALSE)   # ';' and a decimal comma
#' coef(foldlm(y ~ x + g, path, read = read_options(delim = ";", dec = ",")))
#' coef(lm(y ~ x + g, d))
#' unlink(path)
#' @aliases print.tolvane_read_options
#' @export
read_options <- function(delim = NULL, quote = "\"", dec = NULL, na = "NA",
                         col_types = NULL, guess_rows = 100000L, encoding = "unknown",
                         guess_bytes = 16 * 2^20, record_bytes = 16 * 2^20,
                         chunk_bytes = NULL) {
  opts <- list(delim = delim, quote = quote, dec = dec, na = na, col_types = col_types,
               guess_rows = guess_rows, encoding = encoding, guess_bytes = guess_bytes,
               record_bytes = record_bytes, chunk_bytes = chunk_bytes)
  class(opts) <- "tolvane_read_options"
  check_read_options(opts, call = rlang::current_env(), direct = TRUE)
}

# Settings the fitting functions add from the model (not the caller's):
# columns the model reads as factors (named in xlev) and columns that must
# be numbers (the response of a linear model); and from the call: chunks cut
# by size (chunk_bytes) where the caller gave no chunk_rows, and the parser's
# threads (the fit's `threads`; without it, data.table's own setting).
read_hints <- c("factor_columns", "factor_levels", "factor_ordered", "number_columns",
                "select_columns", "chunk_by_bytes", "parse_threads")

# A bad setting is named as an argument of read_options() (direct, `call`
# its frame), or as a setting of the `read` argument of the function whose
# frame `call` is (NULL: none named).
check_read_options <- function(read, call = NULL, direct = FALSE) {
  setting_fail <- function(name, must, value = read[[name]]) {
    if (direct) {
      abort_check(value, name, call, must)
    } else if (is.null(call)) {
      arg_fail("read", sprintf("setting '%s' %s, not %s", name, must, describe_value(value)))
    } else {
      abort_check(value, "read", call, sprintf("setting '%s' %s", name, must))
    }
  }
  if (is.null(read)) read <- list()
  if (!is.list(read)) arg_fail("read", "must be read_options(...) or a list of its arguments")
  known <- names(formals(read_options))
  unknown <- setdiff(names(read), c(known, read_hints))
  if (length(unknown) || (length(read) && is.null(names(read)))) {
    arg_fail("read", sprintf("has unknown settings: %s (known: %s)",
                             paste(unknown, collapse = ", "), paste(known, collapse = ", ")))
  }
  defaults <- formals(read_options)
  for (name in known) if (is.null(read[[name]]) && !is.null(defaults[[name]])) {
    read[[name]] <- eval(defaults[[name]])
  }
  one_char <- function(x, name, empty_ok = FALSE) {
    if (!is.null(x) && (!is.character(x) || length(x) != 1L || is.na(x) ||
                        nchar(x) > 1L || (!empty_ok && nchar(x) != 1L))) {
      setting_fail(name, "must be one character", x)
    }
  }
  one_char(read$delim, "delim")
  one_char(read$quote, "quote", empty_ok = TRUE)
  one_char(read$dec, "dec")
  if (!is.character(read$na)) setting_fail("na", "must be a character vector")
  for (name in c("guess_rows", "guess_bytes", "record_bytes", "chunk_bytes")) {
    value <- read[[name]]
    if (name == "chunk_bytes" && is.null(value)) next
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 1) {
      setting_fail(name, "must be one positive number")
    }
  }
  if (!isTRUE(checkmate::check_choice(read$encoding, c("unknown", "UTF-8", "Latin-1")))) {
    setting_fail("encoding", "must be \"unknown\", \"UTF-8\" or \"Latin-1\"")
  }
  types <- read$col_types
  if (!is.null(types)) {
    types <- unlist(types)
    if (!is.character(types) || is.null(names(types)) || any(!nzchar(names(types)))) {
      arg_fail("read", "setting 'col_types' must name each column's type, like c(x = \"numeric\")")
    }
    types[types == "double"] <- "numeric"
    types[types == "IDate"] <- "Date"
    bad <- !types %in% c("numeric", "integer", "character", "factor", "logical", "Date", "POSIXct")
    if (any(bad)) {
      arg_fail("read", sprintf(paste("setting 'col_types' gives '%s' an unknown type '%s'",
                                     "(use numeric, integer, character, factor, logical,",
                                     "Date or POSIXct)"),
                               names(types)[bad][1L], types[bad][1L]))
    }
    read$col_types <- types
  }
  class(read) <- "tolvane_read_options"
  read
}

# The reader's settings with what the model says of the columns: a column
# named in xlev is a factor whatever its labels look like (1985, 1986 are
# then levels, as the caller said), and the response of a linear model must
# be a number, so a text value in it is named where it is.
read_for_request <- function(read, request, numeric_response = TRUE) {
  read <- check_read_options(read)
  read$factor_columns <- names(request$xlev)
  # Their levels as the model codes them (prepare_chunk()): a chunk read
  # ahead may come with each such column as its codes already.
  read$factor_levels <- lapply(request$xlev, function(levs) {
    levs <- unique(as.character(if (is.factor(levs)) levels(levs) else levs))
    levs[!is.na(levs)]
  })
  read$factor_ordered <- names(Filter(is.ordered, request$xlev))
  if (numeric_response && length(request$formula) == 3L) {
    lhs <- request$formula[[2L]]
    if (is.name(lhs)) read$number_columns <- as.character(lhs)
  }
  read
}

# The settings for the fit's own passes: only the columns the model reads
# are parsed (the formula's, weights', offset's and subset's variables and
# the columns xlev names); with `.` in the formula, every column.  Later
# passes (residuals, clustered covariances) read with the fit's settings
# without this, as they may need other columns.
read_for_fit <- function(read, request) {
  # An argument may name a variable holding a formula (weights = wt, wt <- ~ w).
  expr_vars <- function(e) {
    if (is.null(e)) return(NULL)
    value <- if (is.name(e)) tryCatch(eval(e, request$env), error = function(err) NULL)
    c(all.vars(e), if (inherits(value, "formula")) all.vars(value))
  }
  exprs <- list(request$formula, request$weights, request$offset, request$subset)
  vars <- unique(unlist(lapply(exprs, expr_vars)))
  if ("." %in% vars || !length(vars)) return(read)
  keys <- unlist(lapply(names(request$xlev), function(key) {
    tryCatch(all.vars(str2lang(key)), error = function(e) key)
  }))
  read$select_columns <- unique(c(vars, names(request$xlev), keys))
  read
}

#' @export
print.tolvane_read_options <- function(x, ...) {
  cat("<read options>\n")
  utils::str(unclass(x)[setdiff(names(x), read_hints)], no.list = TRUE, give.head = FALSE)
  invisible(x)
}

# --- bytes from a file or connection --------------------------------------------

# What kind of data these first bytes start.
sniff_bytes <- function(head) {
  starts <- function(bytes) {
    length(head) >= length(bytes) && identical(head[seq_along(bytes)], as.raw(bytes))
  }
  if (starts(c(0x1f, 0x8b))) return("gzip")
  if (starts(c(0x42, 0x5a, 0x68))) return("bzip2")
  if (starts(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))) return("xz")
  if (starts(c(0x50, 0x4b, 0x03, 0x04))) return("zip")
  if (starts(c(0x50, 0x4b, 0x05, 0x06))) return("empty zip")
  if (starts(c(0xff, 0xfe)) || starts(c(0xfe, 0xff))) return("utf16")
  "plain"
}

path_kind <- function(path) .Call(C_tolvane_path_kind, path)

# Opens a path once and gives its bytes, decompressed and checked to the
# end of the stream: list(read(n) -> up to n bytes (raw(0) at the end),
# close(), total (the file's size when bytes read map onto it, else NA),
# once (TRUE for a pipe, FIFO or device: it cannot be read again)).
open_bytes <- function(path, label) {
  kind <- path_kind(path)
  once <- kind != "regular"
  # file("stdin") would be the process's standard input: a file of that
  # name is a file like any other.
  where <- if (identical(path, "stdin")) file.path(".", path) else path
  con <- file(where, open = "rb", raw = TRUE)
  head <- tryCatch(readBin(con, "raw", 8L), error = function(e) {
    close(con)
    abort_source(sprintf("%s cannot be read: %s", label, conditionMessage(e)))
  })
  type <- sniff_bytes(head)
  if (type %in% c("zip", "empty zip", "utf16")) close(con)
  if (type == "empty zip") {
    abort_source(sprintf("%s is an empty zip archive: it holds no file to read", label))
  }
  if (type == "zip") {
    if (once) {
      abort_source(sprintf(paste("%s is a zip archive read from a %s: a zip archive is read",
                                 "from a file, so save it first"), label, kind))
    }
    members <- tryCatch(utils::unzip(path, list = TRUE), error = function(e) {
      abort_source(sprintf("%s is a damaged zip archive: %s", label, conditionMessage(e)))
    }, warning = function(w) {
      abort_source(sprintf("%s is a damaged zip archive: %s", label, conditionMessage(w)))
    })
    members <- members[!grepl("/$", members$Name), , drop = FALSE]
    if (nrow(members) != 1L) {
      abort_source(sprintf(paste("%s is a zip archive of %d files%s: unzip it and give the",
                                 "files as a vector of paths, or give one of them"),
                           label, nrow(members),
                           if (nrow(members)) sprintf(" (%s)", paste(utils::head(members$Name, 5L),
                                                                     collapse = ", ")) else ""))
    }
    zcon <- unz(path, members$Name[1L], open = "rb")
    return(list(read = function(n) readBin(zcon, "raw", n), close = function() close(zcon),
                total = NA_real_, once = FALSE))
  }
  if (type == "utf16") {
    abort_source(sprintf(paste("%s is UTF-16 text (it starts with a UTF-16 byte order mark),",
                               "which the reader does not take: save it as UTF-8, for example",
                               "with iconv -f UTF-16 -t UTF-8"), label))
  }
  pending <- head
  position <- 0  # bytes of the file handed out
  raw_read <- function(n) {
    if (length(pending)) {
      out <- pending
      pending <<- raw(0)
      if (n > length(out)) out <- c(out, readBin(con, "raw", n - length(out)))
    } else {
      out <- readBin(con, "raw", n)
    }
    position <<- position + length(out)
    out
  }
  closer <- function() try(close(con), silent = TRUE)
  if (type == "plain") {
    # A file (not a pipe or device) is read on from `position` by the native
    # reader (record_reader()'s ahead()).
    return(list(read = raw_read, close = closer,
                total = if (once) NA_real_ else file.size(path), once = once,
                path = if (!once) where, position = function() position))
  }
  decoder <- .Call(C_tolvane_decoder_new, type)
  done <- FALSE
  # Up to n decoded bytes, decoded 4 MiB at a time and joined once.
  read <- function(n) {
    pieces <- list()
    have <- 0
    while (!done && have < n) {
      input <- NULL
      if (.Call(C_tolvane_decoder_hungry, decoder)) input <- raw_read(262144L)
      got <- .Call(C_tolvane_decoder_read, decoder, input, as.double(min(n - have, 4194304)))
      status <- got[[2L]]
      if (status == "end") done <<- TRUE
      if (!status %in% c("", "end")) {
        abort_source(sprintf(paste("%s: the %s stream is %s: the file is cut short or",
                                   "damaged, so its rows cannot all be read"),
                             label, type, if (status == "truncated") "truncated" else
                               sprintf("damaged (%s)", status)))
      }
      if (length(got[[1L]])) {
        pieces[[length(pieces) + 1L]] <- got[[1L]]
        have <- have + length(got[[1L]])
      }
    }
    if (length(pieces) == 1L) pieces[[1L]] else unlist(pieces, use.names = FALSE)
  }
  list(read = read, close = closer, total = NA_real_, once = once)
}

# A function n -> up to n more bytes (raw(0) at the end).  A text-mode
# connection cannot give bytes: its lines are read and joined.
byte_reader <- function(con) {
  if (summary(con)$text == "binary") {
    function(n) readBin(con, "raw", n)
  } else {
    function(n) {
      lines <- readLines(con, n = max(1L, n %/% 64L), warn = FALSE)
      if (length(lines) == 0L) return(raw(0))
      charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
    }
  }
}

# --- framing records -------------------------------------------------------------

# Buffered records from a byte reader: take(k) returns up to k complete
# records as list(bytes, records, first, last line) (NULL at the end);
# take(k, size = b) ends the records sooner, after the first that brings
# them to b bytes or more;
# cutting with the native framing pass.  take(k, file) writes the records
# to that file instead (list(file, size, records, first, last)): the chunk's
# bytes are then never an R vector, so they cost neither a copy nor heap
# the collector has to catch up with.  shape(delim, ncol) fixes the
# delimiter and the width every record must have (the header's).
# bytes_read() counts the bytes taken so far.  A record longer than
# record_bytes is an error naming the line it began on.
record_reader <- function(read_bytes, quote, label, record_bytes = Inf) {
  buffer <- raw(0)
  at_end <- FALSE
  started <- FALSE
  per_record <- 128
  taken <- 0
  line <- 0  # lines of the file before the buffer
  qbyte <- if (nzchar(quote)) as.integer(charToRaw(quote)) else -1L
  dbyte <- -1L
  width <- 0L
  # Reading ahead (ahead()): the native reader, its two chunk files (one
  # parsed while the other is written) and the job started, if any.
  reader <- NULL
  files <- NULL
  pending <- NULL
  fail <- function(file, msg) {
    if (!is.null(file)) unlink(file)
    abort_data(sprintf("%s: %s", label, msg))
  }
  # The errors the framing pass reports, named by line.
  check_info <- function(info, file) {
    if (info[4L] > 0) {
      fail(file, sprintf(paste("line %.0f holds a NUL byte: the file is binary, damaged, or",
                               "in an encoding with NUL bytes such as UTF-16; save it as UTF-8",
                               "text"), line + info[4L]))
    }
    if (info[6L] > 0) {
      fail(file, sprintf("line %.0f has %d fields, expected %d (the header's)",
                         line + info[6L], as.integer(info[7L]), width))
    }
    if (info[11L] > 0) {
      fail(file, if (info[12L] > 0) {
        sprintf(paste("a quoted field opened on line %.0f runs on for more than %.0f bytes",
                      "without its closing quote (a stray quote? the limit is",
                      "read_options(record_bytes = ))"), line + info[12L], record_bytes)
      } else {
        sprintf(paste("the record that begins on line %.0f is longer than %.0f bytes",
                      "(the limit is read_options(record_bytes = ))"),
                line + info[11L], record_bytes)
      })
    }
    if (info[5L] > 0) {
      fail(file, sprintf("a quoted field opened on line %.0f is never closed", line + info[5L]))
    }
  }
  # The counts after a cut of info[2] records.
  advance <- function(info) {
    cut <- info[1L]
    if (info[2L] > 0) per_record <<- max(1, cut / info[2L])
    first_line <- line + 1
    line <<- line + info[3L]
    taken <<- taken + cut
    list(records = info[2L], first = first_line, last = line, cut = cut)
  }
  first_bytes <- function(k, size) ceiling(min(k * per_record * 1.05, size + 2 * per_record)) + 4096
  take <- function(k, file = NULL, size = Inf) {
    if (!is.null(reader)) return(take_ahead(k, size))
    want <- first_bytes(k, size)
    fresh <- raw(0)
    repeat {
      have <- length(buffer) + length(fresh)
      if (!at_end && have < want) {
        more <- read_bytes(max(65536, want - have))
        if (!started && length(more)) {
          # A UTF-8 byte order mark is no part of the first field.
          started <<- TRUE
          if (length(more) >= 3L && identical(more[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) {
            more <- more[-(1:3)]
          }
        }
        if (length(more) == 0L) {
          at_end <<- TRUE
        } else {
          fresh <- if (length(fresh)) c(fresh, more) else more
          next
        }
      }
      if (have == 0) return(NULL)
      framed <- .Call(C_tolvane_csv_frame, buffer, fresh, as.integer(k), qbyte, at_end, file,
                      dbyte, width, as.double(record_bytes), as.double(size))
      info <- framed[[2L]]
      check_info(info, file)
      if (info[2L] == k || at_end || (info[2L] > 0 && info[1L] >= size)) break
      # Not k records yet: read more bytes (records are longer than thought).
      want <- max(want * 2, have + 65536)
    }
    buffer <<- framed[[3L]]
    if (info[2L] == 0 && info[1L] == 0 && at_end && length(buffer) == 0L) return(NULL)
    got <- advance(info)
    if (is.null(file)) return(c(list(bytes = framed[[1L]]), got))
    # size: the bytes written (CR line ends as LF); cut: the bytes of the text taken.
    c(list(file = file, size = file.size(file)), got)
  }
  # The next chunk from the native reader: the job started for it, then the
  # job for the one after it, into the other file.
  start_job <- function(k, size) {
    files <<- rev(files)
    .Call(C_tolvane_ahead_start, reader, as.integer(k), as.double(size), files[1L],
          as.double(first_bytes(k, size)))
    pending <<- c(k, size)
  }
  take_ahead <- function(k, size) {
    if (is.null(pending)) start_job(k, size)
    if (!identical(pending, c(k, size))) {
      abort_source("internal error: the chunk read ahead was cut for another size")
    }
    done <- .Call(C_tolvane_ahead_wait, reader)
    pending <<- NULL
    file <- files[1L]
    if (done[[4L]] != 0L) {
      fail(file, sprintf("cannot read the file or write its chunk: %s",
                         .Call(C_tolvane_errno_text, done[[4L]])))
    }
    info <- done[[1L]]
    check_info(info, file)
    if (!done[[2L]]) abort_source("internal error: the chunk read ahead is incomplete")
    if (info[2L] == 0 && info[1L] == 0 && done[[3L]]) return(NULL)
    got <- advance(info)
    # The next chunk is read while this one is parsed.
    if (!done[[3L]]) start_job(k, size)
    c(list(file = file, size = file.size(file), projected = done[[5L]] > 0L,
           coded = done[[5L]] == 2L), got)
  }
  shape <- function(delim, ncol) {
    dbyte <<- as.integer(charToRaw(delim))
    width <<- as.integer(ncol)
  }
  # From here on the bytes of `path` after its first `offset` (those read so
  # far) are read and cut on a thread of the native reader, a chunk ahead.
  # keep: NULL, or the fields the parser reads: a chunk without a quote byte
  # is then written with those fields alone (got$projected), so that the
  # parser does not tokenise the others.  levels: NULL, or a list as long as
  # keep of NULL or a factor's levels: such a chunk whose fields there are
  # all levels or missing (na) is written with their numbers (got$coded).
  # first: NULL, or c(k, size) of the first take(), whose chunk is then cut
  # from now on (while the chunks read in R are handed out and folded).
  ahead <- function(path, offset, chunk_files, keep = NULL, levels = NULL, na = NULL,
                    first = NULL) {
    if (at_end || !is.null(reader)) return(invisible(FALSE))
    reader <<- .Call(C_tolvane_ahead_open, path, as.double(offset), buffer, qbyte, dbyte, width,
                     as.double(record_bytes), if (!is.null(keep)) as.integer(keep),
                     if (!is.null(keep)) levels, if (!is.null(levels)) as.character(na))
    buffer <<- raw(0)
    files <<- rev(chunk_files)
    if (!is.null(first)) start_job(first[1L], first[2L])
    invisible(TRUE)
  }
  close <- function() {
    if (!is.null(reader)) .Call(C_tolvane_ahead_close, reader)
    reader <<- NULL
    if (!is.null(files)) unlink(files)
  }
  list(take = take, shape = shape, bytes = function() taken, ahead = ahead, close = close,
       reading_ahead = function() !is.null(reader))
}

# --- types --------------------------------------------------------------------------

# Types as fread orders them: a column of numbers and dates alike is text;
# dates and times together are times.
type_rank <- c(logical = 1L, integer = 2L, numeric = 3L, Date = 5L, POSIXct = 6L, character = 9L)
temporal <- c("Date", "POSIXct")

# A column's type as this source reads it (NA when it holds no value).
column_type <- function(col) {
  if (!length(col) || (anyNA(col) && all(is.na(col)))) return(NA_character_)
  if (inherits(col, "POSIXct")) return("POSIXct")
  if (inherits(col, "Date")) return("Date")
  if (is.logical(col)) return("logical")
  if (is.integer(col) && !is.factor(col)) return("integer")
  if (is.numeric(col)) return("numeric")
  "character"
}

merge_types <- function(a, b) {
  if (is.null(a)) return(b)
  out <- a
  both <- !is.na(a) & !is.na(b) & a != b
  mixed <- both & ((a %in% temporal) != (b %in% temporal))
  take <- is.na(a) | (both & type_rank[b] > type_rank[a])
  out[which(take)] <- b[which(take)]
  out[which(mixed)] <- "character"
  out
}

# --- the source -----------------------------------------------------------------------

csv_source <- function(path, chunk_rows, read, label = sprintf("CSV file '%s'", path)) {
  opened <- open_bytes(path, label)
  stream <- list(reader = opened$read, close = opened$close, total = opened$total,
                 path = opened$path, position = opened$position)
  src <- text_source(stream, chunk_rows, read, label)
  if (opened$once) {
    src$once <- sprintf(paste("%s is a pipe or device, read once as a stream: it cannot be",
                              "read again for a further pass (save it to a file, or use",
                              "foldglm(cache = TRUE))"), label)
  }
  src
}

csv_connection_source <- function(con, chunk_rows, read) {
  opened <- FALSE
  if (!isOpen(con)) {
    open(con, "rb")
    opened <- TRUE
  }
  stream <- list(reader = byte_reader(con), close = if (opened) function() close(con),
                 total = NA_real_)
  src <- text_source(stream, chunk_rows, read, "CSV connection")
  src$reset <- function() {
    abort_source("a connection can be read once only; give the file's path instead")
  }
  src
}

# The common part: header, types, then chunks.  stream is list(reader,
# close (or NULL), total bytes or NA).  The chunks read to guess the types
# are kept (records and data) and handed out first, so nothing is read
# twice; a kept chunk whose columns were read as another type than the one
# fixed at the end is parsed again from its records.
text_source <- function(stream, chunk_rows, read, label) {
  records <- record_reader(stream$reader, read$quote, label, read$record_bytes)
  # Without chunk_rows from the caller, chunks of about chunk_bytes bytes of
  # whole records (as many rows as fit), else chunk_rows records each.
  chunk_size <- Inf
  if (isTRUE(read$chunk_by_bytes)) {
    chunk_rows <- .Machine$integer.max
    chunk_size <- read$chunk_bytes
    if (is.null(chunk_size)) chunk_size <- default_chunk_bytes(read$parse_threads, stream$total)
  }
  # fread reads each chunk's records from this file (see src/csv_frame.c).
  read$chunk_file <- tempfile("tolvane-chunk-", fileext = ".txt")
  finish <- function() {
    records$close()
    unlink(read$chunk_file)
    for (got in kept) unlink(got$file)
    if (!is.null(stream$close)) try(stream$close(), silent = TRUE)
  }
  fail <- function(e) {
    finish()
    stop(e)
  }
  kept <- list()
  header <- tryCatch(read_header(records, read, label), error = fail)
  records$shape(header$delim, length(header$names))
  if (anyNA(header$types) || (is.null(read$dec) && header$delim == ";")) {
    # The chunks kept so far are known to finish(), which removes their files.
    guess <- tryCatch(guess_types(records, header, chunk_rows, read, label,
                                  on_kept = function(i, got) kept[[i]] <<- got,
                                  chunk_size = chunk_size),
                      error = fail)
    fixed <- header$types
    guessed <- guess$types
    # Whole numbers in the first rows may have fractions later on.
    guessed[guessed %in% "integer"] <- "numeric"
    # The response of a linear model is a number: text in it is named
    # where it stands, by the check every chunk has.
    guessed[names(guessed) %in% read$number_columns & guessed %in% "character"] <- "numeric"
    fixed[is.na(fixed)] <- guessed[is.na(fixed)]
    fixed[is.na(fixed)] <- "numeric"
    header$types <- fixed
    header$dec <- guess$dec
    kept <- guess$kept
  }
  # The fields a fit reads of a wider file: with two or more (with one, a
  # record whose field is empty would be a blank line), a chunk read ahead
  # without a quote byte is written with those fields alone; and the
  # factors of known levels as their codes, so that neither the parser nor
  # the model makes a string of them (with every field read, too).
  header$codes <- coded_levels(header, read)
  keep <- if (length(header$keep) >= 2L &&
              (length(header$keep) < length(header$names) || !is.null(header$codes))) {
    header$keep
  }
  # Cut by size, a chunk after the types' window is chunk_bytes of the
  # fields read, not of the whole records (up to eight times as many
  # bytes of the file): the parsed columns, model frame and model matrix
  # are then those of a chunk of a file of those fields alone, and the
  # work each chunk costs in R is not paid for fields the fit never reads.
  share <- if (!is.null(keep) && length(kept)) kept_share(kept[[1L]], header, read)
  if (!is.null(share) && is.finite(chunk_size)) chunk_size <- chunk_size / max(share, 1 / 8)
  # A file is read and cut a chunk ahead, on a thread, while the chunk
  # before is parsed and folded (the types are fixed by now).
  if (!is.null(stream$path) && !isFALSE(getOption("tolvane.read_ahead"))) {
    tryCatch(records$ahead(stream$path, stream$position(),
                           paste0(read$chunk_file, c("-a", "-b")), keep,
                           if (!is.null(keep)) header$codes, read$na,
                           first = c(chunk_rows, chunk_size)), error = fail)
  }
  index <- 0L
  first <- 0
  last <- 0
  # The kept chunks are handed out by position, each let go of as it goes
  # (dropping the list's head would copy the rest every chunk).
  next_kept <- 1L
  where <- function() sprintf("%s, chunk %d (lines %.0f-%.0f)", label, index, first, last)
  list(
    next_chunk = function() {
      repeat {
        chunk <- NULL
        if (next_kept <= length(kept)) {
          got <- kept[[next_kept]]
          kept[next_kept] <<- list(NULL)
          next_kept <<- next_kept + 1L
          chunk <- if (!is.null(got$chunk)) as_fixed_types(got$chunk, header$types[header$keep])
          if (is.null(chunk)) {
            # Parsed again from its records, in the chunk file like any other.
            file.rename(got$file, read$chunk_file)
            got$file <- read$chunk_file
          } else {
            unlink(got$file)
          }
        } else {
          got <- tryCatch(records$take(chunk_rows, read$chunk_file, chunk_size), error = fail)
        }
        if (is.null(got)) return(NULL)
        index <<- index + 1L
        first <<- got$first
        last <<- got$last
        if (is.null(chunk)) chunk <- parse_records(got, header, read, where)
        if (nrow(chunk) > 0L) return(chunk)
      }
    },
    where = where,
    reading_ahead = records$reading_ahead,
    bytes = function() c(records$bytes(), stream$total),
    reset = function() abort_source("reset is done by reopening the file"),
    close = function() {
      finish()
      invisible(NULL)
    }
  )
}

# The chunk size when the caller gives none: 4 MiB for each of the parser's
# threads, from 8 to 32 MiB, and no more than an eighth of a file of known
# size (but never under 8 MiB).  Each parse starts and stops the parser's
# threads and pays its set-up once, so on many threads small chunks spend
# much of their time there; past 32 MiB the calls are few enough that larger
# chunks only hold more memory.  A file of a few chunks gains nothing from
# reading a chunk ahead on the reader's thread while the first and the last
# wait alone, hence the eighth (bench/results/csv-threads.md).
default_chunk_bytes <- function(threads = NULL, total = NA) {
  if (is.null(threads)) threads <- data.table::getDTthreads()
  size <- min(4 * 2^20 * threads, 32 * 2^20)
  if (!is.na(total)) size <- min(size, total / 8)
  max(size, 8 * 2^20)
}

# For each column read (header$keep), NULL or the levels its codes stand for
# in a chunk read ahead as codes: a text column named in xlev whose levels
# are few and plain ASCII (the fields are matched byte for byte), read with
# missing values spelt as plain text.  NULL when there is none.
coded_levels <- function(header, read) {
  levels <- read$factor_levels
  if (!length(levels) || anyNA(read$na)) return(NULL)
  plain <- function(x) !any(grepl("[^ -~]", x, useBytes = TRUE))
  if (!plain(read$na)) return(NULL)
  codes <- lapply(header$keep, function(j) {
    levs <- levels[[header$names[j]]]
    if (is.null(levs) || !identical(header$types[[j]], "character") || !length(levs) ||
        length(levs) > 64L || !plain(levs)) return(NULL)
    levs
  })
  if (all(vapply(codes, is.null, NA))) NULL else codes
}

# A coded chunk's columns of codes as the factors prepare_chunk() makes of
# their text.
decode_factors <- function(chunk, header, read) {
  for (k in which(!vapply(header$codes, is.null, NA))) {
    name <- header$names[header$keep[k]]
    ordered <- name %in% read$factor_ordered
    chunk[[k]] <- structure(as.integer(chunk[[k]]), levels = header$codes[[k]],
                            class = if (ordered) c("ordered", "factor") else "factor")
  }
  chunk
}

# The share of a chunk's bytes (its first MiB of whole records) that the
# fields header$keep take, or NULL when they hold a quote byte.
kept_share <- function(got, header, read) {
  if (is.null(got$file) || !file.exists(got$file)) return(NULL)
  bytes <- readBin(got$file, "raw", min(got$size, 2^20))
  qbyte <- if (nzchar(read$quote)) as.integer(charToRaw(read$quote)) else -1L
  .Call(C_tolvane_csv_kept_share, bytes, qbyte, as.integer(charToRaw(header$delim)),
        length(header$names), as.integer(header$keep))
}

# A chunk read while guessing, in the fixed types, or NULL when a column was
# read as a type it cannot be turned into without going back to the text.
as_fixed_types <- function(chunk, types) {
  for (j in seq_along(chunk)) {
    col <- chunk[[j]]
    want <- types[[j]]
    if (all(is.na(col))) {
      chunk[[j]] <- switch(want, numeric = rep(NA_real_, length(col)),
                           integer = rep(NA_integer_, length(col)),
                           logical = rep(NA, length(col)),
                           character = , factor = rep(NA_character_, length(col)))
    } else if (want == "numeric" && is.numeric(col)) {
      if (!is.double(col)) chunk[[j]] <- as.double(col)
    } else if (want == "factor" && is.character(col)) {
      chunk[[j]] <- factor(col)
    } else if (!identical(column_type(col), want)) {
      return(NULL)
    }
  }
  chunk
}

# The header line (after any blank lines): column names and the delimiter.
read_header <- function(records, read, label) {
  repeat {
    got <- records$take(1L)
    if (is.null(got)) {
      abort_source(sprintf("%s is empty: no header line", label))
    }
    text <- sub("^[\n]+", "", rawToChar(got$bytes))
    if (grepl("[^[:space:]]", text, useBytes = TRUE)) break
  }
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  raw_text <- charToRaw(text)
  if (length(raw_text) >= 3L && identical(raw_text[1:3], bom)) text <- rawToChar(raw_text[-(1:3)])
  delim <- read$delim
  if (is.null(delim)) delim <- guess_delim(text, read$quote)
  names <- tryCatch(
    unlist(data.table::fread(text = text, sep = delim, quote = read$quote, header = FALSE,
                             colClasses = "character", na.strings = NULL,
                             strip.white = TRUE, encoding = read$encoding,
                             nThread = parse_threads(read))[1L, ],
           use.names = FALSE),
    error = function(e) {
      abort_source(sprintf("%s: cannot read the header line: %s", label, conditionMessage(e)))
    })
  # Names as in the file, as fread keeps them (a name left empty is V and
  # the column's number, as fread names it); `my var` in a formula then
  # finds its column as it does in lm on fread's frame.
  names[is.na(names)] <- ""
  names[!nzchar(names)] <- paste0("V", which(!nzchar(names)))
  types <- stats::setNames(rep(NA_character_, length(names)), names)
  given <- read$col_types
  if (!is.null(given)) {
    unknown <- setdiff(names(given), names)
    if (length(unknown)) {
      abort_argument(sprintf("%s: col_types names columns the file does not have: %s (it has %s)",
                             label, paste(unknown, collapse = ", "), paste(names, collapse = ", ")))
    }
    types[names(given)] <- given
  }
  # A factor is read as its labels, text: the model makes it a factor with
  # the levels of all its rows (or those given in xlev), as lm does on the
  # whole file, where levels taken chunk by chunk would differ by chunk.
  # A column named in xlev is a factor too, whatever its labels look like.
  as_text <- names(types) %in% read$factor_columns & is.na(types)
  types[types %in% "factor" | as_text] <- "character"
  # Only the columns a fit uses are parsed (every record's width is still
  # checked): fread's select.
  keep <- seq_along(names)
  if (length(read$select_columns)) {
    wanted <- which(names %in% read$select_columns)
    if (length(wanted)) keep <- wanted
  }
  list(names = names, delim = delim, types = types, given = names(given), keep = keep,
       dec = if (!is.null(read$dec)) read$dec else if (delim == ";") "," else ".")
}

# The delimiter the header line uses most, outside quotes.
guess_delim <- function(header, quote) {
  unquoted <- if (nzchar(quote)) {
    gsub(sprintf("%s[^%s]*%s", quote, quote, quote), "", header, useBytes = TRUE)
  } else {
    header
  }
  candidates <- c(",", "\t", ";", "|")
  counts <- vapply(candidates, function(d) {
    lengths(regmatches(unquoted, gregexpr(d, unquoted, fixed = TRUE, useBytes = TRUE)))
  }, 0L)
  if (all(counts == 0L)) "," else candidates[which.max(counts)]
}

# A chunk's records as raw bytes (read back from its file when written there).
chunk_bytes <- function(got) {
  if (!is.null(got$bytes)) return(got$bytes)
  readBin(got$file, "raw", got$size)
}

# The parser's threads: the fit's where it gave them, else data.table's own.
parse_threads <- function(read) {
  if (!is.null(read$parse_threads)) read$parse_threads else data.table::getDTthreads()
}

fread_chunk <- function(got, header, read, types, dec) {
  # Blank lines only.
  if (got$records == 0) {
    return(as.data.frame(stats::setNames(rep(list(logical()), length(header$keep)),
                                         header$names[header$keep])))
  }
  file <- got$file
  if (is.null(file)) {
    file <- read$chunk_file
    writeBin(got$bytes, file)
  }
  cls <- unname(types)
  cls[cls %in% "factor"] <- "character"
  cls[cls %in% "Date"] <- "IDate"  # fread's class for dates
  # A coded chunk holds a factor's codes where its text was.
  if (isTRUE(got$coded)) {
    cls[header$keep[!vapply(header$codes, is.null, NA)]] <- "integer"
  }
  known <- intersect(which(!is.na(cls)), header$keep)
  # By class, as column numbers of the file: fread takes a list for a partial set.
  # A chunk written with the kept fields alone has those columns only.
  projected <- isTRUE(got$projected)
  classes <- if (length(known)) split(if (projected) match(known, header$keep) else known,
                                      cls[known])
  select <- if (!projected && length(header$keep) < length(header$names)) header$keep
  threads <- parse_threads(read)
  # A chunk written with the kept fields alone holds no quote byte.
  data.table::fread(file = file, sep = header$delim, quote = if (projected) "" else read$quote,
                    dec = dec,
                    header = FALSE, select = select, col.names = header$names[header$keep],
                    colClasses = classes,
                    na.strings = read$na, strip.white = TRUE, blank.lines.skip = TRUE,
                    fill = FALSE, integer64 = "double", encoding = read$encoding,
                    data.table = FALSE, showProgress = FALSE, logical01 = FALSE,
                    nThread = threads)
}

# Types over the first guess_rows records or guess_bytes bytes, whichever
# is fewer (to the first record that reaches guess_bytes), in chunks of at
# most chunk_rows records and chunk_size bytes (numbered as the chunks that
# follow are; the last may be shorter, so that the window is the same
# however the file is chunked), each kept as list(file, chunk, first, last)
# for the source to hand out.
# With ';' and no decimal mark given, the mark that reads more columns of
# the whole window as numbers is taken, once for the file (the chunks are
# then parsed again in the types fixed, from their records).
guess_types <- function(records, header, chunk_rows, read, label, on_kept = function(i, got) NULL,
                        chunk_size = Inf) {
  chunks <- 0L
  dec <- header$dec
  decide_dec <- is.null(read$dec) && header$delim == ";"
  types <- NULL
  by_dec <- list(`,` = NULL, `.` = NULL)
  rows <- 0
  bytes <- 0
  kept <- list()
  while (rows < read$guess_rows && bytes < read$guess_bytes) {
    # Each kept chunk's records wait in a file of their own.
    got <- records$take(min(chunk_rows, ceiling(read$guess_rows - rows)),
                        tempfile("tolvane-kept-", fileext = ".txt"),
                        min(chunk_size, read$guess_bytes - bytes))
    if (is.null(got)) break
    chunks <- chunks + 1L
    kept[[chunks]] <- got
    on_kept(chunks, got)
    rows <- rows + got$records
    bytes <- bytes + got$cut
    where <- function() {
      sprintf("%s, chunk %d (lines %.0f-%.0f)", label, chunks, got$first, got$last)
    }
    parse <- function(d) careful_fread(got, header, read, header$types, d, where)
    if (decide_dec) {
      for (d in c(",", ".")) {
        by_dec[[d]] <- merge_types(by_dec[[d]], vapply(parse(d), column_type, ""))
      }
    } else {
      chunk <- parse(dec)
      types <- merge_types(types, vapply(chunk, column_type, ""))
      got$chunk <- chunk
      kept[[chunks]] <- got
      on_kept(chunks, got)
    }
  }
  if (decide_dec && chunks > 0L) {
    numbers <- function(t) sum(t %in% c("integer", "numeric"))
    dec <- if (numbers(by_dec[["."]]) > numbers(by_dec[[","]])) "." else ","
    types <- by_dec[[dec]]
  }
  # The types of every column of the file (those not parsed stay NA).
  full <- header$types
  if (!is.null(types)) full[header$keep] <- types
  list(types = full, dec = dec, rows = rows, chunks = chunks, kept = kept)
}

# fread on a chunk's records: an error or warning (fields missing, a line
# stopped early) is an error naming the line.  Warnings are collected and
# fread is let finish, so that its next call starts clean.
careful_fread <- function(got, header, read, types, dec, where) {
  warned <- NULL
  chunk <- withCallingHandlers(
    tryCatch(fread_chunk(got, header, read, types, dec),
             error = function(e) fread_failed(e, got, header, read, where)),
    warning = function(w) {
      if (is.null(warned)) warned <<- w
      invokeRestart("muffleWarning")
    })
  # Overriding a type upwards, or a value that is not of the type asked
  # for (the column left as text), is what the type check below reports
  # better: with the file's line and value.
  if (!is.null(warned) &&
      !grepl("Attempt to override column|was requested to be", conditionMessage(warned))) {
    fread_failed(warned, got, header, read, where)
  }
  chunk
}

# A failed parse: the first line with the wrong number of fields, or the
# reader's own message with its line counted in the file.
fread_failed <- function(cond, got, header, read, where) {
  # Every record has the header's width (the framing pass checked it), so
  # this is the parser's own word on the records.
  abort_data(sprintf("%s: %s", where(), conditionMessage(cond)))
}

parse_records <- function(got, header, read, where) {
  chunk <- careful_fread(got, header, read, header$types, header$dec, where)
  check_chunk_types(chunk, header, got, where, read)
  # Integer columns are read as doubles unless the caller asked for integers
  # (dates are integers underneath, and stay dates).
  types <- header$types[header$keep]
  for (j in which(vapply(chunk, is.integer, NA) & types %in% c("numeric", "logical"))) {
    chunk[[j]] <- as.double(chunk[[j]])
  }
  if (isTRUE(got$coded)) chunk <- decode_factors(chunk, header, read)
  chunk
}

# Every column as its fixed type; the first value that is not is an error.
check_chunk_types <- function(chunk, header, got, where, read) {
  expected <- header$types[header$keep]
  for (j in seq_along(chunk)) {
    want <- expected[[j]]
    if (want %in% c("character", "factor")) next
    seen <- column_type(chunk[[j]])
    if (is.na(seen) || seen == want) next
    if (!want %in% temporal && !seen %in% temporal && type_rank[seen] <= type_rank[want]) next
    # The field's text as the file holds it: the parser may have taken the
    # column as another type (a date column that turns to date-times), whose
    # values are no longer the file's.
    values <- if (is.character(chunk[[j]])) chunk[[j]] else chunk_text_column(got, header, read, j)
    fits <- switch(want,
      # A date alone: as.IDate() reads the date part of a date-time too.
      Date = grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", trimws(values)) &
        !is.na(data.table::as.IDate(values, optional = TRUE)),
      # Value by value: as.POSIXct() takes a format only if every value has it.
      POSIXct = Reduce(`|`, lapply(posix_formats, function(f) {
        !is.na(strptime(trimws(values), f, tz = "UTC"))
      })),
      logical = values %in% c("TRUE", "FALSE", "True", "False", "true", "false"),
      integer = !is.na(suppressWarnings(as.integer(values))) &
        suppressWarnings(as.numeric(values)) == suppressWarnings(as.integer(values)),
      numeric = !is.na(suppressWarnings(as.numeric(
        if (header$dec == ",") chartr(",", ".", values) else values))))
    bad <- which(!is.na(values) & !fits & nzchar(trimws(values)))[1L]
    if (is.na(bad)) bad <- which(!is.na(values))[1L]
    line <- record_line(chunk_bytes(got), bad, got$first, header, read)
    given <- names(chunk)[j] %in% header$given
    abort_data(sprintf(paste("%s: line %.0f, column '%s': '%s' is not %s, and the column is %s",
                             "(%s); mend the file, list its spellings of a missing value in",
                             "read_options(na = ...), or give the column's type in",
                             "read_options(col_types = c(%s = \"character\"))"),
                       where(), line, names(chunk)[j], values[bad],
                       switch(want, logical = "TRUE or FALSE", integer = "a whole number",
                              numeric = "a number", Date = "a date (yyyy-mm-dd)",
                              POSIXct = "a date and time (yyyy-mm-dd hh:mm:ss)"),
                       want, if (given) "as given" else "by its values in the first rows",
                       names(chunk)[j]))
  }
}

# The spellings of a date and time that the check above takes.
posix_formats <- c("%Y-%m-%d %H:%M:%OS", "%Y-%m-%dT%H:%M:%OS", "%Y/%m/%d %H:%M:%OS",
                   "%Y-%m-%d %H:%M", "%Y/%m/%d %H:%M", "%Y-%m-%d", "%Y/%m/%d")

# The j-th column read of a chunk as text, parsed again (on the path of an
# error only).
chunk_text_column <- function(got, header, read, j) {
  types <- header$types
  types[header$keep[j]] <- "character"
  as.character(fread_chunk(got, header, read, types, header$dec)[[j]])
}

# The file line on which the k-th non-blank record of a chunk starts (the
# framing pass counts lines as it did when the chunk was cut).
record_line <- function(bytes, k, first, header, read) {
  qbyte <- if (nzchar(read$quote)) as.integer(charToRaw(read$quote)) else -1L
  framed <- .Call(C_tolvane_csv_frame, bytes, raw(0), as.integer(k), qbyte, TRUE, NULL,
                  as.integer(charToRaw(header$delim)), 0L, Inf, Inf)
  first + max(framed[[2L]][10L], 1) - 1
}
