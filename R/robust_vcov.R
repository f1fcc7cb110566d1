# Robust (sandwich) covariances of a foldlm fit from one more pass over its
# rows (pass_over(), R/second_pass.R): the pass holds one chunk plus O(p^2),
# plus O(clusters * p) for clustered covariances, whatever the number of rows.

# Heteroscedasticity-consistent and clustered covariances, from the fit's
# (X'WX)^-1 and the scores w_i r_i x_i of one pass.  The small-sample
# factors are those of sandwich::vcovHC and sandwich::vcovCL for lm fits;
# two-way clusters (~ a + b) add the covariances of a and of b less that of
# their cells, each with its own G / (G - 1), as vcovCL does.
# `rowwise`: vcovCL without clusters, every row its own cluster.  With
# `with_info`, list(v, info), info saying what the covariance is for the
# summaries.
robust_vcov <- function(fit, data, type, cluster = NULL, cadjust = TRUE, chunk_rows = 100000L,
                        rowwise = FALSE, workers = NULL, with_info = FALSE) {
  keep <- !fit$aliased
  k <- sum(keep)
  nm <- names(fit$coefficients)[keep]
  clustered <- !is.null(cluster)
  if (clustered) {
    if (!inherits(cluster, "formula") || length(cluster) != 2L) {
      arg_fail("cluster",
               "must be a one-sided formula naming the cluster variables, like ~ id or ~ a + b")
    }
    cluster <- cluster_terms(cluster)
    if (!type %in% c("HC0", "HC1")) {
      arg_fail("type", sprintf("must be \"HC0\" or \"HC1\" with clusters, not \"%s\"", type))
    }
  }
  pieces <- if (is.null(workers)) {
    robust_pieces(fit, data, type, cluster, chunk_rows)
  } else {
    robust_on_workers(fit, data, type, cluster, chunk_rows, workers)
  }
  n <- pieces$n
  info <- list(type = "hetero", hc = type, n = n)
  if (clustered) {
    meat <- 0
    G <- vapply(pieces$sums, nrow, 0L)
    for (i in seq_along(pieces$sums)) {
      # The clusters that occur (a factor's unused levels are no clusters).
      m <- crossprod(pieces$sums[[i]])
      if (cadjust) m <- m * G[i] / (G[i] - 1)
      meat <- meat + if (i == 3L) -m else m
    }
    if (type == "HC1") meat <- meat * (n - 1) / (n - k)
    info <- list(type = "cluster", hc = type, n = n,
                 clusters = stats::setNames(G[seq_along(cluster)], vapply(cluster, deparse1, "")))
  } else {
    meat <- pieces$meat
    if (rowwise) {
      if (cadjust) meat <- meat * n / (n - 1)
      if (type == "HC1") meat <- meat * (n - 1) / (n - k)
    } else if (type == "HC1") {
      meat <- meat * n / (n - k)
    }
  }
  bread <- tcrossprod(fit$rinv)
  v <- bread %*% meat %*% bread
  v <- (v + t(v)) / 2
  dimnames(v) <- list(nm, nm)
  if (with_info) list(v = v, info = info) else v
}

# The score sums of one set of clusters, one row per cluster seen, grown by
# doubling as new clusters come.  An environment, so that a chunk's sums go
# into the matrix in place rather than into a copy of it.
cluster_sums_new <- function(k) {
  s <- new.env(parent = emptyenv())
  s$sums <- matrix(0, 0L, k)
  s$ids <- character()
  s$used <- 0L
  s
}

cluster_sums_add <- function(s, score, id) {
  part <- rowsum(score, id, reorder = FALSE)
  at <- match(rownames(part), s$ids)
  old <- !is.na(at)
  if (any(old)) s$sums[at[old], ] <- s$sums[at[old], , drop = FALSE] + part[old, , drop = FALSE]
  if (any(!old)) {
    fresh <- part[!old, , drop = FALSE]
    need <- s$used + nrow(fresh)
    if (need > nrow(s$sums)) {
      grown <- matrix(0, max(need, 2L * nrow(s$sums)), ncol(s$sums))
      grown[seq_len(s$used), ] <- s$sums[seq_len(s$used), , drop = FALSE]
      s$sums <- grown
      length(s$ids) <- nrow(grown)
    }
    s$sums[s$used + seq_len(nrow(fresh)), ] <- fresh
    s$ids[s$used + seq_len(nrow(fresh))] <- rownames(fresh)
    s$used <- need
  }
  invisible(s)
}

