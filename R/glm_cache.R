# The pass cache.  While the model is being described (one pass that finds
# the factor levels), each raw chunk is kept in a binary file; the first
# iteration reads those back instead of the source and writes each chunk's
# prepared design (model matrix, response, prior weights, offset, binomial
# totals and the family's starting means), and every later iteration reads
# that instead of parsing and building model matrices again.  A design the
# native loop builds from the frame's columns (R/fold_native.R) is kept as
# those columns (numeric columns, factor codes) where they are smaller than
# its model matrix, and its columns for the loop are made again from them.
#
# How a chunk is laid out.  Every later iteration reads the whole cache, so
# reading it costs what the disk (or the page cache) costs and no more: each
# numeric, integer or logical vector is one block of its raw bytes in R's
# native byte order, written by writeBin() and read by readBin() straight
# into the vector it becomes; a character vector is its distinct strings
# and one integer code per element; only what is small (attributes, a
# factor's levels, the distinct strings) or of another type goes through
# serialize().  A value is a header (its kind, whether attributes follow,
# its length) and its blocks; a list is its elements one after another.
# Each chunk ends with a mark that holds its number, and the fit keeps where
# each chunk ends in the file (and, for the designs, the file's size and
# time once written), so a file cut short, grown or changed after it was
# written is an error that names the file and the chunk, not a fit from
# other numbers.  Memory stays at one chunk: each file is read straight
# through, one chunk at a time.
#
# Where the files live.  Each fit makes a directory of its own inside
# `cache_dir` (by default the session's tempdir()), readable and writable by
# its owner only, named by tempfile() (whose names do not come from R's
# random numbers, so a fit leaves the caller's stream as it was) and by the
# host and process.  dir.create() refuses a name that exists already, file
# or link, so nobody can have put anything there before the fit; files are
# opened only under names that do not exist yet, and only files this fit
# wrote in this fit are read.  The directory goes when the fit ends, however
# it ends (an error, an interrupt); directories of fits still running when
# the session quits go with the session (a finalizer run at exit), and a
# fit that starts removes the directories left in `cache_dir` by processes
# of this host that no longer run (killed by a signal R cannot see).

# `cache_dir` as an argument: one existing directory this process can write.
check_cache_dir <- function(cache_dir, call = rlang::caller_env()) {
  check_dir(cache_dir, must_exist = TRUE, hint = "a directory the cache files are written in",
            arg = "cache_dir", call = call)
  if (file.access(cache_dir, 2L) != 0L || file.access(cache_dir, 1L) != 0L) {
    arg_fail("cache_dir", sprintf("names a directory this process cannot write: '%s'",
                                  cache_dir))
  }
  normalizePath(cache_dir, mustWork = TRUE)
}

# Directories of fits running in this session, removed when the session
# ends (reg.finalizer(onexit = TRUE), registered in .onLoad()).
cache_registry <- new.env(parent = emptyenv())
cache_registry$dirs <- character()

cache_cleanup_at_exit <- function(env) {
  unlink(env$dirs, recursive = TRUE, force = TRUE)
  env$dirs <- character()
  invisible(NULL)
}

cache_host <- function() gsub("[^A-Za-z0-9]", "", Sys.info()[["nodename"]])

# A directory for one fit's cache files, inside `cache_dir`: returns its
# path and a function that removes it.
cache_fit_dir <- function(cache_dir) {
  cache_dir <- check_cache_dir(cache_dir)
  cache_sweep(cache_dir)
  prefix <- sprintf("tolvane-cache-%s-%d-", cache_host(), Sys.getpid())
  made <- FALSE
  for (attempt in 1:10) {
    path <- tempfile(prefix, tmpdir = cache_dir)
    # dir.create() is mkdir(): it fails on any existing name, a link too.
    made <- suppressWarnings(dir.create(path, mode = "0700"))
    if (made) break
  }
  if (!made) {
    arg_fail("cache_dir", sprintf("cannot hold a new directory for the pass cache: '%s'",
                                  cache_dir))
  }
  Sys.chmod(path, "0700", use_umask = FALSE)
  cache_registry$dirs <- c(cache_registry$dirs, path)
  remove <- function() {
    unlink(path, recursive = TRUE, force = TRUE)
    cache_registry$dirs <- setdiff(cache_registry$dirs, path)
    invisible(NULL)
  }
  list(path = path, remove = remove)
}

