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
# chunks: each value's 64 bits are reduced to a code modulo a prime below
# 2^26, and the codes are summed, plainly and weighted by the row's position
# among the kept rows, in whole numbers below 2^53 (so every sum is exact in
# double precision, in any order).  The plain sum catches a changed value,
# the positional one rows swapped or moved; the counts catch rows added or
# removed.  A pass computes them from the vectors it holds already, which
# costs a few vector operations per chunk.

rows_modulus <- 67108859  # the largest prime below 2^26

# One code in [0, rows_modulus) per value, from its bits.
value_codes <- function(v) {
  v <- as.double(v)
  if (!length(v)) return(numeric())
  words <- readBin(writeBin(v, raw(), endian = "little"), "integer", 2L * length(v),
                   endian = "little")
  u <- as.double(words)
  u[is.na(u)] <- 2147483648  # the bit pattern of NA_integer_
  negative <- u < 0
  u[negative] <- u[negative] + 4294967296
  n <- length(v)
  low <- u[2L * seq_len(n) - 1L] %% rows_modulus
  high <- u[2L * seq_len(n)] %% rows_modulus
  (high * 65599 + low) %% rows_modulus
}

# The fingerprint of one chunk: rows read, and the kept rows' responses y
# and weights w (NULL when unweighted).
rows_print <- function(read, y, w = NULL) {
  codes <- value_codes(y)
  if (!is.null(w)) codes <- (codes * 31 + value_codes(w)) %% rows_modulus
  n <- length(codes)
  positions <- seq_len(n) %% rows_modulus
  c(read = as.double(read), kept = as.double(n),
    sum = sum(codes) %% rows_modulus,
    positional = sum((codes * positions) %% rows_modulus) %% rows_modulus)
}

# Two fingerprints of consecutive rows as one (either may be NULL): b's
# positions follow a's.
rows_print_merge <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  c(read = a[["read"]] + b[["read"]], kept = a[["kept"]] + b[["kept"]],
    sum = (a[["sum"]] + b[["sum"]]) %% rows_modulus,
    positional = (a[["positional"]] + b[["positional"]] +
                    ((a[["kept"]] %% rows_modulus) * b[["sum"]]) %% rows_modulus) %% rows_modulus)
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
  if (!identical(unname(expected[c("sum", "positional")]), unname(seen[c("sum", "positional")]))) {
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
