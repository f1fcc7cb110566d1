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
    for (name in known) if (identical(na.action, get(name, envir = asNamespace("stats")))) return(name)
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
      arg_fail(what, sprintf("must have one value per row of 'data' (%d), not %d", n, length(value)))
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

# --- the model fixed by the first chunk (or the whole frame) ------------------

# Character or factor columns named in xlev become factors with those
# levels before anything is evaluated, so C(g, ...) and the like work on
# sources that give strings; a value outside the levels is an error.
prepare_chunk <- function(request, chunk, where) {
  xlev <- request$xlev
  for (col in intersect(names(xlev), names(chunk))) {
    vals <- chunk[[col]]
    if (!(is.character(vals) || is.factor(vals))) next
    levs <- xlev[[col]]
    levs <- unique(as.character(if (is.factor(levs)) levels(levs) else levs))
    levs <- levs[!is.na(levs)]  # as factor()'s exclude = NA
    if (is.factor(vals) && identical(levels(vals), levs)) next
    # factor(chr, levels = levs) is match(chr, levs) with the attributes set;
    # one match() gives both the codes and the values outside the levels.
    chr <- as.character(vals)
    codes <- match(chr, levs)
    lost <- is.na(codes) & !is.na(chr)
    if (any(lost)) {
      abort_data(sprintf("%s: factor %s has new level %s, not among the levels given by 'xlev' (row %d)",
                         where, col, chr[which(lost)[1L]], which(lost)[1L]))
    }
    ordered <- is.ordered(vals) || is.ordered(xlev[[col]])
    f <- structure(codes, levels = levs, class = if (ordered) c("ordered", "factor") else "factor")
    if (!is.null(attr(vals, "contrasts"))) attr(f, "contrasts") <- attr(vals, "contrasts")
    chunk[[col]] <- f
  }
  chunk
}

# A model frame with every row (missing values kept).  A term evaluated
# in a chunk sees only that chunk's rows: relevel(factor(g), "c") fails on a
# chunk without "c", where lm() on all rows works, and the error says how
# to write it so that it does not need them.
model_frame_all <- function(formula, chunk, where) {
  tryCatch(stats::model.frame(formula, chunk, na.action = stats::na.pass),
           error = function(e) {
             hint <- if (!identical(where, "data") && grepl("level", conditionMessage(e))) {
               paste0(" (a chunk holds only some of the rows: where a term needs every level",
                      " of a factor, as relevel() does, write the factor plainly and give its",
                      " levels in the order wanted with 'xlev')")
             }
             abort_like(e, sprintf("%s: %s%s", where, conditionMessage(e), if (is.null(hint)) "" else hint))
           })
}

start_model <- function(request, chunk, where, whole, mf = NULL) {
  if (is.null(mf)) mf <- model_frame_all(request$formula, chunk, where)
  terms <- attr(mf, "terms")
  vars <- names(mf)
  exprs <- as.list(attr(terms, "variables"))[-1L]
  response <- attr(terms, "response")
  offsets <- attr(terms, "offset")
  factors <- list()
  for (i in setdiff(seq_along(vars), c(response, offsets))) {
    col <- mf[[i]]
    if (is.factor(col) || is.character(col) || is.logical(col)) {
      factors[[vars[i]]] <- list(expr = exprs[[i]],
                                 inputs = intersect(all.vars(exprs[[i]]), names(chunk)),
                                 logical = is.logical(col))
    }
  }
  lm_terms <- terms
  moments <- list()
  note <- NULL
  fixed_bases <- character()
  if (!whole) {
    check_row_factors(factors, chunk, mf, request$env, where)
    changed <- data_dependent(request$formula, chunk, terms)
    if (any(changed)) {
      raw <- raw_coding_terms(terms, chunk, request$env, which(changed))
      moments <- raw$moments
      if (length(moments)) {
        terms <- raw$terms
        mf <- model_frame_all(terms, chunk, where)
      }
      rest <- changed & !vapply(exprs, deparse1, "") %in% names(moments)
      note <- basis_note(exprs[rest])
      fixed_bases <- vapply(exprs[rest], deparse1, "")
    }
  } else {
    # A data frame fixes every basis from its rows: rows folded in later
    # (update) keep it.
    head <- chunk[seq_len(min(nrow(chunk), 50L)), , drop = FALSE]
    fixed_bases <- vapply(exprs[data_dependent(request$formula, head, terms)], deparse1, "")
  }
  template <- mf[seq_len(min(1L, nrow(mf))), , drop = FALSE]
  classes <- vapply(mf, stats::.MFclass, "")
  model <- list(request = request,
                terms = terms,
                lm_terms = lm_terms,
                moments = moments,
                classes = classes,
                factors = factors,
                template = template,
                intercept = attr(terms, "intercept") == 1L,
                weighted = !is.null(request$weights),
                has_offset = length(offsets) > 0L || !is.null(request$offset),
                xlev = resolve_xlev(request$xlev, factors, request$env))
  model$basis_note <- note
  model$fixed_bases <- fixed_bases
  model
}

# A factor made from the data whose levels depend on the rows it is made
# from (cut(x, 3) takes its breaks from the range of x) would be coded by
# each chunk in its own way, into a model that is lm()'s on no data.  Such a
# variable labels a row differently in part of the first chunk than in the
# whole of it.
check_row_factors <- function(factors, chunk, mf, env, where) {
  n <- nrow(chunk)
  if (n < 2L) return(invisible())
  halves <- list(seq_len(n %/% 2L), seq.int(n %/% 2L + 1L, n))
  for (v in names(factors)) {
    f <- factors[[v]]
    if (!is.call(f$expr) || !length(f$inputs)) next
    labels <- as.character(if (is.null(mf)) eval(f$expr, chunk, env) else mf[[v]])
    for (rows in halves) {
      part <- tryCatch(eval(f$expr, chunk[rows, , drop = FALSE], env), error = function(e) NULL)
      if (is.null(part) || NROW(part) != length(rows) || !is.null(dim(part))) next
      if (!identical(as.character(part), labels[rows])) row_factor_fail(v, where)
    }
  }
  invisible()
}

