# The fingerprint of the rows a pass reads: how many rows it read, how many
# it kept (after subset and missing values), and sums over the kept rows of
# 64-bit hashes of their values, in every column the fit reads: the data's
# columns named in the model's formula (the response and each predictor's
# inputs), and the weights and offset as evaluated.  A fit records the
# fingerprint of its rows; every later pass over its data (the iterations
# of foldglm(), the passes after the fit: residuals, leverages, robust
# covariances) makes its own and compares (check_pass_rows()).  Data that
# changed between the passes (a file appended to or rewritten, a database
# table updated, a chunk function that gives other rows) are an error
# naming the pass, the counts, the source and the column that changed,
# where they would otherwise give numbers of rows the fit never saw.
#
# The sums are taken modulo 2^64 (src/rows_print.c), so they depend neither
# on how the rows are cut into chunks nor on their order: a query without
# ORDER BY that a database answers in another order on every run reads the
# same rows, as the passes need (they only sum over rows).  Per column, the
# sum of its values' hashes names a changed column; the sum of one hash of
# each row's values together catches values moved from one row to another.
# Each sum is kept as two 32-bit halves, exact in double precision, so that
# merging fingerprints (of chunks, of partitions) is exact arithmetic in R.

rows_half <- 4294967296  # 2^32

# The fingerprint of the kept rows of `columns` (a named list of vectors of
# one length; `rows` the kept rows' indices, NULL for all), `read` rows read;
# hashed on `threads` threads (the same sums on any count).
rows_print_columns <- function(read, columns, rows = NULL, threads = 1L) {
  columns <- rows_print_vectors(columns)
  if (!is.null(rows) && !is.integer(rows)) rows <- as.integer(rows)
  if (!length(columns)) {
    columns <- list("(rows)" = rep.int(0, if (is.null(rows)) read else length(rows)))
  }
  sums <- .Call(C_tolvane_rows_print, unname(columns), rows, as.integer(threads))
  k <- length(columns)
  at <- 2L * seq_len(k)
  list(read = as.double(read), kept = sums[1L],
       hi = stats::setNames(c(sums[2L], sums[2L + at]), c("(rows)", names(columns))),
       lo = stats::setNames(c(sums[3L], sums[3L + at]), c("(rows)", names(columns))))
}

# The columns as the native hash takes them: atomic vectors, a matrix column
# as its columns, other values by their numbers.
rows_print_vectors <- function(columns) {
  columns <- columns[!vapply(columns, is.null, NA)]
  # Plain vectors (most columns) as they are, without a loop that grows a
  # named list one column at a time (of a thousand columns, per chunk).
  plain <- vapply(columns, function(v) {
    is.null(attributes(v)) && (is.double(v) || is.integer(v) || is.logical(v) || is.character(v))
  }, NA)
  if (all(plain)) return(columns)
  out <- list()
  for (nm in names(columns)) {
    v <- columns[[nm]]
    if (is.null(v)) next
    if (is.matrix(v) || (is.array(v) && length(dim(v)) == 2L)) {
      for (j in seq_len(ncol(v))) out[[sprintf("%s[, %d]", nm, j)]] <- as.vector(v[, j])
      next
    }
    if (is.factor(v)) {
      out[[nm]] <- v
    } else if (is.double(v) || is.integer(v) || is.logical(v) || is.character(v)) {
      out[[nm]] <- if (is.object(v) || !is.null(attributes(v))) as.vector(unclass(v)) else v
    } else {
      # (A list column or a date-time list: by its numbers where it has
      # one per row, else left out.)
      num <- tryCatch(suppressWarnings(as.double(v)), error = function(e) NULL)
      if (length(num) == NROW(v)) out[[nm]] <- num
    }
  }
  out
}

# The fingerprint of a chunk's response and weights alone: rows held
# without the chunk they came from.
rows_print <- function(read, y, w = NULL) {
  rows_print_columns(read, list("(response)" = y, "(weights)" = w))
}

# The columns of a chunk that a fit reads: those of the data named in the
# model's formula, in the order of their names (the fit's streaming coding
# and the final one name them in different orders).
rows_print_inputs <- function(terms, chunk) {
  vars <- sort(unique(all.vars(terms)))
  vars[vars %in% names(chunk)]
}

