# emmeans support (registered when emmeans is loaded): the reference grid
# of a fit from what it kept while folding, so that emmeans works on a fit
# of a file of any size without reading it again.
#
# emmeans builds its reference grid from the levels of the factors and the
# means of the numeric predictors over the rows the model used.  The levels
# are the fit's xlevels; the means are kept as sums while folding (the model
# description's `covariates`: per numeric variable of the formula, its sum,
# and the number of rows), added chunk by chunk and over merged fits.

# The variables of the right-hand side of a model's formula, as emmeans
# reads them (all.vars).
predictor_variables <- function(tt) {
  # The right-hand side's variables, as all.vars(delete.response(tt)) gives
  # them, without the copy of the terms' factors matrix that makes (per
  # chunk, of a formula of thousands of terms).
  if (isTRUE(attr(tt, "response") > 0L) && length(tt) == 3L) all.vars(tt[[3L]]) else all.vars(tt)
}

# Adds a chunk's numeric predictors to the model description's sums: over
# the rows the model keeps (fr$rows, NULL for all), before any coding.
observe_covariates <- function(model, chunk, fr, threads = 1L) {
  tt <- model$terms
  if (is.null(tt)) return(model)
  vars <- intersect(predictor_variables(tt), names(chunk))
  sums <- model$covariates %||% list(sum = numeric(), min = numeric(), max = numeric(), n = 0)
  rows <- fr$rows
  # Double columns of every row are summed in one native pass (on the
  # fit's threads); the rest, and any column holding NA, by R.
  # Columns by position: a name looked up in thousands of names is a scan.
  column_of <- stats::setNames(match(vars, names(chunk)), vars)
  plain <- vars[vapply(column_of, function(j) {
    x <- .subset2(chunk, j)
    is.double(x) && !is.object(x) && is.null(dim(x)) && length(x) > 0L
  }, NA)]
  ranges <- if (is.null(rows) && length(plain)) {
    .Call(C_tolvane_column_ranges, unname(lapply(column_of[plain], function(j) .subset2(chunk, j))),
          as.integer(threads))
  }
  # Each column's sum, minimum and maximum, then the sums updated at once
  # (one lookup of the names per chunk, not one per column: a formula of
  # thousands of columns would spend its time in those).
  k <- length(vars)
  s <- lo <- hi <- rep(NA_real_, k)
  has <- logical(k)
  at <- match(vars, plain)
  for (i in seq_len(k)) {
    x <- .subset2(chunk, column_of[[i]])
    if (!is.numeric(x) || is.factor(x) || !is.null(dim(x))) next
    if (!is.null(ranges) && !is.na(at[i]) && !is.na(ranges[1L, at[i]])) {
      s[i] <- ranges[1L, at[i]]
      lo[i] <- ranges[2L, at[i]]
      hi[i] <- ranges[3L, at[i]]
    } else {
      if (!is.null(rows)) x <- x[rows]
      if (!length(x)) next
      s[i] <- sum(as.double(x))
      lo[i] <- min(x)
      hi[i] <- max(x)
    }
    has[i] <- TRUE
  }
  if (any(has)) {
    vars <- vars[has]
    s <- s[has]
    lo <- lo[has]
    hi <- hi[has]
    before <- match(vars, names(sums$sum))
    first <- is.na(before) | is.na(sums$sum[before])
    old_sum <- sums$sum[before]
    sums$sum[vars] <- ifelse(first, s, old_sum + s)
    sums$min[vars] <- ifelse(first, lo, pmin(sums$min[before], lo))
    sums$max[vars] <- ifelse(first, hi, pmax(sums$max[before], hi))
  }
  # The offset of the rows kept (offset() terms and the offset argument
  # together, as model.offset() gives emmeans an lm's or glm's).
  if (!is.null(fr$offset)) sums$offset <- (sums$offset %||% 0) + sum(fr$offset)
  sums$n <- sums$n + if (is.null(rows)) nrow(chunk) else length(rows)
  model$covariates <- sums
  model
}

# Two states' sums together (merge, partitions).
merge_covariates <- function(a, b) {
  if (is.null(a) || is.null(b)) return(NULL)
  vars <- intersect(names(a$sum), names(b$sum))
  offset <- if (!is.null(a$offset) || !is.null(b$offset)) (a$offset %||% 0) + (b$offset %||% 0)
  list(sum = a$sum[vars] + b$sum[vars], min = pmin(a$min[vars], b$min[vars]),
       max = pmax(a$max[vars], b$max[vars]), n = a$n + b$n, offset = offset)
}

