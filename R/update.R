# update(): rows given in place of a formula (a data frame, a file, any
# source foldlm() reads) are folded into a copy of the fit; a formula gives
# another model: a submodel of the fit (terms removed) comes from the factor
# alone, any other formula is refitted on `data =`, or without it on the
# data the fit's call names (a data frame, file or source, read again);
# `data =` alone refits the same formula on those rows, as update() of an lm
# fit does.

#' More rows, a submodel, or a refit of a foldlm fit
#'
#' @description
#' \code{update(fit, more_rows)} folds more rows into a copy of the fit.
#' \code{update(fit, formula.)} gives another model: a submodel (terms
#' removed) is computed from the fit's factor alone, with no data; any other
#' formula is refitted on \code{data =}, or without it on the data the fit's
#' call names (a data frame, file or source, read again), as \code{update}
#' of an \code{lm} fit evaluates its call. \code{update(fit, data = d)} refits
#' the fit's own formula on \code{d}, as \code{update} of an \code{lm} fit
#' does.
#' @param object a \code{"foldlm"} fit.
#' @param formula. either rows to fold in (a data frame, a CSV path or
#'   connection, a DBI result set, a chunk function, or for a fit from
#'   \code{\link{foldlm.fit}} a matrix of predictors) or a formula (or a
#'   string holding one, such as \code{"~ . - x"}) changing the model, as
#'   for \code{\link{update.formula}}.
#' @param ... arguments of the fit's call given again (\code{subset},
#'   \code{offset}, \code{na.action}, \code{contrasts}, \code{xlev},
#'   \code{tol}, \code{cluster}, \code{threads}, \code{timeout}): the fit is
#'   refitted with them on its own data (or \code{data}), and they are
#'   evaluated there as the fit's were, as \code{update} of an \code{lm} fit
#'   does (\code{update(fit, subset = rank != "Prof")}). Any other argument
#'   is an error.
#' @param data rows to refit on, for a formula that is not a submodel of the
#'   fit (by default the data of the fit's call) or to refit the same
#'   formula on other rows.
#' @param weights weights of the new rows (for folding) or of the refit.
#' @param chunk_rows rows read at a time from the rows or data.
#' @param y for a fit from \code{foldlm.fit}, the responses of the new rows.
#' @param evaluate if \code{FALSE}, a call that gives the result when
#'   evaluated (as \code{\link{step}} asks for).
#' @param read,progress the reader's settings for a delimited text file
#'   (\code{\link{read_options}}) and whether to show a progress bar, as for
#'   \code{\link{foldlm}}.
#' @details
#' A formula is a submodel when its model matrix is a selection of the fit's
#' columns: the same names and the same coding, as when terms are removed
#' while the terms they are marginal to stay. Its fit deletes the other
#' columns from the factor \eqn{R} and restores triangular form with
#' \code{\link{rstrup}}; the part of the transformed response that falls
#' below the new triangle is added to the residual sum of squares. Columns
#' aliased in the submodel are found as the fit finds them. A submodel is
#' fitted to the rows the fit used (rows dropped for a missing value in a
#' removed variable stay dropped), and rows folded into it later are folded
#' into the full model behind it. A formula that adds a variable, changes
#' the response or recodes a factor (removing the intercept with factors in
#' the model) is refitted: on \code{data =}, or else on what the fit's call
#' names as its data, evaluated where \code{update} is called (or where the
#' fit's formula was made). Without \code{data =} it is an error, that says
#' so, when those data cannot be found, or when the fit holds rows folded
#' in by \code{update(fit, more_rows)} or \code{merge} beyond them, or when
#' they hold another number of rows than the fit read.
#'
#' Neither form changes \code{object}.
#' @return
#' A \code{"foldlm"} fit, or a call if \code{evaluate = FALSE}.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{drop1.foldlm}}, \code{\link{step}}
#' @examples
#' fit <- foldlm(mpg ~ wt + hp + qsec + factor(am), mtcars[1:20, ])
#' fit <- update(fit, mtcars[21:32, ])          # fold more rows
#' sub <- update(fit, . ~ . - qsec)             # from the factor, no data
#' all.equal(coef(sub), coef(lm(mpg ~ wt + hp + factor(am), mtcars)))
#' bigger <- update(fit, . ~ . + disp, data = mtcars)   # a refit
#' coef(bigger)
#' small <- foldlm(mpg ~ wt, mtcars)
#' coef(update(small, . ~ . + hp))              # refitted on mtcars again
#' @keywords regression
#' @export
update.foldlm <- function(object, formula., ..., data,  # nolint: object_name_linter.
                          weights = NULL, chunk_rows = 100000L,
                          y = NULL, evaluate = TRUE, read = NULL, progress = NULL) {
  if (!missing(chunk_rows)) chunk_rows <- check_chunk_rows(chunk_rows)
  has_rows <- !missing(formula.) && !is_formula_arg(formula.)
  has_formula <- !missing(formula.) && !has_rows
  has_data <- !missing(data)
  # Arguments of the fit's call given again (subset = rank != "Prof") refit
  # with them, unevaluated, so that they are evaluated in the data as the
  # fit's own were (as update() of an lm fit does).
  extras <- as.list(match.call(expand.dots = FALSE)$...)
  given <- if (is.null(names(extras))) rep("", length(extras)) else names(extras)
  changes <- extras[given %in% refit_arguments]
  extras <- extras[!given %in% refit_arguments]
  if (length(extras)) {
    abort_argument(sprintf("update(): unused argument%s %s", if (length(extras) > 1L) "s" else "",
                           paste(sQuote(if (is.null(names(extras))) "" else names(extras), FALSE),
                                 collapse = ", ")))
  }
  if (length(changes) && has_rows) {
    arg_fail(names(changes)[1L], "cannot be given with rows to fold in: refit with data = instead")
  }
  if (has_rows) {
    if (has_data) {
      arg_fail("data", paste("cannot be given with rows to fold in: give the rows",
                             "(update(fit, more_rows)) or a refit (update(fit, data = new_data)),",
                             "not both"))
    }
    fit <- update_full(object, function(full) {
      fold_more(full, formula., weights = weights, chunk_rows = chunk_rows, y = y,
                read = read, progress = progress)
    })
    # Its call's data no longer hold all its rows (see find_call_data()).
    fit$more_rows <- TRUE
    return(if (evaluate) fit else call_returning(fit))
  }
  if (!has_formula && !has_data && !length(changes)) {
    arg_fail("data", "is missing: give rows to fold in, a formula, or data = rows to refit on")
  }
  if (is.null(object$terms)) {
    arg_fail("formula.", "cannot be given for a foldlm.fit() fit, which has no formula")
  }
  f <- if (has_formula) {
    stats::update.formula(stats::formula(object), as_formula_arg(formula.))
  } else {
    stats::formula(object)
  }
  call_data <- NULL
  if (!has_data && !length(changes)) {
    sub <- submodel_fit(object, f)
    # A model with more terms: from the full fit, or the scope fit add1() made.
    if (inherits(sub, "no_submodel") && !is.null(object$full)) {
      wider <- submodel_fit(object$full, f)
      if (!inherits(wider, "no_submodel")) sub <- wider
    }
    if (inherits(sub, "no_submodel")) sub <- cached_scope_submodel(object, f) %||% sub
    if (!inherits(sub, "no_submodel")) return(if (evaluate) sub else call_returning(sub))
    # Otherwise the call's data are read again, as update() of an lm fit
    # evaluates its call: the data frame, file or source it names.
    call_data <- find_call_data(object, f, attr(sub, "reason"), parent.frame())
  }
  # A refit, as update() of an lm fit: the fit's call with the new formula
  # and data, evaluated where update() was called.
  call <- object$call
  if (is.null(call)) abort_argument("update(): the fit keeps no call to refit")
  call$formula <- f
  if (has_data) call$data <- substitute(data)
  for (name in names(changes)) call[name] <- list(changes[[name]])
  if (!missing(weights)) call$weights <- substitute(weights)
  if (!missing(chunk_rows)) call$chunk_rows <- chunk_rows
  if (!missing(read)) call$read <- read
  if (!missing(progress)) call$progress <- progress
  if (!evaluate) return(call)
  if (is.null(call_data)) return(eval(call, parent.frame()))
  # The call's data, read again, keep their expression in the new fit's call.
  call$data <- call_data$value
  fit <- eval(call, parent.frame())
  fit$call$data <- call_data$expr
  # They must be the rows the fit read (not those of a fit grown since, or
  # data changed since): the same count of rows read.
  before <- fit_rows_print(object)[["read"]]
  after <- fit_rows_print(fit)[["read"]]
  if (!is.null(before) && !is.null(after) && before != after) {
    abort_argument(sprintf(paste("update(): the fit's data (%s) hold %.0f rows now, but the fit",
                                 "read %.0f: give data = (the rows to refit on)"),
                           deparse1(call_data$expr), after, before))
  }
  fit
}