row_factor_fail <- function(v, where) {
  abort_data(sprintf(paste("%s: the levels of %s depend on the rows they are made from, so each",
                           "chunk would code them its own way; give them explicitly (for cut(),",
                           "breaks = c(...)), make the factor before fitting, or fit a data frame",
                           "in memory without a cluster"), where, v))
}

# xlev keyed by the model's variable (as in fit$xlevels: "g", "factor(Month)")
# or by the data column such a variable is made from ("Month").  Names used
# by no factor of the model are reported, never shifted onto other factors.
resolve_xlev <- function(xlev, factors, env) {
  if (is.null(xlev)) return(list())
  out <- list()
  used <- logical(length(xlev))
  for (k in seq_along(xlev)) {
    key <- names(xlev)[k]
    levs <- xlev[[k]]
    ordered <- is.ordered(levs)
    if (is.factor(levs)) levs <- levels(levs)
    levs <- unique(as.character(levs))
    if (key %in% names(factors)) {
      out[[key]] <- list(levels = levs, base = factor(levs, levels = levs, ordered = ordered))
      used[k] <- TRUE
      next
    }
    for (v in names(factors)) {
      if (identical(factors[[v]]$inputs, key) && is.null(out[[v]])) {
        raw <- stats::setNames(list(factor(levs, levels = levs, ordered = ordered)), key)
        base <- tryCatch(eval(factors[[v]]$expr, raw, env), error = function(e) NULL)
        out[[v]] <- list(levels = if (is.factor(base)) levels(base) else levs, base = base)
        used[k] <- TRUE
      }
    }
  }
  if (!all(used)) {
    tolvane_warn(sprintf("'xlev' names %s, which %s no factor of the model; %s ignored (the model's factors: %s)",
                         paste(sQuote(names(xlev)[!used], FALSE), collapse = ", "),
                         if (sum(!used) == 1L) "is" else "are",
                         if (sum(!used) == 1L) "it is" else "they are",
                         if (length(factors)) paste(names(factors), collapse = ", ") else "none"), "argument")
  }
  out
}

# Which variables have a basis that depends on the data (poly, scale, ns,
# bs, ...): their predvars change when the data change.
data_dependent <- function(formula, chunk, terms) {
  pv <- as.list(attr(terms, "predvars"))[-1L]
  vars <- as.list(attr(terms, "variables"))[-1L]
  changed <- !mapply(identical, pv, vars)
  if (!any(changed)) return(changed)
  doubled <- chunk
  for (col in names(chunk)) {
    if (is.numeric(chunk[[col]]) && is.null(dim(chunk[[col]]))) doubled[[col]] <- chunk[[col]] * 2
  }
  pv2 <- tryCatch(suppressWarnings(as.list(attr(attr(
    stats::model.frame(formula, doubled, na.action = stats::na.pass), "terms"), "predvars"))[-1L]),
    error = function(e) NULL)
  if (length(pv2) == length(pv)) changed <- changed & !mapply(identical, pv, pv2)
  changed
}

# The warning given when such a basis comes from a first chunk.
basis_note <- function(exprs) {
  if (!length(exprs)) return(NULL)
  sprintf(paste("the basis of %s is fixed from the first chunk, where lm() on all the",
                "data would fix it from every row; give it explicitly (ns(x, knots = ,",
                "Boundary.knots = ), bs(x, knots = , Boundary.knots = )) or fit a data",
                "frame in memory"),
          paste(vapply(exprs, deparse1, ""), collapse = ", "))
}

# --- one chunk's rows -----------------------------------------------------------

