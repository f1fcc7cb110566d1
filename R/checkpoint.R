# foldlm(checkpoint = dir): each partition's state (its factor, sums, levels
# and row fingerprint) is written to `dir` as soon as the partition is
# folded, by the worker that folded it where it can reach the directory and
# otherwise by the caller when the state comes back.  A later call with the
# same model, partitions and directory folds only the partitions that have
# no state there, so a fit stopped by a failed partition, a dead worker or an
# interrupt goes on from what was done.
#
# Each state is written with what it was folded for: the package version,
# the model (formula, weights, offset, subset, missing-value handling,
# contrasts, levels) and the partition's identity (a file's path, size and
# time; a data frame's rows; a chunk function's code; a database source's
# query).  One that differs in any of those is refused with an error: a
# state is never merged into a fit it was not folded for.

checkpoint_kind <- "tolvane partition state"

check_checkpoint <- function(checkpoint, call = rlang::caller_env()) {
  if (is.null(checkpoint)) return(NULL)
  check_dir(checkpoint, hint = "a directory the partitions' states are kept in",
            arg = "checkpoint", call = call)
  if (!dir.exists(checkpoint) && !dir.create(checkpoint, recursive = TRUE, showWarnings = FALSE)) {
    abort_source(sprintf("the checkpoint directory '%s' cannot be made", checkpoint),
                 argument = "checkpoint")
  }
  normalizePath(checkpoint, mustWork = TRUE)
}

# What makes a code-like value comparable between sessions: functions and
# formulas as their text (their environments and source references differ
# from one session to the next).
checkpoint_text <- function(x) {
  if (is.null(x)) return(NULL)
  if (is.function(x) || is.language(x)) return(paste(deparse(x), collapse = "\n"))
  if (is.list(x)) return(lapply(x, checkpoint_text))
  x
}

checkpoint_model <- function(request) {
  text <- checkpoint_text(request[c("formula", "weights", "offset", "subset", "na_action",
                                    "contrasts", "xlev")])
  list(hash = rlang::hash(text), formula = text$formula)
}

# The identity of a partition, from what is there before it is read.
checkpoint_identity <- function(part) {
  data <- part$data
  if (is.character(data)) {
    info <- file.info(data)
    return(rlang::hash(list(file = normalizePath(data), size = info$size,
                            time = as.numeric(info$mtime))))
  }
  if (is.data.frame(data)) return(rlang::hash(list(rows = data, extras = part$extras)))
  if (is.function(data)) return(rlang::hash(checkpoint_text(data)))
  fields <- unclass(data)
  live <- function(x) is.environment(x) || inherits(x, "DBIConnection")
  fields <- fields[!vapply(fields, live, NA)]
  rlang::hash(checkpoint_text(fields))
}

# Gives each partition the file its state goes to and the header it is
# written with.
checkpoint_parts <- function(parts, request, dir) {
  if (is.null(dir)) return(parts)
  model <- checkpoint_model(request)
  version <- as.character(utils::packageVersion("tolvane"))
  for (i in seq_along(parts)) {
    parts[[i]]$checkpoint <- list(
      path = file.path(dir, sprintf("partition-%d.rds", i)),
      header = list(kind = checkpoint_kind, version = version, model = model$hash,
                    formula = model$formula, partition = i,
                    identity = checkpoint_identity(parts[[i]])))
  }
  parts
}

# The state kept for partition i as list(state) (the state NULL for a
# partition without rows), NULL if there is none; one written for another
# version, model or partition is an error.
checkpoint_read <- function(parts, i) {
  kept <- parts[[i]]$checkpoint
  if (is.null(kept) || !file.exists(kept$path)) return(NULL)
  where <- sprintf("the checkpoint '%s' of %s", kept$path, partition_name(parts, i))
  fix <- "remove it to fold the partition again, or give another 'checkpoint' directory"
  saved <- tryCatch(readRDS(kept$path), error = function(e) e)
  if (inherits(saved, "error") || !is.list(saved) ||
      !identical(saved$header$kind, checkpoint_kind)) {
    abort_source(sprintf("%s is not a partition state written by tolvane%s; %s", where,
                         if (inherits(saved, "error")) {
                           sprintf(" (%s)", conditionMessage(saved))
                         } else {
                           ""
                         },
                         fix), argument = "checkpoint")
  }
  theirs <- saved$header
  mine <- kept$header
  why <- if (!identical(theirs$version, mine$version)) {
    sprintf("was written by tolvane %s, not this session's %s", theirs$version, mine$version)
  } else if (!identical(theirs$model, mine$model)) {
    sprintf("was written for another model (%s; this fit is %s)", theirs$formula, mine$formula)
  } else if (!identical(theirs$partition, mine$partition) ||
             !identical(theirs$identity, mine$identity)) {
    "was written for other data (the partition's file, rows, function or query changed)"
  }
  if (!is.null(why)) {
    abort_source(sprintf("%s %s: it is not merged; %s", where, why, fix), argument = "checkpoint")
  }
  list(state = saved$state)
}

checkpoint_write <- function(kept, state) {
  if (is.null(kept) || is_partition_error(state)) return(invisible(FALSE))
  # Written whole, then renamed: a reader never sees half a state.
  tmp <- sprintf("%s.%d.tmp", kept$path, Sys.getpid())
  ok <- tryCatch({
    saveRDS(list(header = kept$header, state = state), tmp)
    file.rename(tmp, kept$path)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) unlink(tmp)
  invisible(ok)
}

# fold_partition() that writes the state where the worker can: a worker on
# another machine leaves it to the caller.
fold_partition_kept <- function(part, ...) {
  state <- fold_partition(part, ...)
  kept <- part$checkpoint
  if (!is.null(kept) && dir.exists(dirname(kept$path))) checkpoint_write(kept, state)
  state
}

# The states that came back whose files are not there yet.
checkpoint_catch_up <- function(parts, states) {
  for (i in seq_along(states)) {
    kept <- parts[[i]]$checkpoint
    if (!is.null(kept) && !file.exists(kept$path)) checkpoint_write(kept, states[[i]])
  }
  invisible(NULL)
}
