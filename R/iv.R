# Instrumental variables: foldlm(y ~ x | endo ~ z, data) and, with absorbed
# effects, foldlm(y ~ x | fe | endo ~ z, data).
#
# The rows are folded once, as for y ~ x + z + endo (with its effects
# absorbed), which gives the triangle T of every column and the response:
# T'T = [A, y]'[A, y] for A = [x, z, endo] (demeaned when effects are
# absorbed).  Every regression two-stage least squares needs is one of linear
# combinations of those columns, and a least-squares fit of (A, y) C on
# (A, y) D is the least-squares fit of T C on T D: T has the same cross
# products, so the same coefficients and residual sums of squares.  The
# first stages (each endogenous column on [x, z]), the second (y on x and the
# fitted endogenous columns), the residuals y - [x, endo] b and the
# diagnostics all come from small fits on columns of T, without reading
# the rows again.  Robust covariances need the rows' residuals, so they take
# one more pass.

# The parts of an instrumental-variables formula, or NULL when the formula
# has none.  `y ~ x | endo ~ z` parses as (y ~ x | endo) ~ z.
iv_parts <- function(formula) {
  if (length(formula) != 3L) return(NULL)
  inner <- formula[[2L]]
  if (!is.call(inner) || !identical(inner[[1L]], as.name("~"))) return(NULL)
  if (length(inner) != 3L) {
    arg_fail("formula", "has instruments but no response: write y ~ x | endo ~ z")
  }
  rhs <- inner[[3L]]
  if (!is.call(rhs) || !identical(rhs[[1L]], as.name("|"))) {
    arg_fail("formula",
             "has a second '~' but no endogenous variables before it: write y ~ x | endo ~ z")
  }
  endo <- rhs[[3L]]
  left <- rhs[[2L]]
  fe <- NULL
  if (is.call(left) && identical(left[[1L]], as.name("|"))) {
    fe <- left[[3L]]
    left <- left[[2L]]
    if (is.call(left) && identical(left[[1L]], as.name("|"))) {
      arg_fail("formula", "has too many '|': write y ~ x | fe | endo ~ z")
    }
  }
  inst <- formula[[3L]]
  env <- environment(formula)
  labels <- function(e, what) {
    tt <- stats::terms(stats::as.formula(call("~", e), env = env))
    if (attr(tt, "response") != 0L) arg_fail("formula", sprintf("has a response in its %s", what))
    list(labels = attr(tt, "term.labels"), intercept = attr(tt, "intercept") == 1L)
  }
  x <- labels(left, "exogenous part")
  e <- labels(endo, "endogenous part")
  z <- labels(inst, "instruments")
  if (!length(e$labels)) arg_fail("formula",
                                  "names no endogenous variable before the instruments' '~'")
  both <- intersect(e$labels, x$labels)
  if (length(both)) {
    arg_fail("formula", sprintf("names '%s' both as exogenous and as endogenous", both[1L]))
  }
  both <- intersect(e$labels, z$labels)
  if (length(both)) {
    arg_fail("formula", sprintf("names '%s' both as endogenous and as an instrument", both[1L]))
  }
  z_only <- setdiff(z$labels, x$labels)
  # A factor instrument may stand for several columns: fewer instrument
  # terms than endogenous ones are checked by the columns after the fold,
  # none at all now.
  if (!length(z_only)) iv_underidentified(length(e$labels), 0L)
  # The one model that is folded: every column once.
  terms_rhs <- Reduce(function(a, b) call("+", a, b),
                      lapply(c(x$labels, z_only, e$labels), str2lang))
  if (!x$intercept) terms_rhs <- call("-", terms_rhs, 1)
  if (!is.null(fe)) terms_rhs <- call("|", terms_rhs, fe)
  combined <- stats::as.formula(call("~", inner[[2L]], terms_rhs), env = env)
  list(formula = combined, exogenous = x$labels, instruments = z_only, endogenous = e$labels,
       intercept = x$intercept, absorbed = !is.null(fe), original = formula)
}

