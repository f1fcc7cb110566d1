# One more pass over the data: residuals, fitted values and leverages (the
# robust covariances read the same pass: R/robust_vcov.R).  The pass reads
# the source again through chunk_source() (its reset() is the error for a
# source read once only) and holds one chunk plus O(p^2) whatever the number
# of rows.

# --- the pass ---------------------------------------------------------------------

# The source for a further pass.  A data frame is read in slices.  Any
# other source is started again from its first chunk, which
# for a source that can be read once only is an error saying why.
pass_source <- function(data, chunk_rows, read = NULL) {
  if (is_partitioned(data)) return(partitions_source(data, chunk_rows, read))
  if (is.data.frame(data)) {
    # In memory already: slices of chunk_rows rows keep the pass's own
    # matrices chunk-sized.
    chunk_rows <- check_chunk_rows(chunk_rows)
    at <- 0L
    index <- 0L
    return(list(next_chunk = function() {
                  if (at >= nrow(data)) return(NULL)
                  rows <- seq.int(at + 1L, min(at + chunk_rows, nrow(data)))
                  at <<- at + length(rows)
                  index <<- index + 1L
                  if (length(rows) == nrow(data)) data else data[rows, , drop = FALSE]
                },
                where = function() sprintf("data, chunk %d", index),
                reset = function() {
                  at <<- 0L
                  index <<- 0L
                },
                close = function() invisible(NULL)))
  }
  source <- chunk_source(data, check_chunk_rows(chunk_rows), read)
  ok <- FALSE
  on.exit(if (!ok) source$close())
  tryCatch(source$reset(), error = function(e) {
    abort_like(e, sprintf("a second pass over 'data' is not possible: %s", conditionMessage(e)),
               "source")
  })
  ok <- TRUE
  source
}

# Partitioned data (several files, a list of sources) read in turn, in
# partition order, each started again as any other source.
partitions_source <- function(parts, chunk_rows, read = NULL) {
  if (is.character(parts)) parts <- as.list(parts)
  index <- 0L
  current <- NULL
  list(
    next_chunk = function() {
      repeat {
        if (is.null(current)) {
          if (index >= length(parts)) return(NULL)
          index <<- index + 1L
          current <<- tryCatch(pass_source(parts[[index]], chunk_rows, read), error = function(e) {
            abort_like(e, sprintf("partition %d: %s", index, conditionMessage(e)), "source")
          })
        }
        chunk <- current$next_chunk()
        if (!is.null(chunk)) return(chunk)
        current$close()
        current <<- NULL
      }
    },
    where = function() {
      sprintf("partition %d, %s", index, if (is.null(current)) "end" else current$where())
    },
    reset = function() {
      if (!is.null(current)) current$close()
      current <<- NULL
      index <<- 0L
    },
    close = function() if (!is.null(current)) current$close()
  )
}

# A fit whose weights or offset were given as vectors cannot evaluate them
# in the rows again: the caller gives them once more (weights =, offset =,
# one value per row of the data), and they travel with `data` to the pass.
# `read` (read_options()) reads the rows with other settings than the fit's
# own, which the pass uses otherwise.
with_extras <- function(data, weights = NULL, offset = NULL, read = NULL, ...) {
  if (!is.null(read)) read <- check_read_options(read)
  if (is.null(weights) && is.null(offset) && is.null(read)) return(data)
  for (what in c("weights", "offset")) {
    v <- list(weights = weights, offset = offset)[[what]]
    if (!is.null(v) && (!is.numeric(v) || !is.null(dim(v)))) {
      arg_fail(what, "must be a numeric vector with one value per row of 'data'")
    }
  }
  structure(list(data = data, weights = weights, offset = offset, read = read),
            class = "tolvane_pass_data")
}

# with_extras() for a method's `...`: an argument other than weights,
# offset and read is an error naming it, not dropped.
method_extras <- function(fun, data, ...) {
  extras <- c("weights", "offset", "read")
  reject_dots(fun, c("data", "chunk_rows", extras), ..., allowed = extras)
  with_extras(data, ...)
}

# The read settings of a pass after the fit: the fit's (or those given),
# the file parsed on the fit's threads unless the settings say otherwise.
pass_read <- function(read, fit) {
  if (is.null(read$parse_threads)) read$parse_threads <- fit_threads(fit)
  read
}