cluster_sums_done <- function(s) {
  sums <- s$sums[seq_len(s$used), , drop = FALSE]
  rownames(sums) <- s$ids[seq_len(s$used)]
  sums
}

# A cluster expression's values in a chunk; a^b is the cells of a and b,
# as for the effects of a fit with fixed effects.
cluster_values <- function(e, chunk, env) {
  if (is.call(e) && identical(e[[1L]], as.name("^")) && length(e) == 3L) {
    a <- cluster_values(e[[2L]], chunk, env)
    b <- cluster_values(e[[3L]], chunk, env)
    cells <- paste(as.character(a), as.character(b), sep = "\r")
    cells[is.na(a) | is.na(b)] <- NA
    return(cells)
  }
  eval(e, chunk, env)
}

# The values of each cluster expression in the rows a chunk's fit used,
# as text, and for two-way clusters their cells; a missing value is an
# error naming the cluster and the row of the data (`before` rows read
# earlier in the pass).
cluster_ids <- function(cluster, chunk, p, before) {
  env <- attr(cluster, "env") %||% baseenv()
  ids <- lapply(cluster, function(e) {
    id <- tryCatch(cluster_values(e, chunk, env), error = function(err) {
      abort_data(sprintf("%s: cannot evaluate the cluster %s: %s", p$where,
                         deparse1(e), conditionMessage(err)))
    })
    if (length(id) != nrow(chunk)) {
      abort_data(sprintf("%s: the cluster %s gives %d values for %d rows", p$where,
                         deparse1(e), length(id), nrow(chunk)))
    }
    id <- id[p$rows]
    if (anyNA(id)) {
      abort_data(sprintf(paste("%s: the cluster %s is missing in row %d: give every row used",
                               "by the fit a cluster"),
                         p$where, deparse1(e), before + p$rows[which(is.na(id))[1L]]))
    }
    as.character(id)
  })
  if (length(ids) == 2L) ids[[3L]] <- paste(ids[[1L]], ids[[2L]], sep = "\r")
  ids
}