iv_underidentified <- function(endogenous, instruments) {
  abort_argument(sprintf(paste("the model is under-identified: %d endogenous variable%s but %d",
                               "excluded instrument%s; give at least as many instruments as",
                               "endogenous variables"),
                         endogenous, if (endogenous == 1L) "" else "s", instruments,
                         if (instruments == 1L) "" else "s"),
                 class = "tolvane_error_underidentified", argument = "formula")
}

# The covariance asked for at the fit: "iid", "HC0".."HC3" ("hetero" is
# HC1), or a one-sided formula of one cluster variable.
iv_check_vcov <- function(vcov, absorbed) {
  if (is.null(vcov)) return(list(type = "iid", cluster = NULL))
  if (is.character(vcov) && length(vcov) == 1L && !is.na(vcov)) {
    if (vcov == "iid") return(list(type = "iid", cluster = NULL))
    if (vcov == "hetero") return(list(type = "HC1", cluster = NULL))
    if (vcov %in% hc_types) {
      if (absorbed && vcov != "HC1") {
        arg_fail("vcov",
                 sprintf("\"%s\" is not available with absorbed effects (\"hetero\" is HC1)", vcov))
      }
      return(list(type = vcov, cluster = NULL))
    }
  }
  if (inherits(vcov, "formula") && length(vcov) == 2L) {
    rhs <- vcov[[2L]]
    if (is.call(rhs) && identical(rhs[[1L]], as.name("+"))) {
      arg_fail("vcov", "clusters on one variable (~ firm); for the cells of two use ~ firm^year")
    }
    return(list(type = "cluster", cluster = vcov))
  }
  arg_fail("vcov", paste("must be \"iid\", \"hetero\", \"HC0\", \"HC1\", \"HC2\", \"HC3\" or a",
                         "one-sided formula of one cluster variable (~ firm)"))
}

# --- from the triangle to the fit --------------------------------------------

# The least-squares fit of T %*% D on T %*% C: lm.fit() on p + 1 rows.
iv_lsq <- function(Tri, C, d, tol) {
  X <- Tri %*% C
  y <- drop(Tri %*% d)
  if (!ncol(X)) return(list(coef = numeric(), rss = sum(y^2), rank = 0L, qr = NULL, resid = y))
  f <- stats::lm.fit(X, y, tol = tol)
  coef <- f$coefficients
  list(coef = coef, rss = sum(f$residuals^2), rank = f$rank, qr = f$qr, resid = f$residuals)
}

unit_columns <- function(p, cols) {
  m <- matrix(0, p, length(cols))
  m[cbind(cols, seq_along(cols))] <- 1
  m
}