# Per chunk: the rows the fit used, their design in the fit's columns, and
# from it the linear predictor, residuals, weights and leverages.  `each`
# is called with that list and the chunk for every chunk of the source.
# Leverages are computed only when `hat` is TRUE (they cost a chunk-sized
# matrix product), the rows' names only when `names` is TRUE (`offset`,
# the rows of the source before the chunk, places them otherwise).  The
# rows read must be the fitted ones: their
# fingerprint is compared with the fit's at the end (check_pass_rows(), in
# R/fingerprint.R), an error naming `pass`; with check = FALSE (one
# partition of several) the fingerprint is returned for the caller to check.
# A fit that kept the raw chunks of its file (foldlm(cache =, vcov =),
# R/pass_cache.R) is passed over from them when `data` is that file read
# with the fit's settings and the chunks hold the columns `needs` (a
# cluster's variables) as well.
#
# With `on_native`, a chunk whose design the native loop can build (R/fold_native.R) is
# handed to on_native(native, design, where) instead, without its model
# matrix: `native` the columns, `design` the response less the offset, the
# weights and the rows (design_of()).  For a fit of its own columns only.
pass_over <- function(fit, data, chunk_rows, each, hat = TRUE, pass = "a pass over the data",
                      check = TRUE, names = TRUE, needs = character(), on_native = NULL) {
  check_has_terms(fit, "a pass over data")
  extras <- NULL
  request <- full_fit(fit)$description$request
  read <- request$read
  read_given <- FALSE
  if (inherits(data, "tolvane_pass_data")) {
    read_given <- !is.null(data$read)
    if (read_given) read <- data$read
    extras <- data[c("weights", "offset")]
    if (is.null(extras$weights) && is.null(extras$offset)) extras <- NULL
    data <- data$data
  }
  if (is.null(data)) arg_fail("data", "is NULL: give the rows the fit was fitted on")
  if (!is.null(request$subset) && identical(request$reusable[["subset"]], FALSE)) {
    # New rows in update() are not subset, but the same rows again must be.
    abort_argument(paste("the fit's subset was given as a vector, which a further pass over the",
                         "data cannot apply: refit with subset as an expression of the data's",
                         "columns (subset = x > 0)"))
  }
  label <- source_label(data)
  source <- if (!read_given) lm_cache_source(fit, data, needs)
  if (is.null(source)) source <- pass_source(data, chunk_rows, pass_read(read, fit))
  on.exit(source$close(), add = TRUE)
  seen <- NULL
  keep <- !fit$aliased
  beta <- fit$coefficients[keep]
  rinv <- fit$rinv
  offset_rows <- 0
  frame_names <- if (is.data.frame(data)) rownames(data)
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    if (!is.null(on_native) && is.null(extras)) {
      model <- fit$description
      prepared <- prepare_chunk(model$request, chunk, where)
      fr <- chunk_frame(model, prepared, where, reuse_extras(model, prepared))
      native <- native_design(model, fr, where)
      if (!is.null(native)) {
        design <- design_of(fr, NULL)
        seen <- pass_rows_print(seen, design)
        on_native(native, design, where)
        offset_rows <- offset_rows + nrow(chunk)
        next
      }
    }
    design <- if (is.null(extras)) {
      fit_design(fit, chunk, where)
    } else {
      at <- offset_rows + seq_len(nrow(chunk))
      slice <- function(v) {
        if (is.null(v)) return(NULL)
        if (max(at) > length(v)) {
          abort_argument(sprintf(paste("%s: 'weights' or 'offset' has %d values, fewer than the",
                                       "rows of 'data'"),
                                 where, length(v)))
        }
        v[at]
      }
      fit_design(fit, chunk, where, weights = slice(extras$weights), offset = slice(extras$offset))
    }
    rows <- if (is.null(design$rows)) seq_len(nrow(chunk)) else design$rows
    seen <- pass_rows_print(seen, design)
    x <- if (all(keep)) design$x else design$x[, keep, drop = FALSE]
    design$x <- NULL
    eta <- drop(x %*% beta)
    if (!is.null(design$offset)) eta <- eta + design$offset
    resid <- design$y - eta
    if (is.null(design$w)) {
      sw <- rep(1, length(resid))
      xt <- x
    } else {
      sw <- sqrt(design$w)
      xt <- sw * x
    }
    leverage <- if (!hat) NULL else if (length(rinv)) {
      rowSums((xt %*% rinv)^2)
    } else {
      numeric(length(resid))
    }
    chunk_names <- if (!names) {
      NULL
    } else if (!is.null(frame_names)) {
      frame_names[offset_rows + seq_len(nrow(chunk))]
    } else {
      row_labels(offset_rows + seq_len(nrow(chunk)))
    }
    # The rows of the subset: na.exclude keeps those of them with a missing
    # value, as lm's naresid() does; rows outside the subset are no rows of
    # the fit at all.
    in_subset <- if (is.null(request$subset)) {
      seq_len(nrow(chunk))
    } else {
      which(check_extra_vector("subset", eval_extra(request$subset, request$env, chunk, "subset"),
                               nrow(chunk), where))
    }
    each(list(x = x, xt = xt, y = design$y, eta = eta, resid = resid, sw = sw,
              w = design$w, hat = leverage, names = chunk_names[rows], chunk_names = chunk_names,
              rows = rows, in_subset = in_subset, where = where, offset = offset_rows,
              read = nrow(chunk), unweighted = is.null(design$w)),
         chunk)
    offset_rows <- offset_rows + nrow(chunk)
  }
  for (v in extras) {
    if (!is.null(v) && length(v) != offset_rows) {
      abort_argument(sprintf("'weights' or 'offset' has %d values for %d rows of 'data'",
                             length(v), offset_rows))
    }
  }
  if (check) check_pass_rows(fit_rows_print(fit), seen, pass, label)
  invisible(seen)
}

