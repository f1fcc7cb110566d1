# The pass cache.  While the model is being described (one pass that finds
# the factor levels), each raw chunk is kept in a binary file; the first
# iteration reads those back instead of the source and writes each chunk's
# prepared design (model matrix, response, prior weights, offset, binomial
# totals and the family's starting means), and every later iteration reads
# that instead of parsing and building model matrices again.  R's own
# writeBin()/readBin() and serialize() are enough: each file is read
# straight through, one chunk at a time, so memory stays at one chunk.

# A file written by appending, with a check of every write: a full disk is
# an error that removes the file.
cache_file <- function(dir, prefix, path = NULL) {
  if (!dir.exists(dir)) {
    arg_fail("cache_dir", sprintf("names a directory that does not exist: '%s'", dir))
  }
  if (is.null(path)) path <- tempfile(prefix, tmpdir = dir, fileext = ".bin")
  con <- file(path, open = "wb")
  bytes <- 0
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
    stop(sprintf(paste("writing the pass cache '%s' failed (%s); the partial cache was",
                       "removed. Free some space, give 'cache_dir' a directory with room,",
                       "or fit with cache = FALSE to read the data again on every pass"),
                 path, msg), call. = FALSE)
  }
  list(
    path = path,
    put = function(value) {
      withCallingHandlers(writeBin(value, con),
        warning = function(w) failed(conditionMessage(w)),
        error = function(e) failed(conditionMessage(e)))
      bytes <<- bytes + length(value) * if (is.raw(value)) 1 else if (is.integer(value)) 4 else 8
    },
    # A full disk can lose writes without a warning from the connection: the
    # file must have grown by what was written.
    check = function() {
      flush(con)
      if (!isTRUE(file.size(path) == bytes)) {
        failed(sprintf("the file holds %s bytes of the %s written; is the disk full?",
                       format(file.size(path)), format(bytes)))
      }
    },
    # Ends writing; returns a connection reading the file from the start.
    reader = function() {
      if (!is.null(con)) {
        close(con)
        con <<- NULL
      }
      file(path, open = "rb")
    },
    remove = remove
  )
}

# Raw chunks, as the source gave them.
glm_raw_cache_new <- function(dir) {
  store <- cache_file(dir, "foldglm-chunks-")
  labels <- character()
  list(
    keep = function(chunk, where) {
      bytes <- serialize(chunk, NULL, xdr = FALSE)
      store$put(as.double(length(bytes)))
      store$put(bytes)
      store$check()
      labels <<- c(labels, where)
    },
    # Calls f(chunk, where) for each chunk in the order kept.
    each = function(f) {
      rcon <- store$reader()
      on.exit(close(rcon), add = TRUE)
      for (i in seq_along(labels)) {
        size <- readBin(rcon, "double", 1L)
        f(unserialize(readBin(rcon, "raw", size)), labels[i])
      }
      invisible(NULL)
    },
    remove = store$remove
  )
}

# Prepared designs, one chunk after another, each with the label of where
# it came from, so that any process can read the file (a cluster worker's
# partition cache).  `path` names the file (by default a new one in dir).
glm_cache_new <- function(dir, path = NULL) {
  store <- cache_file(dir, "foldglm-cache-", path)
  list(
    path = function() store$path,
    write = function(d, where) {
      label <- charToRaw(enc2utf8(where))
      store$put(c(length(d$y), ncol(d$x), as.integer(!is.null(d$offset)), length(label)))
      store$put(label)
      store$put(as.double(d$x))
      store$put(d$y)
      store$put(d$prior)
      if (!is.null(d$offset)) store$put(d$offset)
      store$put(d$n)
      store$put(d$mustart)
      store$check()
      invisible(NULL)
    },
    # Ends writing; what was written can be read with glm_cache_each().
    finish = function() close(store$reader()),
    each = function(f, colnames) glm_cache_each(store$path, f, colnames),
    remove = store$remove
  )
}

# Calls f(d, where) for each chunk of a design cache in the order written;
# f returns FALSE to stop early.
glm_cache_each <- function(path, f, colnames) {
  rcon <- file(path, open = "rb")
  on.exit(close(rcon), add = TRUE)
  i <- 0L
  repeat {
    head <- readBin(rcon, "integer", 4L)
    if (length(head) == 0L) break
    i <- i + 1L
    n <- head[1L]
    p <- head[2L]
    where <- rawToChar(readBin(rcon, "raw", head[4L]))
    x <- matrix(readBin(rcon, "double", n * p), n, p, dimnames = list(NULL, colnames))
    y <- readBin(rcon, "double", n)
    prior <- readBin(rcon, "double", n)
    offset <- if (head[3L] == 1L) readBin(rcon, "double", n)
    nn <- readBin(rcon, "double", n)
    mustart <- readBin(rcon, "double", n)
    if (length(head) != 4L || length(mustart) != n) {
      stop(sprintf("the pass cache '%s' is cut short at chunk %d", path, i), call. = FALSE)
    }
    d <- list(x = x, y = y, prior = prior, offset = offset, n = nn, mustart = mustart,
              dropped = 0, warnings = character(), all_positive = all(prior > 0))
    if (isFALSE(f(d, where))) break
  }
  invisible(NULL)
}
