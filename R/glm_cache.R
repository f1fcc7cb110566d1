# foldglm's pass cache.  While the model is being described (one pass that finds
# the factor levels), each raw chunk is kept in a binary file; the first
# iteration reads those back instead of the source and writes each chunk's
# prepared design (model matrix, response, prior weights, offset, binomial
# totals and the family's starting means), and every later iteration reads
# that instead of parsing and building model matrices again.  A design the
# native loop builds from the frame's columns (R/fold_native.R) is kept as
# those columns (numeric columns, factor codes) where they are smaller than
# its model matrix, and its columns for the loop are made again from them.
#
# The files are written and read by the pass cache's own pieces
# (R/pass_cache.R), shared with foldlm().

# Prepared designs, one chunk after another, each with the label of where
# it came from, so that any process can read the file (a cluster worker's
# partition cache).  `path` names the file (by default a new one in dir).
glm_cache_new <- function(dir, path = NULL) {
  store <- cache_file(dir, "foldglm-cache-", path)
  chunks <- 0L
  checked <- glm_cache_checked(store)
  list(
    path = function() store$path,
    write = function(d, where) {
      label <- charToRaw(enc2utf8(where))
      read <- if (is.null(d$read)) length(d$y) else d$read
      n <- length(d$y)
      # A native design (R/fold_native.R) is kept as the frame's columns it
      # was taken from (a double column or matrix, a factor's codes) where
      # they are smaller than the model matrix, and built again from them
      # when read; the offset is kept beside them as it is.
      frame <- d$frame
      x <- d$x
      p <- if (is.null(x)) length(d$colnames) else ncol(x)
      if (!is.null(frame)) {
        bytes <- sum(vapply(frame, function(v) if (is.double(v)) 8 * NCOL(v) else 4, 0)) * n
        if (bytes >= 8 * n * p) frame <- NULL
      }
      if (is.null(frame) && is.null(x)) x <- d$make_x()
      chunks <<- chunks + 1L
      store$put(c(n, p, as.integer(!is.null(d$offset)), length(label), as.integer(read)))
      store$put(label)
      # The model matrix without its row names (text, as long as the chunk).
      if (!is.null(rownames(x))) rownames(x) <- NULL
      # Prior weights and binomial totals that are all 1 (as unweighted
      # rows' are) are written as NULL and read back as ones.
      ones <- function(v) if (!all(v == 1)) v
      # The chunk's counts (whatever the coefficients) go with it.
      sums <- if (is.null(d$sums)) glm_chunk_sums(d) else d$sums
      store$put_chunk(list(x = x, frame = frame, y = d$y, prior = ones(d$prior), offset = d$offset,
                           n = ones(d$n), mustart = d$mustart, sums = sums, print = d$print,
                           all_positive = d$all_positive %||% all(d$prior > 0)), chunks)
      store$check()
      invisible(NULL)
    },
    # Ends writing; what was written can be read with glm_cache_each().
    finish = function() store$close_writing(),
    # The later passes check that the file is as written (its size and time,
    # and where each chunk ends) before and while reading it.
    each = function(f, model) glm_cache_each(store$path, f, model, checked()),
    # The same, one chunk at a time (glm_cache_cursor()).
    cursor = function(model) glm_cache_cursor(store$path, model, checked()),
    remove = store$remove
  )
}

# The checks of a design cache's file before a pass reads it; returns
# where each chunk ends.
glm_cache_checked <- function(store) {
  function() {
    cache_check_written(store)
    store$ends()
  }
}

# Calls f(d, where) for each chunk of a design cache in the order written;
# f returns FALSE to stop early.  `model`, the fit's model (or only its
# column names, for a cache of model matrices), builds a native design again
# from the columns kept.  `ends`, where each chunk ends if known.
glm_cache_each <- function(path, f, model, ends = NULL) {
  cursor <- glm_cache_cursor(path, model, ends)
  on.exit(cursor$close(), add = TRUE)
  repeat {
    got <- cursor$next_design()
    if (is.null(got) || isFALSE(f(got$d, got$where))) break
  }
  invisible(NULL)
}

# A design cache read one chunk at a time: next_design() gives the next
# chunk's design and where it came from, or NULL at the end; close().
glm_cache_cursor <- function(path, model, ends = NULL) {
  colnames <- if (is.character(model)) model else model$colnames
  bad <- cache_bad(path, ends)
  rd <- cache_reader(path, bad, ends)
  i <- 0L
  next_design <- function() {
    if (rd$at_end()) return(NULL)
    i <<- i + 1L
    rd$start()
    head <- rd$ints(5L)
    n <- head[1L]
    p <- head[2L]
    short <- function(...) bad(i)
    if (anyNA(head) || n < 0L || head[4L] < 0L) short()
    where <- rawToChar(rd$raw(head[4L]))
    d <- rd$value()
    if (!is.list(d) || length(d$mustart) != n || length(d$y) != n ||
        (head[3L] == 1L) != !is.null(d$offset) || length(d$sums) != 4L ||
        !is.logical(d$all_positive) || p != length(colnames)) {
      short()
    }
    if (!is.null(d$frame)) {
      if (!is.list(d$frame) || !all(vapply(d$frame, NROW, 0) == n) || !is.list(model)) short()
      native <- glm_native_frame(model, d$frame, d$y, where)
      if (is.null(native)) short()
      d[names(native)] <- native
    } else {
      x <- d$x
      if (!is.double(x) || !identical(dim(x), c(n, p))) short()
      # The columns as the model names them (the design was written with
      # its own names: those the model gave it).
      if (!identical(colnames(x), colnames)) dimnames(d$x) <- list(NULL, colnames)
    }
    if (is.null(d$prior)) d$prior <- rep.int(1, n)
    if (is.null(d$n)) d$n <- rep.int(1, n)
    d$dropped <- 0
    d$read <- head[5L]
    d$warnings <- character()
    list(d = d, where = where)
  }
  list(next_design = next_design, close = function() rd$close())
}