stop_no_data <- function(what, example = sprintf("%s(fit, data = d)", what)) {
  abort_argument(sprintf(paste("%s: a foldlm fit keeps no data; give the rows again as 'data'",
                               "(a data frame, a CSV file path, a database query or a chunk",
                               "function that can start again), e.g. %s, or",
                               "stream_residuals(fit, data, file =) for more rows than fit in",
                               "memory"),
                         what, example), stats_influence_hint(), argument = "data")
}

# --- residuals, fitted values, leverages -------------------------------------------

# The names of rows read from a source without row names, as lm names
# the rows of a data frame read whole ("100000", not "1e+05").
row_labels <- function(at) {
  if (!length(at) || max(at) < .Machine$integer.max) as.character(as.integer(at))
  else format(at, scientific = FALSE, trim = TRUE)
}

# The per-row diagnostics of one chunk, as lm's influence measures define
# them (weighted residuals for the standardised ones and Cook's distance):
# the columns `what` of diagnostic_columns, as a list.
diagnostic_columns <- c(".fitted", ".resid", ".hat", ".sigma", ".cooksd", ".std.resid",
                        ".zero", ".sw")
leverage_columns <- c(".hat", ".sigma", ".cooksd", ".std.resid")

chunk_columns <- function(fit, p, what = diagnostic_columns) {
  out <- list()
  if (".fitted" %in% what) out$.fitted <- p$eta
  if (".resid" %in% what) out$.resid <- p$resid
  if (any(leverage_columns %in% what)) {
    wres <- p$sw * p$resid
    hat <- p$hat
    # As lm.influence: a leverage within rounding of 1 is 1, and such a row
    # has no standardised residual or Cook's distance.
    hat[hat > 1 - 10 * .Machine$double.eps] <- 1
    finite <- function(v) replace(v, is.infinite(v), NaN)
    if (".hat" %in% what) out$.hat <- hat
    if (".sigma" %in% what) {
      out$.sigma <- ifelse(hat < 1,
                           sqrt(pmax(fit$deviance - wres^2 / (1 - hat), 0) / (fit$df.residual - 1)),
                           sqrt(fit$deviance / (fit$df.residual - 1)))
    }
    sigma <- fit_sigma(fit)
    if (".cooksd" %in% what) out$.cooksd <- finite((wres / (sigma * (1 - hat)))^2 * hat / fit$rank)
    if (".std.resid" %in% what) out$.std.resid <- finite(wres / (sigma * sqrt(1 - hat)))
  }
  # Rows of weight zero are not observations: lm.influence leaves them out.
  if (".zero" %in% what) out$.zero <- if (is.null(p$w)) logical(length(p$resid)) else p$w == 0
  if (".sw" %in% what) out$.sw <- p$sw
  out[intersect(diagnostic_columns, what)]
}

