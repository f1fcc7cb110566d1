# The design built inside the native loop: for the models most fits use
# (numeric columns, transformations R evaluates whole, matrix columns such
# as poly(), ns() or bs() and matrices in the data, factors with treatment
# or sum contrasts, their two-way interactions, weights and offsets) the
# loop gathers each sub-block's columns straight from the model frame's
# columns (a numeric column or a matrix's column, a factor's codes looked
# up in its contrasts) instead of folding a model matrix built in R on one
# core. It serves a data frame's first fit, and every chunk of a stream, a
# partition or rows folded in by update(): in lm()'s coding (a data frame's
# levels) or in the grown indicator coding of a stream (every factor by one
# column per level seen, any contrasts, ordered and logical factors
# included; the columns grow_reduction() leaves out are not gathered; a
# stream's poly() and scale() are the raw powers of R/model_bases.R, their
# matrix column in every chunk). Every value is the double the model
# matrix would hold, so the fit has the same bits. An offset (the argument,
# offset() terms, or both, summed as lm() sums them) is taken off the
# response; the sums lm()'s R^2 needs of it (X'w, X'(w o)) are
# summed from the frame's columns (native_crossprod()). Anything else
# (other contrasts and ordered or logical factors in lm()'s coding, terms
# of three variables, matrix columns of other kinds) folds the model matrix.
# foldglm() takes the same columns for the native GLM iterations
# (glm_design_of(), tolvane_glm_rows()), of a data frame and of
# every chunk of a stream, with the offset beside them, and its pass cache
# keeps the frame's columns they come from in place of the model matrix
# (R/glm_cache.R).