# The chunk's model frame (rows kept by subset and na.action), response,
# weights and offset.  Column classes are checked first, before anything
# is built from them.
chunk_frame <- function(model, chunk, where, extras = NULL, mf = NULL) {
  if (is.null(mf)) mf <- model_frame_all(model$terms, chunk, where)
  check_chunk_classes(model, mf, where)
  n <- nrow(mf)
  request <- model$request
  extra <- function(what) {
    if (!is.null(extras[[what]])) return(extras[[what]])
    if (is.null(request[[what]])) return(NULL)
    value <- tryCatch(eval_extra(request[[what]], request$env, chunk, what), error = function(e) {
      abort_like(e, sprintf("%s: '%s': %s", where, what, conditionMessage(e)))
    })
    if (is.null(value)) NULL else check_extra_vector(what, value, n, where)
  }
  keep <- extra("subset")
  w <- extra("weights")
  if (!is.null(w) && !is.null(keep)) check_weight_values(w[keep])
  offset <- stats::model.offset(mf)
  extra_offset <- extra("offset")
  if (!is.null(extra_offset)) offset <- if (is.null(offset)) extra_offset else offset + extra_offset
  # Most chunks have no missing value, which anyNA() sees column by column
  # without complete.cases()' pass over every row of every column.
  ok <- if (all(vapply(mf, is.atomic, NA)) && !anyNA(mf, recursive = TRUE)) {
    rep.int(TRUE, n)
  } else {
    stats::complete.cases(mf)
  }
  if (!is.null(w)) ok <- ok & !is.na(w)
  if (!is.null(offset)) ok <- ok & !is.na(offset)
  missing_rows <- !ok
  if (!is.null(keep)) {
    missing_rows <- missing_rows & keep
    ok <- ok & keep
  }
  if (request$na_action == "na.fail" && any(missing_rows)) {
    abort_data(sprintf("%s: missing values in object (row %d) and na.action is na.fail", where,
                       which(missing_rows)[1L]))
  }
  all_ok <- all(ok)
  if (!all_ok) {
    mf <- mf[ok, , drop = FALSE]
    if (!is.null(w)) w <- w[ok]
    if (!is.null(offset)) offset <- offset[ok]
  }
  # A GLM's family reads the response as it comes (two columns, a factor)
  # and checks it itself: request$any_response.
  any_response <- isTRUE(request$any_response)
  # The response column itself, as model.response() finds it, without the
  # row names it would attach (turning them into strings costs more per
  # chunk than building the model matrix).
  y <- if (any_response || attr(attr(mf, "terms"), "response") == 1L) mf[[1L]]
  if (!any_response && !is.null(dim(y))) y <- stats::model.response(mf)
  if (!any_response && is.matrix(y)) abort_data(sprintf("%s: the response must be a single numeric variable", where))
  # A response of missing values only is read as logical; its rows are gone.
  if (!any_response && nrow(mf) == 0L && is.logical(y)) y <- numeric()
  # A logical response is 0/1, as lm() fits it.
  if (!any_response && is.logical(y) && is.null(dim(y))) y <- as.double(y)
  if (!any_response && (!is.numeric(y) || is.factor(y))) abort_data(sprintf("%s: the response must be numeric", where))
  rows <- if (!all_ok) which(ok)
  if (!is.null(offset) && any(!is.finite(offset))) {
    bad <- which(!is.finite(offset))[1L]
    abort_data(sprintf("%s: the offset holds a non-finite value (row %d)", where,
                       if (is.null(rows)) bad else rows[bad]))
  }
  list(mf = mf, y = if (any_response) y else as.double(y), w = if (!is.null(w)) as.double(w), offset = offset,
       dropped = sum(missing_rows), rows = rows, read = n)
}

# Like lm()'s .checkMFClasses, for every chunk after the first: a column of
# another type is an error before any model matrix is built from it.  A
# factor and a character column are the same to a model (a database gives
# one, a data frame the other); so are an ordered and a plain factor; a
# column holding nothing but missing values fits any type.
check_chunk_classes <- function(model, mf, where) {
  old <- model$classes
  if (is.null(old)) return(invisible())
  new <- vapply(mf, stats::.MFclass, "")
  common <- intersect(names(old), names(new))
  norm <- function(cl) {
    cl[cl %in% c("ordered", "character")] <- "factor"
    cl
  }
  wrong <- common[norm(old[common]) != norm(new[common])]
  wrong <- wrong[!vapply(wrong, function(v) all(is.na(mf[[v]])), NA)]
  if (length(wrong)) {
    v <- wrong[1L]
    abort_data(sprintf(paste("%s: variable '%s' was fitted with type \"%s\" but type \"%s\" was",
                             "supplied; give the column the same type in every chunk"),
                       where, v, old[[v]], new[[v]]))
  }
  invisible()
}

# --- factor levels ------------------------------------------------------------

# What is known of each factor's levels: the values seen in rows that are
# folded (in the order they were seen), and what lm() would have taken as
# the variable's levels before dropping unused ones.  For a variable made
# from data columns, one row of those columns is kept for each value the
# variable takes (`distinct`, its values in `labels`, in the order first
# seen), so the levels can be made at the end exactly as lm() makes them
# from all rows (factor(Month) sorts numbers as numbers), with memory
# bounded by the number of levels: factor(x > 0) keeps two rows of x, not
# every value of x.  A variable made row by row from its inputs (which
# check_row_factors asks of the first chunk) has the same levels made from
# those rows as from all rows.  A logical variable always has the levels
# FALSE and TRUE and keeps nothing.
new_levels <- function(model) {
  lapply(model$factors, function(f) list(seen = character(), distinct = NULL, labels = character(),
                                         declared = character(), raw_contrasts = list()))
}

observe_distinct <- function(levels, model, chunk, mf) {
  for (v in names(model$factors)) {
    f <- model$factors[[v]]
    lv <- levels[[v]]
    if (f$logical) next
    # Levels given by xlev are the levels (factor_base): no need to collect.
    if (!is.null(model$xlev[[v]])) next
    if (length(f$inputs)) {
      labels <- as.character(mf[[v]])
      fresh <- which(!duplicated(labels) & !labels %in% lv$labels)
      if (length(fresh)) {
        u <- chunk[fresh, f$inputs, drop = FALSE]
        lv$distinct <- if (is.null(lv$distinct)) u else rbind(lv$distinct, u)
        lv$labels <- c(lv$labels, labels[fresh])
      }
      for (col in f$inputs) {
        ctr <- attr(chunk[[col]], "contrasts")
        if (!is.null(ctr) && is.null(lv$raw_contrasts[[col]])) lv$raw_contrasts[[col]] <- ctr
      }
    } else {
      col <- mf[[v]]
      lv$declared <- union(lv$declared, if (is.factor(col)) levels(col) else unique(as.character(col)))
    }
    levels[[v]] <- lv
  }
  levels
}

