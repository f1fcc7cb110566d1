# Growing a fit: update() folds more rows into a copy, merge() combines two
# fits of the same model over disjoint rows.

# Folds more rows into a copy of the fit (update(fit, more_data)).  The new
# rows are weighted as the fit was: by the given weights (a vector with a
# data frame, or a one-sided formula), or by the fit's own weights formula
# or column when none is given.  Weights that cannot apply are an error: a
# weighted fit without weights for the new rows, or the reverse.
fold_more <- function(object, data, weights = NULL, chunk_rows = 100000L, y = NULL,
                      offset = NULL, read = NULL, progress = NULL) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  state <- fit_state(object)
  model <- state$description
  if (is.null(model$terms)) {
    # A matrix fit: data is more rows of x, y their responses.
    if (is.null(y)) arg_fail("y", "must be given with the new rows of a matrix fit")
    return(finish_fit(fold_matrix(state, data, y, weights)))
  }
  if (!model$weighted && !is.null(weights)) {
    arg_fail("weights", "cannot be given: the fit is not weighted")
  }
  if (!model$has_offset && !is.null(offset)) {
    arg_fail("offset", "cannot be given: the fit has no offset")
  }
  request <- model$request
  if (!is.null(weights)) {
    if (inherits(weights, "formula")) {
      if (length(weights) != 2L) arg_fail("weights", "as a formula must be one-sided, like ~ w")
      request$weights <- weights
      weights <- NULL
    } else if (!is.data.frame(data)) {
      arg_fail("weights", paste("as a vector needs 'data' to be a data frame; use a formula",
                                "like ~ w with other sources"))
    }
  } else if (model$weighted && !isTRUE(request$reusable[["weights"]])) {
    arg_fail("weights", paste("must be given: the fit is weighted by a vector, which cannot",
                              "be evaluated in new rows (give a vector or a formula like ~ w)"))
  }
  request$reusable[["weights"]] <- TRUE
  model$request <- request
  state$description <- model
  if (length(model$fixed_bases)) {
    # lm() on the old and new rows together would fix these bases from all
    # of them; the fit keeps its own, so its coefficients are not lm()'s.
    tolvane_warn(sprintf(paste("update(): the basis of %s stays the one fixed from the fit's first",
                               "rows, where lm() on all the rows would fix it from every row; give",
                               "the basis explicitly (poly(x, 2, coefs = ), ns(x, knots = ,",
                               "Boundary.knots = )) or fit all the rows at once"),
                         paste(model$fixed_bases, collapse = ", ")), "data")
  }
  if (is.data.frame(data)) {
    if (nrow(data) == 0L) return(object)
    extras <- reuse_extras(model, data, weights, offset)
    state <- fixed_levels_hint(model, fold_frame(state, data, request, extras))
  } else {
    if (model$has_offset && !isTRUE(request$reusable[["offset"]]) && !is.null(request$offset)) {
      arg_fail("offset", "must be a column of the new rows: the fit's offset was a vector")
    }
    # Read as the fit reads: columns named in xlev are factors.
    source <- chunk_source(data, chunk_rows, read_for_request(read, request),
                           progress_wanted(progress))
    on.exit(source$close(), add = TRUE)
    start_chunk_function(source, data)
    state <- fixed_levels_hint(model, fold_source(state, source, request))
  }
  finish_fit(state)
}

# A fit of a data frame is coded by that frame's levels; new rows with
# another level are an error that says how to fit so that levels can grow.
fixed_levels_hint <- function(model, expr) {
  if (!identical(model$coding, "final")) return(expr)
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (!grepl("has new level", msg, fixed = TRUE)) stop(e)
    abort_data(paste0(msg, "; a fit of a data frame keeps that frame's levels: fit it as a",
                      " partition, foldlm(formula, list(d)), to take levels that later rows bring"))
  })
}