# A small data frame with the fit's levels and predictor means: every
# combination of the factors' levels, in k copies, and each numeric
# predictor at values whose mean is its mean, whose extremes are its least
# and greatest values (emtrends() takes its step from the range), and which
# all lie within them (log(x) of a positive column stays defined), so that
# emmeans' reference grid (levels, and covariates at their means) is the
# one the whole data would give.  The grid's cell counts are therefore all
# equal: weights = "proportional" and the detection of nested factors read
# the data's counts, which a fit does not keep (give data = d for those, as
# for an lm fit).
reference_frame <- function(object) {
  tt <- object$terms
  if (is.null(tt)) arg_fail("object", "has no formula: emmeans needs a fit with a formula")
  vars <- predictor_variables(tt)
  classes <- attr(tt, "dataClasses")
  cov <- object$description$covariates
  xlev <- object$xlevels
  # A numeric variable used as factor(v) in the formula: its values are the
  # levels of that term.
  as_factor <- function(v) {
    for (wrap in c("factor", "as.factor", "ordered")) {
      lev <- xlev[[sprintf("%s(%s)", wrap, v)]]
      if (!is.null(lev)) return(lev)
    }
    NULL
  }
  cols <- list()
  numeric_cols <- list()
  for (v in vars) {
    cls <- if (v %in% names(classes)) classes[[v]] else NA_character_
    if (!is.null(xlev[[v]])) {
      lev <- xlev[[v]]
      cols[[v]] <-
          if (identical(cls, "character")) lev else factor(lev, levels = lev,
                                                           ordered = identical(cls, "ordered"))
    } else if (!is.null(lev <- as_factor(v))) {
      cols[[v]] <- as.numeric(lev)
    } else if (identical(cls, "logical")) {
      cols[[v]] <- c(FALSE, TRUE)
    } else if (!is.null(cov) && !is.na(cov$sum[v])) {
      numeric_cols[[v]] <- c(mean = cov$sum[[v]] / cov$n, min = cov$min[[v]], max = cov$max[[v]])
    } else {
      abort_argument(sprintf(paste("emmeans: the fit does not know the values of the predictor %s",
                                   "(it keeps the levels of factors and the means of numeric",
                                   "columns of the data)"), v),
                     "make it a column of the data (or a factor) and fit again")
    }
  }
  # Every combination of levels, as the grid emmeans makes of them (levels
  # that occurred in some pattern only would read as nesting), k times: in
  # the copies, a numeric predictor at its least value, at its greatest,
  # and at the value that makes the mean its mean (at least three values, so
  # that emmeans takes them for covariates, not levels).
  grid <- if (length(cols)) {
    expand.grid(cols, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  } else {
    data.frame(row.names = 1L)
  }
  g <- nrow(grid)
  values <- covariate_values(numeric_cols, limit = max(3L, 20000L %/% max(g, 1L)))
  k <- if (length(values)) length(values[[1L]]) else 3L
  frame <- grid[rep(seq_len(g), k), , drop = FALSE]
  for (v in names(values)) frame[[v]] <- rep(values[[v]], each = g)
  rownames(frame) <- NULL
  frame <- frame[vars]
  attr(frame, "copies") <- k
  frame
}

# For each numeric predictor (its mean, least and greatest value), k values
# with that mean: the least, the greatest and k - 2 copies of
# (k mean - least - greatest) / (k - 2), which lies between them once k is
# at least the range over the distance of the mean from the nearer
# extreme.  k is the smallest that does for every predictor, at most
# `limit`; a predictor that needs more (a mean within a hair of an extreme)
# takes the mean less and plus the distance to the nearer extreme, and the
# mean elsewhere: its range is then less than the data's.
covariate_values <- function(stats, limit) {
  if (!length(stats)) return(list())
  need <- vapply(stats, function(s) {
    near <- min(s[["mean"]] - s[["min"]], s[["max"]] - s[["mean"]])
    span <- s[["max"]] - s[["min"]]
    if (span <= 0) return(3)
    if (near <= 0) return(Inf)
    ceiling(span / near * (1 + 1e-9)) + 1
  }, 1)
  k <- as.integer(min(max(3, need[is.finite(need)], na.rm = TRUE), limit))
  lapply(stats, function(s) {
    m <- s[["mean"]]
    b <- (k * m - s[["min"]] - s[["max"]]) / (k - 2)
    if (s[["max"]] > s[["min"]] && b >= s[["min"]] && b <= s[["max"]]) {
      return(c(s[["min"]], s[["max"]], rep(b, k - 2L)))
    }
    h <- max(min(m - s[["min"]], s[["max"]] - m), 0)
    c(m - h, m + h, rep(m, k - 2L))
  })
}

# The mean of the model's offset over the rows the fit used (offset()
# terms and the offset argument), NULL for a model without one.
offset_mean <- function(object) {
  model <- object$description
  if (!isTRUE(model$has_offset)) return(NULL)
  cov <- model$covariates
  if (is.null(cov$offset) || !cov$n) {
    abort_argument("emmeans: the fit does not know the mean of its offset over its rows",
                   "give emmeans the rows: emmeans(fit, ~ g, data = d, offset = mean(log(d$n)))")
  }
  cov$offset / cov$n
}

# `data`, when emmeans is given it, is used as for lm fits; otherwise the
# fit's own levels and means.  As for an lm or glm fit, the offset of the
# grid is the offset's mean over the rows the fit used, given to emmeans
# as its `.offset.` column (values about the mean, whose mean emmeans
# takes), whatever `data` holds.
recover_data_fold <- function(object, data = NULL, ...) {
  copies <- NULL
  if (is.null(data)) {
    data <- reference_frame(object)
    copies <- attr(data, "copies")
  }
  out <- emmeans::recover_data(object$call, stats::delete.response(stats::terms(object)), NULL,
                               data = data, ...)
  m <- offset_mean(object)
  if (!is.null(m) && is.data.frame(out) && nrow(out)) {
    keep <- attributes(out)[c("call", "terms", "predictors", "responses")]
    # Constant over each copy of the reference frame's grid of levels (or
    # in three blocks of rows of other data): values that changed with the
    # levels would read as factors nested in the offset.
    n <- nrow(out)
    spread <- if (!is.null(copies) && n %% copies == 0L && copies >= 2L) {
      rep(c(-1, 1, rep(0, copies - 2L)), each = n %/% copies)
    } else {
      third <- n %/% 3L
      c(rep(-1, third), rep(0, n - 2L * third), rep(1, third))
    }
    out[[".offset."]] <- m + spread
    for (a in names(keep)) attr(out, a) <- keep[[a]]
    attr(out, "predictors") <- union(attr(out, "predictors"), ".offset.")
  }
  out
}

#' @exportS3Method emmeans::recover_data
recover_data.foldlm <- function(object, data = NULL, ...) {  # nolint: object_name_linter.
  recover_data_fold(object, data, ...)
}

#' @exportS3Method emmeans::recover_data
recover_data.foldglm <- function(object, data = NULL, ...) {  # nolint: object_name_linter.
  recover_data_fold(object, data, ...)
}

# The coefficients, their covariance and the grid's model matrix, as
# emmeans' basis for lm and glm fits.
emm_basis_fold <- function(object, trms, xlev, grid,
                           vcov. = NULL, ...) {  # nolint: object_name_linter.
  bhat <- object$coefficients
  m <- suppressWarnings(stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev))
  X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
  X <- X[, names(bhat), drop = FALSE]
  V <- if (is.null(vcov.)) stats::vcov(object) else if (is.function(vcov.)) vcov.(object) else vcov.
  V <- as.matrix(V)
  nbasis <- if (any(is.na(bhat))) {
    # The factor R spans the rows of the model matrix.
    R <- object$factor$R
    R[lower.tri(R)] <- 0
    estimability::nonest.basis(R)
  } else {
    estimability::all.estble
  }
  misc <- list()
  df <- object$df.residual
  if (inherits(object, "foldglm")) {
    fam <- object$family
    if (fam$link != "identity") {
      misc$tran <- fam$link
      misc$inv.lbl <-
          if (grepl("binomial", fam$family)) "prob" else if (grepl("poisson",
              fam$family)) "rate" else "response"
    }
    if (!fam$family %in% c("gaussian", "Gamma")) df <- Inf
  }
  list(X = X, bhat = as.numeric(bhat), nbasis = nbasis, V = V,
       dffun = function(k, dfargs) dfargs$df, dfargs = list(df = df), misc = misc)
}

#' @exportS3Method emmeans::emm_basis
emm_basis.foldlm <-  # nolint: object_name_linter.
    function(object, trms, xlev, grid, ...) emm_basis_fold(object, trms, xlev, grid, ...)

#' @exportS3Method emmeans::emm_basis
emm_basis.foldglm <-  # nolint: object_name_linter.
    function(object, trms, xlev, grid, ...) emm_basis_fold(object, trms, xlev, grid, ...)