# A chunk's fingerprint from the columns chunk_frame() read: the data's
# inputs of the model, the weights and the offset, of the kept rows (`rows`,
# NULL for all; `w` and `offset` are the kept rows' already, the chunk's
# columns are read at `rows` in place).  One native call hashes them all,
# so that a row's hash covers its weight and offset.
chunk_rows_print <- function(terms, chunk, rows, read, w, offset, threads = 1L) {
  vars <- rows_print_inputs(terms, chunk)
  # By position: a name looked up among thousands of names is a scan.
  columns <- .subset(chunk, match(vars, names(chunk)))
  names(columns) <- vars
  # (With every row kept there is no index; with some dropped the chunk's
  # columns are longer than the kept rows, which is how the native call
  # tells them from the weights and offset.)
  if (!is.null(rows) && length(rows) == read) rows <- NULL
  columns[["(weights)"]] <- w
  columns[["(offset)"]] <- offset
  rows_print_columns(read, columns, rows, threads)
}

# Two fingerprints of disjoint rows as one (either may be NULL).
rows_print_merge <- function(a, b) {
  if (is.null(a)) return(b)
  if (is.null(b)) return(a)
  if (!is.list(a) || !is.list(b)) return(NULL)  # a fingerprint of an older kind
  cols <- union(names(a$hi), names(b$hi))
  pick <- function(v, nm) {
    x <- v[nm]
    x[is.na(x)] <- 0
    unname(x)
  }
  ahi <- pick(a$hi, cols)
  alo <- pick(a$lo, cols)
  bhi <- pick(b$hi, cols)
  blo <- pick(b$lo, cols)
  lo <- alo + blo
  carry <- lo %/% rows_half
  list(read = a$read + b$read, kept = a$kept + b$kept,
       hi = stats::setNames((ahi + bhi + carry) %% rows_half, cols),
       lo = stats::setNames(lo - carry * rows_half, cols))
}

# The fingerprint a design carries (chunk_frame()'s, of every column read),
# or one of its response and weights where it was built without one.
design_rows_print <- function(design) {
  if (!is.null(design$print)) return(design$print)
  rows_print(design$read, design$response, design$w)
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
# error names the pass, both counts, the source and, where the sums tell,
# the columns whose values changed.  A fit without a fingerprint (or with
# one of an older kind) is not checked.  `pass` says what read the rows
# ("residuals", "foldglm iteration 3"), `source` names the data (see
# source_label()).
check_pass_rows <- function(expected, seen, pass, source) {
  if (is.null(expected) || !is.list(expected)) return(invisible(TRUE))
  if (is.null(seen)) seen <- rows_print_columns(0, list())
  counts <- function(p) sprintf("%.0f rows read, %.0f kept", p$read, p$kept)
  hint <- paste("a pass after the fit reads the rows the fit was fitted on, with the same values",
                "(in any order); refit for other rows.  A file written from the fitted data with",
                "fewer digits than a double holds (write.csv() keeps 15) has other values: write",
                "it with 17 significant digits, or fit from the file")
  if (!identical(c(expected$read, expected$kept), c(seen$read, seen$kept))) {
    abort_data(sprintf("%s: %s gave %s, where the fit has %s: the rows are not the ones fitted",
                       pass, source, counts(seen), counts(expected)),
               hint = hint, class = "tolvane_error_rows")
  }
  same <- function(nm) {
    identical(unname(expected$hi[nm]), unname(seen$hi[nm])) &&
      identical(unname(expected$lo[nm]), unname(seen$lo[nm]))
  }
  # A pass of another model over the fit's rows (a submodel, add1()'s
  # larger scope) reads other columns: those read by both are compared, and
  # the rows' sum only when the columns are the same.
  cols <- setdiff(intersect(names(expected$hi), names(seen$hi)), "(rows)")
  all_same <- setequal(names(expected$hi), names(seen$hi))
  changed <- cols[!vapply(cols, same, NA)]
  if (length(changed) || (all_same && !same("(rows)"))) {
    what <- if (length(changed)) {
      sprintf("the values of %s %s are not the fitted ones",
              if (length(changed) == 1L) "column" else "columns",
              paste(sprintf("'%s'", changed), collapse = ", "))
    } else {
      paste("every column holds the fitted values, but not in the fitted rows",
            "(values moved from one row to another)")
    }
    abort_data(sprintf("%s: %s gave %s, as the fit has, but %s: the data changed since the fit",
                       pass, source, counts(seen), what),
               hint = hint, class = "tolvane_error_rows")
  }
  invisible(TRUE)
}

# The fingerprint a fit keeps (NULL for a fit that has none).
fit_rows_print <- function(fit) full_fit(fit)$rows_seen

# A pass's fingerprint with one more chunk's design (the rows a pass after
# the fit read), for check_pass_rows() at the pass's end.
pass_rows_print <- function(seen, design) {
  rows_print_merge(seen, design_rows_print(design))
}