# Removes the cache directories in `dir` left by processes of this host
# that have ended (their owner is this user; the process id is in the name).
cache_sweep <- function(dir) {
  pattern <- sprintf("^tolvane-cache-%s-([0-9]+)-", cache_host())
  found <- list.files(dir, pattern = pattern, full.names = TRUE, all.files = TRUE)
  if (!length(found)) return(invisible(NULL))
  me <- Sys.info()[["effective_user"]]
  for (path in found) {
    pid <- as.integer(sub(paste0(pattern, ".*$"), "\\1", basename(path)))
    if (is.na(pid) || pid == Sys.getpid()) next
    info <- file.info(path, extra_cols = TRUE)
    if (!isTRUE(info$isdir) || !identical(info$uname, me) || is_link(path)) next
    if (!isTRUE(process_alive(pid))) unlink(path, recursive = TRUE, force = TRUE)
  }
  invisible(NULL)
}

# Whether a process of this host is running (signal 0 checks without
# sending anything).
process_alive <- function(pid) {
  if (.Platform$OS.type != "unix") return(TRUE)
  isTRUE(tools::pskill(pid, 0L))
}

# A path in a cache directory that holds nothing yet: neither a file nor a
# link (dangling or not).  The directory is this fit's own, so nothing can
# come in between the check and the opening but this user's processes.
cache_new_path <- function(path) {
  if (file.exists(path) || is_link(path)) {
    abort_source(sprintf(paste("the pass cache '%s' exists already (a file or a link): a fit",
                               "writes only new files; remove it or give another 'cache_dir'"),
                         path))
  }
  path
}

# A file written by appending, with a check of every write: a full disk is
# an error that removes the file.
cache_file <- function(dir, prefix, path = NULL) {
  if (!dir.exists(dir)) {
    arg_fail("cache_dir", sprintf("names a directory that does not exist: '%s'", dir))
  }
  if (is.null(path)) path <- tempfile(prefix, tmpdir = dir, fileext = ".bin")
  con <- file(cache_new_path(path), open = "wb")
  Sys.chmod(path, "0600", use_umask = FALSE)
  bytes <- 0
  # Where each chunk ends, and the file's size and time once written.
  ends <- numeric()
  written <- NULL
  remove <- function() {
    if (!is.null(con)) {
      try(close(con), silent = TRUE)
      con <<- NULL
    }
    if (file.exists(path)) unlink(path)
    invisible(NULL)
  }
  failed <- function(msg) {
    remove()
    abort_source(sprintf(paste("writing the pass cache '%s' failed (%s); the partial cache was",
                               "removed. Free some space, give 'cache_dir' a directory with room,",
                               "or fit with cache = FALSE to read the data again on every pass"),
                         path, msg))
  }
  put <- function(value) {
    withCallingHandlers(writeBin(value, con),
      warning = function(w) failed(conditionMessage(w)),
      error = function(e) failed(conditionMessage(e)))
    bytes <<- bytes + length(value) * if (is.raw(value)) 1 else if (is.double(value)) 8 else 4
  }
  # An R object, serialized onto the file where it stands.
  put_object <- function(value) {
    withCallingHandlers(serialize(value, con, xdr = FALSE),
      warning = function(w) failed(conditionMessage(w)),
      error = function(e) failed(conditionMessage(e)))
    # What the connection says it has written (its position in the file).
    bytes <<- seek(con, rw = "write")
  }
  # Ends writing, once: the file as it stands is what later reads expect.
  close_writing <- function() {
    if (!is.null(con)) {
      close(con)
      con <<- NULL
      info <- file.info(path, extra_cols = FALSE)
      written <<- list(size = info$size, mtime = info$mtime)
    }
    invisible(NULL)
  }
  list(
    path = path,
    put = put,
    # A value as its blocks (cache_put_value()), and the mark that ends
    # chunk `i`.
    put_chunk = function(value, i) {
      cache_put_value(value, put, put_object)
      put(c(cache_mark, i))
    },
    # A full disk can lose writes without a warning from the connection: the
    # file must have grown by what was written.
    check = function() {
      flush(con)
      if (!isTRUE(file.size(path) == bytes)) {
        failed(sprintf("the file holds %s bytes of the %s written; is the disk full?",
                       format(file.size(path)), format(bytes)))
      }
      ends <<- c(ends, bytes)
    },
    close_writing = close_writing,
    # Ends writing; returns a connection reading the file from the start.
    reader = function() {
      close_writing()
      file(path, open = "rb")
    },
    ends = function() ends,
    written = function() written,
    remove = remove
  )
}

