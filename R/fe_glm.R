# foldglm(y ~ x | firm + year, data, family = poisson()): a Poisson or
# binomial model with absorbed fixed effects.
#
# The rows are read once, chunk by chunk (a data frame, a CSV file, a chunk
# function), into their predictors, response, weights and the effects' level
# codes; the effects' dummies are never made.  Every IRLS iteration then
#
#   * makes the working response z and weights w as glm.fit() does;
#   * projects z and every predictor off the effects' dummies in the metric
#     of w, by weighted alternating projections (each sweep subtracts every
#     effect's weighted level means in turn) until no level value moves by
#     more than `fixef_tol` of its column's scale, starting from the level
#     values of the iteration before (they change little between
#     iterations, so later iterations need few sweeps);
#   * solves the weighted least squares of the projected z on the projected
#     predictors: by Frisch-Waugh-Lovell these are the coefficients glm()
#     finds with the effects as factors, and z less the residual is the
#     linear predictor, the effects' values included.
#
# The deviance and the test of convergence are glm.fit()'s.  Levels in which
# a Poisson response is always 0, or a binomial one never varies, have no
# finite estimate: their rows are dropped (again until none is left, as
# dropping rows can leave other such levels) and counted, as are singleton
# levels with drop_singletons = TRUE.

fe_glm_families <- c("poisson", "quasipoisson", "binomial", "quasibinomial")

fe_foldglm <- function(call, formula, data, family, weights, offset, subset, na.action,
                       contrasts, xlev, control, chunk_rows, read, threads, progress,
                       by_bytes, caller, cluster, start, ...) {
  control_args <- names(formals(stats::glm.control))
  fe_args <- c("vcov", "type", "fixef_tol", "fixef_max_passes", "drop_singletons")
  reject_dots("foldglm()", c(names(formals(foldglm)), control_args, fe_args), ...,
              allowed = c(control_args, fe_args))
  dots <- list(...)
  control <- glm_control(control, dots[intersect(names(dots), control_args)])
  settings <- do.call(fe_settings, dots[intersect(names(dots), fe_args)])
  # Sweeps of the demeaning per iteration, each over the rows in memory.
  if (is.null(settings$max_passes)) settings$max_passes <- 1000L
  settings$threads <- threads
  if (!family$family %in% fe_glm_families) {
    arg_fail("family", sprintf(paste("= %s is not available with absorbed fixed effects: use",
                                     "poisson(), binomial() (any link) or their quasi families"),
                               family$family))
  }
  if (!is.null(cluster)) {
    arg_fail("cluster", paste("workers are not used by GLMs with absorbed fixed effects: the rows",
                              "are held in this session (several files or chunk functions are",
                              "read one after another)"))
  }
  if (!is.null(start)) arg_fail("start", "is not available with absorbed fixed effects")
  if (!is.null(offset)) arg_fail("offset", "cannot be used with absorbed fixed effects")
  split <- fe_split_formula(formula)
  read <- check_read_options(read)
  request <- model_request(split$main, weights = weights, offset = NULL, subset = subset,
                           na.action = na.action, contrasts = contrasts, xlev = xlev,
                           env = caller)
  # A binomial response comes as glm() takes it (0/1, logical, a factor,
  # proportions with weights, cbind(successes, failures)): see
  # fe_glm_response().
  binomial_like <- family$family %in% c("binomial", "quasibinomial")
  if (binomial_like) request$any_response <- TRUE
  request <- check_extra_exprs(request, data)
  read <- read_for_request(read, request, numeric_response = !binomial_like)
  request$read <- read
  # A text file is parsed on the fit's threads, as foldglm() parses it.
  read$chunk_by_bytes <- by_bytes
  read$parse_threads <- threads
  ctx <- list(effects = split$effects, settings = settings, passes = 0L,
              chunk_rows = chunk_rows, read = read, iterations = 0L, threads = threads)
  ctx$src <- fe_open(data, request, chunk_rows, NULL, NULL, read, progress)
  on.exit(if (!is.null(ctx$src$source)) ctx$src$source$close(), add = TRUE)
  ctx <- fe_describe(ctx, request)
  if (ctx$model$has_offset) arg_fail("formula",
                                     "cannot hold an offset() with absorbed fixed effects")
  xnames <- ctx$model$colnames
  if (ctx$model$intercept) xnames <- xnames[-1L]
  rows <- fe_glm_rows(ctx, data, settings$vcov$cluster)
  if (!length(rows$y)) abort_data("0 (non-NA) cases: every row was dropped")
  rows <- fe_glm_family_rows(rows, family)
  # Rows of weight 0 take no part in the fit, and glm() does not count them.
  if (any(rows$w == 0)) rows <- fe_glm_subset(rows, rows$w != 0)
  rows <- fe_glm_drop(rows, family, settings$drop_singletons)
  if (!length(rows$y)) {
    abort_data(sprintf(paste("0 cases left: every row is in a level whose response %s",
                             "(%d rows dropped)"),
                       if (family$family %in%
                           c("poisson", "quasipoisson")) "is always 0" else "does not vary",
                       rows$n_separated))
  }
  colnames(rows$x) <- xnames
  irls <- fe_glm_irls(rows, family, control, settings)
  fe_glm_finish(irls, rows, family, control, settings, ctx, call, xnames)
}