# Values of each factor in the rows kept; new ones are appended to `seen`.
# A value outside the levels given by xlev is an error naming the chunk.
observe_seen <- function(levels, model, mf, where) {
  for (v in names(model$factors)) {
    vals <- mf[[v]]
    u <- if (is.factor(vals)) levels(vals)[unique(as.integer(vals))] else unique(as.character(vals))
    u <- u[!is.na(u)]
    fresh <- u[!u %in% levels[[v]]$seen]
    if (length(fresh)) {
      fixed <- model$xlev[[v]]$levels
      if (!is.null(fixed) && any(!fresh %in% fixed)) {
        abort_data(sprintf("%s: factor %s has new level %s, not among the levels given by 'xlev'",
                           where, v, paste(fresh[!fresh %in% fixed], collapse = ", ")))
      }
      levels[[v]]$seen <- c(levels[[v]]$seen, fresh)
    }
  }
  levels
}

# The variable as lm() would make it from all rows: its levels before unused
# ones are dropped, whether it is ordered, and its contrasts attribute (from
# C() or contrasts<- on the data's factor).
factor_base <- function(model, levels, v) {
  f <- model$factors[[v]]
  fixed <- model$xlev[[v]]
  lv <- levels[[v]]
  from_rows <- is.null(fixed) && !is.null(lv$distinct)
  base <- if (!is.null(fixed)) {
    if (is.null(fixed$base)) factor(fixed$levels, levels = fixed$levels) else fixed$base
  } else if (from_rows) {
    raw <- lv$distinct
    for (col in names(lv$raw_contrasts)) {
      if (is.factor(raw[[col]])) attr(raw[[col]], "contrasts") <- lv$raw_contrasts[[col]]
    }
    tryCatch(eval(f$expr, raw, model$request$env), error = function(e) NULL)
  }
  if (is.null(base)) {
    from_rows <- FALSE
    base <- lv$whole
  }
  if (is.null(base)) base <- factor(lv$declared, levels = lv$declared)
  if (!is.null(fixed) && is.factor(base) && !identical(levels(base), fixed$levels)) {
    base <- factor(fixed$levels, levels = fixed$levels, ordered = is.ordered(base))
  }
  list(levels = if (is.factor(base)) levels(base) else NULL,
       character = is.character(base) && is.null(fixed),
       ordered = is.ordered(base),
       contrasts = attr(base, "contrasts"),
       from_rows = from_rows)
}

# lm()'s levels: a factor's own levels in their order without those no kept
# row has (its contrasts go with them, as model.frame() drops them, with the
# same warning); a character variable's sorted values.
final_levels <- function(model, levels) {
  out <- list()
  for (v in names(model$factors)) {
    seen <- levels[[v]]$seen
    if (model$factors[[v]]$logical) {
      out[[v]] <- list(levels = c("FALSE", "TRUE"), ordered = FALSE, contrasts = NULL)
      next
    }
    base <- factor_base(model, levels, v)
    if (base$character || is.null(base$levels)) {
      out[[v]] <- list(levels = levels(factor(seen)), ordered = FALSE, contrasts = NULL)
      next
    }
    # Made again from the distinct values of all rows, the variable must
    # have every level a chunk gave it; one it lacks came from a chunk's
    # own reading of the variable.
    if (isTRUE(base$from_rows) && any(!seen %in% base$levels)) {
      row_factor_fail(v, "the model over all rows")
    }
    levs <- base$levels[base$levels %in% seen]
    levs <- c(levs, seen[!seen %in% levs])
    ctr <- base$contrasts
    if (length(levs) < length(base$levels) && !is.null(ctr)) {
      tolvane_warn(sprintf("contrasts dropped from factor %s due to missing levels", v), "data")
      ctr <- NULL
    }
    out[[v]] <- list(levels = levs, ordered = base$ordered, contrasts = ctr)
  }
  out
}

# The model in lm()'s coding for the final levels: columns, assign and
# contrasts come from model.matrix() on a one-row frame that carries the
# levels.
final_coding <- function(model, levels, where = "the model over all rows") {
  fl <- final_levels(model, levels)
  proto <- model$template
  moment_maps <- list()
  if (length(model$moments)) {
    terms <- model$lm_terms
    pv <- attr(terms, "predvars")
    names_v <- vapply(as.list(attr(terms, "variables"))[-1L], deparse1, "")
    for (v in names(model$moments)) {
      basis <- moment_basis(model$moments[[v]])
      pv[[match(v, names_v) + 1L]] <- basis$predvar
      moment_maps[[v]] <- basis$map
      proto[[v]] <- matrix(0, nrow(proto), basis$width)
    }
    attr(terms, "predvars") <- pv
    model$terms <- terms
    model$classes <- attr(terms, "dataClasses")
    model$template <- proto
    model$moments <- list()
  }
  for (v in names(fl)) {
    if (model$factors[[v]]$logical) next
    levs <- fl[[v]]$levels
    f <- factor(levs[seq_len(min(1L, length(levs)))], levels = levs, ordered = fl[[v]]$ordered)
    if (length(f) == 0L) f <- factor(NA_character_, levels = levs)
    if (!is.null(fl[[v]]$contrasts)) attr(f, "contrasts") <- fl[[v]]$contrasts
    proto[[v]] <- f
  }
  attr(proto, "terms") <- model$terms
  x <- tryCatch(stats::model.matrix(model$terms, proto, contrasts.arg = model$request$contrasts),
                error = function(e) abort_like(e, sprintf("%s: %s", where, conditionMessage(e))))
  model$coding <- "final"
  model$final <- list(levels = lapply(fl, `[[`, "levels"), ordered = lapply(fl, `[[`, "ordered"),
                      moment_maps = moment_maps)
  model$xlevels <- stats::.getXlevels(model$terms, proto)
  model$contrasts <- attr(x, "contrasts")
  model$colnames <- colnames(x)
  model$assign <- attr(x, "assign")
  model$levels <- levels
  model
}

