# Progress of long fits: the package's one progress bar, drawn by cli (as
# r-lib packages do: it appears only after a couple of seconds, redraws at
# most a few times a second, and goes through cli's handlers, so a user's
# cli options apply).  Every fit that reads chunks uses it through this
# small internal interface:
#
#   progress_wanted(progress)  TRUE/FALSE from a fit's `progress` argument:
#                              NULL means getOption("tolvane.progress"),
#                              which defaults to interactive sessions only;
#   p <- progress_start(label, total_bytes = NA)
#                              a bar for one pass; with the total size of a
#                              file it also shows the share of its bytes read;
#   progress_update(p, rows, chunks, bytes = NA)
#                              after each chunk: rows so far, chunks so far,
#                              bytes read so far;
#   progress_done(p)           ends the bar (also on error).
#
# cli redraws on its timer's ticks; options(tolvane.progress_every_chunk =
# TRUE) draws after every chunk instead (for logs that want a line per chunk,
# and for tests, which cannot wait for a tick).
#
# with_progress(source) wraps any chunk source so the bar follows its chunks
# (chunk_source(progress = TRUE) does that), and foldglm's iterations call the
# three functions themselves, one bar per pass.

progress_wanted <- function(progress, call = rlang::caller_env()) {
  # rlang's test of an interactive session, which options(rlang_interactive =)
  # can set (as for tests), and which is FALSE while knitr or testthat run.
  if (is.null(progress)) progress <- getOption("tolvane.progress", rlang::is_interactive())
  progress <- check_flag(progress, hint = "its default is the option 'tolvane.progress'",
                         arg = "progress", call = call)
  progress && requireNamespace("cli", quietly = TRUE)
}

progress_start <- function(label, total_bytes = NA_real_) {
  p <- new.env(parent = baseenv())
  p$label <- label
  p$rows <- 0
  p$chunks <- 0L
  p$started <- proc.time()[["elapsed"]]
  p$total <- total_bytes
  p$status <- ""
  known <- !is.na(total_bytes) && total_bytes > 0
  format <- if (known) {
    "{cli::pb_bar} {cli::pb_percent} {status}"
  } else {
    "{label} {cli::pb_spin} {status}"
  }
  # cli ends a bar that reaches its total; one byte more keeps it open until
  # progress_done(), as the last chunk's rows are still to be folded.
  p$id <- cli::cli_progress_bar(
    total = if (known) total_bytes + 1 else NA, format = format,
    clear = FALSE, .envir = p, .auto_close = FALSE)
  p
}

progress_update <- function(p, rows, chunks, bytes = NA_real_) {
  if (is.null(p)) return(invisible(NULL))
  p$rows <- rows
  p$chunks <- chunks
  seconds <- max(proc.time()[["elapsed"]] - p$started, 1e-3)
  # Short enough for an 80-column console beside the bar.
  p$status <- sprintf("%s rows, %d chunk%s, %s rows/s",
                      format(rows, big.mark = ",", scientific = FALSE), chunks,
                      if (chunks == 1L) "" else "s",
                      format(round(rows / seconds), big.mark = ",", scientific = FALSE))
  force <- isTRUE(getOption("tolvane.progress_every_chunk"))
  if (!is.na(p$total) && p$total > 0 && !is.na(bytes)) {
    cli::cli_progress_update(id = p$id, set = min(bytes, p$total), force = force, .envir = p)
  } else {
    cli::cli_progress_update(id = p$id, force = force, .envir = p)
  }
  invisible(NULL)
}

progress_done <- function(p) {
  if (is.null(p) || isTRUE(p$done)) return(invisible(NULL))
  p$done <- TRUE
  if (!is.na(p$total) && p$total > 0) {
    cli::cli_progress_update(id = p$id, set = p$total + 1,
                             force = isTRUE(getOption("tolvane.progress_every_chunk")), .envir = p)
  }
  cli::cli_progress_done(id = p$id, .envir = p)
  invisible(NULL)
}

# A chunk source whose chunks move a progress bar; the bar starts with the
# first chunk and ends at the end of the data or when the source is closed.
with_progress <- function(source, label = "folding") {
  p <- NULL
  rows <- 0
  chunks <- 0L
  bytes <- function() if (is.null(source$bytes)) c(NA_real_, NA_real_) else source$bytes()
  out <- source
  out$next_chunk <- function() {
    if (is.null(p)) p <<- progress_start(label, bytes()[2L])
    chunk <- tryCatch(source$next_chunk(), error = function(e) {
      progress_done(p)
      stop(e)
    })
    if (is.null(chunk)) {
      progress_done(p)
      return(NULL)
    }
    rows <<- rows + nrow(chunk)
    chunks <<- chunks + 1L
    progress_update(p, rows, chunks, bytes()[1L])
    chunk
  }
  out$reset <- function() {
    source$reset()
    progress_done(p)
    p <<- NULL
    rows <<- 0
    chunks <<- 0L
    invisible(NULL)
  }
  out$close <- function() {
    progress_done(p)
    source$close()
  }
  out
}