# The mark that ends each chunk of a cache file, with the chunk's number.
cache_mark <- 7.0414566e9

# Elements of a vector per writeBin() or readBin() call (well under the
# 2^31 bytes one call can write).
cache_block <- 2^26
cache_slice <- 2^16

cache_kinds <- c("null", "double", "integer", "logical", "strings", "list", "object")

# Writes a value as its blocks: a header (its kind, whether attributes
# follow, its length), its attributes serialized, then its data.  Row names
# are kept as R holds them (1:n as two integers).
cache_put_value <- function(v, put, put_object) {
  kind <- if (is.null(v)) "null" else if (isS4(v)) "object" else
    switch(typeof(v), double = "double", integer = "integer", logical = "logical",
           character = "strings", list = "list", "object")
  if (kind == "object") {
    put(c(match(kind, cache_kinds), 0, 0))
    return(put_object(v))
  }
  a <- attributes(v)
  if (!is.null(a[["row.names"]])) a[["row.names"]] <- .row_names_info(v, 0L)
  # A list itself, without a class's methods for length() or [[ (a
  # POSIXlt's length is not its fields').
  if (kind == "list" && !is.null(a)) v <- unclass(v)
  put(c(match(kind, cache_kinds), as.double(!is.null(a)), length(v)))
  if (!is.null(a)) put_object(a)
  if (kind == "null") return(invisible(NULL))
  if (kind == "list") {
    for (i in seq_along(v)) cache_put_value(.subset2(v, i), put, put_object)
    return(invisible(NULL))
  }
  if (kind == "strings") {
    if (!is.null(a)) attributes(v) <- NULL
    distinct <- unique(v)
    put_object(distinct)
    v <- match(v, distinct)
    a <- NULL
  }
  # writeBin() takes a vector without attributes only: one with attributes
  # (a matrix, a factor's codes) goes in slices of its data, so that no copy
  # of the whole is made.
  n <- length(v)
  if (n == 0) return(invisible(NULL))
  if (is.null(a) && n <= cache_block) return(invisible(put(v)))
  by <- if (is.null(a)) cache_block else cache_slice
  for (from in seq(1, n, by = by)) put(.subset(v, from:min(n, from + by - 1)))
  invisible(NULL)
}

