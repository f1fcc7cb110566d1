# Fixed effects absorbed while folding: foldlm(y ~ x1 + x2 | firm + year).
#
# The formula's part after `|` names effects (variables, or a^b for the
# cells of a and b).  Nothing of the effects' dummies goes into the factor R
# except for effects with few levels:
#
#   pass 1  every effect's levels are coded as they come, and for each level
#           the weighted count and the weighted sums of the response and the
#           predictors are added up (O(levels x p); partitions add theirs by
#           level).  An effect with fewer levels than `dummy_levels` is
#           folded as dummy columns; for those the sums by level of every
#           other effect are its cross tables (levels x levels).  From a
#           stream the coding (a hash table per effect that grows with the
#           levels) and the sums are native, chunk by chunk on the fit's
#           threads (src/fixed_effects_levels.cpp); the later passes code
#           their rows with hash tables made once from the final levels.
#   one absorbed effect: its level means are the sums over the counts, and
#           pass 2 folds every row less its level's means: the within
#           estimator, exactly (the projection on one set of dummies is the
#           subtraction of the means).
#   several absorbed effects: the projection of each column on all their
#           dummies solves the normal equations of the dummies alone,
#           D'WD theta = D'Wv.  D'WD depends on the rows only through the
#           distinct tuples of their levels and the tuples' summed weights:
#           those are kept in memory (from a data frame's codes, or one pass
#           over any other source) and the equations solved over them in
#           native code, the largest effect eliminated and conjugate
#           gradients on the rest (see "the normal equations over the level
#           tuples" below), until the residual of the equations is
#           `fixef_tol` of their right-hand side.  Beyond
#           options(tolvane.fe_max_tuples) tuples, conjugate gradients with
#           the level counts as preconditioner take one pass over the rows
#           per iteration instead.  The last pass folds the rows less their
#           projection.
#
# Degrees of freedom count the absorbed levels as lm() counts the dummies it
# keeps: one set of levels in full (it stands for the intercept), and for two
# absorbed effects their levels less the connected groups of levels that
# share rows (found by a union-find over the rows, in the last pass).

fe_has_bar <- function(formula) {
  rhs <- formula[[length(formula)]]
  is.call(rhs) && identical(rhs[[1L]], as.name("|"))
}

# The formula without its effects, and the effects: each a list of the
# variables whose cells it is and its name ("firm", "firm^year").
fe_split_formula <- function(formula) {
  rhs <- formula[[3L]]
  main <- formula
  main[[3L]] <- rhs[[2L]]
  if (fe_has_bar(main)) arg_fail("formula", "has more than one '|': write y ~ x | fe1 + fe2")
  terms_of <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      return(c(terms_of(e[[2L]]), terms_of(e[[3L]])))
    }
    if (is.call(e) && identical(e[[1L]], as.name("("))) return(terms_of(e[[2L]]))
    list(e)
  }
  vars_of <- function(e) {
    if (is.symbol(e)) return(as.character(e))
    if (is.call(e) && identical(e[[1L]], as.name("^")) && length(e) == 3L) {
      return(c(vars_of(e[[2L]]), vars_of(e[[3L]])))
    }
    arg_fail("formula", sprintf(paste("names the fixed effect '%s', which is neither a variable",
                                      "nor cells of variables (a^b)"), deparse1(e)))
  }
  effects <- lapply(terms_of(rhs[[3L]]), function(e) {
    vars <- vars_of(e)
    list(vars = vars, name = paste(vars, collapse = "^"))
  })
  names(effects) <- vapply(effects, `[[`, "", "name")
  if (anyDuplicated(names(effects))) {
    arg_fail("formula",
             sprintf("names the fixed effect '%s' twice",
                     names(effects)[duplicated(names(effects))][1L]))
  }
  list(main = main, effects = effects)
}

# --- settings -----------------------------------------------------------------

fe_settings <- function(vcov = "iid", type = NULL, cluster = NULL, fixef_tol = 1e-10,
                        fixef_max_passes = NULL, dummy_levels = 100L, drop_singletons = FALSE) {
  # Given in the `...` of foldlm() or foldglm(), and named as theirs (the
  # function the user called, see user_fun_name()).
  check_number(fixef_tol, lower = 0, upper = 1, open = "both")
  if (!is.null(fixef_max_passes)) {
    check_number(fixef_max_passes, lower = 1, hint = "the most sweeps of the demeaning")
  }
  check_number(dummy_levels, lower = 0, hint = "0 absorbs every effect")
  check_flag(drop_singletons)
  list(vcov = fe_check_vcov(vcov, type, cluster), tol = as.double(fixef_tol),
       # NULL: 1000 passes over the rows, or 100,000 iterations over the
       # level tuples in memory (each far cheaper than a pass).
       max_passes = if (is.null(fixef_max_passes)) {
         NULL
       } else {
         as.integer(min(fixef_max_passes, .Machine$integer.max))
       },
       dummy_levels = as.double(dummy_levels),
       drop_singletons = drop_singletons)
}

# The covariance vocabulary of every fit (covariance_request()) as a fit
# with absorbed effects computes it: "iid", "hetero" (HC1, or HC0 without
# the small-sample factor) or clusters on one or two variables (or cells
# a^b).  HC2 and HC3 need every row's leverage on the absorbed levels too,
# which the fit does not have.
fe_check_vcov <- function(vcov = NULL, type = NULL, cluster = NULL) {
  request <- covariance_request(vcov, type, cluster)
  if (is.null(request) || request$kind == "iid") return(list(type = "iid", cluster = NULL))
  hc <- request$type %||% "HC1"
  if (!hc %in% c("HC0", "HC1")) {
    arg_fail(if (is.null(type)) "vcov" else "type",
             sprintf(paste("= \"%s\" is not available for fits with absorbed fixed effects",
                           "(it needs every row's leverage on the effects' levels): use",
                           "\"hetero\" (HC1) or \"HC0\", or fit the effects as factors"), hc))
  }
  if (request$kind == "hc") return(list(type = "hetero", cluster = NULL, hc = hc))
  parts <- fe_split_cluster(request$cluster[[2L]])
  if (length(parts) > 2L) arg_fail("vcov", "clusters on one or two variables (~ a or ~ a + b)")
  list(type = "cluster", cluster = parts, hc = hc)
}

fe_split_cluster <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
    return(c(fe_split_cluster(e[[2L]]), fe_split_cluster(e[[3L]])))
  }
  vars <- tryCatch({
    fe_split_formula(stats::as.formula(call("~", quote(y), call("|", 1, e))))$effects
  }, error = function(err) {
    arg_fail("vcov", sprintf(paste("names the cluster '%s', which is neither a variable",
                                   "nor cells a^b"), deparse1(e)))
  })
  list(vars[[1L]])
}

# --- level tables -------------------------------------------------------------

# The values of one effect (a variable, or the cells of several) in a chunk:
# numbers as they are, anything else as text; cells as text joined by "_".
fe_values <- function(chunk, vars, where, what = "fixed effect") {
  missing <- setdiff(vars, names(chunk))
  if (length(missing)) {
    abort_data(sprintf("%s: the %s '%s' is not a column of the data", where, what, missing[1L]))
  }
  one <- function(v) {
    x <- chunk[[v]]
    if (!is.null(dim(x))) abort_data(sprintf("%s: the %s '%s' is not one column", where, what, v))
    if (is.factor(x) || is.logical(x)) as.character(x) else if (is.numeric(x) || is.character(x)) x
    else if (inherits(x, c("Date", "POSIXt"))) format(x)
    else abort_data(sprintf("%s: the %s '%s' is of type %s", where, what, v, class(x)[1L]))
  }
  if (length(vars) == 1L) return(one(vars))
  vals <- lapply(vars, one)
  out <- do.call(paste, c(lapply(vals, as.character), sep = "_"))
  out[Reduce(`|`, lapply(vals, is.na))] <- NA
  out
}

# A level table is the vector of the levels seen, in the order seen; a code
# is a position in it.  Numbers stay numbers until a chunk gives text.
fe_align <- function(keys, vals) {
  if (is.character(vals) && !is.character(keys)) keys <- as.character(keys)
  if (!is.character(vals) && is.character(keys)) vals <- as.character(vals)
  list(keys = keys, vals = vals)
}

fe_codes_grow <- function(keys, vals) {
  dense <- fe_dense_codes(keys, vals, grow = TRUE)
  if (!is.null(dense)) return(dense)
  if (!length(keys)) {
    keys <- unique(vals)
    return(list(keys = keys, codes = match(vals, keys)))
  }
  a <- fe_align(keys, vals)
  codes <- match(a$vals, a$keys)
  new <- is.na(codes)
  if (any(new)) {
    fresh <- unique(a$vals[new])
    keys <- c(a$keys, fresh)
    codes[new] <- length(a$keys) + match(a$vals[new], fresh)
  } else {
    keys <- a$keys
  }
  list(keys = keys, codes = codes)
}