chunk_diagnostics <- function(fit, p) {
  out <- chunk_columns(fit, p, setdiff(diagnostic_columns, c(".zero", ".sw")))
  data.frame(c(list(.row = p$names), out), stringsAsFactors = FALSE)
}

# The columns `what` of every row's diagnostics, from one pass computing
# only those, each filled chunk by chunk into a vector sized from the
# fit's count of rows (grown should the source hold more, which the check
# of the rows at the end then names).  With na.action = na.exclude, as for
# lm, the rows of the subset dropped for missing values are kept: NA
# results, but a leverage of 0 and the fit's sigma as leave-one-out sigma,
# as lm.influence() pads them.  Returns a list with the columns and .row,
# the rows' names.
collect_columns <- function(fit, data, chunk_rows, what, pass = "a pass over the data") {
  pad <- excludes_na(fit)
  expected <- fit_rows_print(fit)
  size <- if (is.null(expected)) 0 else expected[[if (pad) "read" else "kept"]]
  filled <- row_columns(what, size)
  pass_over(fit, data, chunk_rows, pass = pass, hat = any(leverage_columns %in% what),
            names = FALSE, function(p, chunk) {
    values <- chunk_columns(fit, p, what)
    rows <- p$rows
    if (pad && length(rows) < length(p$in_subset)) {
      in_fit <- match(p$in_subset, rows)
      values <- lapply(values, `[`, in_fit)
      if (!is.null(values$.hat)) values$.hat[is.na(in_fit)] <- 0
      if (!is.null(values$.sigma)) values$.sigma[is.na(in_fit)] <- fit_sigma(fit)
      rows <- p$in_subset
    }
    row_columns_add(filled, values, p$offset + rows)
  })
  row_columns_done(filled, data)
}

# Vectors of the columns `what` for every row of a pass, filled chunk by
# chunk at the rows' places: sized from the fit's count of rows, grown by
# doubling should the source hold more (which the check of the rows then
# names), cut to the rows seen at the end. An environment, so that each
# chunk's values go into the vectors in place.
row_columns <- function(what, size) {
  filled <- new.env(parent = emptyenv())
  filled$cols <- lapply(stats::setNames(nm = what),
                        function(col) if (col == ".zero") logical(size) else numeric(size))
  filled$at <- numeric(size)
  filled$used <- 0
  filled
}

# Adds one chunk's `values` (a list by column) for the rows at `at` (their
# places in the source, counted from 1).
row_columns_add <- function(filled, values, at) {
  m <- length(at)
  used <- filled$used
  if (used + m > length(filled$at)) {
    grown <- max(used + m, 2 * length(filled$at))
    for (col in names(filled$cols)) length(filled$cols[[col]]) <- grown
    length(filled$at) <- grown
  }
  i <- used + seq_len(m)
  for (col in names(filled$cols)) filled$cols[[col]][i] <- values[[col]]
  filled$at[i] <- at
  filled$used <- used + m
  invisible(filled)
}

# The columns of the rows seen, with .row: the rows' names (a data frame's
# own, or the places of the rows read from another source).
row_columns_done <- function(filled, data) {
  used <- filled$used
  if (used == 0) abort_data("'data' holds no rows")
  cols <- lapply(filled$cols, `[`, seq_len(used))
  at <- filled$at[seq_len(used)]
  frame <- if (inherits(data, "tolvane_pass_data")) data$data else data
  cols$.row <- if (is.data.frame(frame)) rownames(frame)[at] else row_labels(at)
  cols
}