# --- designs ------------------------------------------------------------------

# A factor coded against given levels; a value outside them is an error.
recode_factor <- function(vals, levs, v, where, ordered = FALSE) {
  if (is.factor(vals)) {
    m <- match(levels(vals), levs)
    codes <- m[as.integer(vals)]
    lost <- !is.na(vals) & is.na(codes)
  } else {
    chr <- as.character(vals)
    codes <- match(chr, levs)
    lost <- !is.na(chr) & is.na(codes)
  }
  if (any(lost)) {
    abort_data(sprintf("%s: factor %s has new level %s, not among the fit's levels (%s)", where, v,
                       as.character(vals[which(lost)[1L]]), paste(levs, collapse = ", ")))
  }
  structure(codes, levels = levs, class = if (ordered) c("ordered", "factor") else "factor")
}

final_design <- function(model, fr, where) {
  mf <- fr$mf
  for (v in names(model$factors)) {
    if (model$factors[[v]]$logical) next
    levs <- model$final$levels[[v]]
    vals <- mf[[v]]
    if (!(is.factor(vals) && identical(levels(vals), levs))) {
      mf[[v]] <- recode_factor(vals, levs, v, where, isTRUE(model$final$ordered[[v]]))
    }
  }
  attr(mf, "terms") <- model$terms
  x <- tryCatch(stats::model.matrix(model$terms, mf, contrasts.arg = model$contrasts),
                error = function(e) abort_like(e, sprintf("%s: %s", where, conditionMessage(e))))
  observe_design(x)
  if (!identical(colnames(x), model$colnames)) {
    abort_data(sprintf("%s: the model matrix has columns %s, where the fit has %s", where,
                       paste(colnames(x), collapse = ", "), paste(model$colnames, collapse = ", ")))
  }
  design_of(fr, x)
}

design_of <- function(fr, x) {
  y <- fr$y
  if (!is.null(fr$offset)) y <- y - fr$offset
  # `read` and `response` (before the offset) make the pass's fingerprint
  # (R/fingerprint.R).
  list(x = x, y = y, w = fr$w, offset = fr$offset, dropped = fr$dropped, rows = fr$rows,
       read = fr$read, response = fr$y)
}

# The grown indicator coding of a chunk: every factor by one column per level
# seen (in the order seen), and the never-seen level last while fewer than
# two levels have been seen (its columns are zero on every row, so they
# leave the factor exactly when the second level comes).
grow_levels <- function(levels, v) {
  seen <- levels[[v]]$seen
  if (length(seen) < 2L) c(seen, unseen_level) else seen
}

grow_design <- function(model, fr, where) {
  mf <- fr$mf
  ca <- list()
  for (v in names(model$factors)) {
    levs <- grow_levels(model$levels, v)
    vals <- mf[[v]]
    if (is.logical(vals)) vals <- as.character(vals)
    mf[[v]] <- recode_factor(vals, levs, v, where)
    ca[[v]] <- diag(length(levs))
    dimnames(ca[[v]]) <- list(levs, levs)
  }
  attr(mf, "terms") <- model$terms
  if (!length(ca)) ca <- NULL
  x <- tryCatch(stats::model.matrix(model$terms, mf, contrasts.arg = ca),
                error = function(e) abort_like(e, sprintf("%s: %s", where, conditionMessage(e))))
  observe_design(x)
  keep <- model$reduction$keep
  if (!all(keep)) x <- x[, keep, drop = FALSE]
  design_of(fr, x)
}

# --- maps between codings -------------------------------------------------------

# The exact linear map from the columns of one coding to another, term by
# term: a term's columns are the Kronecker product of its variables' codes
# (the first variable varying fastest), so the map of a term is the
# Kronecker product of the maps of its variables.  var_map(v, code) gives a
# factor's map (code 1: contrasts, 2: indicators, as in the terms'
# "factors" attribute); a numeric variable maps to itself.
coding_map <- function(model, assign_from, assign_to, var_map) {
  terms <- model$terms
  fac <- attr(terms, "factors")
  vars <- if (length(fac)) rownames(fac) else character()
  # Without an intercept, model.matrix() codes the first factor of the
  # first term holding one by indicators, whatever the "factors" attribute
  # says.
  if (!model$intercept && length(fac)) {
    found <- FALSE
    for (j in seq_len(ncol(fac))) {
      for (i in seq_len(nrow(fac))) {
        if (fac[i, j] > 0L && vars[i] %in% names(model$factors)) {
          fac[i, j] <- 2L
          found <- TRUE
          break
        }
      }
      if (found) break
    }
  }
  Tm <- matrix(0, length(assign_from), length(assign_to))
  Tm[assign_from == 0L, assign_to == 0L] <- 1
  for (j in seq_len(if (length(fac)) ncol(fac) else 0L)) {
    in_term <- which(fac[, j] > 0L)
    maps <- lapply(in_term, function(i) {
      v <- vars[i]
      if (v %in% c(names(model$factors), names(model$moments))) var_map(v, fac[i, j])
      else diag(NCOL(model$template[[v]]))
    })
    block <- Reduce(function(a, b) kronecker(b, a), maps)
    rows <- which(assign_from == j)
    cols <- which(assign_to == j)
    if (nrow(block) != length(rows) || ncol(block) != length(cols)) {
      abort_data(sprintf("internal error: the coding map of term %s has %d x %d entries, not %d x %d",
                         colnames(fac)[j], nrow(block), ncol(block), length(rows), length(cols)))
    }
    Tm[rows, cols] <- block
  }
  Tm
}