fe_codes <- function(keys, vals) {
  dense <- fe_dense_codes(keys, vals, grow = FALSE)
  if (!is.null(dense)) return(dense$codes)
  a <- fe_align(keys, vals)
  match(a$vals, a$keys)
}

# Whole numbers in a range not much wider than the rows and levels (firm
# ids, years) are coded by a table indexed by value, without hashing; NULL
# when they are not such numbers.  New levels join in increasing order.
fe_dense_codes <- function(keys, vals, grow) {
  if (!is.numeric(vals) || !(is.numeric(keys) || !length(keys)) || !length(vals)) return(NULL)
  lo <- min(vals)
  hi <- max(vals)
  if (length(keys)) {
    lo <- min(lo, keys)
    hi <- max(hi, keys)
  }
  if (!is.finite(lo) || !is.finite(hi) || hi - lo >= 4 * (length(vals) + length(keys)) + 1e6 ||
      abs(lo) > 2^30 || abs(hi) > 2^30) {
    return(NULL)
  }
  if (is.double(vals) && any(vals != trunc(vals))) return(NULL)
  r <- hi - lo + 1
  pos <- integer(r)
  if (length(keys)) pos[keys - lo + 1] <- seq_along(keys)
  u <- as.integer(vals - lo + 1)
  codes <- pos[u]
  new <- codes == 0L
  if (!any(new)) return(list(keys = keys, codes = codes))
  if (!grow) {
    codes[new] <- NA_integer_
    return(list(keys = keys, codes = codes))
  }
  fresh <- which(tabulate(u[new], r) > 0L)
  pos[fresh] <- length(keys) + seq_along(fresh)
  added <- fresh + (lo - 1)
  keys <- c(keys, if (is.integer(keys) || !length(keys)) as.integer(added) else added)
  codes[new] <- pos[u[new]]
  list(keys = keys, codes = codes)
}

# For the passes after the first, whose tables no longer change: a table
# of whole numbers gets its index by value once (NULL otherwise).
fe_lookup <- function(keys) {
  if (!is.numeric(keys) || !length(keys)) return(NULL)
  lo <- min(keys)
  hi <- max(keys)
  if (hi - lo >= 4 * length(keys) + 1e6 || abs(lo) > 2^30 || abs(hi) > 2^30 ||
      any(keys != trunc(keys))) {
    return(NULL)
  }
  pos <- integer(hi - lo + 1)
  pos[keys - lo + 1] <- seq_along(keys)
  list(lo = lo, pos = pos)
}

fe_codes_fixed <- function(keys, lookup, vals) {
  if (is.null(lookup) || !is.numeric(vals)) return(fe_codes(keys, vals))
  u <- vals - (lookup$lo - 1)
  outside <- !(u >= 1 & u <= length(lookup$pos))
  if (any(outside)) u[outside] <- 1
  codes <- lookup$pos[u]
  codes[outside | codes == 0L] <- NA_integer_
  # A value between whole numbers is no level.
  known <- which(!is.na(codes))
  off <- keys[codes[known]] != vals[known]
  if (any(off)) codes[known[off]] <- NA_integer_
  codes
}

group_sums <- function(codes, x, groups) {
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(C_tolvane_group_sums, as.integer(codes), x, as.integer(groups))
}

# Rows of m for `need` levels: a new level's sums start at zero.  Room is
# made in steps of a quarter so that a stream of new levels costs O(levels)
# copying, at a quarter more memory than the levels need.
fe_rows_for <- function(m, need) {
  have <- nrow(m)
  if (need <= have) return(m)
  out <- matrix(0, max(need, ceiling(1.25 * have)), ncol(m), dimnames = list(NULL, colnames(m)))
  if (have) out[seq_len(have), ] <- m
  out
}

# A cross table (a list of one vector per level of the small effect) with
# room for G levels of the other and L of its own; each vector grows on its
# own, so that growing holds one vector twice at most.
fe_cross_for <- function(cross, G, L) {
  cap <- if (length(cross)) length(cross[[1L]]) else 0L
  if (cap < G) {
    grown <- max(G, ceiling(1.25 * cap))
    for (l in seq_along(cross)) cross[[l]] <- c(cross[[l]], numeric(grown - cap))
    cap <- grown
  }
  while (length(cross) < L) cross[[length(cross) + 1L]] <- numeric(cap)
  cross
}

# --- rows of a chunk -----------------------------------------------------------

# One chunk as the passes see it: the model's design (predictors without the
# intercept, response, weights) and each effect's values in the rows kept;
# rows with a missing effect value go as incomplete rows do.  A cluster
# missing in a row the fit uses is an error naming the cluster and the row
# (`before` rows of the pass came earlier): dropping the row would give the
# covariance of other rows than the coefficients'.
fe_chunk_rows <- function(ctx, chunk, where, extras = NULL, clusters = NULL, before = 0) {
  request <- ctx$model$request
  vals <- lapply(ctx$effects, function(e) fe_values(chunk, e$vars, where))
  cvals <- lapply(clusters, function(e) fe_values(chunk, e$vars, where, "cluster"))
  orig <- seq_len(nrow(chunk))
  # (The rows' flags only when some value is missing or some level dropped:
  # whole-chunk logical vectors are most of the cost of a chunk otherwise.)
  na <- if (any(vapply(vals, anyNA, NA))) {
    Reduce(`|`, lapply(vals, is.na), logical(nrow(chunk)))
  } else {
    FALSE
  }
  # Rows of singleton levels, when they are dropped, go before anything
  # else (they are not counted as incomplete).
  single <- FALSE
  for (k in seq_along(ctx$drop_levels)) {
    if (length(ctx$drop_levels[[k]])) single <- single | fe_in(vals[[k]], ctx$drop_levels[[k]])
  }
  single <- single & !na
  n_na <- 0L
  if (any(single)) {
    keep <- !single
    chunk <- chunk[keep, , drop = FALSE]
    extras <- lapply(extras, `[`, keep)
    vals <- lapply(vals, `[`, keep)
    cvals <- lapply(cvals, `[`, keep)
    if (length(na) > 1L) na <- na[keep]
    orig <- orig[keep]
  }
  if (any(na)) {
    if (request$na_action == "na.fail") {
      abort_data(sprintf(paste("%s: missing value of a fixed effect or cluster (row %d) and",
                               "na.action is na.fail"),
                         where, which(na)[1L]))
    }
    n_na <- sum(na)
    keep <- !na
    chunk <- chunk[keep, , drop = FALSE]
    extras <- lapply(extras, `[`, keep)
    vals <- lapply(vals, `[`, keep)
    cvals <- lapply(cvals, `[`, keep)
    orig <- orig[keep]
  }
  design <- fe_plain_design(ctx, chunk) %||% model_design(ctx$model, chunk, where, extras)
  if (!is.null(design$rows)) {
    vals <- lapply(vals, `[`, design$rows)
    cvals <- lapply(cvals, `[`, design$rows)
    orig <- orig[design$rows]
  }
  for (i in seq_along(cvals)) {
    missing_at <- which(is.na(cvals[[i]]))
    if (!length(missing_at)) next
    abort_data(sprintf(paste("%s: the cluster %s is missing in row %d: give every row used by the",
                             "fit a cluster"), where, clusters[[i]]$name,
                       before + orig[missing_at[1L]]))
  }
  x <- design$x
  if (ctx$model$intercept && !isTRUE(design$plain)) x <- x[, -1L, drop = FALSE]
  list(x = x, y = design$y, w = design$w, vals = vals, cvals = cvals,
       dropped = design$dropped + n_na, singletons = sum(single), where = where)
}

# A chunk's design when the model is the response and predictors as plain
# numeric columns with an intercept (fe_plain_vars()), no weights, subset
# or offset, and no value is missing: the columns as they are, without a
# model frame or matrix (the predictors without the intercept, `plain`);
# NULL otherwise (model_design() makes it then).
fe_plain_design <- function(ctx, chunk) {
  request <- ctx$model$request
  if (!is.null(request$weights) || !is.null(request$subset) || !is.null(request$offset)) {
    return(NULL)
  }
  vars <- fe_plain_vars(ctx$model$terms, chunk)
  if (is.null(vars) || !identical(ctx$model$colnames, c("(Intercept)", vars[-1L]))) return(NULL)
  cols <- unclass(chunk)[vars]
  if (any(vapply(cols, anyNA, NA))) return(NULL)
  y <- cols[[1L]]
  x <- if (length(vars) > 2L) do.call(cbind, unname(cols[-1L])) else matrix(cols[[2L]])
  dimnames(x) <- list(NULL, vars[-1L])
  if (!is.double(x)) storage.mode(x) <- "double"
  list(x = x, y = as.double(y), w = NULL, offset = NULL, dropped = 0, rows = NULL, plain = TRUE)
}

fe_in <- function(vals, keys) {
  a <- fe_align(keys, vals)
  !is.na(match(a$vals, a$keys))
}