# Two-stage least squares from the folded triangle: `Tri` is the triangle of
# the folded model's columns and the response (last), `group` each column's
# role ("x", "z", "e"), `extra_params` the absorbed levels counted in the
# residual degrees of freedom, `intercept_col` the intercept's column (NA
# without one).
iv_solve <- function(Tri, group, names_a, n, tol, extra_params = 0, intercept_col = NA_integer_) {
  p <- length(group)
  yv <- c(numeric(p), 1)
  cx <- which(group == "x")
  ce <- which(group == "e")
  cw <- which(group %in% c("x", "z"))
  Cw <- unit_columns(p + 1L, cw)
  Cx <- unit_columns(p + 1L, cx)
  # First stages: each endogenous column on every instrument, and on the
  # exogenous columns alone for its F statistic.
  first <- lapply(ce, function(j) {
    d <- numeric(p + 1L)
    d[j] <- 1
    list(full = iv_lsq(Tri, Cw, d, tol), short = iv_lsq(Tri, Cx, d, tol))
  })
  rank_w <- if (length(first)) first[[1L]]$full$rank else 0L
  rank_x <- if (length(first)) first[[1L]]$short$rank else 0L
  if (rank_w - rank_x < length(ce)) iv_underidentified(length(ce), rank_w - rank_x)
  Pi <- vapply(first, function(f) {
    b <- f$full$coef
    b[is.na(b)] <- 0
    b
  }, numeric(length(cw)))
  Pi <- matrix(Pi, length(cw), length(ce))
  # The second stage: y on the exogenous columns and the fitted endogenous.
  C2 <- cbind(Cx, Cw %*% Pi)
  reg <- c(cx, ce)
  second <- iv_lsq(Tri, C2, yv, tol)
  b <- second$coef
  names(b) <- names_a[reg]
  kept <- which(!is.na(b))
  k <- length(kept)
  # b on the columns of A (z's coefficients zero): y - A d are the residuals.
  d <- numeric(p + 1L)
  d[reg[kept]] <- b[kept]
  resid_t <- drop(Tri %*% (yv - d))
  rss <- sum(resid_t^2)
  df_residual <- n - k - extra_params
  # (Xhat'Xhat)^-1 of the kept columns, in their order.
  if (k > 0L) {
    piv <- second$qr$pivot[seq_len(k)]
    Rk <- qr.R(second$qr)[seq_len(k), seq_len(k), drop = FALSE]
    rinv <- backsolve(Rk, diag(k))
    ord <- order(piv)
    rinv <- rinv[ord, , drop = FALSE]
    rownames(rinv) <- names_a[reg][sort(piv)]
  } else {
    rinv <- matrix(0, 0, 0)
  }
  xtx_inv <- tcrossprod(rinv)
  # Maps from a row of A (kept order) to its projected regressors and to its
  # regressors, for the robust covariances' pass.
  proj_map <- C2[seq_len(p), kept, drop = FALSE]
  reg_map <- unit_columns(p, reg[kept])
  # Diagnostics as summary(ivreg, diagnostics = TRUE) gives them (iid).
  q <- rank_w - rank_x
  weak <- t(vapply(first, function(f) {
    df1 <- f$full$rank - f$short$rank
    df2 <- n - f$full$rank - extra_params
    stat <- ((f$short$rss - f$full$rss) / df1) / (f$full$rss / df2)
    c(df1 = df1, df2 = df2, statistic = stat,
      p.value = stats::pf(stat, df1, df2, lower.tail = FALSE))
  }, numeric(4L)))
  rownames(weak) <- names_a[ce]
  ols <- iv_lsq(Tri, unit_columns(p + 1L, reg), yv, tol)
  aug <- iv_lsq(Tri, cbind(unit_columns(p + 1L, reg), Cw %*% Pi), yv, tol)
  wh_df <- c(aug$rank - ols$rank, n - aug$rank - extra_params)
  wh <- ((ols$rss - aug$rss) / wh_df[1L]) / (aug$rss / wh_df[2L])
  sargan <- c(df1 = q - length(ce), df2 = NA, statistic = NA, p.value = NA)
  if (sargan[1L] > 0) {
    on_w <- iv_lsq(Tri, Cw, yv - d, tol)
    rr <- if (!is.na(intercept_col)) {
      iv_lsq(Tri, unit_columns(p + 1L, intercept_col), yv - d, tol)$rss
    } else {
      rss
    }
    stat <- n * (1 - on_w$rss / rr)
    sargan[3:4] <- c(stat, stats::pchisq(stat, sargan[1L], lower.tail = FALSE))
  }
  diagnostics <- rbind(weak,
                       `Wu-Hausman` = c(wh_df, wh,
                                        stats::pf(wh, wh_df[1L], wh_df[2L], lower.tail = FALSE)),
                       Sargan = sargan)
  colnames(diagnostics) <- c("df1", "df2", "statistic", "p-value")
  list(coefficients = b, kept = kept, rank = k, rinv = rinv, xtx_inv = xtx_inv, first = first,
       deviance = rss, df.residual = df_residual, d = d[seq_len(p)],
       proj_map = proj_map, reg_map = reg_map, first_stage = Pi, first_f = weak,
       diagnostics = diagnostics)
}