# All rows' diagnostics of a source that fits in memory, as a data frame
# (with_data: beside the rows' columns).
collect_diagnostics <- function(fit, data, chunk_rows, with_data = FALSE,
                                pass = "a pass over the data") {
  if (!with_data) {
    cols <- collect_columns(fit, data, chunk_rows, diagnostic_columns, pass)
    out <- data.frame(cols[c(".row", diagnostic_columns)], stringsAsFactors = FALSE)
    rownames(out) <- out$.row
    return(out)
  }
  parts <- list()
  pad <- excludes_na(fit)
  pass_over(fit, data, chunk_rows, pass = pass, function(p, chunk) {
    out <- chunk_diagnostics(fit, p)
    # Rows of weight zero are not observations: lm.influence leaves them out.
    out$.zero <- if (is.null(p$w)) logical(nrow(out)) else p$w == 0
    out$.sw <- p$sw
    out <- cbind(chunk[p$rows, , drop = FALSE], out)
    if (pad && length(p$rows) < length(p$in_subset)) {
      at <- match(p$in_subset, p$rows)
      out <- out[at, , drop = FALSE]
      out$.row <- p$chunk_names[p$in_subset]
      out$.hat[is.na(at)] <- 0
      out$.sigma[is.na(at)] <- fit_sigma(fit)
    }
    parts[[length(parts) + 1L]] <<- out
  })
  if (!length(parts)) abort_data("'data' holds no rows")
  out <- do.call(rbind, parts)
  rownames(out) <- out$.row
  out
}

excludes_na <- function(fit) {
  na <- fit$call$na.action
  # What the fit recorded (na.action given, or getOption("na.action")).
  identical(full_fit(fit)$na_action, "na.exclude") ||
    identical(full_fit(fit)$description$request$na_action, "na.exclude") ||
    inherits(fit$na.action, "exclude") ||
    (!is.null(na) && identical(paste(deparse(na), collapse = ""), "na.exclude")) ||
    identical(na, "na.exclude")
}

named_column <- function(d, col) stats::setNames(d[[col]], d$.row)

# An influence measure: rows of weight zero left out, as lm.influence does.
influence_column <- function(d, col) {
  keep <- is.na(d$.zero) | !d$.zero
  stats::setNames(d[[col]][keep], d$.row[keep])
}

