# The model fixed by the first chunk (or the whole frame): its terms, factors,
# levels given up front and the terms whose bases depend on the rows.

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
    lost <- if (anyNA(codes)) is.na(codes) & !is.na(chr)
    if (any(lost)) {
      abort_data(sprintf(paste("%s: factor %s has new level %s, not among the levels given by",
                               "'xlev' (row %d)"),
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
  plain <- plain_model_frame(formula, chunk)
  if (!is.null(plain)) return(plain)
  tryCatch(stats::model.frame(formula, chunk, na.action = stats::na.pass),
           error = function(e) {
             hint <- if (!identical(where, "data") && grepl("level", conditionMessage(e))) {
               paste0(" (a chunk holds only some of the rows: where a term needs every level",
                      " of a factor, as relevel() does, write the factor plainly and give its",
                      " levels in the order wanted with 'xlev')")
             }
             abort_like(e,
                        sprintf("%s: %s%s", where, conditionMessage(e),
                                if (is.null(hint)) "" else hint))
           })
}

# The model frame of a model's terms whose variables are all columns of the
# chunk named as they are (y ~ . over a file's columns): those columns as
# they stand, with the chunk's row names and the terms, which is what
# model.frame(terms, chunk, na.action = na.pass) gives, without its
# evaluation and naming of every variable (per chunk, of thousands of
# variables, most of a wide fit's R time).  NULL for anything else
# (expressions, offsets, data-dependent bases, a column that is not an
# atomic vector or a plain matrix), which model.frame() takes.
plain_model_frame <- function(terms, chunk) {
  if (!inherits(terms, "terms") || !is.list(chunk) || !inherits(chunk, "data.frame")) return(NULL)
  vars <- attr(terms, "variables")
  predvars <- attr(terms, "predvars")
  if (!is.null(predvars) && !identical(predvars, vars)) return(NULL)
  syms <- as.list(vars)[-1L]
  if (!length(syms) || !all(vapply(syms, is.symbol, NA))) return(NULL)
  nm <- vapply(syms, as.character, "")
  at <- match(nm, names(chunk))
  if (anyNA(at) || anyDuplicated(names(chunk)[at])) return(NULL)
  cols <- .subset(chunk, at)
  n <- .row_names_info(chunk, 2L)
  ok <- vapply(cols, function(v) {
    (is.atomic(v) && NROW(v) == n) &&
      (is.null(dim(v)) || (length(dim(v)) == 2L && all(oldClass(v) %in% c("AsIs", "matrix"))))
  }, NA)
  if (!all(ok)) return(NULL)
  names(cols) <- nm
  attr(cols, "row.names") <- .row_names_info(chunk, 0L)
  class(cols) <- "data.frame"
  attr(cols, "terms") <- terms
  cols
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
  # Its users give it the model's terms: a copy of them here would be one
  # more (variables x terms) matrix in every fit.
  attr(template, "terms") <- NULL
  classes <- vapply(mf, stats::.MFclass, "")
  model <- list(request = request,
                terms = terms,
                # lm()'s terms where they differ from the model's (raw
                # powers for poly(), scale()), else NULL: the model's.
                lm_terms = if (!identical(lm_terms, terms)) lm_terms,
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
    tolvane_warn(sprintf(paste("'xlev' names %s, which %s no factor of the model; %s ignored (the",
                               "model's factors: %s)"),
                         paste(sQuote(names(xlev)[!used], FALSE), collapse = ", "),
                         if (sum(!used) == 1L) "is" else "are",
                         if (sum(!used) == 1L) "it is" else "they are",
                         if (length(factors)) paste(names(factors), collapse = ", ") else "none"),
                 "argument")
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