# A reader of a cache file written by cache_file(), one chunk after
# another: `bad(i, short)` raises the error for chunk i (short: the file
# ends within it); `ends`, where each chunk ends if known.
cache_reader <- function(path, bad, ends = NULL) {
  con <- file(path, open = "rb")
  size <- file.size(path)
  i <- 0L
  left <- function() size - seek(con)
  object <- function() tryCatch(unserialize(con), error = function(e) bad(i, left() <= 0))
  vector_of <- function(what, n, width) {
    if (n * width > left()) bad(i, TRUE)
    if (n <= cache_block) {
      v <- readBin(con, what, n)
    } else {
      v <- vector(what, n)
      for (from in seq(1, n, by = cache_block)) {
        to <- min(n, from + cache_block - 1)
        v[from:to] <- readBin(con, what, to - from + 1)
      }
    }
    if (length(v) != n) bad(i, TRUE)
    v
  }
  value <- function() {
    head <- vector_of("double", 3L, 8)
    if (!all(is.finite(head)) || !(head[1L] %in% seq_along(cache_kinds)) ||
        head[3L] < 0 || head[3L] != round(head[3L])) bad(i, FALSE)
    kind <- cache_kinds[head[1L]]
    n <- head[3L]
    if (kind == "object") return(object())
    a <- if (head[2L] == 1) object()
    if (!is.null(a) && !is.list(a)) bad(i, FALSE)
    v <- switch(kind,
      null = NULL,
      double = vector_of("double", n, 8),
      integer = vector_of("integer", n, 4),
      logical = vector_of("logical", n, 4),
      strings = {
        distinct <- object()
        if (!is.character(distinct)) bad(i, FALSE)
        distinct[vector_of("integer", n, 4)]
      },
      list = {
        out <- vector("list", n)
        for (j in seq_len(n)) {
          e <- value()
          if (!is.null(e)) out[[j]] <- e
        }
        out
      })
    # Set where the vector stands (no copy).
    if (!is.null(a)) tryCatch(attributes(v) <- a, error = function(e) bad(i, FALSE))
    v
  }
  list(
    # Whether every chunk was read (the file ends here); a file that ends
    # before its last chunk known is cut short.
    at_end = function() {
      if (left() > 0) return(FALSE)
      if (!is.null(ends) && i < length(ends)) bad(i + 1L, TRUE)
      TRUE
    },
    # Starts the next chunk.
    start = function() i <<- i + 1L,
    ints = function(n) vector_of("integer", n, 4),
    raw = function(n) vector_of("raw", n, 1),
    # The chunk's value, then its mark, then its end where it was written.
    value = function() {
      v <- value()
      mark <- vector_of("double", 2L, 8)
      if (mark[1L] != cache_mark || mark[2L] != i) bad(i, FALSE)
      if (!is.null(ends) && (i > length(ends) || seek(con) != ends[i])) bad(i, FALSE)
      v
    },
    close = function() close(con)
  )
}

# The error for a cache file that is not as this fit wrote it at chunk i:
# cut short (the file ends within the chunk), or changed.
cache_bad <- function(path, ends = NULL) {
  function(i, short = FALSE) {
    if (!is.null(ends) && i <= length(ends) && isTRUE(file.size(path) < ends[i])) short <- TRUE
    abort_source(sprintf(if (short) "the pass cache '%s' is cut short at chunk %d" else
                           "the pass cache '%s' was changed after it was written, at chunk %d",
                         path, i))
  }
}

# Raw chunks, as the source gave them.
glm_raw_cache_new <- function(dir) {
  store <- cache_file(dir, "foldglm-chunks-")
  labels <- character()
  list(
    keep = function(chunk, where) {
      store$put_chunk(chunk, length(labels) + 1L)
      store$check()
      labels <<- c(labels, where)
    },
    # Calls f(chunk, where) for each chunk in the order kept.
    each = function(f) {
      close(store$reader())
      ends <- store$ends()
      rd <- cache_reader(store$path, cache_bad(store$path, ends), ends)
      on.exit(rd$close(), add = TRUE)
      for (i in seq_along(labels)) {
        rd$start()
        f(rd$value(), labels[i])
      }
      invisible(NULL)
    },
    # Where the file is and what it holds, for a reader in another process
    # (glm_kept_source()).
    kept = function() {
      close(store$reader())
      list(path = store$path, labels = labels, ends = store$ends())
    },
    remove = store$remove
  )
}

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
    store$close_writing()
    ends <- store$ends()
    bad <- cache_bad(store$path, ends)
    info <- file.info(store$path, extra_cols = FALSE)
    was <- store$written()
    if (is.na(info$size) || info$size < was$size) {
      bad(sum(ends <= info$size) + 1L, TRUE)
    }
    if (info$size != was$size || !identical(info$mtime, was$mtime)) {
      abort_source(sprintf("the pass cache '%s' was changed after it was written (%s)",
                           store$path,
                           if (info$size != was$size) "it grew" else "its time of change moved"))
    }
    ends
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

# Whether a path is a symbolic link (dangling or not); Sys.readlink() gives
# NA for a path that does not exist and "" for one that is no link.
is_link <- function(path) {
  target <- Sys.readlink(path)
  !is.na(target) && nzchar(target)
}
