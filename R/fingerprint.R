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
# native loop over the rows (src/fingerprint.c; rows_print_r() is the same
# in R: two writeBin()/readBin() round trips, two matrix products and one
# modulo per chunk, bench/results/fingerprint.md).

rows_modulus <- 67108859  # the largest prime below 2^26
rows_small <- 8191        # a prime below 2^13
# The parts' multipliers: response parts, then weight parts.
rows_weights_y <- c(1, 263, 409, 691)
rows_weights_w <- c(17, 131, 541, 839)

# The 16-bit parts of doubles, four per value, as a 4 x n matrix.
value_parts <- function(v) {
  v <- as.double(v)
  matrix(readBin(writeBin(v, raw(), endian = "little"), "integer", 4L * length(v), size = 2L,
                 signed = FALSE, endian = "little"), nrow = 4L)
}

# The fingerprint of one chunk: rows read, and the kept rows' responses y
# and weights w (NULL when unweighted).
rows_print <- function(read, y, w = NULL) {
  n <- length(y)
  # The sums in integers, natively (src/fingerprint.c); rows_print_r() is
  # their definition in R.
  sums <- .Call(C_tolvane_rows_print, as.double(y), if (!is.null(w)) as.double(w))
  c(read = as.double(read), kept = as.double(n),
    sum = sums[1L], small = sums[2L], positional = sums[3L])
}

# The sums of rows_print() as R vectors: the definition the native routine
# follows (the tests compare the two).  Chunks of more than 2^20 kept rows
# are summed in blocks, so that every sum stays exact.
rows_print_r <- function(read, y, w = NULL) {
  n <- length(y)
  block <- 1048576L
  if (n > block) {
    out <- NULL
    for (start in seq.int(1L, n, by = block)) {
      at <- start:min(n, start + block - 1L)
      out <- rows_print_merge(out, rows_print_r(0, y[at], if (!is.null(w)) w[at]))
    }
    out[["read"]] <- as.double(read)
    return(out)
  }
  codes <- if (n) drop(crossprod(rows_weights_y, value_parts(y))) else numeric()
  if (!is.null(w) && n) codes <- codes + drop(crossprod(rows_weights_w, value_parts(w)))
  small <- codes %% rows_small
  c(read = as.double(read), kept = as.double(n),
    sum = sum(codes) %% rows_modulus,
    small = sum(small) %% rows_modulus,
    positional = sum(small * seq_len(n)) %% rows_modulus)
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
