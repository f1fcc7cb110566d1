# Names unique to one use in this session (cursor names, keys of what
# cluster workers hold), made without R's random numbers: a fit leaves the
# caller's random stream (.Random.seed) as it was.  The host and process
# tell sessions apart, the counter the uses within one.
name_registry <- new.env(parent = emptyenv())
name_registry$count <- 0

session_name <- function(prefix) {
  name_registry$count <- name_registry$count + 1
  sprintf("%s_%s_%d_%.0f", prefix, cache_host(), Sys.getpid(), name_registry$count)
}

# Evaluates a call into a database driver and leaves the random stream as
# it was: some drivers set .Random.seed up when they send a query (RSQLite
# creates it where it does not exist), which a fit must not do.
keeping_stream <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    if (had) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  })
  expr
}
