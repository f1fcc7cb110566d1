# Conditions the package raises.  Every error inherits "tolvane_error" and
# the class of its kind, so that a caller can catch what went wrong:
#   tolvane_error_argument  an argument that cannot be used (named in the text)
#   tolvane_error_data      the rows: a value, a type, a level, a missing column
#   tolvane_error_source    reading a file, a database or a chunk function
#   tolvane_error_cluster   a worker, a partition or a scheduler's job
# Warnings inherit "tolvane_warning" and "tolvane_warning_<kind>" likewise.
#
# rlang's conditions are the ones cli's cli_abort() hands over; they are
# raised through rlang directly because cli re-wraps a message at the width
# of the console when it is printed, and a message must read the same
# wherever it is shown or matched.  A hint is shown as an "i" bullet.

error_kinds <- c("argument", "data", "source", "cluster")

tolvane_abort <- function(message, kind = "data", hint = NULL, class = NULL, ...) {
  kind <- match.arg(kind, error_kinds)
  rlang::abort(c(message, if (!is.null(hint)) c(i = hint)),
               class = c(class, paste0("tolvane_error_", kind), "tolvane_error"),
               ..., call = NULL)
}

tolvane_warn <- function(message, kind = "data", class = NULL, ...) {
  kind <- match.arg(kind, error_kinds)
  rlang::warn(message, class = c(class, paste0("tolvane_warning_", kind), "tolvane_warning"),
              ...)
}

abort_argument <- function(message, hint = NULL, ...) tolvane_abort(message, "argument", hint, ...)
abort_data <- function(message, hint = NULL, ...) tolvane_abort(message, "data", hint, ...)
abort_source <- function(message, hint = NULL, ...) tolvane_abort(message, "source", hint, ...)
abort_cluster <- function(message, hint = NULL, ...) tolvane_abort(message, "cluster", hint, ...)

# The kind of a condition raised by the package (its tolvane_error_<kind>
# class), or `default` for any other error: a partition's or a worker's
# error passed on keeps its kind.
error_kind <- function(cond, default = "data") {
  for (kind in error_kinds) if (inherits(cond, paste0("tolvane_error_", kind))) return(kind)
  default
}

# Raises `message` (a condition's text with what it happened to in front)
# with the kind of the condition it passes on.
abort_like <- function(cond, message, default = "data", ...) {
  tolvane_abort(message, error_kind(cond, default), ...)
}