# The columns of the design of a model frame's rows in the model's coding,
# as the native loop takes them (tolvane_fold_design), or NULL where the
# model matrix is needed. options(tolvane.native_design = FALSE) (internal,
# for the tests and benchmarks) always builds the model matrix.
native_design <- function(model, fr, where) {
  if (!isTRUE(getOption("tolvane.native_design", TRUE))) return(NULL)
  grow <- identical(model$coding, "grow")
  if (!(grow || identical(model$coding, "final")) || is.null(model$terms)) return(NULL)
  terms <- model$terms
  fac <- attr(terms, "factors")
  if (!length(fac) || any(attr(terms, "order") > 2L)) return(NULL)
  mf <- fr$mf
  vars <- rownames(fac)
  index <- terms_index(fac)
  used <- vars[index$used]
  # Each variable once: a numeric column, or a factor's codes and its
  # contrasts' name (filled by place: by name, a thousand columns would be
  # a million comparisons per chunk).
  pieces <- stats::setNames(vector("list", length(used)), used)
  factor_names <- names(model$factors)
  at <- match(used, names(mf))
  for (i in seq_along(used)) {
    v <- used[i]
    col <- if (!is.na(at[i])) .subset2(mf, at[i])
    if (v %in% factor_names) {
      if (grow) {
        # grow_design()'s coding: indicators of the levels seen, in the
        # order seen, whatever the contrasts.
        levs <- grow_levels(model$levels, v)
        kind <- "indicators"
        if (is.logical(col)) col <- as.character(col)
      } else {
        if (isTRUE(model$factors[[v]]$logical)) return(NULL)
        kind <- model$contrasts[[v]]
        if (!(is.character(kind) && length(kind) == 1L &&
              kind %in% c("contr.treatment", "contr.sum"))) return(NULL)
        levs <- model$final$levels[[v]]
        if (isTRUE(model$final$ordered[[v]]) || length(levs) < 2L) return(NULL)
      }
      if (!(is.factor(col) && identical(levels(col), levs))) {
        col <- recode_factor(col, levs, v, where)
      }
      if (anyNA(col)) return(NULL)
      pieces[[i]] <- list(codes = col, levels = levs, kind = kind)
    } else if (is.null(dim(col))) {
      if (!(is.double(col) || is.integer(col)) ||
          !(is.null(oldClass(col)) || identical(oldClass(col), "AsIs"))) return(NULL)
      pieces[[i]] <- list(x = as.double(col))
    } else {
      # A matrix column (poly(), ns(), bs(), I(cbind(...)), a matrix in the
      # data): one design column per matrix column, named as model.matrix()
      # names them, by the matrix's column names or else their numbers.
      if (!(is.double(col) || is.integer(col)) || length(dim(col)) != 2L ||
          !all(oldClass(col) %in% matrix_classes)) return(NULL)
      k <- ncol(col)
      if (k == 0L) return(NULL)
      cn <- colnames(col)
      m <- matrix(as.double(col), nrow(col), k, dimnames = list(NULL, cn))
      pieces[[i]] <-
          list(m = m, names = if (k == 1L) v else paste0(v, if (is.null(cn)) seq_len(k) else cn))
    }
  }
  # Without an intercept, model.matrix() codes the first factor of the
  # first term that has one by indicators of all its levels.
  if (!model$intercept) {
    hit <- which(fac > 0 & rownames(fac) %in% names(model$factors), arr.ind = TRUE)
    if (length(hit)) {
      hit <- hit[order(hit[, 2L], hit[, 1L]), , drop = FALSE]
      fac[hit[1L, 1L], hit[1L, 2L]] <- 2L
    }
  }
  # The columns of one variable in one term: a numeric column, or a
  # factor's contrasts (coding 1) or indicators of all its levels (2), as
  # model.matrix() codes it in that term.
  parts_of <- function(v, coding) {
    p <- pieces[[v]]
    if (!is.null(p$m)) {
      return(lapply(seq_len(ncol(p$m)), function(j) list(x = p$m[, j], name = p$names[j])))
    }
    if (is.null(p$codes)) return(list(list(x = p$x, name = v)))
    levs <- p$levels
    k <- length(levs)
    if (coding == 2L || p$kind == "indicators") {
      tab <- diag(k)
      names <- paste0(v, levs)
    } else if (p$kind == "contr.treatment") {
      tab <- stats::contr.treatment(k)
      names <- paste0(v, levs[-1L])
    } else {
      tab <- stats::contr.sum(k)
      names <- paste0(v, seq_len(k - 1L))
    }
    storage.mode(tab) <- "double"
    lapply(seq_len(ncol(tab)), function(j) {
      list(codes = p$codes, k = k, table = unname(tab[, j]), name = names[j])
    })
  }
  column <- function(x = NULL, f1 = NULL, f2 = NULL, k1 = 0L, table = NULL) {
    list(x, f1, f2, as.integer(k1), table)
  }
  columns <- list()
  names <- character()
  term_vars <- index$term_vars
  if (index$single && !any(used %in% factor_names) &&
      all(vapply(pieces, function(p) is.null(p$m), NA))) {
    # Numeric variables alone, one per term (y ~ . over numeric columns):
    # each term's one column, without the loop below.
    names <- vars[unlist(term_vars, use.names = FALSE)]
    columns <- lapply(pieces[names], function(p) column(p$x))
  }
  for (j in if (!length(columns)) seq_len(ncol(fac))) {
    in_term <- term_vars[[j]]
    a <- parts_of(vars[in_term[1L]], fac[in_term[1L], j])
    if (length(in_term) == 1L) {
      for (pa in a) {
        columns[[length(columns) + 1L]] <- if (is.null(pa$codes)) column(pa$x) else
          column(f1 = pa$codes, k1 = pa$k, table = pa$table)
        names <- c(names, pa$name)
      }
      next
    }
    b <- parts_of(vars[in_term[2L]], fac[in_term[2L], j])
    # The first variable's columns vary fastest, as in model.matrix().
    for (pb in b) {
      for (pa in a) {
        names <- c(names, paste0(pa$name, ":", pb$name))
        columns[[length(columns) + 1L]] <- if (is.null(pa$codes) && is.null(pb$codes)) {
          column(pa$x * pb$x)
        } else if (is.null(pa$codes)) {
          column(pa$x, pb$codes, k1 = pb$k, table = pb$table)
        } else if (is.null(pb$codes)) {
          column(pb$x, pa$codes, k1 = pa$k, table = pa$table)
        } else {
          column(f1 = pa$codes, f2 = pb$codes, k1 = pa$k,
                 table = as.vector(outer(pa$table, pb$table)))
        }
      }
    }
  }
  if (model$intercept) names <- c("(Intercept)", names)
  # The columns must be the model matrix's, in its order; of the grown
  # coding's, those the reduction keeps (the intercept always among them).
  if (!identical(names, if (grow) model$reduction$colnames else model$colnames)) return(NULL)
  if (grow) {
    keep <- model$reduction$keep
    if (model$intercept && !keep[1L]) return(NULL)
    columns <- columns[if (model$intercept) keep[-1L] else keep]
    names <- names[keep]
    if (!identical(names, model$colnames)) return(NULL)
  }
  # `frame`: the model frame's columns the design was taken from, each as
  # the loop took it (a double column, a factor coded in the model's
  # levels), which are enough to build it again (glm_native_frame()).
  frame <- lapply(pieces,
                  function(p) if (!is.null(p$m)) p$m else if (is.null(p$codes)) p$x else p$codes)
  list(columns = columns, names = names, frame = frame)
}