# Codes of the rows in the fit's level tables (every level is known after
# the first pass); the effects folded as dummies give their indicator
# columns (the first level is the reference).
fe_coded <- function(ctx, rows) {
  native <- NULL
  if (!is.null(ctx$coder)) {
    vals <- Map(function(v, keys) {
      if (is.character(keys) && !is.character(v)) as.character(v) else v
    }, rows$vals, ctx$tables)
    native <- .Call(C_tolvane_fe_coder_codes, ctx$coder, vals, as.integer(ctx$threads %||% 1L))
  }
  rows$codes <- lapply(seq_along(ctx$effects), function(k) {
    codes <- native[[k]] %||% fe_codes_fixed(ctx$tables[[k]], ctx$lookups[[k]], rows$vals[[k]])
    if (anyNA(codes)) {
      abort_data(sprintf(paste("%s: fixed effect '%s' has the level %s, not seen in the first",
                               "pass over the data (the data changed between passes)"),
                         rows$where, names(ctx$effects)[k],
                         format(rows$vals[[k]][which(is.na(codes))[1L]])))
    }
    codes
  })
  rows
}

fe_dummies <- function(ctx, rows) {
  n <- length(rows$y)
  blocks <- lapply(ctx$dummies, function(k) {
    L <- length(ctx$tables[[k]])
    m <- matrix(0, n, L)
    m[cbind(seq_len(n), rows$codes[[k]])] <- 1
    m[, -1L, drop = FALSE]
  })
  if (length(blocks)) do.call(cbind, blocks) else matrix(0, n, 0L)
}

# --- passes -------------------------------------------------------------------

# One pass over the data: `step(acc, rows)` for every chunk's rows, starting
# from `start`; partitions give one accumulator each, merged by `merge`.
# Returns the accumulator and counts the pass.
fe_pass <- function(ctx, kind, payload = NULL) {
  ctx$passes <- ctx$passes + 1L
  ctx <- fe_with_coder(ctx, kind)
  src <- ctx$src
  if (src$kind == "frame") {
    acc <- fe_start(kind, ctx, payload)
    acc <- fe_step(kind, acc, src$rows(ctx, kind, payload$clusters), ctx, payload)
    # The frame's codes from its one pass of sums are those of the fit's
    # tables: kept for the later passes.
    if (kind == "sums") src$cache$rows$codes <- acc$codes
    acc$codes <- NULL
    return(list(ctx = ctx, acc = acc))
  }
  if (src$kind == "stream" && kind != "sums" && isTRUE(ctx$row_cache$ready) &&
      fe_row_cache_serves(kind, payload)) {
    acc <- if (kind == "fold") {
      with_fold_workspace(fe_cached_pass(ctx, kind, payload))
    } else {
      fe_cached_pass(ctx, kind, payload)
    }
    return(list(ctx = ctx, acc = acc))
  }
  if (src$kind == "stream") {
    # Reads of the source from its start, as opposed to passes over the
    # rows kept.
    ctx$reads <- (ctx$reads %||% 0L) + 1L
    source <- src$source
    if (!is.null(src$pending) && kind == "sums" && ctx$passes == 1L) {
      # The first chunk, read for the model's description, starts the
      # first pass, which goes on from the source's second chunk: the
      # source is read from its start once.
      source <- fe_pending_source(source, src$pending)
    } else if (ctx$passes > 1L || isTRUE(src$used)) {
      tryCatch(source$reset(), error = function(e) {
        abort_source(sprintf("a further pass over 'data' is not possible: %s", conditionMessage(e)),
                     hint = "fixed effects need two passes or more over the data")
      })
    }
    src$pending <- NULL
    src$used <- TRUE
    ctx$src <- src
    # The fold's chunks share one workspace (R/fold.R).
    acc <- if (kind == "fold") {
      with_fold_workspace(fe_source_pass(source, ctx, kind, payload))
    } else {
      fe_source_pass(source, ctx, kind, payload)
    }
    return(list(ctx = ctx, acc = acc))
  }
  accs <- run_partitions(src$parts, fe_partition_pass, src$cluster, ctx = fe_for_workers(ctx),
                         kind = kind, payload = payload, timeout = src$timeout)
  for (i in seq_along(accs)) {
    if (inherits(accs[[i]], "tolvane_partition_error")) {
      tolvane_abort(sprintf("%s: %s", partition_name(src$parts, i), accs[[i]]$message),
                    accs[[i]]$kind %||% "source")
    }
  }
  accs <- Filter(Negate(is.null), accs)
  if (!length(accs)) abort_data("'data' holds no rows: every partition is empty")
  acc <- Reduce(function(a, b) fe_merge(kind, a, b, ctx), accs)
  list(ctx = ctx, acc = acc)
}

# The source with a chunk already read (and where it came from) given
# first, then the source's next chunks.
fe_pending_source <- function(source, pending) {
  force(source)
  force(pending)
  state <- "pending"
  list(next_chunk = function() {
         if (state == "pending") {
           state <<- "first"
           return(pending$chunk)
         }
         state <<- "rest"
         source$next_chunk()
       },
       where = function() if (state == "first") pending$where else source$where())
}

# Whether a pass can take its rows from the rows kept by the first: all but
# the scores of clusters that are no effect (their values are not kept).
fe_row_cache_serves <- function(kind, payload) {
  if (kind != "scores" || !length(payload$by)) return(TRUE)
  same <- payload$same
  !is.null(same) && !anyNA(same[seq_len(min(2L, length(payload$by)))])
}

fe_cached_pass <- function(ctx, kind, payload) {
  box <- new.env(parent = emptyenv())
  box$acc <- fe_start(kind, ctx, payload)
  fe_row_cache_each(ctx$row_cache, ctx, function(rows) {
    if (kind == "scores") {
      fe_scores_step_in(box, rows, ctx, payload)
    } else {
      box$acc <- fe_step(kind, box$acc, rows, ctx, payload)
    }
  })
  box$acc
}

fe_source_pass <- function(source, ctx, kind, payload) {
  if (kind == "sums") return(fe_source_sums(source, ctx))
  box <- new.env(parent = emptyenv())
  box$acc <- fe_start(kind, ctx, payload)
  before <- 0
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    rows <- fe_chunk_rows(ctx, chunk, where, clusters = payload$clusters, before = before)
    before <- before + nrow(chunk)
    if (kind == "scores") {
      fe_scores_step_in(box, fe_coded(ctx, rows), ctx, payload)
    } else {
      box$acc <- fe_step(kind, box$acc, rows, ctx, payload)
    }
  }
  box$acc
}

# On a worker: one partition read through (a slice of a data frame is one
# chunk).  Errors come back as values, named by partition by the caller.
fe_partition_pass <- function(part, ctx, kind, payload) {
  tryCatch({
    ctx <- fe_with_coder(ctx, kind)
    acc <- if (is.data.frame(part$data)) {
      if (nrow(part$data) == 0L) return(NULL)
      rows <- fe_chunk_rows(ctx, part$data, "data", part$extras, clusters = payload$clusters,
                            before = part$before %||% 0)
      fe_step(kind, fe_start(kind, ctx, payload), rows, ctx, payload)
    } else {
      source <- chunk_source(part$data, ctx$chunk_rows, ctx$read)
      on.exit(source$close(), add = TRUE)
      fe_source_pass(source, ctx, kind, payload)
    }
    # A native table does not travel: its contents do.
    if (kind == "tuples") fe_tuples_export(acc) else acc
  }, error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e, "source")),
              class = "tolvane_partition_error")
  })
}

# What a worker needs of the fit's context (not the source itself).
fe_for_workers <- function(ctx) {
  ctx$src <- NULL
  ctx$coder <- NULL
  ctx$row_cache <- NULL
  ctx
}

# The level tables' hash tables for coding the rows of the passes after the
# first (made once per pass's process; a native object is not serialized).
fe_with_coder <- function(ctx, kind) {
  if (kind != "sums" && is.null(ctx$coder) && !is.null(ctx$tables)) {
    ctx$coder <- .Call(C_tolvane_fe_coder, ctx$tables)
  }
  ctx
}

fe_start <- function(kind, ctx, payload) {
  switch(kind,
         sums = fe_sums_start(ctx),
         product = list(q = lapply(payload$p, function(p) matrix(0, nrow(p), ncol(p)))),
         fold = fe_fold_start(ctx),
         scores = fe_scores_start(ctx, payload),
         tuples = fe_tuples_start(ctx))
}

fe_step <- function(kind, acc, rows, ctx, payload) {
  if (kind != "sums" && is.null(rows$codes)) rows <- fe_coded(ctx, rows)
  switch(kind,
         sums = fe_sums_step(acc, rows, ctx),
         product = fe_product_step(acc, rows, ctx, payload),
         fold = fe_fold_step(acc, rows, ctx, payload),
         scores = fe_scores_step(acc, rows, ctx, payload),
         tuples = fe_tuples_step(acc, rows, ctx))
}

