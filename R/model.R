# The model description: what lm() fixes from the whole data (terms and the
# bases of data-dependent terms, the classes of the variables, factor levels
# and contrasts, the model matrix's columns), fixed here for data that may
# arrive chunk by chunk.
#
# For the rest of the package (GLM fits, second passes over the data):
#
#   request <- model_request(formula, weights = quote(w), offset = NULL, subset = NULL,
#                      na.action = NULL, contrasts = NULL, xlev = NULL, env)
#       What the call says.  weights, offset and subset are expressions
#       evaluated in each chunk (with env as enclosure), as lm() evaluates
#       them in `data`; an expression giving a one-sided formula (~ w) means
#       its right-hand side.
#   model <- describe_model(request, data, chunk_rows)
#       One pass over a source (or the data frame itself) that discovers the
#       factor levels and fixes the data-dependent bases as foldlm() does:
#       from the whole frame for a data frame, from the first chunk otherwise
#       (with the warning foldlm() gives).  The result is in lm()'s coding.
#   design <- model_design(model, chunk, where, extras = NULL)
#       One chunk of raw data as list(x, y, w, offset, dropped, rows): x has
#       exactly the columns model$colnames (lm()'s coding), rows with missing
#       values dropped (counted in `dropped`, `rows` the kept chunk rows or
#       NULL), subset applied, classes checked against the model's first.
#       extras = list(weights =, offset =, subset =) gives vectors for the
#       chunk's rows in place of the request's expressions.
#   design_for_fit(fit, chunk, where) (R/foldlm.R) does the same for a fit.
#
# How the coding is fixed.  A data frame in memory is described whole, so
# its model matrix is built once in lm()'s coding and folded as it is.  A
# stream is folded in an indicator coding that grows: every factor is coded
# by one column per level seen so far (plus one column that never occurs
# while a single level has been seen, so the factor has a coding); a new
# level adds columns that are zero on all earlier rows, so the factor gains
# zero rows and columns and stays triangular.  poly() and scale() are folded
# as powers of their variable, with the power sums kept.  At the end each
# term's columns in lm()'s coding are an exact linear map of its folded
# columns (Kronecker products of the variables' maps: contrast matrices,
# the basis polynomials), and the mapped factor is folded once more to
# restore the triangle.  Indicators span every coding lm() can choose, so
# the map exists for any formula.  Indicator columns that are combinations
# of others (a factor's first level seen, in a term whose margin without
# that factor is also a term) are not folded: they are the margin's column
# less the other levels' columns, which the map applies at the end, so a
# hierarchical model folds as many columns as lm()'s coding has.

# The code is split by step: this file holds what the call says;
# model_start.R the model fixed by the first chunk (or the whole frame);
# model_chunk.R one chunk's model frame; model_levels.R the levels found while
# streaming and the final coding; model_design.R the model matrices;
# model_maps.R the maps between codings; model_describe.R a whole source
# described in one pass; model_bases.R poly() and scale() from every row.

# The level that never occurs, which keeps every grown factor at two levels
# or more.
unseen_level <- ".tolvane.unseen."

# --- what the call says -------------------------------------------------------

model_request <- function(formula, weights = NULL, offset = NULL, subset = NULL,
                       na.action = NULL, contrasts = NULL, xlev = NULL,
                       env = environment(formula)) {
  list(formula = formula, weights = weights, offset = offset, subset = subset,
       na_action = check_na_action(na.action), contrasts = check_contrasts_arg(contrasts),
       xlev = xlev, env = if (is.null(env)) parent.frame() else env)
}

check_na_action <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  known <- c("na.omit", "na.exclude", "na.fail")
  if (is.function(na.action)) {
    for (name in known) if (identical(na.action,
                                      get(name, envir = asNamespace("stats")))) return(name)
    arg_fail("na.action", "must be na.omit, na.exclude or na.fail")
  }
  if (!is.character(na.action) || length(na.action) != 1L || !na.action %in% known) {
    arg_fail("na.action", "must be na.omit, na.exclude or na.fail")
  }
  na.action
}

check_contrasts_arg <- function(contrasts) {
  if (is.null(contrasts)) return(NULL)
  if (!is.list(contrasts) || is.null(names(contrasts)) || any(!nzchar(names(contrasts)))) {
    arg_fail("contrasts", "must be a named list, like list(g = \"contr.sum\")")
  }
  contrasts
}

# Evaluates a weights, offset or subset expression in a chunk, as lm()
# evaluates it in `data`.
eval_extra <- function(expr, env, chunk, what = "weights") {
  value <- eval(expr, chunk, env)
  if (inherits(value, "formula")) {
    if (length(value) != 2L) arg_fail(what, "as a formula must be one-sided, like ~ w")
    value <- eval(value[[2L]], chunk, environment(value))
  }
  value
}

# The extras of a data frame, evaluated once on the whole frame: vectors
# that later slices (partitions) cut by rows.  Also says which expressions
# can be evaluated again in other data (for update()).
frame_extras <- function(request, data) {
  out <- list()
  for (what in c("weights", "offset", "subset")) {
    expr <- request[[what]]
    if (is.null(expr)) next
    value <- tryCatch(eval_extra(expr, request$env, data, what), error = function(e) {
      abort_like(e, sprintf("'%s': %s", what, conditionMessage(e)))
    })
    if (is.null(value)) next
    out[[what]] <- check_extra_vector(what, value, nrow(data), "data")
  }
  out
}

check_extra_vector <- function(what, value, n, where) {
  if (what == "subset") {
    if (is.logical(value) && length(value) == n) return(!is.na(value) & value)
    if (is.numeric(value) && where == "data") {
      keep <- logical(n)
      keep[value[!is.na(value)]] <- TRUE
      if (any(value < 0, na.rm = TRUE)) keep <- !logical(n) & !(seq_len(n) %in% -value)
      return(keep)
    }
    abort_data(sprintf("%s: 'subset' must give one TRUE or FALSE per row (%d), not %s of length %d",
                       where, n, class(value)[1L], length(value)))
  }
  if (!is.numeric(value) || is.factor(value) || !is.null(dim(value))) {
    if (what == "weights") {
      arg_fail("weights", "must be a numeric vector or a one-sided formula like ~ w")
    }
    arg_fail(what, "must be a numeric vector")
  }
  if (length(value) != n) {
    if (where == "data") {
      arg_fail(what,
               sprintf("must have one value per row of 'data' (%d), not %d", n, length(value)))
    }
    abort_data(sprintf(paste("%s: '%s' gives %d values for %d rows; with a source read in chunks",
                             "give a column name (%s = w) or a formula (~ w)"),
                       where, what, length(value), n, what))
  }
  if (what == "weights") check_weight_values(value)
  as.double(value)
}

# Whether an expression can be evaluated again in new rows: a formula, or an
# expression in the data's columns only.
reusable_extra <- function(expr, env, data) {
  if (is.null(expr)) return(TRUE)
  value <- tryCatch(eval(expr, env), error = function(e) NULL)
  if (inherits(value, "formula")) return(TRUE)
  vars <- all.vars(expr)
  is.data.frame(data) && length(vars) > 0L && all(vars %in% names(data))
}