#' Residuals, leverages and robust covariances from one more pass
#'
#' @description
#' A \code{"foldlm"} fit keeps no data. What needs the rows again takes one
#' more pass over a source that can be read again: residuals, fitted values,
#' leverages and influence measures, the model frame and model matrix, and
#' heteroscedasticity-consistent or clustered covariances.
#' \code{stream_residuals} writes the per-row results to a CSV file or hands
#' them to a function chunk by chunk, for more rows than fit in memory.
#' @param object,model,formula,fit a \code{"foldlm"} fit with a formula.
#' @param data the rows again: a data frame, a CSV file path, a chunk
#'   function that can start again (\code{function(reset = FALSE)}
#'   returning the next chunk, and starting from the first when called with
#'   \code{reset = TRUE}), or any other source \code{\link{foldlm}} reads
#'   that can be read twice, or partitioned data (several CSV paths, a list
#'   of sources) read in turn. A database result set already sent can be
#'   read once only: a second pass over one is an error saying so. For
#'   \code{model.frame}, \code{model.matrix} and \pkg{sandwich}'s methods,
#'   which other packages call without rows, it may be left out: the fit's
#'   call's data is evaluated again where the formula was made (a data
#'   frame, a file path, a \code{\link{db_source}}), as for an \code{lm}
#'   fit; data that cannot be found again is an error saying to give
#'   \code{data =}.
#' @param vcov for \code{vcov}, the covariance, in the words every fit of the
#'   package takes (with fixed effects too, see \code{\link{fixef}}):
#'   \code{"iid"} (the default, \eqn{\sigma^2 (X'WX)^{-1}}), \code{"hetero"}
#'   (heteroskedasticity-robust, \code{sandwich::vcovHC(type = "HC1")}),
#'   \code{"HC0"} to \code{"HC3"}, or a one-sided formula of one or two
#'   cluster variables, \code{~ g} or \code{~ g1 + g2}
#'   (\code{sandwich::vcovCL}); \code{type} alone and \code{cluster} are
#'   sandwich's words for the same.
#' @param type for \code{residuals}, the kind (\code{"partial"} is not
#'   available); for \code{vcov}, \code{"HC0"}, \code{"HC1"}, \code{"HC2"} or
#'   \code{"HC3"}, or with clusters their small-sample factor (\code{"HC1"},
#'   the default: \eqn{(n - 1) / (n - k)}; \code{"HC0"}: none).
#' @param chunk_rows rows read at a time.
#' @param complete whether aliased coefficients get \code{NA} rows and
#'   columns.
#' @param cluster a one-sided formula naming the cluster variables
#'   (\code{~ id}, \code{~ firm + year}), each evaluated in each chunk;
#'   \code{a^b} is the cells of \code{a} and \code{b}, as for fixed effects.
#'   Clusters need not be contiguous; the number of clusters in the
#'   small-sample factor counts those that occur (\code{sandwich::vcovCL}
#'   counts all levels of a factor, used or not). Two-way clusters add the
#'   covariances of each less that of their cells, each with its own
#'   \eqn{G / (G - 1)}, as \code{sandwich::vcovCL}. A cluster missing in a
#'   row the fit used is an error naming the cluster and the row.
#' @param workers for partitioned \code{data}, a cluster from the
#'   \pkg{parallel} package or \code{"future"}: each worker reads its own
#'   partitions and sends back only its sums (the fit is sent out, never
#'   rows), as \code{foldlm(cluster = )} does for the fit.
#' @param file,callback where \code{stream_residuals} sends each chunk's
#'   rows: a CSV file, or a function called as \code{callback(rows, where)}
#'   with a data frame and a text naming the chunk.
#' @param weights,offset for a fit whose weights or offset were given as
#'   vectors (which cannot be evaluated in the rows again): the same vectors,
#'   one value per row of \code{data}. A weights formula (\code{~ w}), a
#'   column name or an offset in the formula is evaluated in each chunk and
#'   needs nothing more.
#' @param read \code{NULL} (the settings the fit read its data with) or
#'   \code{\link{read_options}()} for reading \code{data} otherwise.
#' @param ... for the per-row methods, \code{weights}, \code{offset} and
#'   \code{read} as above. Any other argument is an error naming it (and
#'   the argument it resembles).
#' @details
#' The pass holds one chunk plus \eqn{O(p^2)} numbers, and with clusters
#' \eqn{O(G p)} for the \eqn{G} clusters' score sums. It computes only what
#' is asked (\code{residuals()} neither leverages nor the other measures),
#' into vectors filled chunk by chunk, and parses a delimited file on the
#' fit's threads (\code{fit$threads}). Leverages are the
#' squared lengths of \eqn{R^{-T} x_i}. The robust covariances use the
#' small-sample factors of \code{sandwich::vcovHC} and
#' \code{sandwich::vcovCL} for \code{lm} fits (\code{cadjust = TRUE}), and
#' equal them on the same rows.
#'
#' When \pkg{sandwich} is loaded, \code{sandwich::vcovHC(fit, type, data =)}
#' dispatches to this pass. Where \code{sandwich::vcovCL} is not a generic
#' (\pkg{sandwich} 3.0), it takes the scores from \code{estfun()}, which
#' called from it evaluates a cluster formula (\code{cluster = ~ id}) in the
#' rows of its own pass and gives lm's default type (HC1), so that its
#' result is that of the \code{lm} fit for a fit of a file or a database
#' too; \code{vcov(fit, cluster = ~ id, data = )} streams the same sums.
#' \code{model.matrix} gives every column of the fit's coding (aliased ones
#' too) for the rows the fit used, as \code{model.matrix} of an \code{lm}
#' fit, one row per row: for data that fit in memory.
#' A covariance from either can be given to \code{summary(fit, vcov = V)} or
#' to \code{lmtest::coeftest(fit, vcov. = V)}.
#'
#' Rows of weight zero are not observations: they have residuals and fitted
#' values but no leverages or influence measures (as from
#' \code{lm.influence}), and robust covariances leave them out, which is
#' \code{sandwich}'s result on the fit without them. With
#' \code{na.action = na.exclude} the rows dropped for a missing value come
#' back as \code{NA}.
#'
#' The pass must read the rows the fit was fitted on, in any order: it counts
#' the rows it reads and keeps and sums (modulo \eqn{2^{64}}, so that the
#' order of the rows does not matter) 64-bit hashes of the values of every
#' column the fit reads (the data's columns named in the formula, the
#' weights and the offset), per column and per row, and compares them with
#' the fit's at the end. Other rows (fewer, more, others) or other values
#' (a table updated, a file rewritten since the fit) are an error of class
#' \code{"tolvane_error_rows"} naming the pass, both counts, the source and
#' the columns whose values changed, not results for rows the fit never saw.
#' A file written from the fitted data frame with fewer significant digits
#' than a double holds (\code{write.csv} keeps 15) holds other values. \code{stream_residuals}
#' writes to a new file beside \code{file}, which takes its name when the
#' pass has succeeded: a pass that fails leaves no partial file, and an older
#' \code{file} as it was.
#'
#' Residuals and the results of \code{stream_residuals} are named by the row
#' names of a data frame, or by the row number in the source.
#' \code{stream_residuals} gives columns \code{.row}, \code{.fitted},
#' \code{.resid}, \code{.hat}, \code{.sigma}, \code{.cooksd} and
#' \code{.std.resid}, as \code{lm.influence} and \code{rstandard} define them.
#' @return
#' Named vectors, a model frame, a model matrix, a covariance matrix, or (for
#' \code{stream_residuals}, invisibly) the number of rows written.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{predict.foldlm}},
#' \code{\link{tidy.foldlm}}, \code{\link{plot.foldlm}}
#' @examples
#' csv <- tempfile(fileext = ".csv")
#' write.csv(mtcars, csv, row.names = FALSE)
#' fit <- foldlm(mpg ~ wt + hp, csv, chunk_rows = 10)
#' head(residuals(fit, csv))
#' head(hatvalues(fit, csv, chunk_rows = 10))
#' vcov(fit, type = "HC1", data = csv)
#' vcov(fit, cluster = ~ gear, data = csv)
#' summary(fit, vcov = vcov(fit, type = "HC3", data = csv))
#' out <- tempfile(fileext = ".csv")
#' stream_residuals(fit, csv, file = out, chunk_rows = 10)
#' head(read.csv(out))
#' stream_residuals(fit, csv, chunk_rows = 16,
#'                  callback = function(rows, where) cat(where, nrow(rows), "rows\n"))
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   sandwich::vcovHC(fit, type = "HC3", data = csv)
#' }
#' unlink(c(csv, out))
#' @keywords regression
#' @aliases vcovHC.foldlm vcovCL.foldlm
#' @order 1
#' @export
residuals.foldlm <- function(object, data,
                             type = c("response", "working", "pearson", "partial", "deviance"),
                             chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_match_arg(type)
  if (missing(data)) stop_no_data("residuals")
  if (type == "partial") abort_argument(paste("residuals(type = \"partial\") is not available for",
                                              "a foldlm fit"))
  # As for lm, deviance residuals are the Pearson ones.
  weighted <- type %in% c("pearson", "deviance")
  d <- collect_columns(object, method_extras("residuals()", data, ...), chunk_rows,
                       c(".resid", if (weighted) ".sw"), pass = "residuals()")
  r <- named_column(d, ".resid")
  if (weighted) r <- r * d$.sw
  r
}