fe_merge <- function(kind, a, b, ctx) {
  switch(kind,
         sums = fe_sums_merge(a, b, ctx),
         product = list(q = Map(`+`, a$q, b$q)),
         fold = fe_fold_merge(a, b),
         scores = fe_scores_merge(a, b),
         tuples = fe_tuples_merge(a, b, ctx))
}

# --- pass 1: sums by level ------------------------------------------------------

fe_sums_start <- function(ctx) {
  K <- length(ctx$effects)
  p <- length(ctx$xnames)
  list(tables = rep(list(integer()), K),
       sums = rep(list(matrix(0, 0L, 2L + p)), K),   # w, wy, wx by level
       counts = rep(list(numeric()), K),             # rows (of positive weight) by level
       # cross[[k]][[j]]: one vector per level of j, of sums by level of k
       cross = lapply(seq_len(K), function(k) rep(list(list()), K)),
       small = rep(TRUE, K),
       nobs = 0, dropped = 0, singletons = 0, chunks = 0L, sw = 0, swy = 0, swyy = 0,
       swxx = numeric(p),
       sum_log_weights = 0, weighted = FALSE)
}

# The sums of a chunk go into the accumulator in place: the caller keeps it
# in `box` and lets go of it while it is updated, so that the level tables
# (a million levels by twenty years, say) are not copied for every chunk;
# only the levels a chunk touches are read and written.
fe_sums_step_in <- function(box, rows, ctx) {
  acc <- box$acc
  box$acc <- NULL
  acc <- fe_sums_totals(acc, rows)
  n <- length(rows$y)
  if (n == 0L) {
    box$acc <- acc
    return(invisible())
  }
  w <- if (is.null(rows$w)) rep(1, n) else rows$w
  K <- length(ctx$effects)
  codes <- vector("list", K)
  vals <- cbind(w, w * rows$y, w * rows$x, as.double(w != 0))
  nv <- ncol(vals)
  for (k in seq_len(K)) {
    g <- fe_codes_grow(acc$tables[[k]], rows$vals[[k]])
    acc$tables[[k]] <- g$keys
    codes[[k]] <- g$codes
    G <- length(g$keys)
    if (nrow(acc$sums[[k]]) < G) {
      acc$sums[[k]] <- fe_rows_for(acc$sums[[k]], G)
      acc$counts[[k]] <- c(acc$counts[[k]], numeric(nrow(acc$sums[[k]]) - length(acc$counts[[k]])))
    }
    touched <- which(tabulate(g$codes, G) > 0L)
    pos <- integer(G)
    pos[touched] <- seq_along(touched)
    s <- group_sums(pos[g$codes], vals, length(touched))
    acc$sums[[k]][touched, ] <- acc$sums[[k]][touched, , drop = FALSE] + s[, -nv, drop = FALSE]
    acc$counts[[k]][touched] <- acc$counts[[k]][touched] + s[, nv]
    if (acc$small[[k]] && G >= ctx$settings$dummy_levels) {
      acc$small[[k]] <- FALSE
      for (j in seq_len(K)) acc$cross[[j]][k] <- list(NULL)
    }
  }
  if (ctx$src_kind == "frame") acc$codes <- codes
  # Cross tables of every effect with the ones still small: sums of w by
  # (level of k, level of j), cell by cell where the chunk has rows.
  for (j in which(acc$small)) {
    Lj <- length(acc$tables[[j]])
    for (k in setdiff(seq_len(K), j)) {
      Gk <- length(acc$tables[[k]])
      if (as.double(Gk) * Lj >= 2^31 - 1) {
        abort_argument(sprintf(paste("dummy_levels: effect '%s' (%d levels so far) as dummies",
                                     "would need a table of %s cells by '%s' (%d levels)"),
                               names(ctx$effects)[j], Lj, format(as.double(Gk) * Lj),
                               names(ctx$effects)[k], Gk),
                       hint = "give a smaller dummy_levels, so that the effect is absorbed")
      }
      # (Only when it must grow: passed to a function, the table would be
      # copied at its next update.)
      have <- acc$cross[[k]][[j]]
      if (length(have) < Lj || length(have[[1L]]) < Gk) {
        rm(have)
        acc$cross[[k]][[j]] <- fe_cross_for(acc$cross[[k]][[j]], Gk, Lj)
      } else {
        rm(have)
      }
      cap <- length(acc$cross[[k]][[j]][[1L]])
      cell <- codes[[k]] + cap * (codes[[j]] - 1)
      if (4 * n >= cap * Lj) {
        # A chunk as large as the table (a data frame): the whole table.
        s <- group_sums(cell, w, cap * Lj)
        for (l in seq_len(Lj)) {
          acc$cross[[k]][[j]][[l]] <- acc$cross[[k]][[j]][[l]] + s[(l - 1) * cap + seq_len(cap)]
        }
      } else {
        u <- unique(cell)
        s <- group_sums(match(cell, u), w, length(u))
        uk <- (u - 1) %% cap + 1
        ul <- (u - 1) %/% cap + 1
        for (l in unique(ul)) {
          at <- ul == l
          acc$cross[[k]][[j]][[l]][uk[at]] <- acc$cross[[k]][[j]][[l]][uk[at]] + s[at]
        }
      }
    }
  }
  box$acc <- acc
  invisible()
}

# The chunk's counts and the totals of the response and the predictors.
fe_sums_totals <- function(acc, rows) {
  acc$dropped <- acc$dropped + rows$dropped
  acc$singletons <- acc$singletons + rows$singletons
  n <- length(rows$y)
  if (n == 0L) return(acc)
  w <- if (is.null(rows$w)) 1 else rows$w
  acc$weighted <- acc$weighted || !is.null(rows$w)
  acc$chunks <- acc$chunks + 1L
  acc$nobs <- acc$nobs + if (is.null(rows$w)) n else sum(w != 0)
  if (!is.null(rows$w)) acc$sum_log_weights <- acc$sum_log_weights + sum(log(w[w > 0]))
  acc$sw <- acc$sw + if (is.null(rows$w)) n else sum(w)
  acc$swy <- acc$swy + sum(w * rows$y)
  acc$swyy <- acc$swyy + sum(w * rows$y^2)
  if (ncol(rows$x)) acc$swxx <- acc$swxx + colSums(w * rows$x^2)
  acc
}

# The first pass over a stream: level tables and sums by level in native
# code (src/fixed_effects_levels.cpp), chunk by chunk on the fit's threads,
# then handed over in the accumulator's R form.
fe_source_sums <- function(source, ctx) {
  cache <- ctx$row_cache
  if (!is.null(cache)) fe_row_cache_start(cache)
  acc <- fe_sums_start(ctx)
  K <- length(ctx$effects)
  native <- .Call(C_tolvane_fe_sums_new, K, length(ctx$xnames), ctx$settings$dummy_levels)
  on.exit(.Call(C_tolvane_fe_free, native), add = TRUE)
  threads <- as.integer(ctx$threads %||% 1L)
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    rows <- fe_chunk_rows(ctx, chunk, source$where())
    chunk <- NULL
    acc$dropped <- acc$dropped + rows$dropped
    acc$singletons <- acc$singletons + rows$singletons
    if (!length(rows$y)) next
    x <- rows$x
    if (!is.double(x)) storage.mode(x) <- "double"
    w <- if (is.null(rows$w)) NULL else as.double(rows$w)
    # The totals fe_sums_totals() makes, on the threads.
    tot <- .Call(C_tolvane_fe_totals, w, as.double(rows$y), x, threads)
    acc$weighted <- acc$weighted || !is.null(w)
    acc$chunks <- acc$chunks + 1L
    acc$nobs <- acc$nobs + if (is.null(w)) length(rows$y) else sum(w != 0)
    if (!is.null(w)) acc$sum_log_weights <- acc$sum_log_weights + sum(log(w[w > 0]))
    acc$sw <- acc$sw + tot[1L]
    acc$swy <- acc$swy + tot[2L]
    acc$swyy <- acc$swyy + tot[3L]
    if (ncol(x)) acc$swxx <- acc$swxx + tot[-(1:3)]
    big <- .Call(C_tolvane_fe_sums_add, native, fe_native_levels(native, rows$vals), w,
                 as.double(rows$y), x, threads, !is.null(cache))
    if (is.list(big)) {
      fe_row_cache_put(cache, rows, x, w, big)
      big <- NULL
    }
    if (!is.null(big)) {
      j <- big[1L]
      k <- big[2L]
      abort_argument(sprintf(paste("dummy_levels: effect '%s' (%d levels so far) as dummies",
                                   "would need a table of %s cells by '%s' (%d levels)"),
                             names(ctx$effects)[j], big[3L], format(big[3L] * big[4L]),
                             names(ctx$effects)[k], big[4L]),
                     hint = "give a smaller dummy_levels, so that the effect is absorbed")
    }
  }
  if (!is.null(cache)) fe_row_cache_finish(cache)
  out <- .Call(C_tolvane_fe_sums_export, native)
  acc$tables <- out[[1L]]
  acc$sums <- out[[2L]]
  acc$counts <- out[[3L]]
  acc$cross <- out[[4L]]
  acc$small <- out[[5L]]
  acc
}