# The rows the fit uses, in memory: predictors, response, prior weights,
# each effect's level codes (its table of levels in the order seen) and the
# clusters' codes.
fe_glm_rows <- function(ctx, data, clusters) {
  K <- length(ctx$effects)
  tables <- rep(list(NULL), K)
  ctables <- rep(list(NULL), length(clusters))
  parts <- list()
  add <- function(r) {
    r <- fe_glm_response(r)
    codes <- vector("list", K)
    for (k in seq_len(K)) {
      grown <- fe_codes_grow(tables[[k]], r$vals[[k]])
      tables[[k]] <<- grown$keys
      codes[[k]] <- grown$codes
    }
    ccodes <- vector("list", length(clusters))
    for (i in seq_along(clusters)) {
      grown <- fe_codes_grow(ctables[[i]], r$cvals[[i]])
      ctables[[i]] <<- grown$keys
      ccodes[[i]] <- grown$codes
    }
    parts[[length(parts) + 1L]] <<- list(x = r$x, y = r$y, w = r$w, codes = codes,
                                         ccodes = ccodes, dropped = r$dropped)
  }
  # Every chunk of a source, its rows numbered from the source's first.
  add_all <- function(source) {
    before <- 0
    repeat {
      chunk <- source$next_chunk()
      if (is.null(chunk)) break
      add(fe_chunk_rows(ctx, chunk, source$where(), clusters = clusters, before = before))
      before <- before + nrow(chunk)
    }
  }
  src <- ctx$src
  if (src$kind == "frame") {
    add(fe_chunk_rows(ctx, data, "data", frame_extras(ctx$model$request, data), clusters))
  } else if (src$kind == "partitions") {
    # Partitions are read one after another here: their rows are kept
    # together in any case.
    source <- partitions_source(src$data, ctx$chunk_rows, ctx$read)
    on.exit(source$close(), add = TRUE)
    add_all(source)
  } else if (!is.null(src$pending)) {
    # The first chunk, read for the model's description, and the rest.
    add_all(fe_pending_source(src$source, src$pending))
  } else {
    if (isTRUE(src$used)) {
      tryCatch(src$source$reset(), error = function(e) {
        abort_source(sprintf("a further pass over 'data' is not possible: %s", conditionMessage(e)),
                     hint = "a model with factors is described by a first pass over the data")
      })
    }
    add_all(src$source)
  }
  cat_codes <- function(get) {
    lapply(seq_along(get(parts[[1L]])), function(k) {
      unlist(lapply(parts, function(p) get(p)[[k]]), use.names = FALSE)
    })
  }
  y <- unlist(lapply(parts, `[[`, "y"), use.names = FALSE)
  w <- if (any(vapply(parts, function(p) !is.null(p$w), NA))) {
    unlist(lapply(parts, function(p) p$w %||% rep(1, length(p$y))), use.names = FALSE)
  } else {
    rep(1, length(y))
  }
  out <- list(x = do.call(rbind, lapply(parts, `[[`, "x")), y = as.double(y), w = as.double(w),
              codes = if (length(parts)) {
                cat_codes(function(p) p$codes)
              } else {
                rep(list(integer()), K)
              },
              ccodes = if (length(parts) && length(clusters)) {
                cat_codes(function(p) p$ccodes)
              } else {
                list()
              },
              tables = tables, ctables = ctables, effects = ctx$effects, clusters = clusters,
              n_dropped = sum(vapply(parts, function(p) as.double(p$dropped), 0)))
  out$x <- out$x %||% matrix(0, 0L, 0L)
  out$codes <- lapply(out$codes, as.integer)
  out
}

