# The fingerprint of the rows a pass reads: how many rows it read, how many
# it kept (after subset and missing values), and two checksums of the kept
# rows' responses and weights.  A fit records the fingerprint of its rows;
# every later pass over its data (the iterations of foldglm(), the passes
# after the fit: residuals, leverages, robust covariances) makes its own and
# compares (check_pass_rows()).  Data that changed between the passes (a file
# appended to, a chunk function that gives other rows) or other rows than
# the fitted ones are an error naming the pass, the counts and the source,
# where they would otherwise give numbers of rows the fit never saw.
#
# The checksums are exact and independent of how the rows are cut into
# chunks: each value's 64 bits are read as four 16-bit parts, and a row's
# code is a fixed combination of the parts of its response and weight (a
# whole number below 2^29, so that every sum below is exact in double
# precision, in any order).  The plain sum of the codes catches a changed
# value; the sum of a smaller code (the code modulo a prime below 2^13)
# weighted by the row's position among the kept rows catches rows swapped
# or moved; the counts catch rows added or removed.  Sums are kept modulo a
# prime below 2^26, so that merging the fingerprints of consecutive rows is
# exact too.  A pass computes them from the vectors it holds already, in one
# native loop over the rows (src/rows_print.c; in R, two writeBin()/readBin()
# round trips, two matrix products and one modulo per chunk took a tenth of
# a ten-million-row fit from a CSV file).

rows_modulus <- 67108859  # the largest prime below 2^26
rows_small <- 8191        # a prime below 2^13
# The parts' multipliers (src/rows_print.c): response parts 1, 263, 409, 691;
# weight parts 17, 131, 541, 839.

# The fingerprint of one chunk: rows read, and the kept rows' responses y
# and weights w (NULL when unweighted).
rows_print <- function(read, y, w = NULL) {
  sums <- .Call(C_tolvane_rows_print, as.double(y), if (!is.null(w)) as.double(w))
  c(read = as.double(read), kept = sums[1L], sum = sums[2L], small = sums[3L],
    positional = sums[4L])
}

# Two fingerprints of consecutive rows as one (either may be NULL): b's
# positions follow a's.
rows_print_merge <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  c(read = a[["read"]] + b[["read"]], kept = a[["kept"]] + b[["kept"]],
    sum = (a[["sum"]] + b[["sum"]]) %% rows_modulus,
    small = (a[["small"]] + b[["small"]]) %% rows_modulus,
    positional = (a[["positional"]] + b[["positional"]] +
                    ((a[["kept"]] %% rows_modulus) * b[["small"]]) %% rows_modulus) %% rows_modulus)
}

# Adds a chunk's rows to a fingerprint.
rows_print_add <- function(print, read, y, w = NULL) {
  rows_print_merge(print, rows_print(read, y, w))
}

# How a source is named in messages.
source_label <- function(data) {
  if (inherits(data, "tolvane_pass_data")) data <- data$data
  if (is.character(data) && length(data) == 1L) return(sprintf("'%s'", data))
  if (is.character(data)) {
    return(sprintf("the files %s", paste(sprintf("'%s'", data), collapse = ", ")))
  }
  if (is.data.frame(data)) return(sprintf("the data frame of %d rows", nrow(data)))
  if (inherits(data, "tolvane_db_source")) return(sprintf("the database %s", data$label))
  if (inherits(data, "tbl_lazy")) return("the dbplyr table")
  if (inherits(data, "DBIResult")) return("the database result set")
  if (inherits(data, "connection")) return("the connection")
  if (is.function(data)) return("the chunk function")
  if (is.list(data)) return(sprintf("the %d partitions", length(data)))
  "the data"
}

# Compares the fingerprint `seen` of a pass with the fit's `expected`; an
# error names the pass, both counts and the source.  A fit without a
# fingerprint (made before fits kept one) is not checked.  `pass` says what
# read the rows ("residuals", "foldglm iteration 3"), `source` names the
# data (see source_label()).
check_pass_rows <- function(expected, seen, pass, source) {
  if (is.null(expected)) return(invisible(TRUE))
  if (is.null(seen)) seen <- rows_print(0, numeric())
  counts <- function(p) sprintf("%.0f rows read, %.0f kept", p[["read"]], p[["kept"]])
  if (!identical(unname(expected[c("read", "kept")]), unname(seen[c("read", "kept")]))) {
    abort_data(sprintf("%s: %s gave %s, where the fit has %s: the rows are not the ones fitted",
                       pass, source, counts(seen), counts(expected)),
               hint = paste("a pass after the fit reads the rows the fit was fitted on, unchanged;",
                            "refit for other rows"),
               class = "tolvane_error_rows")
  }
  sums <- c("sum", "small", "positional")
  if (!identical(unname(expected[sums]), unname(seen[sums]))) {
    abort_data(sprintf(paste("%s: %s gave %s, as the fit has, but their responses or weights",
                             "are not the fitted ones (the rows changed or are in another order)"),
                       pass, source, counts(seen)),
               hint = paste("a pass after the fit reads the rows the fit was fitted on, unchanged;",
                            "refit for other rows"),
               class = "tolvane_error_rows")
  }
  invisible(TRUE)
}

# The fingerprint a fit keeps (NULL for a fit that has none).
fit_rows_print <- function(fit) full_fit(fit)$rows_seen