# A chunk's levels in the kind the native tables hold: numbers join a table
# of text as text; text turns a table of numbers into text (as match()
# compares them, fe_align()).
fe_native_levels <- function(native, vals) {
  kinds <- .Call(C_tolvane_fe_sums_kinds, native)
  for (k in seq_along(vals)) {
    if (is.character(vals[[k]])) {
      if (kinds[k] == 1L) {
        .Call(C_tolvane_fe_sums_rekey, native, k,
              as.character(.Call(C_tolvane_fe_sums_keys, native, k)))
      }
    } else if (kinds[k] == 2L) {
      vals[[k]] <- as.character(vals[[k]])
    }
  }
  vals
}

# --- a stream's rows kept for the passes after the first ---------------------------
#
# The first pass over a stream (a file, a database query, a chunk function)
# writes each chunk's rows as the later passes need them, the response, the
# predictors, the weights and every effect's level codes (as the first
# pass's tables make them), to a binary file of the fit's own in tempdir()
# (see cache_fit_dir()); the later passes (the effects' solution, the fold,
# the scores of the robust covariances) read that back instead of reading,
# parsing and coding the source again.  Each value is one block of its raw
# bytes (writeBin()), read back by readBin() straight into its vector, one
# chunk at a time, so memory stays at one chunk.  The cache is a shortcut
# only: when the file cannot be written whole (no room), it goes and the
# passes read the source.  Writing and reading the rows back costs less
# than parsing a CSV file again, even on the fit's threads, and far less
# than running a query or a chunk function again (bench/results/fe-csv.md);
# options(tolvane.fe_row_cache = FALSE) reads the source on every pass.
# The file goes when the fit ends, however it ends.

fe_row_cache_new <- function() {
  wanted <- getOption("tolvane.fe_row_cache", TRUE)
  if (!is.logical(wanted) || length(wanted) != 1L || is.na(wanted)) {
    arg_fail("options(tolvane.fe_row_cache)", "must be TRUE or FALSE")
  }
  if (!wanted) return(NULL)
  dir <- tryCatch(cache_fit_dir(tempdir()), error = function(e) NULL)
  if (is.null(dir)) return(NULL)
  cache <- new.env(parent = emptyenv())
  cache$dir <- dir
  cache$path <- file.path(dir$path, "rows.bin")
  cache$con <- NULL
  cache$ok <- FALSE
  cache
}

# (Again) from no rows: each first pass over the rows (there are more than
# one when singletons are dropped) writes the file anew.
fe_row_cache_start <- function(cache) {
  if (!is.null(cache$con)) close(cache$con)
  cache$con <- NULL
  cache$chunks <- list()
  cache$bytes <- 0
  cache$ready <- FALSE
  cache$ok <- !is.null(cache$dir)
  if (!cache$ok) return(invisible())
  con <- tryCatch(file(cache$path, open = "wb"), error = function(e) NULL,
                  warning = function(w) NULL)
  if (is.null(con)) return(fe_row_cache_drop(cache))
  cache$con <- con
  invisible()
}

fe_row_cache_put <- function(cache, rows, x, w, codes) {
  if (!isTRUE(cache$ok)) return(invisible())
  n <- length(rows$y)
  written <- tryCatch({
    writeBin(as.double(rows$y), cache$con)
    if (length(x)) writeBin(as.vector(x), cache$con)
    if (!is.null(w)) writeBin(w, cache$con)
    for (k in seq_along(codes)) writeBin(codes[[k]], cache$con)
    TRUE
  }, warning = function(w) FALSE, error = function(e) FALSE)
  if (!written) return(fe_row_cache_drop(cache))
  cache$bytes <- cache$bytes + n * (8 * (1 + ncol(x) + !is.null(w)) + 4 * length(codes))
  cache$chunks[[length(cache$chunks) + 1L]] <-
      list(n = n, p = ncol(x), weighted = !is.null(w), where = rows$where)
  invisible()
}

# The file is ready for reading once it holds every byte written (a full
# disk can lose writes without a warning).
fe_row_cache_finish <- function(cache) {
  if (!isTRUE(cache$ok)) return(invisible())
  closed <- tryCatch({
    close(cache$con)
    TRUE
  }, warning = function(w) FALSE, error = function(e) FALSE)
  cache$con <- NULL
  if (!closed || !isTRUE(file.size(cache$path) == cache$bytes)) return(fe_row_cache_drop(cache))
  cache$ready <- TRUE
  invisible()
}

# No cache for this fit from here on: the passes read the source.
fe_row_cache_drop <- function(cache) {
  if (!is.null(cache$con)) try(close(cache$con), silent = TRUE)
  cache$con <- NULL
  cache$ok <- FALSE
  cache$ready <- FALSE
  cache$chunks <- list()
  if (!is.null(cache$dir)) cache$dir$remove()
  cache$dir <- NULL
  invisible()
}

# The rows of every chunk kept, as fe_chunk_rows() and fe_coded() make
# them, passed to f(rows) in the order read.
fe_row_cache_each <- function(cache, ctx, f) {
  con <- file(cache$path, open = "rb")
  on.exit(close(con), add = TRUE)
  K <- length(ctx$effects)
  read <- function(what, n, i) {
    v <- readBin(con, what, n)
    if (length(v) != n) {
      abort_source(sprintf(paste("the rows kept for the later passes ('%s') were cut short or",
                                 "changed at chunk %d"), cache$path, i))
    }
    v
  }
  for (i in seq_along(cache$chunks)) {
    meta <- cache$chunks[[i]]
    n <- meta$n
    y <- read("double", n, i)
    x <- matrix(if (meta$p) read("double", n * meta$p, i) else numeric(), n, meta$p)
    w <- if (meta$weighted) read("double", n, i)
    codes <- lapply(seq_len(K), function(k) read("integer", n, i))
    f(list(x = x, y = y, w = w, codes = codes, dropped = 0, singletons = 0, where = meta$where))
  }
  invisible()
}

fe_sums_step <- function(acc, rows, ctx) {
  box <- new.env(parent = emptyenv())
  box$acc <- acc
  rm(acc)
  fe_sums_step_in(box, rows, ctx)
  box$acc
}

# Partitions' sums added by level: b's levels found in a's table (new ones
# appended), and its rows added there.
fe_sums_merge <- function(a, b, ctx) {
  K <- length(ctx$effects)
  maps <- vector("list", K)
  for (k in seq_len(K)) {
    g <- fe_codes_grow(a$tables[[k]], b$tables[[k]])
    maps[[k]] <- g$codes
    a$tables[[k]] <- g$keys
    G <- length(g$keys)
    Gb <- length(b$tables[[k]])
    a$sums[[k]] <- fe_rows_for(a$sums[[k]], G)
    a$sums[[k]][g$codes, ] <- a$sums[[k]][g$codes, , drop = FALSE] +
        b$sums[[k]][seq_len(Gb), , drop = FALSE]
    a$counts[[k]] <- c(a$counts[[k]], numeric(max(0L, nrow(a$sums[[k]]) - length(a$counts[[k]]))))
    a$counts[[k]][g$codes] <- a$counts[[k]][g$codes] + b$counts[[k]][seq_len(Gb)]
    if (a$small[[k]] && (!b$small[[k]] || G >= ctx$settings$dummy_levels)) a$small[[k]] <- FALSE
  }
  for (j in seq_len(K)) {
    for (k in setdiff(seq_len(K), j)) {
      if (!a$small[[j]]) {
        a$cross[[k]][j] <- list(NULL)
        next
      }
      a$cross[[k]][[j]] <- fe_cross_for(a$cross[[k]][[j]], length(a$tables[[k]]),
                                        length(a$tables[[j]]))
      gb <- length(b$tables[[k]])
      for (l in seq_along(b$tables[[j]])) {
        to <- maps[[j]][l]
        a$cross[[k]][[j]][[to]][maps[[k]]] <- a$cross[[k]][[j]][[to]][maps[[k]]] +
          b$cross[[k]][[j]][[l]][seq_len(gb)]
      }
    }
  }
  for (f in c("nobs", "dropped", "singletons", "chunks", "sw", "swy", "swyy", "swxx",
              "sum_log_weights")) {
    a[[f]] <- a[[f]] + b[[f]]
  }
  a$weighted <- a$weighted || b$weighted
  a
}

# --- conjugate gradients: D'WD times level values --------------------------------

fe_product_step <- function(acc, rows, ctx, payload) {
  n <- length(rows$y)
  if (n == 0L) return(acc)
  q <- .Call(C_tolvane_fe_product, rows$codes[ctx$absorbed], payload$p, rows$w)
  acc$q <- Map(`+`, acc$q, q)
  acc
}

