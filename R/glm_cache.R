# The pass cache: the first pass over a text or database source writes
# each chunk's prepared design (model matrix, response, prior weights,
# offset, binomial totals and the family's starting means) to one binary
# file with writeBin(), and later passes read it back with readBin()
# instead of parsing and building model matrices again.  R's own binary
# connections are enough: the file is read straight through, one chunk at
# a time, so memory stays at one chunk.

glm_cache_new <- function(dir) {
  if (!dir.exists(dir)) arg_fail("cache_dir", sprintf("names a directory that does not exist: '%s'", dir))
  path <- tempfile("foldglm-cache-", tmpdir = dir, fileext = ".bin")
  con <- file(path, open = "wb")
  bytes <- 0
  reading <- FALSE
  labels <- character()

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
  put <- function(value) {
    withCallingHandlers(writeBin(value, con),
      warning = function(w) failed(conditionMessage(w)),
      error = function(e) failed(conditionMessage(e)))
    bytes <<- bytes + length(value) * if (is.integer(value)) 4 else 8
  }

  list(
    path = function() path,
    # Appends one prepared chunk.
    write = function(d, where) {
      n <- length(d$y)
      p <- ncol(d$x)
      put(c(as.integer(n), as.integer(p), as.integer(!is.null(d$offset))))
      put(as.double(d$x))
      put(d$y)
      put(d$prior)
      if (!is.null(d$offset)) put(d$offset)
      put(d$n)
      put(d$mustart)
      flush(con)
      # A full disk can lose writes without a warning from the connection:
      # the file must have grown by what was written.
      if (!isTRUE(file.size(path) == bytes)) {
        failed(sprintf("the file holds %s bytes of the %s written; is the disk full?",
                       format(file.size(path)), format(bytes)))
      }
      labels <<- c(labels, where)
      invisible(NULL)
    },
    # Calls f(d, where) for each chunk in the order written; f returns FALSE
    # to stop early.
    each = function(f, colnames) {
      if (!reading) {
        close(con)
        reading <<- TRUE
        con <<- NULL
      }
      rcon <- file(path, open = "rb")
      on.exit(close(rcon), add = TRUE)
      i <- 0L
      repeat {
        head <- readBin(rcon, "integer", 3L)
        if (length(head) == 0L) break
        i <- i + 1L
        n <- head[1L]
        p <- head[2L]
        x <- matrix(readBin(rcon, "double", n * p), n, p, dimnames = list(NULL, colnames))
        y <- readBin(rcon, "double", n)
        prior <- readBin(rcon, "double", n)
        offset <- if (head[3L] == 1L) readBin(rcon, "double", n)
        nn <- readBin(rcon, "double", n)
        mustart <- readBin(rcon, "double", n)
        if (length(mustart) != n) {
          stop(sprintf("the pass cache '%s' is cut short at chunk %d", path, i), call. = FALSE)
        }
        d <- list(x = x, y = y, prior = prior, offset = offset, n = nn, mustart = mustart,
                  dropped = 0, warnings = character(), all_positive = all(prior > 0))
        if (isFALSE(f(d, labels[i]))) break
      }
      invisible(NULL)
    },
    remove = remove
  )
}
