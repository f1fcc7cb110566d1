# The exact linear maps between codings: the grown indicator coding to
# lm's, one grown coding to a larger one, and the reduction that leaves out
# columns that are combinations of others.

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
      abort_data(sprintf(paste("internal error: the coding map of term %s has %d x %d entries,",
                               "not %d x %d"),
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
  full <- coding_map(from_model, from_model$reduction$assign, to_model$reduction$assign,
                     function(v, code) {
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
grow_columns <- function(model, where = "the model's columns") {
  key <- lapply(stats::setNames(nm = names(model$factors)),
                function(v) grow_levels(model$levels, v))
  if (identical(model$reduction$key, key)) return(model)
  check_coding_size(lengths(key), where)
  x <- tryCatch({
    proto <- model$template
    ca <- list()
    for (v in names(model$factors)) {
      levs <- key[[v]]
      proto[[v]] <- factor(levs[1L], levels = levs)
      ca[[v]] <- diag(length(levs))
      dimnames(ca[[v]]) <- list(levs, levs)
    }
    attr(proto, "terms") <- model$terms
    stats::model.matrix(model$terms, proto, contrasts.arg = if (length(ca)) ca)
  }, error = function(e) abort_coding(e, lengths(key), where))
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