# Solves D'WD theta = b for every column at once (b: one matrix of level
# sums per absorbed effect), by preconditioned conjugate gradients, one pass
# per product.  Returns the context (passes counted) and theta.
fe_solve <- function(ctx, b, diag_w) {
  tuples <- fe_gather_tuples(ctx)
  ctx <- tuples$ctx
  if (!is.null(tuples$table)) {
    on.exit(.Call(C_tolvane_fe_free, tuples$table), add = TRUE)
    return(fe_solve_tuples(ctx, tuples$table, b, diag_w))
  }
  m <- length(b)
  cols <- ncol(b[[1L]])
  inv_d <- lapply(diag_w, function(d) ifelse(d > 0, 1 / d, 0))
  theta <- lapply(b, function(v) matrix(0, nrow(v), cols))
  r <- b
  z <- Map(function(ri, di) ri * di, r, inv_d)
  dot <- function(a, c) Reduce(`+`, Map(function(ai, ci) colSums(ai * ci), a, c))
  rz <- dot(r, z)
  rz0 <- rz
  p <- z
  scale_cols <- function(a, s) lapply(a, function(ai) sweep(ai, 2L, s, `*`))
  done <- rz0 <= 0
  iterations <- 0L
  converged <- all(done)
  while (!converged) {
    if (iterations >= (ctx$settings$max_passes %||% 1000L)) break
    out <- fe_pass(ctx, "product", list(p = p))
    ctx <- out$ctx
    q <- out$acc$q
    iterations <- iterations + 1L
    pq <- dot(p, q)
    alpha <- ifelse(done | pq <= 0, 0, rz / pq)
    theta <- Map(`+`, theta, scale_cols(p, alpha))
    r <- Map(`-`, r, scale_cols(q, alpha))
    z <- Map(function(ri, di) ri * di, r, inv_d)
    rz_new <- dot(r, z)
    done <- done | rz_new <= (ctx$settings$tol^2) * rz0
    converged <- all(done)
    beta <- ifelse(done | rz <= 0, 0, rz_new / rz)
    p <- Map(`+`, z, scale_cols(p, beta))
    rz <- rz_new
  }
  ctx$iterations <- iterations
  ctx$converged <- converged
  ctx$relative_residual <- max(sqrt(pmax(rz, 0) / ifelse(rz0 > 0, rz0, 1)))
  if (!converged) {
    tolvane_warn(sprintf(paste("the demeaning by the absorbed effects stopped after %d passes",
                               "(fixef_max_passes) at a relative residual of %.3g, above",
                               "fixef_tol = %g: the coefficients are not exact to that tolerance"),
                         iterations, ctx$relative_residual, ctx$settings$tol), "data")
  }
  list(ctx = ctx, theta = theta)
}

# --- the normal equations over the level tuples in memory -----------------------
#
# A row enters D'WD only through the levels it has of each absorbed effect
# and its weight: the distinct tuples of levels, each with its rows' summed
# weight, give the same products as the rows.  They are gathered once (from
# a data frame's codes, or in one pass over a stream or the partitions) and
# kept in memory unless there are more than options(tolvane.fe_max_tuples)
# of them; the equations are then solved over them in native code
# (tolvane_fe_solve): the effect with the most levels is eliminated exactly
# (its block is its diagonal of level weights), and the system left, whose
# matrix is that of alternating projections between the effects, is solved
# by conjugate gradients with its diagonal as preconditioner, every column
# at once on the fit's threads.  The stopping rule is that of the passes
# over the rows: the residual of the full normal equations (zero for the
# eliminated effect), measured as sum(r^2 / level weight), is at most
# fixef_tol^2 times the same measure of their right-hand side, checked on
# the residual recomputed from the solution.

fe_tuples_cap <- function() {
  cap <- getOption("tolvane.fe_max_tuples", 2e7)
  if (!is.numeric(cap) || length(cap) != 1L || is.na(cap) || cap < 0) {
    arg_fail("options(tolvane.fe_max_tuples)", "must be one number of tuples")
  }
  as.double(cap)
}

fe_tuples_start <- function(ctx) {
  .Call(C_tolvane_fe_tuples_new, length(ctx$absorbed), fe_tuples_cap())
}

fe_tuples_step <- function(acc, rows, ctx) {
  if (length(rows$y)) {
    .Call(C_tolvane_fe_tuples_add, acc, rows$codes[ctx$absorbed],
          if (is.null(rows$w)) NULL else as.double(rows$w))
  }
  acc
}

fe_tuples_export <- function(acc) {
  out <- .Call(C_tolvane_fe_tuples_export, acc)
  out$overflow <-
      is.na(.Call(C_tolvane_fe_tuples_add, acc, rep(list(integer()), length(out[[1L]])), NULL))
  .Call(C_tolvane_fe_free, acc)
  out
}

# A worker's tuples (exported) added to the caller's table.
fe_tuples_merge <- function(a, b, ctx) {
  if (!inherits(a, "externalptr")) {
    first <- a
    a <- fe_tuples_start(ctx)
    a <- fe_tuples_merge(a, first, ctx)
  }
  if (isTRUE(b$overflow)) {
    attr(a, "overflow") <- TRUE
  } else {
    .Call(C_tolvane_fe_tuples_add, a, b[[1L]], b[[2L]])
  }
  a
}

# The tuples' table, or NULL when they are more than the cap (the passes
# over the rows solve the equations then).
fe_gather_tuples <- function(ctx) {
  if (ctx$src$kind == "frame") {
    rows <- ctx$src$rows(ctx, "tuples")
    table <- fe_tuples_step(fe_tuples_start(ctx), rows, ctx)
  } else {
    out <- fe_pass(ctx, "tuples")
    ctx <- out$ctx
    table <- out$acc
    # One partition's tuples come back exported, not merged.
    if (!inherits(table, "externalptr")) table <- fe_tuples_merge(fe_tuples_start(ctx), table, ctx)
  }
  size <- .Call(C_tolvane_fe_tuples_add, table, rep(list(integer()), length(ctx$absorbed)), NULL)
  if (is.na(size) || isTRUE(attr(table, "overflow"))) {
    .Call(C_tolvane_fe_free, table)
    table <- NULL
  }
  list(ctx = ctx, table = table)
}

fe_solve_tuples <- function(ctx, table, b, diag_w) {
  max_iter <- ctx$settings$max_passes %||% 100000L
  out <- .Call(C_tolvane_fe_solve, table, b, diag_w, ctx$settings$tol, as.integer(max_iter),
               as.integer(ctx$threads %||% 1L))
  if (is.null(out)) {
    tolvane_abort("interrupted while solving for the absorbed effects", "data",
                  class = "tolvane_interrupted")
  }
  ctx$iterations <- out[[2L]]
  ctx$converged <- out[[3L]]
  ctx$relative_residual <- out[[4L]]
  if (!ctx$converged) {
    tolvane_warn(sprintf(paste("the demeaning by the absorbed effects stopped after %d iterations",
                               "(fixef_max_passes) at a relative residual of %.3g, above",
                               "fixef_tol = %g: the coefficients are not exact to that tolerance"),
                         ctx$iterations, ctx$relative_residual, ctx$settings$tol), "data")
  }
  list(ctx = ctx, theta = out[[1L]])
}

# --- the folding pass -----------------------------------------------------------

fe_fold_start <- function(ctx) {
  cols <- c(ctx$dnames, ctx$xnames)
  model <- list(colnames = cols, intercept = FALSE, terms = NULL, weighted = ctx$weighted)
  state <- new_state(model)
  state$syy <- 0
  if (length(ctx$absorbed) == 2L) {
    state$parent <- seq_len(sum(lengths(ctx$tables[ctx$absorbed])))
  }
  state
}

# Rows less their projection on the absorbed effects (theta: each
# absorbed effect's level values, levels by columns), in the order
# response, dummies, predictors; a slice is a range of the rows.  The
# native loop makes them from the rows' codes without building the
# dummies' indicator columns, and returns list(y, x).
fe_demeaned <- function(ctx, rows, theta, slice = NULL, buffers = NULL) {
  n <- length(rows$y)
  x <- rows$x
  if (!is.double(x)) storage.mode(x) <- "double"
  L <- lengths(ctx$tables[ctx$dummies])
  first <- 1L + cumsum(c(0L, pmax(L - 1L, 0L)))[seq_along(L)]
  m <- if (is.null(slice)) n else length(slice)
  start <- if (is.null(slice)) 1L else slice[1L]
  if (!is.null(buffers)) {
    # The pass's slices are written into the same memory, named once.
    cols <- c(ctx$dnames, ctx$xnames)
    if (is.null(buffers$x) || nrow(buffers$x) != m) {
      buffers$y <- numeric(m)
      buffers$x <- matrix(0, m, length(cols), dimnames = list(NULL, cols))
    }
    out <- .Call(C_tolvane_fe_demean_into, rows$codes[ctx$absorbed], theta, as.double(rows$y), x,
                 rows$codes[ctx$dummies], as.integer(first), start, m,
                 as.integer(ctx$threads %||% 1L), buffers$y, buffers$x)
    return(list(y = out[[1L]], x = out[[2L]]))
  }
  out <- .Call(C_tolvane_fe_demean, rows$codes[ctx$absorbed], theta, as.double(rows$y), x,
        rows$codes[ctx$dummies], as.integer(first), start, m,
        as.integer(ctx$threads %||% 1L))
  # Named, so that a non-finite value's error names its column (taken out
  # of the list first, so that naming does not copy it).
  y <- out[[1L]]
  x <- out[[2L]]
  out <- NULL
  colnames(x) <- c(ctx$dnames, ctx$xnames)
  list(y = y, x = x)
}