# From the grown indicator coding to lm()'s coding of the final model.
grow_to_final_map <- function(grow, final) {
  grow <- grow_columns(grow)
  reduction_map(grow) %*% coding_map(grow, grow$reduction$assign, final$assign, function(v, code) {
    if (v %in% names(grow$moments)) return(final$final$moment_maps[[v]])
    from <- grow_levels(grow$levels, v)
    levs <- final$final$levels[[v]]
    target <- if (code == 1L) {
      f <- if (final$factors[[v]]$logical) factor(c(FALSE, TRUE)) else factor(levs, levels = levs)
      ca <- final$contrasts[[v]]
      if (is.matrix(ca)) stats::contrasts(f, ncol(ca)) <- ca else stats::contrasts(f) <- ca
      stats::contrasts(f)
    } else {
      diag(length(levs))
    }
    out <- matrix(0, length(from), ncol(target))
    at <- match(from, levs)
    out[!is.na(at), ] <- target[at[!is.na(at)], , drop = FALSE]
    out
  })
}

# From one grown coding to another whose levels include its own (and whose
# powers of u may be centred and scaled differently).
grow_to_grow_map <- function(from_model, to_model) {
  from_model <- grow_columns(from_model)
  to_model <- grow_columns(to_model)
  full <- coding_map(from_model, from_model$reduction$assign, to_model$reduction$assign, function(v, code) {
    if (v %in% names(from_model$moments)) {
      # Column j of the target is u_to^j, a combination of the powers of u_from.
      return(t(power_map(to_model$moments[[v]], from_model$moments[[v]])))
    }
    a <- grow_levels(from_model$levels, v)
    b <- grow_levels(to_model$levels, v)
    1 * outer(a, b, `==`)
  })
  reduction_map(from_model) %*% full[, to_model$reduction$keep, drop = FALSE]
}

# E with X_full = X_kept %*% E for the grown coding's current columns.
reduction_map <- function(model) {
  r <- model$reduction
  grow_reduction(model, r[c("colnames", "assign")], r$key)$E
}

# The grown coding's columns for its current levels (those folded, and all
# the indicator columns they stand for).
grow_columns <- function(model) {
  key <- lapply(stats::setNames(nm = names(model$factors)), function(v) grow_levels(model$levels, v))
  if (identical(model$reduction$key, key)) return(model)
  proto <- model$template
  ca <- list()
  for (v in names(model$factors)) {
    levs <- key[[v]]
    proto[[v]] <- factor(levs[1L], levels = levs)
    ca[[v]] <- diag(length(levs))
    dimnames(ca[[v]]) <- list(levs, levs)
  }
  attr(proto, "terms") <- model$terms
  x <- stats::model.matrix(model$terms, proto, contrasts.arg = if (length(ca)) ca)
  full <- list(colnames = colnames(x), assign = attr(x, "assign"))
  model$reduction <- c(list(key = key), full, grow_reduction(model, full, key, with_map = FALSE))
  keep <- model$reduction$keep
  model$colnames <- full$colnames[keep]
  model$assign <- full$assign[keep]
  model
}

# The indicator columns that are combinations of others and need not be
# folded: in a term whose margin without factor f is also a term (the
# intercept for a main effect), the columns at f's first level seen equal
# the margin's column less the columns at f's other levels.  Returns which
# columns are kept, and E with X_full = X_kept %*% E, built column by
# column from those identities (the margins resolved first).
grow_reduction <- function(model, full, key, with_map = TRUE) {
  fac <- attr(model$terms, "factors")
  p <- length(full$colnames)
  if (!length(fac) || !length(model$factors)) {
    return(list(keep = rep(TRUE, p), E = if (with_map) diag(p)))
  }
  vars <- rownames(fac)
  pattern <- fac > 0L
  term_of <- function(vs) {
    if (!length(vs)) return(if (model$intercept) 0L else NA_integer_)
    hit <- which(apply(pattern, 2L, function(col) identical(vars[col], vs)))
    if (length(hit)) hit[1L] else NA_integer_
  }
  # Each term's variables (in row order), their sizes and which factors may
  # drop their first level.
  terms <- lapply(seq_len(ncol(fac)), function(j) {
    vs <- vars[pattern[, j]]
    size <- vapply(vs, function(v) {
      if (v %in% names(key)) length(key[[v]]) else NCOL(model$template[[v]])
    }, 1L)
    eligible <- vapply(seq_along(vs), function(k) {
      vs[k] %in% names(key) && !is.na(term_of(vs[-k]))
    }, NA)
    list(vars = vs, size = size, eligible = eligible, margin = vapply(seq_along(vs), function(k) {
      if (vs[k] %in% names(key)) term_of(vs[-k]) else NA_integer_
    }, 1L))
  })
  # The full column of term j at the index tuple `at`.
  column <- function(j, at) {
    if (j == 0L) return(which(full$assign == 0L))
    first <- which(full$assign == j)[1L]
    size <- terms[[j]]$size
    first + sum((at - 1L) * cumprod(c(1L, size[-length(size)])))
  }
  dropped <- function(j, at) any(terms[[j]]$eligible & at == 1L)
  keep <- rep(TRUE, p)
  for (j in seq_along(terms)) {
    cols <- which(full$assign == j)
    tuples <- arrayInd(seq_along(cols), terms[[j]]$size)
    for (r in seq_along(cols)) keep[cols[r]] <- !dropped(j, tuples[r, ])
  }
  if (!with_map) return(list(keep = keep))
  kept_index <- cumsum(keep)
  memo <- new.env()
  expand <- function(j, at) {
    c0 <- column(j, at)
    id <- as.character(c0)
    if (!is.null(memo[[id]])) return(memo[[id]])
    out <- numeric(sum(keep))
    if (keep[c0]) {
      out[kept_index[c0]] <- 1
    } else {
      t <- terms[[j]]
      k <- which(t$eligible & at == 1L)[1L]
      out <- expand(t$margin[k], at[-k])
      for (l in seq_len(t$size[k])[-1L]) {
        other <- at
        other[k] <- l
        out <- out - expand(j, other)
      }
    }
    memo[[id]] <- out
    out
  }
  E <- matrix(0, sum(keep), p)
  E[cbind(kept_index[keep], which(keep))] <- 1
  for (j in seq_along(terms)) {
    cols <- which(full$assign == j)
    tuples <- arrayInd(seq_along(cols), terms[[j]]$size)
    for (r in seq_along(cols)) if (!keep[cols[r]]) E[, cols[r]] <- expand(j, tuples[r, ])
  }
  list(keep = keep, E = E)
}