# A chunk's response as glm()'s binomial family reads it: a factor is its
# first level against the others, cbind(successes, failures) the share of
# successes weighted by the trials.
fe_glm_response <- function(r) {
  y <- r$y
  if (is.factor(y)) {
    y <- as.double(y != levels(y)[1L])
  } else if (is.matrix(y)) {
    if (ncol(y) != 2L) {
      abort_data(sprintf("%s: a matrix response must have two columns, successes and failures",
                         r$where))
    }
    trials <- y[, 1L] + y[, 2L]
    r$w <- (r$w %||% rep(1, length(trials))) * trials
    y <- ifelse(trials == 0, 0, y[, 1L] / trials)
  } else if (is.logical(y)) {
    y <- as.double(y)
  } else if (!is.numeric(y)) {
    abort_data(sprintf(paste("%s: the response must be numeric, logical, a factor or",
                             "cbind(successes, failures)"), r$where))
  }
  r$y <- as.double(y)
  r
}

# glm.fit()'s checks and starting values of the family (a binomial
# response in [0, 1] with its counts as weights, counts >= 0 for Poisson).
fe_glm_family_rows <- function(rows, family) {
  env <- new.env(parent = environment(family$initialize) %||% baseenv())
  env$y <- rows$y
  env$weights <- rows$w
  env$nobs <- length(rows$y)
  env$etastart <- NULL
  env$start <- NULL
  env$mustart <- NULL
  tryCatch(eval(family$initialize, env), error = function(e) {
    abort_data(sprintf("data: %s", conditionMessage(e)))
  })
  rows$y <- env$y
  rows$mustart <- env$mustart
  rows$n_binom <- env$n %||% rep(1, length(rows$y))
  rows
}

fe_glm_subset <- function(rows, keep) {
  rows$x <- rows$x[keep, , drop = FALSE]
  for (v in c("y", "w", "mustart", "n_binom")) rows[[v]] <- rows[[v]][keep]
  rows$codes <- lapply(rows$codes, `[`, keep)
  rows$ccodes <- lapply(rows$ccodes, `[`, keep)
  rows
}

# Rows of levels without a finite estimate (a Poisson response always 0, a
# binomial one always 0 or always 1) dropped, and with drop_singletons the
# rows of levels seen once, until no such level is left; then every table
# keeps only the levels still used.
fe_glm_drop <- function(rows, family, drop_singletons) {
  poisson_like <- family$family %in% c("poisson", "quasipoisson")
  rows$n_separated <- 0
  rows$n_singletons <- 0
  rows$levels_dropped <- stats::setNames(integer(length(rows$codes)), names(rows$effects))
  repeat {
    n <- length(rows$y)
    if (!n) break
    separated <- logical(n)
    single <- logical(n)
    for (k in seq_along(rows$codes)) {
      G <- length(rows$tables[[k]])
      codes <- rows$codes[[k]]
      sw <- as.vector(group_sums(codes, rows$w, G))
      swy <- as.vector(group_sums(codes, rows$w * rows$y, G))
      bad <- if (poisson_like) swy <= 0 else swy <= 0 | swy >= sw * (1 - 1e-12)
      bad <- bad & sw > 0
      separated <- separated | bad[codes]
      if (drop_singletons) single <- single | (tabulate(codes, G) == 1L)[codes]
    }
    single <- single & !separated
    if (!any(separated | single)) break
    rows$n_separated <- rows$n_separated + sum(separated)
    rows$n_singletons <- rows$n_singletons + sum(single)
    rows <- fe_glm_subset(rows, !(separated | single))
  }
  for (k in seq_along(rows$codes)) {
    G <- length(rows$tables[[k]])
    used <- tabulate(rows$codes[[k]], G) > 0L
    rows$levels_dropped[k] <- sum(!used)
    if (!all(used)) {
      rows$tables[[k]] <- rows$tables[[k]][used]
      rows$codes[[k]] <- cumsum(used)[rows$codes[[k]]]
    }
  }
  for (i in seq_along(rows$ccodes)) {
    G <- length(rows$ctables[[i]])
    used <- tabulate(rows$ccodes[[i]], G) > 0L
    if (!all(used)) {
      rows$ctables[[i]] <- rows$ctables[[i]][used]
      rows$ccodes[[i]] <- cumsum(used)[rows$ccodes[[i]]]
    }
  }
  rows
}