# Rows of a chunk folded in slices, so that a data frame's demeaned rows
# are never all in memory at once.
fe_slices <- function(n, size = 65536L) {
  if (n <= size) return(list(NULL))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(s) seq.int(s, min(n, s + size - 1L)))
}

fe_fold_step <- function(acc, rows, ctx, payload) {
  n <- length(rows$y)
  if (n == 0L) return(acc)
  for (slice in fe_slices(n)) {
    v <- fe_demeaned(ctx, rows, payload$theta, slice, payload$buffers)
    w <- if (is.null(rows$w)) NULL else if (is.null(slice)) rows$w else rows$w[slice]
    acc$syy <- acc$syy + sum((if (is.null(w)) 1 else w) * v$y^2)
    design <- list(x = v$x, y = v$y, w = w, offset = NULL, dropped = 0, rows = NULL)
    acc <- fold_design(acc, design, rows$where, threads = ctx$threads %||% 1L)
  }
  if (!is.null(acc$parent)) {
    a <- ctx$absorbed
    keep <- if (is.null(rows$w)) TRUE else rows$w > 0
    acc$parent <- .Call(C_tolvane_join_levels, acc$parent, rows$codes[[a[1L]]][keep],
                        length(ctx$tables[[a[1L]]]) + rows$codes[[a[2L]]][keep])
  }
  acc
}

fe_fold_merge <- function(a, b) {
  out <- merge_states(a, b)
  out$syy <- a$syy + b$syy
  if (!is.null(a$parent)) {
    out$parent <- .Call(C_tolvane_join_levels, a$parent, seq_along(b$parent), b$parent)
  }
  out
}

# --- the fit ------------------------------------------------------------------

fe_foldlm <- function(formula, data, request, call, chunk_rows, cluster, timeout, read,
                      progress, tol, settings, threads = 1L, by_bytes = FALSE) {
  split <- fe_split_formula(formula)
  stream_read <- read
  if (is.null(cluster) && !is_partitioned(data) && !is.data.frame(data)) {
    # A file's passes parse only the columns of the model, its effects and
    # its clusters, on the fit's threads, in chunks cut by size unless the
    # caller gave chunk_rows.
    stream_read <- read_for_fit(read, request)
    if (!is.null(stream_read$select_columns)) {
      stream_read$select_columns <- unique(c(stream_read$select_columns,
                                             unlist(lapply(settings$vcov$cluster, `[[`, "vars"))))
    }
    stream_read$chunk_by_bytes <- by_bytes
    stream_read$parse_threads <- threads
  }
  request$formula <- split$main
  if (!is.null(request$offset)) {
    arg_fail("offset", "cannot be used with absorbed fixed effects")
  }
  ctx <- list(effects = split$effects, settings = settings, passes = 0L,
              chunk_rows = chunk_rows, read = read, iterations = 0L, threads = threads)
  ctx$src <- fe_open(data, request, chunk_rows, cluster, timeout, stream_read, progress)
  ctx$src_kind <- ctx$src$kind
  on.exit(if (!is.null(ctx$src$source)) ctx$src$source$close(), add = TRUE)
  out <- fe_describe(ctx, request)
  ctx <- out
  if (ctx$model$has_offset) arg_fail("formula",
                                     "cannot hold an offset() with absorbed fixed effects")
  xnames <- ctx$model$colnames
  if (ctx$model$intercept) xnames <- xnames[-1L]
  ctx$xnames <- xnames

  # A data frame of plain numeric columns: from its columns in native code
  # (R/fixed_effects_frame.R).
  quick <- fe_frame_fit(ctx)
  if (!is.null(quick)) {
    fit <- fe_finish(quick$ctx, quick$state, quick$sums, quick$theta, call, tol, request)
    fit$ctx <- fe_for_workers(quick$ctx)
    if (settings$vcov$type == "iid") {
      fit$vcov_all <- fe_iid(fit)
      fit$vcov_info <- list(type = "iid")
    } else {
      robust <- fe_robust(fit, quick$ctx, settings$vcov, resid = quick$resid)
      fit$vcov_all <- robust$v
      fit$vcov_info <- robust$info
      fit$passes <- robust$passes
    }
    return(fit)
  }

  if (ctx$src$kind == "stream") {
    ctx$row_cache <- fe_row_cache_new()
    on.exit(if (!is.null(ctx$row_cache)) fe_row_cache_drop(ctx$row_cache), add = TRUE)
  }
  out <- fe_pass(ctx, "sums")
  ctx <- out$ctx
  sums <- out$acc
  out <- NULL
  # Dropping singletons: the rows of levels seen once go, which may leave
  # other levels seen once; the sums are made again until none is left.
  while (settings$drop_singletons && sums$nobs > 0) {
    fresh <- lapply(seq_along(ctx$effects), function(k) {
      G <- length(sums$tables[[k]])
      sums$tables[[k]][seq_len(G)][sums$counts[[k]][seq_len(G)] == 1]
    })
    if (!any(lengths(fresh))) break
    if (is.null(ctx$drop_levels)) ctx$drop_levels <- rep(list(NULL), length(ctx$effects))
    ctx$drop_levels <- Map(c, ctx$drop_levels, fresh)
    if (!is.null(ctx$src$cache)) ctx$src$cache$rows <- NULL
    out <- fe_pass(ctx, "sums")
    ctx <- out$ctx
    sums <- out$acc
    out <- NULL
  }
  if (sums$chunks == 0L || sums$nobs == 0) {
    abort_data(sprintf("0 (non-NA) cases: every row was dropped%s",
                       if (sums$dropped > 0) sprintf(" (%d with missing values)",
                                                     sums$dropped) else ""))
  }
  ctx$tables <- sums$tables
  ctx$lookups <- lapply(ctx$tables, fe_lookup)
  ctx$weighted <- sums$weighted
  K <- length(ctx$effects)
  G <- lengths(ctx$tables)
  for (k in seq_len(K)) {
    sums$sums[[k]] <- sums$sums[[k]][seq_len(G[k]), , drop = FALSE]
    sums$counts[[k]] <- sums$counts[[k]][seq_len(G[k])]
  }
  # Effects with few levels are dummy columns; at least one (the largest)
  # is absorbed.
  small <- sums$small & G < settings$dummy_levels
  if (all(small)) small[which.max(G)] <- FALSE
  ctx$absorbed <- which(!small)
  ctx$dummies <- which(small)
  ctx$dnames <- unlist(lapply(ctx$dummies, function(k) {
    if (G[k] > 1L) paste0(names(ctx$effects)[k], "::",
                          fe_level_names(ctx$tables[[k]][-1L])) else character()
  }))
  cols <- c("(response)", ctx$dnames, ctx$xnames)
  # Right-hand sides: each absorbed effect's level sums of every column,
  # made column by column, each cross table let go once copied (a million
  # levels by twenty years is 160 MB).
  b <- vector("list", length(ctx$absorbed))
  for (i in seq_along(ctx$absorbed)) {
    k <- ctx$absorbed[i]
    m <- matrix(0, G[k], length(cols), dimnames = list(NULL, cols))
    m[, 1L] <- sums$sums[[k]][, 2L]
    at <- 1L
    for (j in ctx$dummies) {
      for (l in seq_len(G[j])[-1L]) {
        at <- at + 1L
        m[, at] <- sums$cross[[k]][[j]][[l]][seq_len(G[k])]
        sums$cross[[k]][[j]][l] <- list(NULL)
      }
    }
    for (c in seq_along(ctx$xnames)) m[, at + c] <- sums$sums[[k]][, 2L + c]
    b[[i]] <- m
    rm(m)
  }
  diag_w <- lapply(ctx$absorbed, function(k) sums$sums[[k]][, 1L])
  sums$cross <- NULL
  streamed <- ctx$src$kind != "frame"
  if (streamed) gc()
  if (length(ctx$absorbed) == 1L) {
    # The level means, in place.
    inv <- ifelse(diag_w[[1L]] > 0, 1 / diag_w[[1L]], 0)
    for (j in seq_along(cols)) b[[1L]][, j] <- b[[1L]][, j] * inv
    theta <- b
  } else {
    solved <- fe_solve(ctx, b, diag_w)
    ctx <- solved$ctx
    theta <- solved$theta
  }
  rm(b)
  for (i in seq_along(theta)) dimnames(theta[[i]]) <- list(NULL, cols)
  out <- fe_pass(ctx, "fold", list(theta = theta, buffers = new.env(parent = emptyenv())))
  ctx <- out$ctx
  state <- out$acc
  out <- NULL
  if (streamed) gc()
  fit <- fe_finish(ctx, state, sums, theta, call, tol, request)
  fit$ctx <- fe_for_workers(ctx)
  if (settings$vcov$type == "iid") {
    fit$vcov_all <- fe_iid(fit)
    fit$vcov_info <- list(type = "iid")
  } else {
    robust <- fe_robust(fit, ctx, settings$vcov)
    fit$vcov_all <- robust$v
    fit$vcov_info <- robust$info
    fit$passes <- robust$passes
    fit$reads <- robust$reads
  }
  fit
}