# --- describing a model over a source in one pass -----------------------------

describe_model <- function(request, data, chunk_rows = 100000L, extras = NULL) {
  if (is.data.frame(data)) {
    if (is.null(extras)) extras <- frame_extras(request, data)
    return(describe_frame(request, data, extras)$description)
  }
  source <- chunk_source(data, chunk_rows)
  on.exit(source$close(), add = TRUE)
  model <- NULL
  rows <- 0
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    chunk <- prepare_chunk(request, chunk, where)
    if (is.null(model)) {
      model <- start_model(request, chunk, where, whole = FALSE)
      model$levels <- new_levels(model)
    }
    mf <- model_frame_all(model$terms, chunk, where)
    fr <- chunk_frame(model, chunk, where, NULL, mf)
    model$levels <- observe_distinct(model$levels, model, chunk, mf)
    model$levels <- observe_seen(model$levels, model, fr$mf, where)
    model$moments <- observe_moments(model$moments, mf)
    model <- observe_covariates(model, chunk, fr)
    rows <- rows + nrow(fr$mf)
  }
  if (is.null(model)) abort_data("'data' holds no rows")
  if (rows == 0) abort_data("0 (non-NA) cases: every row was dropped (missing values or subset)")
  if (!is.null(model$basis_note)) tolvane_warn(model$basis_note, "data")
  final_coding(model, model$levels)
}

# A data frame in memory: the model from the whole frame, in lm()'s coding,
# and the frame's rows ready for the design.
describe_frame <- function(request, data, extras) {
  data <- prepare_chunk(request, data, "data")
  mf <- model_frame_all(request$formula, data, "data")
  model <- start_model(request, data, "data", whole = TRUE, mf = mf)
  fr <- chunk_frame(model, data, "data", extras, mf)
  levels <- new_levels(model)
  for (v in names(model$factors)) {
    col <- mf[[v]]
    levels[[v]]$whole <- col[0L]
  }
  if (nrow(fr$mf) == 0L) {
    abort_data(sprintf("0 (non-NA) cases: every row was dropped%s; lm() stops here too",
                       if (fr$dropped > 0) sprintf(" (%d with missing values)", fr$dropped) else ""))
  }
  levels <- observe_seen(levels, model, fr$mf, "data")
  model <- observe_covariates(model, data, fr)
  list(description = final_coding(model, levels, "data"), frame = fr, data = data)
}

model_design <- function(model, chunk, where, extras = NULL) {
  chunk <- prepare_chunk(model$request, chunk, where)
  final_design(model, chunk_frame(model, chunk, where, extras), where)
}

# --- poly() and scale() from every row -----------------------------------------

# poly(x, degree) and scale(x) of a source read in chunks are folded in a
# raw coding, the powers of u = (x - c0) / s0 (c0 and s0 from the first
# chunk, which only keep the powers well scaled) with a constant column;
# the power sums of u over every row are kept, and at the end they give the
# basis lm() computes from all rows (poly's alpha and norm2, scale's centre
# and scale), whose columns are an exact linear map of the raw ones.

moment_kind <- function(expr) {
  if (!is.call(expr)) return(NULL)
  head <- expr[[1L]]
  name <- if (is.symbol(head)) as.character(head)
          else if (is.call(head) && identical(head[[1L]], as.name("::"))) as.character(head[[3L]])
  if (identical(name, "poly")) {
    call <- tryCatch(match.call(stats::poly, expr), error = function(e) NULL)
    if (is.null(call) || !is.null(call$coefs) || !is.null(call$raw) || !is.null(call$simple)) return(NULL)
    args <- as.list(call)[-1L]
    degree <- if (is.null(call$degree)) 1 else call$degree
    extra <- args[!names(args) %in% c("x", "degree")]
    # poly(x, 2): a lone number after x is the degree.
    if (length(extra) == 1L && is.null(call$degree) && is.numeric(extra[[1L]])) {
      degree <- extra[[1L]]
    } else if (length(extra)) {
      return(NULL)
    }
    if (!is.numeric(degree) || length(degree) != 1L || degree < 1 || degree != round(degree)) return(NULL)
    return(list(kind = "poly", x = call$x, degree = as.integer(degree)))
  }
  if (identical(name, "scale")) {
    call <- tryCatch(match.call(base::scale, expr), error = function(e) NULL)
    if (is.null(call)) return(NULL)
    for (arg in c("center", "scale")) if (!is.null(call[[arg]]) && !isTRUE(call[[arg]])) return(NULL)
    return(list(kind = "scale", x = call$x, degree = 1L))
  }
  NULL
}