#' @rdname residuals.foldlm
#' @order 2
#' @export
fitted.foldlm <- function(object, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("fitted")
  named_column(collect_columns(object, method_extras("fitted()", data, ...), chunk_rows, ".fitted",
                               pass = "fitted()"), ".fitted")
}

#' @rdname residuals.foldlm
#' @order 3
#' @export
hatvalues.foldlm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("hatvalues")
  h <- influence_column(collect_columns(model, method_extras("hatvalues()", data, ...),
                                        chunk_rows, c(".hat", ".zero"), pass = "hatvalues()"),
                        ".hat")
  # As lm.influence, a row left out for a missing value (na.exclude) has
  # leverage 0.
  h[is.na(h)] <- 0
  h
}

#' @rdname residuals.foldlm
#' @order 4
#' @export
rstandard.foldlm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("rstandard")
  influence_column(collect_columns(model, method_extras("rstandard()", data, ...), chunk_rows,
                                   c(".std.resid", ".zero"), pass = "rstandard()"), ".std.resid")
}

#' @rdname residuals.foldlm
#' @order 5
#' @export
cooks.distance.foldlm <- function(model, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("cooks.distance")
  influence_column(collect_columns(model, method_extras("cooks.distance()", data, ...),
                                   chunk_rows, c(".cooksd", ".zero"), pass = "cooks.distance()"),
                   ".cooksd")
}