# M's columns less their projection on the effects' dummies in the metric
# of ww: weighted alternating projections from the level values `alpha`
# (one G x ncol(M) matrix per effect), until a sweep moves no level value
# by more than tol times its column's scale.  Returns the projected columns
# and the level values (M = resid + sum of the effects' values).
fe_glm_demean <- function(M, ww, codes, G, alpha, tol, max_sweeps, threads = 1L) {
  if (!is.double(M)) storage.mode(M) <- "double"
  out <- .Call(C_tolvane_fe_glm_project, codes, as.integer(G), as.double(ww), M, alpha,
               as.double(tol), as.integer(max_sweeps), as.integer(threads))
  # What is left moving when the sweeps ran out (one effect is exact).
  out$short <- if (length(codes) > 1L && out$moved > tol) out$moved else 0
  out
}

# glm.fit()'s iterations, each folding the projected working rows.
fe_glm_irls <- function(rows, family, control, settings) {
  y <- rows$y
  w <- rows$w
  x <- rows$x
  n <- length(y)
  p <- ncol(x)
  G <- lengths(rows$tables)
  linkinv <- family$linkinv
  variance <- family$variance
  dev_resids <- family$dev.resids
  mu_eta <- family$mu.eta
  valid_eta <- family$valideta %||% function(eta) TRUE
  valid_mu <- family$validmu %||% function(mu) TRUE
  eta <- family$linkfun(rows$mustart)
  mu <- linkinv(eta)
  if (!(valid_mu(mu) && valid_eta(eta))) {
    abort_data("cannot find valid starting values: please specify some")
  }
  devold <- sum(dev_resids(y, mu, w))
  alpha <- lapply(G, function(g) matrix(0, g, p + 1L))
  coef <- stats::setNames(rep(0, p), colnames(x))
  coefold <- NULL
  converged <- FALSE
  boundary <- FALSE
  sweeps <- integer()
  short <- numeric()
  for (iter in seq_len(control$maxit)) {
    me <- mu_eta(eta)
    z <- eta + (y - mu) / me
    ww <- w * me^2 / variance(mu)
    ww[!is.finite(ww)] <- 0
    dm <- fe_glm_demean(cbind(z, x), ww, rows$codes, G, alpha, settings$tol, settings$max_passes,
                        settings$threads)
    alpha <- dm$alpha
    sweeps <- c(sweeps, dm$sweeps)
    short <- c(short, dm$short)
    sw <- sqrt(ww)
    xt <- dm$resid[, -1L, drop = FALSE]
    zt <- dm$resid[, 1L]
    # A predictor the effects take whole (constant within a level) is left
    # with rounding only: aliased, as glm() finds it with the effects'
    # dummies ahead of the predictors.  The test is on the share of its
    # weighted norm the projection leaves, which qr() cannot see.
    left <- if (p) sqrt(colSums((sw * xt)^2)) > 1e-7 * sqrt(colSums((sw * x)^2)) else logical()
    if (any(left)) {
      cols <- which(left)
      qr_w <- qr(sw * xt[, cols, drop = FALSE], tol = min(1e-07, control$epsilon / 1000),
                 LAPACK = FALSE)
      rank <- qr_w$rank
      piv <- cols[qr_w$pivot[seq_len(rank)]]
      b <- rep(NA_real_, p)
      b[piv] <- qr.coef(qr_w, sw * zt)[qr_w$pivot[seq_len(rank)]]
      fitted_x <- drop(xt[, piv, drop = FALSE] %*% b[piv])
    } else if (p) {
      rank <- 0L
      piv <- integer()
      b <- rep(NA_real_, p)
      fitted_x <- 0
    } else {
      rank <- 0L
      piv <- integer()
      b <- numeric()
      fitted_x <- 0
    }
    start <- b
    eta_new <- z - (zt - fitted_x)
    mu_new <- linkinv(eta_new)
    dev <- sum(dev_resids(y, mu_new, w))
    # Step halving, as glm.fit(): towards the last linear predictor while
    # the deviance is not finite or eta/mu are outside the family's range.
    halvings <- 0L
    while (!is.finite(dev) || !(valid_eta(eta_new) && valid_mu(mu_new))) {
      halvings <- halvings + 1L
      if (halvings > control$maxit) abort_data("inner loop; cannot correct step size")
      eta_new <- (eta_new + eta) / 2
      mu_new <- linkinv(eta_new)
      dev <- sum(dev_resids(y, mu_new, w))
      boundary <- TRUE
    }
    if (halvings) {
      # The effects' values are those of the halved step: the next
      # projection starts from them less accurately but ends at its tolerance.
      b <- if (is.null(coefold)) b / 2^halvings else coefold + (b - coefold) / 2^halvings
    }
    if (control$trace) cat("Deviance = ", dev, " Iterations - ", iter, "\n", sep = "")
    eta <- eta_new
    mu <- mu_new
    last <- list(ww = ww, xt = xt, alpha = alpha, b = b, rank = rank, piv = piv)
    if (abs(dev - devold) / (abs(dev) + 0.1) < control$epsilon) {
      converged <- TRUE
      break
    }
    devold <- dev
    coefold <- b
  }
  coef[] <- last$b
  list(coef = coef, eta = eta, mu = mu, dev = dev, iter = iter, converged = converged,
       boundary = boundary, last = last, sweeps = sweeps, short = short)
}