# The data a refit on the fit's own rows reads: what the call's `data`
# names, where update() was called or else where the formula was made (as
# the fit found it), evaluated once; an error saying to give data = when
# neither finds it.
find_call_data <- function(object, f, reason, env) {
  expr <- object$call$data
  if (isTRUE(object$more_rows)) {
    abort_argument(sprintf(paste("update(): the model %s is not a submodel of the fit (%s),",
                                 "and the fit holds rows folded in by update() or merge()",
                                 "beyond its call's data: give data = (all its rows) to refit it"),
                           paste(deparse(f), collapse = " "), reason))
  }
  for (where in list(env, environment(object$terms))) {
    if (is.null(expr) || is.null(where)) break
    value <- tryCatch(list(eval(expr, where)), error = function(e) NULL)
    if (!is.null(value)) return(list(expr = expr, value = value[[1L]]))
  }
  abort_argument(sprintf(paste("update(): the model %s is not a submodel of the fit (%s), so it",
                               "cannot be computed from the fit's factor, and the fit's data (%s)",
                               "cannot be found to refit it: give data = (a data frame, file or",
                               "source)"),
                         paste(deparse(f), collapse = " "), reason,
                         if (is.null(expr)) "none in its call" else deparse1(expr)))
}

# The arguments of foldlm() that update() passes on to a refit.
refit_arguments <- c("subset", "offset", "na.action", "contrasts", "xlev", "tol", "cluster",
                     "threads", "timeout", "retries")