#' @rdname residuals.foldlm
#' @order 6
#' @export
model.frame.foldlm <- function(formula, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  fit <- formula
  # As model.frame() of an lm fit, the call's data evaluated again where the
  # formula was made (what glht(), effects and the like call it for).
  if (missing(data) || is.null(data)) data <- fit_call_data(fit, "model.frame")
  parts <- list()
  tt <- fit$terms
  request <- full_fit(fit)$description$request
  data <- method_extras("model.frame()", data, ...)
  pass_over(fit, data, chunk_rows, pass = "model.frame()", function(p, chunk) {
    # Columns named in xlev made the fit's factors (ordered where xlev's is).
    chunk <- prepare_chunk(request, chunk, p$where)
    mf <- stats::model.frame(tt, chunk, xlev = fit$xlevels, na.action = stats::na.pass)
    mf <- mf[p$rows, , drop = FALSE]
    rownames(mf) <- p$names
    parts[[length(parts) + 1L]] <<- mf
  })
  out <- do.call(rbind, parts)
  attr(out, "terms") <- tt
  out
}

#' @rdname residuals.foldlm
#' @order 9
#' @export
# The diagnostics of every row, chunk by chunk, to a CSV file or a callback,
# never all at once.
stream_residuals <- function(fit, data, file = NULL, callback = NULL, chunk_rows = 100000L,
                             weights = NULL, offset = NULL, read = NULL) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  glm <- inherits(fit, "foldglm")
  if (!glm && !inherits(fit, "foldlm")) arg_fail("fit", "must be a foldlm or foldglm fit")
  if (glm && (!is.null(weights) || !is.null(offset))) {
    arg_fail("weights", "and 'offset' are evaluated in 'data' for a foldglm fit: leave them out")
  }
  if (is.null(file) == is.null(callback)) {
    arg_fail("file", "or 'callback' must be given, one of them")
  }
  callback <- check_function(callback, args = c("rows", "where"), null_ok = TRUE)
  file <- check_string(file, null_ok = TRUE, empty_ok = FALSE, hint = "the path of one CSV file")
  if (missing(data)) {
    if (glm) glm_stop_no_data("stream_residuals")
    stop_no_data("stream_residuals")
  }
  con <- NULL
  if (!is.null(file)) {
    # The rows go to a new file beside `file`, which takes its name only
    # when the whole pass has succeeded: a failed pass leaves no partial
    # file (and an older `file` as it was).
    partial <- tempfile(".tolvane-residuals-", tmpdir = dirname(file), fileext = ".part")
    con <- tryCatch(base::file(partial, open = "wt"), error = function(e) {
      abort_source(sprintf("cannot write '%s': %s", file, conditionMessage(e)))
    }, warning = function(w) {
      abort_source(sprintf("cannot write '%s': %s", file, conditionMessage(w)))
    })
    done <- FALSE
    on.exit({
      if (!is.null(con)) close(con)
      if (!done) unlink(partial)
    }, add = TRUE)
  }
  rows <- 0
  header <- TRUE
  write <- function(out, where) {
    rows <<- rows + nrow(out)
    if (is.null(con)) {
      callback(out, where)
    } else {
      utils::write.table(out, con, sep = ",", row.names = FALSE, col.names = header,
                         qmethod = "double")
      header <<- FALSE
    }
  }
  if (glm) {
    glm_stream_rows(fit, with_extras(data, read = read), chunk_rows, write)
  } else {
    pass_over(fit, with_extras(data, weights, offset, read), chunk_rows,
              pass = "stream_residuals()",
              function(p, chunk) write(chunk_diagnostics(fit, p), p$where))
  }
  if (!is.null(con)) {
    close(con)
    con <- NULL
    if (!file.rename(partial, file)) {
      abort_source(sprintf("cannot write '%s': renaming the finished '%s' to it failed", file,
                           partial))
    }
    done <- TRUE
  }
  invisible(rows)
}