# What one pass over `data` adds up: the number of observations n, and
# either the meat (the sum of the scores' outer products, weighted for HC2
# and HC3) or, for each set of clusters (with two-way clusters: the first,
# the second and their cells), the per-cluster score sums (one row per
# cluster, named by it).  `cluster` is a list of the cluster expressions.
robust_pieces <- function(fit, data, type, cluster, chunk_rows, check = TRUE) {
  k <- sum(!fit$aliased)
  meat_state <- NULL
  meat <- matrix(0, k, k)
  n <- 0
  before <- 0
  clustered <- length(cluster) > 0L
  sets <- if (clustered) {
    lapply(seq_len(if (length(cluster) == 2L) 3L else 1L), function(i) cluster_sums_new(k))
  }
  # A foldglm fit's pass gives the same fields (R/glm_second_pass.R); a
  # foldlm fit's kept chunks serve a clustered pass where they hold the
  # clusters' variables.
  pass <- if (inherits(fit, "foldglm")) {
    glm_pass_over
  } else {
    needs <- as.character(unique(unlist(lapply(cluster, all.vars))))
    # HC0 and HC1 need no leverages: their meat, sum (w r)^2 x x', is the
    # factor R'R of the rows folded with weights (w r)^2 in the native loop,
    # on the fit's threads, from the frame's columns without a model matrix.
    native_meat <- !clustered && type %in% c("HC0", "HC1") && is.null(fit$full) &&
      is.null(fit$response_column) && !is.null(fit$terms)
    on_native <- if (native_meat) {
      meat_state <- list(R = matrix(0, k, k), z = numeric(k))
      beta <- fit$coefficients
      beta[fit$aliased] <- 0
      intercept <- isTRUE(fit$description$intercept)
      keep_cols <- if (intercept) !fit$aliased[-1L] else !fit$aliased
      fold_intercept <- intercept && !fit$aliased[1L]
      threads <- fit_threads(fit)
      function(native, design, where) {
        m <- length(design$y)
        if (m == 0L) return(invisible(NULL))
        resid <- design$y - native_eta(native$columns, beta, intercept, m)
        n <<- n + if (is.null(design$w)) m else sum(design$w != 0)
        s <- if (is.null(design$w)) resid else design$w * resid
        folded <- tryCatch(
          .Call(C_tolvane_fold_design, meat_state$R, meat_state$z, native$columns[keep_cols],
                numeric(m), s * s, fold_intercept, NA_integer_, as.integer(threads),
                fold_panel(), fold_workspace()),
          error = function(e) abort_data(sprintf("%s: %s", where, conditionMessage(e))))
        meat_state$R <<- folded$R
        meat_state$z <<- folded$z
        before <<- before + design$read
        invisible(NULL)
      }
    }
    function(...) pass_over(..., needs = needs, on_native = on_native)
  }
  seen <- pass(fit, data, chunk_rows, check = check,
                    pass = sprintf("the %s covariance", if (clustered) "clustered" else type),
                    function(p, chunk) {
    # Rows of weight zero are not observations (as for nobs and logLik).
    n <<- n + if (is.null(p$w)) length(p$resid) else sum(p$w != 0)
    # A foldlm fit's unweighted rows have sw 1 and xt x: the same bits
    # without the products.
    score <- if (isTRUE(p$unweighted)) p$resid * p$x else (p$sw * p$resid) * p$xt
    if (clustered) {
      ids <- cluster_ids(cluster, chunk, p, before)
      for (i in seq_along(sets)) cluster_sums_add(sets[[i]], score, ids[[i]])
    } else {
      scale <- switch(type, HC0 = , HC1 = 1, HC2 = 1 / sqrt(1 - p$hat),
                      HC3 = 1 / (1 - p$hat))
      meat <<- meat + crossprod(if (identical(scale, 1)) score else score * scale)
    }
    before <<- before + nrow(chunk)
  }, hat = type %in% c("HC2", "HC3"), names = FALSE)
  if (!is.null(meat_state)) {
    R <- meat_state$R
    R[lower.tri(R)] <- 0
    meat <- meat + crossprod(R)
  }
  list(n = n, meat = meat, sums = lapply(sets, cluster_sums_done), rows_seen = seen)
}

# The linear predictor of `m` rows from the native design's columns
# (list(x, f1, f2, k1, table), R/fold_native.R) and the coefficients (an
# aliased one zero): a numeric column times its coefficient, a factor's
# column its table looked up at the codes (times the column it multiplies;
# two factors' table at both codes), summed in the columns' order.
native_eta <- function(columns, beta, intercept, m) {
  b <- if (intercept) beta[-1L] else beta
  eta <- rep(if (intercept) beta[[1L]] else 0, m)
  # A factor's columns share its codes: their tables, each times its
  # coefficient, are summed first and looked up once.
  tables <- list()
  for (j in seq_along(columns)) {
    if (b[[j]] == 0) next
    col <- columns[[j]]
    x <- col[[1L]]
    f1 <- col[[2L]]
    if (is.null(f1)) {
      eta <- eta + b[[j]] * x
    } else if (is.null(x) && is.null(col[[3L]])) {
      at <- Position(function(t) identical(t$codes, f1), tables)
      if (is.na(at)) {
        tables[[length(tables) + 1L]] <- list(codes = f1, table = b[[j]] * col[[5L]])
      } else {
        tables[[at]]$table <- tables[[at]]$table + b[[j]] * col[[5L]]
      }
    } else {
      at <- as.integer(f1)
      if (!is.null(col[[3L]])) at <- at + col[[4L]] * (as.integer(col[[3L]]) - 1L)
      looked <- col[[5L]][at]
      eta <- eta + b[[j]] * (if (is.null(x)) looked else x * looked)
    }
  }
  for (t in tables) eta <- eta + t$table[as.integer(t$codes)]
  eta
}