# Which role each column of the folded model plays: the columns of the
# instruments' terms are "z", the endogenous terms' "e", the rest "x".
iv_groups <- function(description, parts, colnames) {
  labels <- attr(description$terms, "term.labels")
  assign <- description$assign
  role <- rep("x", length(colnames))
  names(role) <- colnames
  at <- match(colnames, description$colnames)
  lab <- ifelse(is.na(at) | assign[at] == 0L, NA_character_, labels[pmax(assign[at], 1L)])
  # terms() may write an interaction's variables in another order than the
  # formula did (x:endo for endo:x).
  same <- function(l) {
    vapply(strsplit(l, ":", fixed = TRUE), function(v) paste(sort(v), collapse = ":"), "")
  }
  key <- same(ifelse(is.na(lab), "", lab))
  role[!is.na(lab) & key %in% same(parts$instruments)] <- "z"
  role[!is.na(lab) & key %in% same(parts$endogenous)] <- "e"
  missing <- parts$endogenous[!same(parts$endogenous) %in% key[role == "e"]]
  if (length(missing)) {
    abort_argument(sprintf(paste("the endogenous term '%s' has no column in the model (is it a",
                                 "constant, or taken by the absorbed effects?)"),
                           missing[1L]), argument = "formula")
  }
  role
}

iv_fit <- function(aux, parts, vcov, data, chunk_rows, tol, fe_ctx = NULL,
                   reopen = NULL) {
  fe <- inherits(aux, "foldlm_fe")
  if (fe) {
    R <- aux$R
    z <- aux$z
    # The factor's own residual sum of squares: the fit's less what
    # deleting aliased columns added (solve_factor() again gives it).
    extra <- solve_factor(R, z, tol)$reduced$extra_rss
    rss0 <- max(aux$deviance - extra, 0)
    names_a <- names(aux$coef_all)
    group <- iv_groups(aux$description, parts, names_a)
    extra_params <- aux$fe_params
    n <- aux$nobs
    icol <- NA_integer_
  } else {
    R <- aux$factor$R
    z <- aux$factor$z
    rss0 <- aux$factor$rss
    names_a <- names(aux$coefficients)
    group <- iv_groups(aux$description, parts, names_a)
    extra_params <- 0
    n <- aux$nobs
    icol <- if (aux$description$intercept) 1L else NA_integer_
  }
  p <- length(names_a)
  R[lower.tri(R)] <- 0
  Tri <- rbind(cbind(R, z), c(numeric(p), sqrt(rss0)))
  dimnames(Tri) <- NULL
  solved <- iv_solve(Tri, group, names_a, n, tol, extra_params, icol)
  sigma2 <- if (solved$df.residual > 0) solved$deviance / solved$df.residual else NaN
  kept_names <- names(solved$coefficients)[solved$kept]
  v_iid <- sigma2 * solved$xtx_inv
  dimnames(v_iid) <- list(kept_names, kept_names)
  # The dummies of effects folded as columns are not reported, as the
  # absorbed ones are not.
  coef_all <- solved$coefficients
  public <- if (fe) !names(coef_all) %in% aux$dnames else rep(TRUE, length(coef_all))
  coefficients <- coef_all[public]
  v_iid <- v_iid[intersect(kept_names, names(coefficients)),
                 intersect(kept_names, names(coefficients)),
                 drop = FALSE]
  # R^2 as ivreg and feols give it: about the mean with an intercept (or
  # absorbed effects), about zero without.
  yv <- c(numeric(p), 1)
  tss <- if (fe) aux$tss else if (!is.na(icol)) {
    iv_lsq(Tri, unit_columns(p + 1L, icol), yv, tol)$rss
  } else {
    sum(Tri[, p + 1L]^2)
  }
  fit <- list(coefficients = coefficients, coef_all = coef_all,
              aliased = stats::setNames(is.na(coefficients), names(coefficients)),
              rank = solved$rank, rinv = solved$rinv, deviance = solved$deviance,
              df.residual = as_count(solved$df.residual), nobs = aux$nobs,
              sigma = sqrt(sigma2), tss = tss, within_tss = if (fe) aux$within_tss,
              vcov_iid = v_iid, xtx_inv = solved$xtx_inv, first_stage = solved$first_stage,
              first_f = solved$first_f, first = solved$first,
              diagnostics = solved$diagnostics, d = solved$d, proj_map = solved$proj_map,
              reg_map = solved$reg_map, group = group, columns = names_a,
              endogenous = names_a[group == "e"], instruments = names_a[group == "z"],
              parts = parts, absorbed = fe, intercept = !fe && !is.na(icol),
              fe_params = extra_params, call = NULL, aux = aux, formula = parts$original,
              n_dropped = aux$n_dropped)
  fit$vcov_info <- vcov
  fit$vcov_all <-
      if (vcov$type == "iid") v_iid else iv_robust(fit, vcov, data, chunk_rows, fe_ctx, reopen)
  # feols's first-stage F (fitstat "ivf"): the same ratio on the residual
  # degrees of freedom of the covariance's small-sample factor, where the
  # levels of an effect nested in the clusters count as one.
  nested <- attr(fit$vcov_all, "nested_levels") %||% 0
  ivf <- solved$first_f
  for (i in seq_len(nrow(ivf))) {
    f <- solved$first[[i]]
    df2 <- n - f$full$rank - extra_params + nested
    stat <- ((f$short$rss - f$full$rss) / ivf[i, "df1"]) / (f$full$rss / df2)
    ivf[i, c("df2", "statistic", "p.value")] <-
      c(df2, stat, stats::pf(stat, ivf[i, "df1"], df2, lower.tail = FALSE))
  }
  fit$ivf <- ivf
  fit$vcov_info$clusters <- attr(fit$vcov_all, "clusters")
  attr(fit$vcov_all, "clusters") <- NULL
  attr(fit$vcov_all, "nested_levels") <- NULL
  fit$first <- NULL
  class(fit) <- "foldlm_iv"
  fit
}

