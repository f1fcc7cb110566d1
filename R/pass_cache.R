# The pass cache: the columns a fit reads, kept on disk as raw blocks while
# the first pass reads them, so that the passes after it read those blocks
# back at the speed of the disk (or the page cache) instead of parsing the
# source again.  foldglm() keeps its raw chunks and then its designs
# (R/glm_cache.R); foldlm(cache =, vcov =) keeps its raw chunks for its
# second passes (R/second_pass.R).
#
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

# `cache_dir` as an argument (`arg`): one existing directory this process
# can write.
check_cache_dir <- function(cache_dir, arg = "cache_dir", call = rlang::caller_env()) {
  check_dir(cache_dir, must_exist = TRUE, hint = "a directory the cache files are written in",
            arg = arg, call = call)
  if (file.access(cache_dir, 2L) != 0L || file.access(cache_dir, 1L) != 0L) {
    arg_fail(arg, sprintf("names a directory this process cannot write: '%s'", cache_dir))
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
cache_fit_dir <- function(cache_dir, arg = "cache_dir") {
  cache_dir <- check_cache_dir(cache_dir, arg)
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
    arg_fail(arg, sprintf("cannot hold a new directory for the pass cache: '%s'", cache_dir))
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

# The error for a cache file whose size or time of change is not what this
# fit left when it ended writing (cut short, grown, or written again).
cache_check_written <- function(store) {
  store$close_writing()
  ends <- store$ends()
  info <- file.info(store$path, extra_cols = FALSE)
  was <- store$written()
  if (is.na(info$size) || info$size < was$size) {
    cache_bad(store$path, ends)(sum(ends <= if (is.na(info$size)) 0 else info$size) + 1L, TRUE)
  }
  if (info$size != was$size || !identical(info$mtime, was$mtime)) {
    abort_source(sprintf("the pass cache '%s' was changed after it was written (%s)",
                         store$path,
                         if (info$size != was$size) "it grew" else "its time of change moved"))
  }
  invisible(NULL)
}

# Raw chunks, as the source gave them, each with the label of where it came
# from.  `source()` reads them back as a chunk source (next_chunk(),
# where(), reset(), close()), one chunk in memory at a time, after checking
# that the file is as it was written.
raw_cache_new <- function(dir, prefix = "chunks-") {
  store <- cache_file(dir, prefix)
  labels <- character()
  source <- function() {
    cache_check_written(store)
    ends <- store$ends()
    rd <- NULL
    i <- 0L
    close_reader <- function() {
      if (!is.null(rd)) rd$close()
      rd <<- NULL
    }
    list(
      next_chunk = function() {
        if (i >= length(labels)) return(NULL)
        if (is.null(rd)) rd <<- cache_reader(store$path, cache_bad(store$path, ends), ends)
        i <<- i + 1L
        rd$start()
        rd$value()
      },
      where = function() labels[i],
      reset = function() {
        close_reader()
        i <<- 0L
      },
      close = close_reader
    )
  }
  list(
    keep = function(chunk, where) {
      store$put_chunk(chunk, length(labels) + 1L)
      store$check()
      labels <<- c(labels, where)
    },
    # Ends writing (what was written is what later reads expect).
    finish = function() store$close_writing(),
    source = source,
    # Calls f(chunk, where) for each chunk in the order kept.
    each = function(f) {
      s <- source()
      on.exit(s$close(), add = TRUE)
      while (!is.null(chunk <- s$next_chunk())) f(chunk, s$where())
      invisible(NULL)
    },
    path = store$path,
    chunks = function() length(labels),
    # Where the file is and what it holds, for a reader in another process
    # (glm_kept_source()).
    kept = function() {
      close(store$reader())
      list(path = store$path, labels = labels, ends = store$ends())
    },
    remove = store$remove
  )
}


# --- foldlm's kept chunks ---------------------------------------------------------

# foldlm(cache = ) as an argument: FALSE (no cache), TRUE (kept in the
# session's tempdir()) or a directory to keep it in.  Returns NULL for no
# cache, or the directory.
check_lm_cache <- function(cache) {
  if (isFALSE(cache)) return(NULL)
  if (isTRUE(cache)) return(tempdir())
  if (is.character(cache)) return(check_cache_dir(cache, "cache"))
  arg_fail("cache", "must be TRUE, FALSE or the path of a directory to keep the pass cache in")
}

# Whether `data` is a source whose chunks a cache can stand in for: one
# delimited file, read again by a later pass as the fit read it.
lm_cacheable <- function(data) {
  is.character(data) && length(data) == 1L && !is.na(data) && file.exists(data) &&
    !dir.exists(data)
}

# The file as it stands: its path, size and time of change.
lm_cache_file_info <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  list(path = normalizePath(path, mustWork = FALSE), size = info$size, mtime = info$mtime)
}

# A fit's cache of the raw chunks of `data` (a file), in a directory of its
# own inside `dir`.  An environment, so that the fit and its copies share
# one cache, removed with the last of them (a finalizer), by remove(), or
# when the session ends.
lm_cache_new <- function(data, dir, arg = "cache") {
  fit_dir <- cache_fit_dir(dir, arg)
  cache <- new.env(parent = emptyenv())
  cache$file <- lm_cache_file_info(data)
  cache$pid <- Sys.getpid()
  cache$columns <- NULL
  cache$kept <- FALSE
  cache$remove <- function() {
    if (!is.null(cache$raw)) cache$raw$remove()
    fit_dir$remove()
    cache$raw <- NULL
    invisible(NULL)
  }
  cache$raw <- tryCatch(raw_cache_new(fit_dir$path, "foldlm-chunks-"), error = function(e) {
    fit_dir$remove()
    stop(e)
  })
  reg.finalizer(cache, function(e) if (!is.null(e$raw)) e$remove(), onexit = FALSE)
  cache
}

# A chunk source that keeps each chunk it gives in `cache` as well.
lm_cache_tee <- function(source, cache) {
  next_chunk <- source$next_chunk
  source$next_chunk <- function() {
    chunk <- next_chunk()
    if (!is.null(chunk)) {
      if (is.null(cache$columns)) cache$columns <- names(chunk)
      cache$raw$keep(chunk, source$where())
    }
    chunk
  }
  source
}

# The kept chunks as the source of a pass over `data`, or NULL where the
# fit has no cache for it: `data` must be the file the fit read (with the
# fit's own read settings), the cache this process's, and the chunks must
# hold the columns `needs`.  A file changed since the fit is an error naming
# it: its rows are no longer those the cache holds.
lm_cache_source <- function(fit, data, needs = character()) {
  cache <- fit$pass_cache
  if (!is.environment(cache) || is.null(cache$raw) || !identical(cache$pid, Sys.getpid()) ||
      !lm_cacheable(data) || !all(needs %in% cache$columns)) {
    return(NULL)
  }
  now <- lm_cache_file_info(data)
  if (!identical(now$path, cache$file$path)) return(NULL)
  if (!identical(now$size, cache$file$size) || !identical(now$mtime, cache$file$mtime)) {
    abort_source(sprintf(paste("'%s' was changed after the fit read it (its %s differs): the",
                               "fit's pass cache holds the rows it had then; fit the file",
                               "again"),
                         data, if (!identical(now$size, cache$file$size)) "size" else
                           "time of change"))
  }
  cache$raw$source()
}

# Whether a path is a symbolic link (dangling or not); Sys.readlink() gives
# NA for a path that does not exist and "" for one that is no link.
is_link <- function(path) {
  target <- Sys.readlink(path)
  !is.na(target) && nzchar(target)
}