# Where the rows come from, for the passes.
fe_open <- function(data, request, chunk_rows, cluster, timeout, read, progress) {
  if (!is.null(cluster) || is_partitioned(data)) {
    extras <- NULL
    if (is.data.frame(data)) {
      if (nrow(data) == 0L) abort_data("'data' holds no rows")
      extras <- frame_extras(request, data)
    }
    parts <- make_partitions(data, extras, cluster_size(cluster))
    return(list(kind = "partitions", parts = parts, cluster = cluster, timeout = timeout,
                data = data))
  }
  if (is.data.frame(data)) {
    if (nrow(data) == 0L) abort_data("'data' holds no rows")
    cache <- new.env(parent = emptyenv())
    return(list(kind = "frame", data = data, cache = cache,
                rows = function(ctx, kind, clusters = NULL) {
                  # The frame's rows are made once (after the first pass
                  # with their codes) and kept for every later pass; the
                  # scores' pass with clusters makes its own.
                  if (length(clusters)) {
                    return(fe_chunk_rows(ctx, data, "data", frame_extras(ctx$model$request, data),
                                         clusters))
                  }
                  if (is.null(cache$rows)) {
                    cache$rows <-
                        fe_chunk_rows(ctx, data, "data", frame_extras(ctx$model$request, data))
                  }
                  if (kind != "sums" && is.null(cache$rows$codes)) {
                    cache$rows <- fe_coded(ctx, cache$rows)
                  }
                  cache$rows
                }))
  }
  source <- chunk_source(data, chunk_rows, read, progress_wanted(progress))
  list(kind = "stream", source = source, used = FALSE)
}

# The model of the predictors in lm()'s coding: a data frame's from its
# rows; a stream's from its first chunk when the formula has no factor and
# no basis fixed by the rows, otherwise from one pass that sees every level.
fe_describe <- function(ctx, request) {
  src <- ctx$src
  if (src$kind == "frame") {
    ctx$model <- fe_frame_description(request, src$data) %||%
      describe_frame(request, src$data, frame_extras(request, src$data))$description
    return(ctx)
  }
  if (src$kind == "partitions" && is.data.frame(src$data)) {
    ctx$model <- describe_frame(request, src$data, frame_extras(request, src$data))$description
    return(ctx)
  }
  source <- if (src$kind == "stream") src$source else partitions_source(src$data, ctx$chunk_rows)
  if (src$kind != "stream") on.exit(source$close(), add = TRUE)
  model <- NULL
  rows <- 0
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    raw <- chunk
    chunk <- prepare_chunk(request, chunk, where)
    if (is.null(model)) {
      model <- start_model(request, chunk, where, whole = FALSE)
      model$levels <- new_levels(model)
      if (length(model$factors) == 0L && length(model$moments) == 0L && is.null(model$basis_note)) {
        ctx$model <- final_coding(model, model$levels)
        if (src$kind == "stream") {
          src$used <- TRUE
          # The first pass starts from this chunk (see fe_pass()).
          src$pending <- list(chunk = raw, where = where)
        }
        ctx$src <- src
        return(ctx)
      }
    }
    mf <- model_frame_all(model$terms, chunk, where)
    fr <- chunk_frame(model, chunk, where, NULL, mf)
    model$levels <- observe_distinct(model$levels, model, chunk, mf)
    model$levels <- observe_seen(model$levels, model, fr$mf, where)
    model$moments <- observe_moments(model$moments, mf)
    rows <- rows + nrow(fr$mf)
  }
  if (is.null(model)) abort_data("'data' holds no rows")
  if (!is.null(model$basis_note)) tolvane_warn(model$basis_note, "data")
  ctx$passes <- ctx$passes + 1L
  if (src$kind == "stream") ctx$reads <- (ctx$reads %||% 0L) + 1L
  if (src$kind == "stream") src$used <- TRUE
  ctx$src <- src
  ctx$model <- final_coding(model, model$levels)
  ctx
}

fe_finish <- function(ctx, state, sums, theta, call, tol, request) {
  cols <- c(ctx$dnames, ctx$xnames)
  # A column the absorbed effects take whole (a predictor constant within
  # firms) is left with rounding only: it is aliased, as lm() finds it.
  R <- state$R
  R[lower.tri(R)] <- 0
  # Each column's weighted sum of squares before and after the projection
  # (the latter the column's length in R).
  raw <- c(unlist(lapply(ctx$dummies, function(j) sums$sums[[j]][-1L, 1L])), sums$swxx)
  collinear <- colSums(R^2) <= (1e-7)^2 * raw
  if (any(collinear)) R[, collinear] <- 0
  solved <- solve_factor(R, state$z, tol)
  keep <- solved$keep
  rank <- length(keep)
  p <- length(cols)
  coef <- stats::setNames(rep(NA_real_, p), cols)
  coef[keep] <- solved$coef
  rinv <- solved$rinv
  if (rank > 0L) dimnames(rinv) <- list(cols[keep], NULL)
  rss <- state$rss + solved$reduced$extra_rss
  K <- length(ctx$effects)
  G <- lengths(ctx$tables)
  present <- vapply(ctx$absorbed, function(k) sum(sums$sums[[k]][, 1L] > 0), 0)
  components <- NA_integer_
  redundant <- 0
  if (length(ctx$absorbed) == 2L) {
    a <- ctx$absorbed
    nodes <- c(sums$sums[[a[1L]]][, 1L] > 0, sums$sums[[a[2L]]][, 1L] > 0)
    components <- length(unique(state$parent[nodes]))
    redundant <- components
  } else if (length(ctx$absorbed) > 2L) {
    # Beyond two effects the redundant levels are not counted exactly: one
    # per further effect, as if every effect's levels were connected.
    a <- ctx$absorbed
    nodes <- c(sums$sums[[a[1L]]][, 1L] > 0, sums$sums[[a[2L]]][, 1L] > 0)
    components <- length(unique(state$parent[nodes]))
    redundant <- components + length(a) - 2L
  }
  fe_params <- sum(present) - redundant
  df_residual <- state$nobs - rank - fe_params
  # The within sum of squares: the response less the projection on every
  # effect, the dummies included (they come first in the factor).
  d_kept <- sum(keep <= length(ctx$dnames))
  within_tss <- state$syy - sum(solved$reduced$z[seq_len(d_kept)]^2)
  tss <- sums$swyy - sums$swy^2 / sums$sw
  xcols <- length(ctx$dnames) + seq_along(ctx$xnames)
  structure(list(
    coefficients = coef[xcols],
    coef_all = coef,
    aliased = stats::setNames(is.na(coef), cols),
    rank = rank,
    rinv = rinv,
    keep = keep,
    deviance = rss,
    tss = tss,
    within_tss = within_tss,
    # Counts are integers as lm's are (see as_count()).
    nobs = as_count(state$nobs),
    n_dropped = sums$dropped,
    singletons = sums$singletons,
    df.residual = as_count(df_residual),
    fe_params = fe_params,
    components = components,
    effects = ctx$effects,
    tables = ctx$tables,
    absorbed = ctx$absorbed,
    dummies = ctx$dummies,
    counts = sums$counts,
    level_weights = lapply(sums$sums, function(s) s[, 1L]),
    theta = theta,
    passes = ctx$passes,
    reads = ctx$reads,
    iterations = ctx$iterations,
    converged = !isFALSE(ctx$converged),
    fixef_tol = ctx$settings$tol,
    settings = ctx$settings,
    model = NULL,
    description = ctx$model,
    xnames = ctx$xnames,
    dnames = ctx$dnames,
    weighted = ctx$weighted,
    sum_log_weights = sums$sum_log_weights,
    call = call,
    formula = request$formula,
    full_formula = call$formula,
    R = solved$R,
    z = state$z,
    chunks = sums$chunks),
    class = "foldlm_fe")
}