# --- robust covariances: one more pass ----------------------------------------

# The residuals u = y - [x, endo] b of a pass's rows are those of the folded
# model with coefficients d (zero on the instruments); the scores of the
# projected regressors are u times the rows of A mapped by proj_map.
iv_robust <- function(fit, vcov, data, chunk_rows, fe_ctx = NULL, reopen = NULL) {
  if (fit$absorbed) return(iv_fe_robust(fit, vcov, fe_ctx, reopen))
  aux <- iv_pass_fit(fit)
  keep <- !aux$aliased
  map <- fit$proj_map[keep, , drop = FALSE]
  k <- ncol(map)
  n_k <- fit$rank
  cluster <- vcov$cluster
  type <- vcov$type
  if (type %in% c("HC2", "HC3")) {
    # ivreg's leverages: x_i (Xhat'Xhat)^-1 xhat_i', x the regressors.
    rmap <- fit$reg_map[keep, , drop = FALSE]
    meat <- matrix(0, k, k)
    n <- 0
    pass_over(aux, data, chunk_rows, pass = sprintf("the %s covariance", type), hat = FALSE,
              function(p, chunk) {
      n <<- n + if (is.null(p$w)) length(p$resid) else sum(p$w != 0)
      xh <- p$xt %*% map
      h <- rowSums((p$xt %*% rmap %*% fit$xtx_inv) * xh)
      scale <- if (type == "HC2") 1 / sqrt(1 - h) else 1 / (1 - h)
      meat <<- meat + crossprod((p$sw * p$resid * scale) * xh)
    })
  } else {
    pieces <- robust_pieces(aux, data, "HC0", if (!is.null(cluster)) cluster_terms(cluster),
                            chunk_rows)
    n <- pieces$n
    if (is.null(cluster)) {
      meat <- crossprod(map, pieces$meat %*% map)
      if (type == "HC1") meat <- meat * n / (n - n_k)
    } else {
      # vcovCL()'s default for a fit that is not an lm: HC0 with the
      # clusters' G / (G - 1).
      sums <- pieces$sums[[1L]] %*% map
      g <- nrow(sums)
      meat <- crossprod(sums) * g / (g - 1)
    }
    clusters <- if (!is.null(cluster)) nrow(pieces$sums[[1L]])
  }
  bread <- fit$xtx_inv
  v <- bread %*% meat %*% bread
  v <- (v + t(v)) / 2
  nm <- names(fit$coefficients)[!fit$aliased]
  dimnames(v) <- list(nm, nm)
  structure(v, clusters = if (type %in% c("HC0", "HC1", "cluster")) clusters)
}