# The raw columns 1, u, ..., u^degree of one variable.
raw_powers <- function(x, c0, s0, degree, kind) {
  if (!is.numeric(x) || !is.null(dim(x)) && NCOL(x) != 1L) {
    abort_argument(sprintf("%s() of a source read in chunks needs one numeric variable", kind))
  }
  x <- as.vector(x)
  if (kind == "poly" && anyNA(x)) abort_data("missing values are not allowed in 'poly'")
  u <- (x - c0) / s0
  out <- matrix(1, length(u), degree + 1L)
  for (k in seq_len(degree)) out[, k + 1L] <- u^k
  out[is.na(u), ] <- NA
  out
}

# Replaces the predvars of the poly() and scale() variables by their raw
# coding; returns the terms and the moment variables' descriptions.
raw_coding_terms <- function(terms, chunk, env, candidates) {
  pv <- attr(terms, "predvars")
  vars <- as.list(attr(terms, "variables"))[-1L]
  names_v <- vapply(vars, deparse1, "")
  moments <- list()
  for (i in candidates) {
    kind <- moment_kind(vars[[i]])
    if (is.null(kind)) next
    x <- tryCatch(eval(kind$x, chunk, env), error = function(e) NULL)
    if (!is.numeric(x) || !is.null(dim(x))) next
    c0 <- mean(x, na.rm = TRUE)
    s0 <- stats::sd(x, na.rm = TRUE)
    if (!is.finite(c0)) c0 <- 0
    if (!is.finite(s0) || s0 == 0) s0 <- 1
    pv[[i + 1L]] <- as.call(list(raw_powers, kind$x, c0, s0, kind$degree, kind$kind))
    moments[[names_v[i]]] <- list(kind = kind$kind, degree = kind$degree, c0 = c0, s0 = s0,
                                  call = vars[[i]], sums = numeric(2L * kind$degree + 1L))
  }
  attr(terms, "predvars") <- pv
  list(terms = terms, moments = moments)
}

# Power sums of u over every row of a chunk (poly() refuses missing values
# as lm() does; scale() leaves them out).
observe_moments <- function(moments, mf) {
  for (v in names(moments)) {
    u <- mf[[v]][, 2L]
    u <- u[!is.na(u)]
    m <- moments[[v]]
    m$sums <- m$sums + vapply(seq_along(m$sums) - 1L, function(k) sum(u^k), 0)
    moments[[v]] <- m
  }
  moments
}

# The basis lm() would compute from all rows, and the map from the raw
# columns (1, u, ..., u^d) to its columns.
moment_basis <- function(m) {
  d <- m$degree
  s <- m$sums
  if (m$kind == "scale") {
    n <- s[1L]
    mean_u <- s[2L] / n
    var_u <- max(0, s[3L] - n * mean_u^2) / max(1, n - 1)
    center <- m$c0 + m$s0 * mean_u
    scale <- m$s0 * sqrt(var_u)
    call <- m$call
    call$center <- center
    call$scale <- scale
    return(list(predvar = call, map = rbind((m$c0 - center) / scale, m$s0 / scale), width = 1L))
  }
  # Monic orthogonal polynomials in u under the rows' measure (Stieltjes),
  # their inner products from the power sums.
  H <- outer(0:d, 0:d, function(i, j) s[i + j + 1L])
  inner <- function(p, q) drop(crossprod(p, H %*% q))
  times_u <- function(p) c(0, p[-length(p)])
  p_prev <- NULL
  p <- c(1, numeric(d))
  nrm <- numeric(d + 1L)
  alpha <- numeric(d)
  for (k in 0:d) {
    nrm[k + 1L] <- inner(p, p)
    if (k == d) break
    alpha[k + 1L] <- inner(times_u(p), p) / nrm[k + 1L]
    p_next <- times_u(p) - alpha[k + 1L] * p
    if (k > 0L) p_next <- p_next - (nrm[k + 1L] / nrm[k]) * p_prev
    p_prev <- p
    p <- p_next
  }
  alpha_x <- m$c0 + m$s0 * alpha
  norm2 <- c(1, nrm * m$s0^(2 * (0:d)))
  # predict.poly's recurrence, in powers of u (x = c0 + s0 u).
  times_x_minus <- function(p, a) (m$c0 - a) * p + m$s0 * times_u(p)
  Z <- matrix(0, d + 1L, d + 1L)
  Z[1L, 1L] <- 1
  Z[, 2L] <- times_x_minus(Z[, 1L], alpha_x[1L])
  if (d > 1L) {
    for (i in 2:d) {
      Z[, i + 1L] <- times_x_minus(Z[, i], alpha_x[i]) - (norm2[i + 1L] / norm2[i]) * Z[, i - 1L]
    }
  }
  Z <- Z / rep(sqrt(norm2[-1L]), each = d + 1L)
  call <- m$call
  call$coefs <- list(alpha = alpha_x, norm2 = norm2)
  list(predvar = call, map = Z[, -1L, drop = FALSE], width = d)
}

# Powers of u = (x - c0) / s0 of one coding (`from`) as powers of another's
# (`to`): u_from = a + b u_to, so u_from^k = sum_j choose(k, j) a^(k - j)
# b^j u_to^j; row k + 1 holds those coefficients.
power_map <- function(from, to, degree = from$degree) {
  a <- (to$c0 - from$c0) / from$s0
  b <- to$s0 / from$s0
  P <- matrix(0, degree + 1L, degree + 1L)
  for (k in 0:degree) {
    for (j in 0:k) P[k + 1L, j + 1L] <- choose(k, j) * a^(k - j) * b^j
  }
  P
}

# Power sums of one coding's u as sums of another's, for the same rows.
convert_sums <- function(from, to) {
  drop(power_map(to, from, 2L * from$degree) %*% from$sums)
}
