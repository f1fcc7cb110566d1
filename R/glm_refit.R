# update() of a foldglm fit, as update() of a glm: a new formula, `data =`
# or other arguments refit the model (the fit's call, changed, evaluated
# again), on the fit's own source when no data are given; rows given in
# place of a formula are folded in with the fit's own, and the model is
# fitted to all of them from glm's own start for the combined rows (the
# family's initialize), so a degenerate first part (a file sorted by the
# response) cannot lead the iterations astray.

update.foldglm <- function(object, formula., ..., data,  # nolint: object_name_linter.
                           start = NULL, control = NULL,
                           chunk_rows = NULL, cluster = NULL, progress = NULL,
                           evaluate = TRUE) {
  has_rows <- !missing(formula.) && !is_formula_arg(formula.)
  if (has_rows) {
    if (!missing(data)) {
      arg_fail("data", paste("cannot be given with rows to fold in: give the rows",
                             "(update(fit, more_rows)) or a refit (update(fit, data = d)),",
                             "not both"))
    }
    if (length(list(...))) {
      arg_fail("...", paste("is not used when rows are folded in: update(fit, more_rows) takes",
                            "start, control, chunk_rows, cluster and progress only"))
    }
    fit <- glm_fold_more(object, formula., start, control, chunk_rows, cluster, progress,
                         parent.frame())
    return(if (evaluate) fit else call_returning(fit))
  }
  call <- object$call
  if (is.null(call)) abort_argument("update(): the fit keeps no call to refit")
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras) && (is.null(names(extras)) || any(!nzchar(names(extras))))) {
    arg_fail("...", "must be named arguments of foldglm(), as update() of a glm takes them")
  }
  if (missing(formula.) && missing(data) && !length(extras) && is.null(start) &&
      is.null(control) && is.null(chunk_rows) && is.null(cluster) && is.null(progress)) {
    arg_fail("formula.", "or data = or other arguments must be given: there is nothing to change")
  }
  if (!missing(formula.)) {
    call$formula <- stats::update.formula(stats::formula(object), as_formula_arg(formula.))
  }
  if (!missing(data)) {
    call$data <- substitute(data)
  } else if (!is.null(object$source)) {
    # The source the fit read (a path, db_source, chunk function, or the
    # partitions update() folded together), not the call's expression for
    # it, which may name something else by now.
    call$data <- object$source
  }
  for (name in names(extras)) call[[name]] <- extras[[name]]
  given <- list(start = substitute(start), control = substitute(control),
                chunk_rows = substitute(chunk_rows), cluster = substitute(cluster),
                progress = substitute(progress))
  for (name in names(given)) if (!is.null(given[[name]])) call[[name]] <- given[[name]]
  if (evaluate) eval(call, parent.frame()) else call
}

# The fit's rows and `data` together, fitted from the family's start on all
# of them (or `start`, as given).
glm_fold_more <- function(object, data, start, control, chunk_rows, cluster, progress, env) {
  old <- object$source
  if (is.null(old)) {
    old <- tryCatch(eval(object$call$data, env), error = function(e) {
      abort_source(sprintf("the fit's own data '%s' cannot be found to refit with the new rows: %s",
                             deparse1(object$call$data), conditionMessage(e)))
    })
  }
  if (is.null(control)) control <- object$control
  setup <- object$setup
  if (!is.null(chunk_rows)) setup$chunk_rows <- check_chunk_rows(chunk_rows)
  start <- glm_check_start(start, object$description$colnames)
  # Each source is a partition of its own, read whole: a data frame's
  # weights, offset and subset are evaluated in it as glm() would.
  parts <- c(if (is_partitioned(old)) as.list(old) else list(old), list(data))
  cluster <- check_cluster(cluster)
  progress <- glm_progress_wanted(progress)
  fit <- foldglm_run(parts, setup, start, do.call(stats::glm.control, as.list(control)),
                     object$tol, cluster, NULL, tempdir(), progress)
  # The fit's own rows, read again, must be the ones it was fitted on.
  n_old <- length(parts) - 1L
  again <- Reduce(rows_print_merge, fit$rows_by_partition[seq_len(n_old)], NULL)
  check_pass_rows(object$rows_seen, again, "update(): the fit's own rows, read again",
                  source_label(old))
  fit$call <- object$call
  fit$source <- parts
  fit
}

# Starting coefficients as glm.fit checks them: one per column of the
# model matrix, matched by name when named (every name a column's).
glm_check_start <- function(start, colnames) {
  if (is.null(start)) return(NULL)
  if (!is.numeric(start) || anyNA(start)) {
    arg_fail("start", "must be a numeric vector of starting coefficients without NA")
  }
  if (!is.null(names(start))) {
    unknown <- setdiff(names(start), colnames)
    if (length(unknown)) {
      arg_fail("start", sprintf("names %s, which are not columns of the model (%s)",
                                paste(sQuote(unknown, FALSE), collapse = ", "),
                                paste(colnames, collapse = ", ")))
    }
    if (length(start) != length(colnames)) {
      arg_fail("start", sprintf("has %d values for the %d columns %s", length(start),
                                length(colnames), paste(colnames, collapse = ", ")))
    }
    return(unname(start[colnames]))
  }
  if (length(start) != length(colnames)) {
    # glm.fit's words.
    abort_argument(sprintf(paste("length of 'start' should equal %d and correspond to initial",
                                 "coefs for %s"),
                           length(colnames), paste(deparse(colnames), collapse = ", ")))
  }
  unname(start)
}