# The variables used by some term, and each term's variables, from one
# pass over the terms' factors matrix (variables x terms: a million entries
# for y ~ . over a thousand columns), made once per model rather than once
# per chunk: the last matrix seen and its index are kept, and the same
# object (the model's own attribute) is recognised at once by identical().
terms_index_memo <- new.env(parent = emptyenv())

terms_index <- function(fac) {
  if (!is.null(terms_index_memo$fac) && identical(terms_index_memo$fac, fac)) {
    return(terms_index_memo$index)
  }
  nz <- which(fac > 0L, arr.ind = TRUE)
  term_vars <- split(unname(nz[, 1L]), factor(nz[, 2L], levels = seq_len(ncol(fac))))
  index <- list(used = seq_len(nrow(fac)) %in% nz[, 1L], term_vars = term_vars,
                single = all(lengths(term_vars) == 1L))
  terms_index_memo$fac <- fac
  terms_index_memo$index <- index
  index
}

# Drops the kept index (a stream's end: the matrix need not outlive it).
terms_index_forget <- function() {
  terms_index_memo$fac <- NULL
  terms_index_memo$index <- NULL
  invisible(NULL)
}

# The classes of a matrix column whose values model.matrix() takes as they
# are: a plain or AsIs matrix, and the bases of poly() and of ns()/bs().
matrix_classes <- c("matrix", "array", "AsIs", "poly", "basis", "ns", "bs")

# Folds a model frame's rows into the state through the native design
# (native_design()); as fold_design() with the design's matrix (a frame
# whose every row was dropped counts its rows and folds nothing).
fold_native <- function(state, fr, native, where, threads = 1L) {
  design <- design_of(fr, NULL)
  state$rows_seen <- rows_print_merge(state$rows_seen, design_rows_print(design))
  model <- state$description
  n <- length(design$y)
  if (n == 0L) {
    state$n_dropped <- state$n_dropped + design$dropped
    return(state)
  }
  predictors <- if (model$intercept) native$names[-1L] else native$names
  panel <- fold_panel()
  folded <- tryCatch(
    .Call(C_tolvane_fold_design, state$R, state$z, native$columns, design$y, design$w,
          model$intercept, NA_integer_, as.integer(threads), panel, fold_workspace()),
    error = function(e) {
      named <- matrix(0, 0L, length(predictors), dimnames = list(NULL, predictors))
      msg <- name_bad_value(conditionMessage(e), named, seq_along(predictors), design$rows)
      abort_data(sprintf("%s: %s", where, msg))
    })
  state$R <- folded$R
  state$z <- folded$z
  state$rss <- state$rss + folded$rss
  count_rows(state, design, matrix(0, n, 0L),
             cross = function(v) native_crossprod(native$columns, v, model$intercept))
}

# X'v for the native design's columns (and the intercept's first, with
# one) and the columns of v, without the design: a numeric column by
# crossprod(), a factor's column (or a column times a factor, or two
# factors) as its table against the sums of v over the factor's codes,
# summed once for all the columns that share the factor and the column
# it multiplies.
native_crossprod <- function(columns, v, intercept) {
  q <- ncol(v)
  out <- matrix(0, length(columns) + intercept, q)
  if (intercept) out[1L, ] <- colSums(v)
  seen <- list()
  for (j in seq_along(columns)) {
    col <- columns[[j]]
    x <- col[[1L]]
    table <- col[[5L]]
    if (is.null(table)) {
      out[j + intercept, ] <- crossprod(x, v)
      next
    }
    at <- 0L
    for (s in seq_along(seen)) {
      if (identical(seen[[s]]$key, col[1:3])) {
        at <- s
        break
      }
    }
    if (at == 0L) {
      code <- as.integer(col[[2L]])
      if (!is.null(col[[3L]])) code <- code + col[[4L]] * (as.integer(col[[3L]]) - 1L)
      sums <- matrix(0, length(table), q)
      by_code <- rowsum(if (is.null(x)) v else x * v, code, reorder = TRUE)
      sums[as.integer(rownames(by_code)), ] <- by_code
      seen[[at <- length(seen) + 1L]] <- list(key = col[1:3], sums = sums)
    }
    out[j + intercept, ] <- crossprod(table, seen[[at]]$sums)
  }
  out
}