# Number of connected groups of levels of two effects (levels that share
# rows, directly or through others).
fe_glm_components <- function(c1, G1, c2, G2) {
  parent <- .Call(C_tolvane_join_levels, seq_len(G1 + G2), as.integer(c1), as.integer(G1 + c2))
  length(unique(parent))
}

fe_glm_finish <- function(irls, rows, family, control, settings, ctx, call, xnames) {
  y <- rows$y
  w <- rows$w
  n <- length(y)
  G <- lengths(rows$tables)
  K <- length(G)
  last <- irls$last
  coef <- irls$coef
  keep <- sort(last$piv)
  if (any(irls$short > 0)) {
    tolvane_warn(sprintf(paste("the projection on the fixed effects stopped after %d sweeps",
                               "(fixef_max_passes) in %d of %d iterations, with level values",
                               "still moving by up to %.3g of their scale"),
                         settings$max_passes, sum(irls$short > 0), irls$iter, max(irls$short)),
                 "data")
  }
  if (!irls$converged) tolvane_warn("glm.fit: algorithm did not converge", "data")
  if (irls$boundary) tolvane_warn("glm.fit: algorithm stopped at boundary value", "data")
  eps <- 10 * .Machine$double.eps
  if (family$family == "binomial" && any(irls$mu > 1 - eps | irls$mu < eps)) {
    tolvane_warn("glm.fit: fitted probabilities numerically 0 or 1 occurred", "data")
  }
  if (family$family == "poisson" && any(irls$mu < eps)) {
    tolvane_warn("glm.fit: fitted rates numerically 0 occurred", "data")
  }
  # Levels the effects take, as lm() counts dummies with an intercept: one
  # effect in full; with two, their levels less one per connected group;
  # beyond two, one less per further effect as if all were connected.
  fe_params <- if (K == 1L) {
    G[1L]
  } else {
    comps <- fe_glm_components(rows$codes[[1L]], G[1L], rows$codes[[2L]], G[2L])
    sum(G) - comps - (K - 2L)
  }
  rank <- last$rank
  df_residual <- n - rank - fe_params
  # glm()'s working residuals and weights of the last iteration.
  work_res <- (y - irls$mu) / family$mu.eta(irls$eta)
  ww <- last$ww
  free_dispersion <- family$family %in% c("quasipoisson", "quasibinomial")
  dispersion <- if (!free_dispersion) {
    1
  } else if (df_residual > 0) {
    sum(ww * work_res^2) / df_residual
  } else {
    NaN
  }
  xk <- last$xt[, keep, drop = FALSE]
  bread <- if (length(keep)) chol2inv(chol(crossprod(sqrt(ww) * xk))) else matrix(0, 0L, 0L)
  scores <- (ww * work_res) * xk
  vc <- settings$vcov
  widen <- function(v) {
    v <- (v + t(v)) / 2
    full <- matrix(NA_real_, length(xnames), length(xnames), dimnames = list(xnames, xnames))
    full[keep, keep] <- v
    full
  }
  # iid and heteroskedasticity-robust covariances need nothing of the rows
  # but what is at hand: all are kept, so that vcov() and summary() can
  # give them later.  (A quasi family's dispersion scales sandwich's bread
  # and divides its scores: it cancels.)
  hc0 <- bread %*% crossprod(scores) %*% bread
  vcovs <- list(iid = list(v = widen(dispersion * bread), info = list(type = "iid")),
                HC0 = list(v = widen(hc0), info = list(type = "hetero", hc = "HC0", n = n)),
                HC1 = list(v = widen(hc0 * n / (n - rank - fe_params)),
                           info = list(type = "hetero", hc = "HC1", n = n)))
  if (vc$type == "cluster") {
    v <- fe_glm_clustered(rows, scores, bread, vc, rank, fe_params, G)
    chosen <- list(v = widen(v), info = attr(v, "info"))
    attr(chosen$v, "info") <- NULL
  } else {
    chosen <- vcovs[[if (vc$type == "iid") "iid" else vc$hc]]
  }
  full <- chosen$v
  info <- chosen$info
  # The effects' level values: the working response's less the
  # predictors' times their coefficients; the second effect's and later
  # are 0 at their first level, the first taking the shift.
  b0 <- coef
  b0[is.na(b0)] <- 0
  fe <- lapply(seq_len(K), function(k) {
    a <- last$alpha[[k]]
    a[, 1L] - drop(a[, -1L, drop = FALSE] %*% b0)
  })
  for (k in seq_len(K)[-1L]) {
    shift <- fe[[k]][1L]
    fe[[k]] <- fe[[k]] - shift
    fe[[1L]] <- fe[[1L]] + shift
  }
  names(fe) <- names(rows$effects)
  for (k in seq_len(K)) names(fe[[k]]) <- fe_level_names(rows$tables[[k]])
  # The null model has the intercept alone, as glm()'s null deviance.
  wtdmu <- sum(w * y) / sum(w)
  nulldev <- sum(family$dev.resids(y, wtdmu, w))
  aic <- family$aic(y, rows$n_binom, irls$mu, w, irls$dev)
  aic <- if (is.finite(aic %||% NA)) aic + 2 * (rank + fe_params) else NA_real_
  structure(list(
    coefficients = coef,
    vcov = full,
    vcov_info = info,
    vcovs = vcovs,
    fixef = fe,
    family = family,
    deviance = irls$dev,
    null.deviance = nulldev,
    aic = aic,
    dispersion = dispersion,
    df.residual = df_residual,
    df.null = n - 1L,
    rank = rank,
    fe_params = fe_params,
    nobs = n,
    n_dropped = rows$n_dropped,
    n_separated = rows$n_separated,
    n_singletons = rows$n_singletons,
    levels_dropped = rows$levels_dropped,
    iter = irls$iter,
    sweeps = irls$sweeps,
    converged = irls$converged,
    boundary = irls$boundary,
    effects = rows$effects,
    tables = stats::setNames(rows$tables, names(rows$effects)),
    description = ctx$model,
    terms = ctx$model$terms,
    xnames = xnames,
    settings = settings,
    control = control,
    call = call),
    class = "foldglm_fe")
}

