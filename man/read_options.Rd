\name{read_options}
\alias{read_options}
\alias{print.tolvane_read_options}
\title{Settings for reading delimited text files}
\description{
  How \code{\link{foldlm}} reads a delimited text file chunk by chunk: the
  delimiter, quote and decimal mark, the spellings of a missing value, and
  the column types, given or guessed.
}
\usage{
read_options(delim = NULL, quote = "\"", dec = NULL, na = "NA",
             col_types = NULL, guess_rows = 100000L, encoding = "unknown",
             guess_bytes = 16 * 2^20, record_bytes = 16 * 2^20,
             chunk_bytes = NULL)
}
\arguments{
  \item{delim}{the field delimiter; \code{NULL} takes the one of
    \code{,}, tab, \code{;} and \code{|} the header line holds most of.}
  \item{quote}{the quote character, or \code{""} for none. Quoted fields may
    hold delimiters and line breaks.}
  \item{dec}{the decimal mark; \code{NULL} means \code{"."}, except for a
    \code{;}-delimited file, where the mark that reads more columns of the
    whole guess window (see \code{guess_rows}) as numbers is taken, once for
    the file (\code{,} when both read as many, as \code{write.csv2} files
    have it).}
  \item{na}{the spellings of a missing value. An empty field of a numeric
    column is missing too.}
  \item{col_types}{a named character vector (or list) of column types:
    \code{"numeric"} (or \code{"double"}), \code{"integer"},
    \code{"character"}, \code{"factor"}, \code{"logical"}, \code{"Date"} or
    \code{"POSIXct"}. Columns not named are guessed. A factor (and a column
    named in \code{xlev} of \code{foldlm} or \code{foldglm}, whatever its
    labels look like) is read as its labels and made a factor by the model
    with the levels of all its rows, as \code{lm} on the whole file has them,
    or those given in \code{xlev}.}
  \item{guess_rows}{the number of rows whose values fix the types of the
    columns not given; they are read as the first chunks (the last of them
    cut short where the window ends, so that the window is the same however
    the file is chunked) and kept while the types are guessed.}
  \item{guess_bytes}{a limit in bytes on the same window: it ends with the
    first record that brings it to \code{guess_bytes} bytes, if that comes
    before \code{guess_rows} records, so a wide file does not keep
    \code{guess_rows} parsed rows in memory. The default,
    16 MiB, is measured in \file{bench/results/readers.md}.}
  \item{record_bytes}{the longest record (one line, or several when a quoted
    field holds line breaks) read, in bytes. A longer one is an error naming
    the line where it begins, or, for a quoted field that runs on (a quote
    never closed), the line where the quote opened; so a damaged file or a
    device such as \file{/dev/zero} never grows the memory without bound.}
  \item{encoding}{\code{"unknown"} (the session's), \code{"UTF-8"} or
    \code{"Latin-1"}.}
  \item{chunk_bytes}{the size of a chunk when the fit is given no
    \code{chunk_rows}: each chunk is the whole records up to the first that
    brings it to \code{chunk_bytes} bytes (as many rows as fit; with
    \code{chunk_rows} given, a chunk is that many rows). \code{NULL}, the
    default, takes 4 MiB for each of the parser's threads (the fit's
    \code{threads}), no less than 8 MiB and no more than 32 MiB: 8 MiB on
    one or two threads, 16 MiB on four, 32 MiB on eight or more; for a
    plain file, also no more than an eighth of the file (but not under 8
    MiB), so that a smaller file is still read a chunk ahead while the
    chunks before it are parsed. Each parse starts and stops the parser's
    threads, so on many threads fewer, larger parses take less time and
    much less processor time; past 32 MiB they only take more memory. When the model
    reads two or more of a file's columns but not all, the bytes counted
    after the types' window are those of the fields it reads (their share
    of the first records; a chunk then spans up to eight times
    \code{chunk_bytes} of the file), so that a file with many columns the
    model does not use is cut into as many chunks as the file of its used
    columns alone. See Memory below.}
}
\details{
  Files are parsed by \pkg{data.table}'s \code{fread}, one chunk of whole
  records at a time, so a file of any size is read in the memory of one
  chunk. Every record must have as many fields as the header line: a line
  with more or fewer (a note, a \code{#} comment, a line cut short) is an
  error naming the file, the line and its field count, wherever it stands;
  no line is skipped or filled. Empty lines are skipped. Lines end at LF,
  CRLF or CR, mixed as they come, as \code{read.csv} reads them. A quote
  opens a quoted field only at the start of a field; elsewhere it is a
  character of the field. Column names are kept as the file has them (a
  name with a space is written in backticks in the formula, as with
  \code{lm} on \code{fread}'s frame). A fit parses only the columns its
  model reads (those of the formula, weights, offset, subset and
  \code{xlev}; all of them when the formula has \code{.}); the other
  columns' values are neither parsed nor checked, as \code{lm} does not use
  them. In a chunk read ahead from a file (see \strong{Memory}), a column
  named in \code{xlev} whose fields are all among its levels or missing is
  parsed as the levels' numbers, the factor the model would make of its
  text; a chunk with any other field there is read as text and checked as
  any other.

  Compressed files (\file{.gz}, \file{.bz2}, \file{.xz}, told by their first
  bytes) are read to the verified end of their stream: a file cut short or
  damaged (gzip's CRC and length, the end of an xz or bzip2 stream) is an
  error naming it, never a fit on part of the rows. A \file{.zip} archive of
  one file is read; an empty one, or one of several files, is an error
  saying so. A FIFO, pipe or device (\file{/dev/stdin}) is opened once and
  read as a stream: a further pass over it is an error saying that it
  cannot be read again (\code{foldglm} caches its one pass). A path is a
  file: a file named \file{stdin} is that file; a process's standard input
  is read when given as a connection (\code{stdin()}) or as
  \file{/dev/stdin}.

  Column types are fixed before the first chunk is folded and kept for every
  chunk: a column whose values in the first \code{guess_rows} rows (and
  \code{guess_bytes} bytes) are all numbers is numeric (whole numbers are
  read as doubles), dates (\code{2024-01-31}) are dates of class
  \code{IDate} and times (\code{2024-01-31 12:30:00}) \code{POSIXct} in UTC,
  as \code{fread} gives them, one with any other text is character (a
  factor in the model), \code{TRUE}/\code{FALSE} is logical, and a column
  with no value there is numeric. The response of \code{foldlm} is a number:
  a text value in it is an error naming its line. A later value that
  does not fit its column's type is an error naming the file, line, column
  and value; no value is turned into \code{NA} silently.

  \strong{Memory.} A file (not a pipe, device, connection or compressed
  file) is read two chunks deep: while one chunk is parsed and folded, a
  thread of the package reads the next one's bytes and cuts them after its
  last record. So a fit holds, besides the folded factor, the bytes of two
  chunks (each about \code{chunk_bytes}, plus the part of a record after
  the cut, in a buffer and in the temporary file the parser reads mapped)
  and one chunk's parsed columns, model frame and model matrix (8 bytes per
  row and column each): a few times \code{chunk_bytes} in all. The
  default chunk is at most 32 MiB whatever the threads, so the memory a
  fit takes is bounded by a few times 32 MiB and does not grow with the
  file. On a 12-column file of 92 bytes a row, R with the packages loaded
  took about 70 MB; a fit on one thread (8 MiB chunks, about 90,000 rows)
  peaked at 150 to 190 MB, and on eight threads (32 MiB chunks) at about
  300 MB (\file{bench/results/csv-threads.md}); with 64 MiB chunks at
  about 470 MB, and no faster. Chunks of \code{chunk_rows} rows take their rows' share
  instead. Where the model reads only some of the columns, the thread
  writes each chunk with the fields the model reads alone (through a
  buffer of 1 MiB) (a chunk holding
  a quote character is written whole, and parsed with only those columns
  selected), so the parser tokenises none of the others; the chunk's bytes
  read from the file are then up to eight times \code{chunk_bytes} (see
  \code{chunk_bytes}). On a million-row file of 12 used and 40 unused
  numeric columns, the fit took about the time it took on the 12 columns
  alone (\file{bench/results/csv-wide.md}). Other sources read one chunk at a time.
  The parser, \code{fread}, runs on the fit's \code{threads} (of
  \code{foldlm}; elsewhere on \pkg{data.table}'s own setting,
  \code{data.table::setDTthreads}).

  UTF-16 files and files with NUL bytes are errors that say so: save such
  files as UTF-8 text. Other formats come in through a chunk function (see
  \code{\link{foldlm}}).
}
\value{A list of class \code{"tolvane_read_options"}, passed to
  \code{foldlm(read = )} or \code{update(read = )}.}
\seealso{\code{\link{foldlm}}, \code{\link{db_source}}}
\examples{
d <- data.frame(x = c(1.5, 2.25, 3, 4.75, 5), g = c("a", "b", "a", "b", "a"),
                y = c(2.1, 3.9, 6.2, 8.1, 9.8))
path <- tempfile(fileext = ".csv")
write.csv2(d, path, row.names = FALSE)   # ';' and a decimal comma
coef(foldlm(y ~ x + g, path, read = read_options(delim = ";", dec = ",")))
coef(lm(y ~ x + g, d))
unlink(path)
}
