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
             col_types = NULL, guess_rows = 100000L, encoding = "unknown")
}
\arguments{
  \item{delim}{the field delimiter; \code{NULL} takes the one of
    \code{,}, tab, \code{;} and \code{|} the header line holds most of.}
  \item{quote}{the quote character, or \code{""} for none. Quoted fields may
    hold delimiters and line breaks.}
  \item{dec}{the decimal mark; \code{NULL} means \code{"."}, except for a
    \code{;}-delimited file, where the mark that reads more of the first
    rows' columns as numbers is taken (\code{write.csv2} files use \code{,}).}
  \item{na}{the spellings of a missing value. An empty field of a numeric
    column is missing too.}
  \item{col_types}{a named character vector (or list) of column types:
    \code{"numeric"} (or \code{"double"}), \code{"integer"},
    \code{"character"}, \code{"factor"} or \code{"logical"}. Columns not named
    are guessed.}
  \item{guess_rows}{the number of rows (read in whole chunks) whose values
    fix the types of the columns not given; those chunks are kept while the
    types are guessed.}
  \item{encoding}{\code{"unknown"} (the session's), \code{"UTF-8"} or
    \code{"Latin-1"}.}
}
\details{
  Files are parsed by \pkg{data.table}'s \code{fread}, one chunk of whole
  records at a time, so a file of any size is read in the memory of one
  chunk. Compressed files (\file{.gz}, \file{.bz2}, \file{.xz}, told by
  their first bytes) are read as they are; a \file{.zip} archive of one file
  is read, one of several files is an error listing them.

  Column types are fixed before the first chunk is folded and kept for every
  chunk: a column whose values in the first \code{guess_rows} rows are all
  numbers is numeric (whole numbers are read as doubles), one with any other
  text is character (a factor in the model), \code{TRUE}/\code{FALSE} is
  logical, and a column with no value there is numeric. A later value that
  does not fit its column's type is an error naming the file, line, column
  and value; no value is turned into \code{NA} silently.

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