# One- or two-way clustered covariance of the predictors' coefficients, with
# the small-sample factors fixest uses by default: G / (G - 1) of the
# smallest cluster count, and (n - 1) / (n - K) where K counts the
# coefficients and the effects' levels, less the levels of an effect nested
# in a cluster (but for one).
fe_glm_clustered <- function(rows, scores, bread, vc, rank, fe_params, G) {
  n <- nrow(scores)
  cc <- rows$ccodes
  Gc <- lengths(rows$ctables)
  sets <- cc
  if (length(cc) == 2L) {
    cells <- cc[[1L]] + Gc[1L] * (cc[[2L]] - 1)
    u <- unique(cells)
    sets[[3L]] <- match(cells, u)
    Gc <- c(Gc, length(u))
  }
  nested_levels <- 0
  for (k in seq_along(rows$codes)) {
    nested <- any(vapply(cc, function(cl) {
      isTRUE(.Call(C_tolvane_fe_nested, as.integer(rows$codes[[k]]), G[k], as.integer(cl)))
    }, NA))
    if (nested) nested_levels <- nested_levels + G[k] - 1
  }
  K <- rank + fe_params - nested_levels
  Gmin <- min(Gc[seq_len(min(2L, length(cc)))])
  meat <- 0
  for (i in seq_along(sets)) {
    sign <- if (i == 3L) -1 else 1
    sums <- group_sums(sets[[i]], scores, Gc[i])
    meat <- meat + sign * Gmin / (Gmin - 1) * crossprod(sums)
  }
  v <- bread %*% meat %*% bread
  if (identical(vc$hc %||% "HC1", "HC1")) v <- v * (n - 1) / (n - K)
  attr(v, "info") <- list(type = "cluster", hc = vc$hc %||% "HC1",
                          clusters = stats::setNames(Gc[seq_len(min(2L, length(cc)))],
                                                     vapply(vc$cluster, `[[`, "", "name")),
                          n = n, K = K)
  v
}
