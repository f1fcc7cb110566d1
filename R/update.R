# update(): rows given in place of a formula (a data frame, a file, any
# source foldlm() reads) are folded into a copy of the fit; a formula gives
# another model: a submodel of the fit (terms removed) comes from the factor
# alone, any other formula is refitted on `data =`, or without it on the
# data the fit's call names (a data frame, file or source, read again);
# `data =` alone refits the same formula on those rows, as update() of an lm
# fit does.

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
