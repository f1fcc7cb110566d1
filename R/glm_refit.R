# update() of a foldglm fit, as update() of a glm: a new formula, `data =`
# or other arguments refit the model (the fit's call, changed, evaluated
# again), on the fit's own source when no data are given; rows given in
# place of a formula are folded in with the fit's own, and the model is
# fitted to all of them from glm's own start for the combined rows (the
# family's initialize), so a degenerate first part (a file sorted by the
# response) cannot lead the iterations astray.

#' Refits and model selection of a foldglm fit
#'
#' @description
#' \code{update} refits where \code{glm}'s \code{update} refits: a new
#' formula, \code{data =} or other arguments of \code{\link{foldglm}}
#' change the fit's call, which is evaluated again (on the source the fit
#' read when no data are given). Rows given in place of a formula are
#' folded in with the fit's own, and the model is fitted to all of them.
#' \code{drop1}, \code{add1}, \code{extractAIC} and so \code{stats::step}
#' give what they give for a \code{glm} fit on the same rows.
#' @param object,fit a \code{"foldglm"} fit.
#' @param formula. a new formula (\code{. ~ . - x}, or a string such as
#'   \code{step} gives); or, in its place, rows to fold in (a data frame, a
#'   file, any source \code{foldglm} reads).
#' @param ... for \code{update}, named arguments of \code{foldglm} to change
#'   (\code{family =}, \code{weights =}, \code{subset =}, ...); for the
#'   others not used: an argument given here is an error.
#' @param data for \code{update}, the rows to refit on; for \code{drop1} and
#'   \code{add1}, the fit's rows again when the fit does not keep its source
#'   (a data frame fit) and its call's data cannot be found.
#' @param start starting coefficients: for a refit, as \code{foldglm} takes
#'   them; when rows are folded in, by default the family's start on all
#'   rows (as \code{glm} starts), which a degenerate first part (a file
#'   sorted by the response) cannot lead astray.
#' @param control,chunk_rows,cluster,progress as for \code{foldglm}.
#' @param evaluate whether to evaluate the refit (\code{FALSE} returns the
#'   call, as \code{update} of a glm does).
#' @param scope,scale,k as for \code{drop1}, \code{add1} and
#'   \code{extractAIC} of a \code{glm} fit.
#' @param test \code{"none"}, \code{"LRT"} (or \code{"Chisq"}) or
#'   \code{"F"}; \code{"Rao"} is not available and is an error.
#' @param trace passed by \code{stats::step}; not used.
#' @details
#' Each submodel of \code{drop1} and \code{add1} is an IRLS fit over passes
#' of the fit's rows: the columns of the fit's model (for \code{add1}, of
#' the model with every term of the scope, described once), read through
#' one reader for all submodels, so a file is parsed once and the later
#' passes read the pass cache. Every pass checks that it reads the fitted
#' rows. Each submodel starts from the family's start, as \code{glm.fit}
#' does, and costs one pass per iteration. The tables carry the number of
#' passes made as the attribute \code{"passes"}.
#' @return
#' \code{update}: a \code{"foldglm"} fit (or a call);
#' \code{drop1}, \code{add1}: tables of class \code{"anova"} as for a glm;
#' \code{extractAIC}: the equivalent degrees of freedom and the AIC.
#' @examples
#' d <- datasets::mtcars
#' fit <- foldglm(am ~ wt + hp + qsec, d, binomial())
#' drop1(fit, test = "LRT")
#' formula(step(fit, trace = 0))
#' coef(update(fit, . ~ . - qsec))
#' @order 1
#' @export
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