# A formula, or a string holding one ("~ . - x", as step() gives).
is_formula_arg <- function(x) {
  inherits(x, "formula") ||
    (is.character(x) && length(x) == 1L && !is.na(x) && grepl("~", x, fixed = TRUE) &&
       !file.exists(x))
}

as_formula_arg <- function(x) if (is.character(x)) stats::as.formula(x) else x

# A call that evaluates to `value` (for evaluate = FALSE: step() evaluates
# the call it gets back).
call_returning <- function(value) as.call(list(function() value))

# Changes the full model behind a fit; a submodel is cut again from the new
# full fit (whose columns may have grown with new factor levels).
update_full <- function(object, change) {
  if (is.null(object$full)) return(change(object))
  full <- change(object$full)
  sub <- submodel_fit(full, stats::formula(object$terms))
  if (inherits(sub, "no_submodel")) {
    abort_data(sprintf(paste("update(): after the new rows the model %s is no longer a submodel",
                             "of %s (%s): refit it with data ="),
                       paste(deparse(stats::formula(object$terms)), collapse = " "),
                       paste(deparse(stats::formula(full$terms)), collapse = " "),
                       attr(sub, "reason")))
  }
  sub$call <- object$call
  sub
}

# merge() of submodels: their full fits merged, and the submodel cut again
# from the merged factor.  Both must be the same submodel.
merge_submodels <- function(x, y) {
  fx <- stats::formula(x$terms)
  if (!identical(deparse(fx), deparse(stats::formula(y$terms)))) {
    abort_argument(sprintf("cannot merge fits of different models: %s and %s",
                           paste(deparse(fx), collapse = " "),
                           paste(deparse(stats::formula(y$terms)), collapse = " ")))
  }
  sub <- update_full(if (is.null(x$full)) y else x, function(full) {
    merge(full_fit(x), full_fit(y))
  })
  sub
}