#' @rdname foldlm
#' @order 2
#' @export
merge.foldlm <- function(x, y, ...) {
  check_dots_none(...)
  if (!inherits(y, "foldlm")) arg_fail("y", "must be a foldlm fit")
  fit <- if (!is.null(x$full) || !is.null(y$full)) {
    merge_submodels(x, y)  # R/update.R
  } else {
    finish_fit(merge_fit_states(fit_state(x), fit_state(y), "the first fit", "the second fit"))
  }
  # Its call's data hold only the first fit's rows.
  fit$more_rows <- TRUE
  fit
}

# Two states of one model merged.  States in the grown coding are first
# mapped to the coding of the levels of both; a state in lm()'s coding
# (from a data frame) merges with one whose final levels are the same.
merge_fit_states <- function(a, b, name_a, name_b) {
  why <- model_difference(a$description, b$description)
  if (!is.null(why)) {
    abort_argument(sprintf("cannot merge fits of different models: %s", why))
  }
  grow_a <- identical(a$description$coding, "grow")
  grow_b <- identical(b$description$coding, "grow")
  if (is.null(a$description$terms) || (!grow_a && !grow_b)) {
    check_same_coding(a$description, b$description, name_a, name_b)
    return(merge_states(a, b))
  }
  if (grow_a && grow_b) {
    union <- a$description
    for (v in names(union$factors)) {
      seen <- union$levels[[v]]$seen
      other <- b$description$levels[[v]]
      union$levels[[v]]$seen <- c(seen, other$seen[!other$seen %in% seen])
      union$levels[[v]]$declared <- union(union$levels[[v]]$declared, other$declared)
      d <- union$levels[[v]]$distinct
      if (!is.null(other$distinct)) {
        fresh <- !other$labels %in% union$levels[[v]]$labels
        union$levels[[v]]$distinct <- if (is.null(d)) other$distinct
                                      else rbind(d, other$distinct[fresh, , drop = FALSE])
        union$levels[[v]]$labels <- c(union$levels[[v]]$labels, other$labels[fresh])
      }
      for (col in names(other$raw_contrasts)) {
        if (is.null(union$levels[[v]]$raw_contrasts[[col]])) {
          union$levels[[v]]$raw_contrasts[[col]] <- other$raw_contrasts[[col]]
        }
      }
    }
    for (v in names(union$moments)) {
      union$moments[[v]]$sums <- union$moments[[v]]$sums +
        convert_sums(b$description$moments[[v]], union$moments[[v]])
    }
    union <- grow_columns(union)
    map_to <- function(s) {
      same_powers <- all(vapply(names(union$moments), function(v) {
        identical(s$description$moments[[v]][c("c0", "s0")], union$moments[[v]][c("c0", "s0")])
      }, NA))
      if (identical(s$description$colnames, union$colnames) && same_powers) return(s)
      if (length(s$description$colnames) == 0L) {
        out <- new_state(union)
        for (k in c("nobs", "n_dropped", "chunks", "sum_log_weights", "rss", "rows_seen")) {
          out[k] <- s[k]
        }
        return(out)
      }
      map_state(s, grow_to_grow_map(s$description, union), union)
    }
    merged <- merge_states(map_to(a), map_to(b))
    merged$description <- union
    merged$description$covariates <- merge_covariates(a$description$covariates,
                                                      b$description$covariates)
    return(merged)
  }
  if (grow_a) a <- final_state(a) else b <- final_state(b)
  check_same_coding(a$description, b$description, name_a, name_b)
  merge_states(a, b)
}

check_same_coding <- function(a, b, name_a, name_b) {
  if (!identical(a$colnames, b$colnames) || !identical(a$xlevels, b$xlevels) ||
      !identical(a$contrasts, b$contrasts)) {
    abort_argument(sprintf(paste("cannot merge fits of different models: %s and %s code the",
                                 "factors differently (levels %s against %s); a fit of a data",
                                 "frame keeps the levels of that frame: give every factor's",
                                 "levels with 'xlev', or fit both from sources read in chunks"),
                           name_a, name_b, format_levels(a$xlevels), format_levels(b$xlevels)))
  }
}

format_levels <- function(xlevels) {
  if (!length(xlevels)) return("none")
  paste(sprintf("%s: %s", names(xlevels),
                vapply(xlevels, paste, "", collapse = "/")), collapse = "; ")
}