# The folded model with the instrumental-variables coefficients: a pass over
# its rows gives the fit's residuals.
iv_pass_fit <- function(fit) {
  aux <- fit$aux
  keep <- !aux$aliased
  beta <- aux$coefficients
  beta[keep] <- fit$d[keep]
  aux$coefficients <- beta
  aux
}

iv_fe_robust <- function(fit, vcov, ctx, reopen) {
  aux <- fit$aux
  # The fit's context keeps no source (`src_kind` is no source either).
  if (is.null(ctx[["src"]])) {
    ctx$src <- reopen()
    if (ctx$src$kind == "stream") on.exit(ctx$src$source$close(), add = TRUE)
  }
  keep <- aux$keep
  map <- fit$proj_map[keep, , drop = FALSE]
  bread <- fit$xtx_inv
  nm <- names(fit$coef_all)[!is.na(fit$coef_all)]
  xs <- which(nm %in% aux$xnames)
  proj <- map %*% bread[, xs, drop = FALSE]
  by <- if (vcov$type == "cluster") fe_split_cluster(vcov$cluster[[2L]])
  payload <- list(theta = aux$theta, beta = fit$d[keep], keep = keep, by = by, clusters = by,
                  proj = proj, keep_all = length(keep) == length(aux$coef_all))
  out <- fe_pass(ctx, "scores", payload)
  acc <- out$acc
  n <- acc$n
  K <- fit$rank + fit$fe_params
  if (!length(by)) {
    v <- acc$meat * n / (n - K)
  } else {
    # Levels of an absorbed effect nested in the clusters are not counted,
    # but for the one that stands for the constant.
    nested <- acc$nested[[1L]]
    nested_levels <- 0
    for (k in which(nested)) nested_levels <- nested_levels + sum(aux$level_weights[[k]] > 0) - 1
    K <- K - nested_levels
    G <- length(acc$tables[[1L]])
    v <- crossprod(acc$sums[[1L]][seq_len(G), , drop = FALSE]) * G / (G - 1) * (n - 1) / (n - K)
  }
  v <- (v + t(v)) / 2
  dimnames(v) <- list(nm[xs], nm[xs])
  structure(v, clusters = if (length(by)) G, nested_levels = if (length(by)) nested_levels)
}

# --- the hooks in foldlm() ------------------------------------------------------

# What foldlm()'s `...` may hold for an instrumental-variables fit: the
# covariance, and with absorbed effects their settings.
iv_settings <- function(absorbed, vcov = "iid", ...) {
  fe <- NULL
  if (absorbed) {
    fe <- fe_settings(...)
  } else if (...length()) {
    nm <- names(list(...))
    arg_fail(if (length(nm) && nzchar(nm[1L])) nm[1L] else "...",
             "is not an argument of foldlm() for instrumental variables (only vcov is)")
  }
  list(fe = fe, vcov = iv_check_vcov(vcov, absorbed))
}

iv_check_request <- function(request) {
  if (!is.null(request$offset)) arg_fail("offset", "cannot be used with instrumental variables")
  if (any(grepl("offset(", deparse1(request$formula), fixed = TRUE))) {
    arg_fail("formula", "cannot hold an offset() with instrumental variables")
  }
}

iv_finish <- function(aux, parts, data, call, chunk_rows, tol, reopen = NULL) {
  fe_ctx <- if (inherits(aux, "foldlm_fe")) aux$ctx
  fit <- iv_fit(aux, parts, parts$settings$vcov, data, chunk_rows, tol, fe_ctx, reopen)
  fit$call <- call
  fit
}