# Partitioned data passed over on a cluster (a parallel cluster or
# "future"): each worker reads its own partitions and sends back only its
# sums, O(p^2 + clusters * p); the fit goes out, never rows.  A cluster
# seen in several partitions has its sums added.
robust_on_workers <- function(fit, data, type, cluster, chunk_rows, workers) {
  workers <- check_cluster(workers)
  read <- NULL
  if (inherits(data, "tolvane_pass_data")) {
    if (!is.null(data$weights) || !is.null(data$offset)) {
      arg_fail("workers", "cannot send vectors of weights or offsets with the partitions")
    }
    read <- data$read
    data <- data$data
  }
  if (!is_partitioned(data)) {
    arg_fail("workers",
             paste("needs partitioned data (several files, a list of sources), one partition at a",
                   "time per worker"))
  }
  parts <- if (is.character(data)) as.list(data) else data
  if (!is.null(read)) parts <- lapply(parts, with_extras, read = read)
  results <- run_partitions(parts, robust_partition, workers, fit = fit, type = type,
                            by = cluster, chunk_rows = chunk_rows)
  for (i in seq_along(results)) {
    if (inherits(results[[i]], "tolvane_partition_error")) {
      tolvane_abort(sprintf("partition %d: %s", i, results[[i]]$message),
                    results[[i]]$kind %||% "data")
    }
  }
  seen <- NULL
  for (r in results) seen <- rows_print_merge(seen, r$rows_seen)
  check_pass_rows(fit_rows_print(fit), seen,
                  sprintf("the %s covariance", if (is.null(cluster)) type else "clustered"),
                  source_label(data))
  k <- sum(!fit$aliased)
  sets <- if (length(cluster)) seq_len(if (length(cluster) == 2L) 3L else 1L)
  sums <- lapply(sets, function(i) {
    s <- do.call(rbind, lapply(results, function(r) r$sums[[i]]))
    if (is.null(s)) s <- matrix(0, 0L, k)
    if (nrow(s)) s <- rowsum(s, rownames(s), reorder = FALSE)
    s
  })
  list(n = sum(vapply(results, `[[`, 1, "n")),
       meat = Reduce(`+`, lapply(results, `[[`, "meat")),
       sums = sums)
}

# One partition's pieces on a worker; an error comes back as a value.
robust_partition <- function(part, fit, type, by, chunk_rows) {
  tryCatch(robust_pieces(fit, part, type, by, chunk_rows, check = FALSE), error = function(e) {
    structure(list(message = conditionMessage(e), kind = error_kind(e)),
              class = "tolvane_partition_error")
  })
}

hc_types <- c("HC0", "HC1", "HC2", "HC3")

#' @exportS3Method sandwich::vcovHC
# Methods for sandwich's generics (registered when sandwich is loaded).
vcovHC.foldlm <- function(x, type = "HC3", data,  # nolint: object_name_linter.
                          chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_string(type, choices = hc_types)
  # sandwich's generics take no rows: the call's, as vcovCL and vcovHAC find them.
  if (missing(data)) data <- fit_call_data(x, "vcovHC")
  robust_vcov(x, method_extras("vcovHC()", data, ...), type, chunk_rows = chunk_rows)
}

#' @exportS3Method sandwich::vcovCL
vcovCL.foldlm <- function(x, cluster = NULL, type = "HC1",  # nolint: object_name_linter.
                          cadjust = TRUE, data,
                          chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  type <- check_string(type, choices = c("HC0", "HC1"))
  if (missing(data)) data <- fit_call_data(x, "vcovCL")
  data <- method_extras("vcovCL()", data, ...)
  if (is.null(cluster)) {
    return(robust_vcov(x, data, type, cadjust = cadjust, chunk_rows = chunk_rows,
                       rowwise = TRUE))
  }
  robust_vcov(x, data, type, cluster = cluster, cadjust = cadjust, chunk_rows = chunk_rows)
}
