# Iteratively reweighted least squares over passes of the data, in
# glm.fit()'s order of operations.  One pass evaluates the current
# coefficients on every chunk (deviance, validity, Pearson statistic, AIC
# terms) and, in the same reading, folds that chunk's working response and
# weights into a fresh factor with the native loop; solving the factor gives
# the next coefficients.  So each iteration costs one read of the data and
# one fold, as a foldlm() fit does.

# --- one pass ------------------------------------------------------------------

# What a pass adds up.  `state` is the fresh factor the working rows are
# folded into (for the columns `cols` of the model).
glm_new_acc <- function(model, cols) {
  if (is.null(cols)) cols <- seq_along(model$colnames)
  sub <- model
  sub$colnames <- model$colnames[cols]
  sub$intercept <- model$intercept && length(cols) > 0L && cols[1L] == 1L &&
    identical(model$colnames[1L], "(Intercept)")
  list(state = new_state(sub), dev = 0, pearson = 0, nulldev = 0,
       valid = TRUE, finite = TRUE, fold_error = NULL,
       n_rows = 0, n_ok = 0, sum_wy = 0, sum_w = 0, n_gt1 = FALSE,
       zero_working = FALSE, has_offset = FALSE, mu01 = FALSE, mu0 = FALSE,
       aic = c(fam = 0, w = 0, logw = 0, logy = 0, logmu = 0, ymu = 0),
       dropped = 0, warnings = character(), chunks = 0L, rows_seen = NULL)
}

# The linear predictor of coefficients `beta` over the columns `cols` (all
# when cols is NULL); NULL beta means the pass's starting values.
glm_eta <- function(d, ctx, beta) {
  d <- glm_chunk_full(d, ctx$family)
  off <- if (is.null(d$offset)) 0 else d$offset
  if (is.null(beta)) {
    init <- ctx$init
    # etastart comes first, as in glm.fit.
    if (!is.null(d$etastart) && !identical(init$type, "fitted")) return(d$etastart)
    if (identical(init$type, "start")) {
      if (length(init$start) != ncol(d$x)) {
        abort_argument(sprintf(paste("length of 'start' should equal %d and correspond to initial",
                                     "coefs for %s"),
                               ncol(d$x), paste(deparse(colnames(d$x)), collapse = ", ")))
      }
      return(drop(d$x %*% init$start) + off)
    }
    if (identical(init$type, "fitted")) {
      # mustart = the fitted values of another fit (the null deviance's fit
      # starts from the model's fitted values, as glm() does).
      mu <- ctx$family$linkinv(drop(d$x %*% init$beta) + off)
      return(ctx$family$linkfun(mu))
    }
    return(ctx$family$linkfun(d$mustart))
  }
  x <- if (is.null(ctx$cols)) d$x else d$x[, ctx$cols, drop = FALSE]
  drop(x %*% beta) + off
}

# Folds one prepared chunk into the pass's sums and factor.
glm_pass_chunk <- function(acc, d, ctx, where) {
  fam <- ctx$family
  # A refit with one coefficient held fixed (R/glm_profile.R).
  if (!is.null(ctx$shift)) d <- glm_shift_chunk(d, ctx)
  y <- d$y
  prior <- d$prior
  acc$chunks <- acc$chunks + 1L
  acc$dropped <- acc$dropped + d$dropped
  acc$n_rows <- acc$n_rows + length(y)
  if (is.null(d$sums)) d$sums <- glm_chunk_sums(d)
  acc$n_ok <- acc$n_ok + d$sums[["n_ok"]]
  acc$sum_wy <- acc$sum_wy + d$sums[["sum_wy"]]
  acc$sum_w <- acc$sum_w + d$sums[["sum_w"]]
  acc$n_gt1 <- acc$n_gt1 || d$sums[["n_gt1"]] > 0
  acc$has_offset <- acc$has_offset || !is.null(d$offset)
  if (length(d$warnings)) acc$warnings <- union(acc$warnings, d$warnings)
  # The pass's fingerprint (R/fingerprint.R), of the rows' responses and
  # prior weights.
  acc$rows_seen <- rows_print_merge(acc$rows_seen, glm_chunk_print(d))
  if (length(y) == 0L) return(acc)
  # Iterations of stats' common families run in the native loop.
  if (glm_native_pass(ctx, d, acc)) {
    return(glm_native_chunk(acc, d, ctx, where))
  }

  # The statistics pass of a family the native loop knows takes the means
  # and d(mu)/d(eta) from it, as the iterations computed them: those the
  # last pass kept (over this one chunk, in memory) or a pass without fold.
  given <- ctx$given
  if (is.null(given) && isTRUE(ctx$native) && !ctx$fold && !is.null(ctx$beta) &&
      length(ctx$beta) == length(acc$state$z)) {
    given <- glm_native_means(acc, d, ctx)
  }
  if (!is.null(given)) {
    mu <- given$mu
    me <- given$mu_eta
    if (given$invalid) acc$valid <- FALSE
    acc$dev <- acc$dev + given$dev
    if (ctx$evaluate && !is.finite(acc$dev)) {
      acc$finite <- FALSE
      return(acc)
    }
    if (!acc$valid) return(acc)
  } else {
    eta <- glm_eta(d, ctx, ctx$beta)
    mu <- fam$linkinv(eta)
    if (!(fam$valideta(eta) && fam$validmu(mu))) acc$valid <- FALSE
    acc$dev <- acc$dev + sum(fam$dev.resids(y, mu, prior))
    if (ctx$evaluate && !is.finite(acc$dev)) {
      acc$finite <- FALSE
      return(acc)
    }
    if (!acc$valid) return(acc)
    me <- fam$mu.eta(eta)
  }

  if (ctx$evaluate) {
    # glm's working weights come from the start of the iteration (the
    # coefficients the factor was folded at), its residuals from the end.
    if (ctx$pearson) {
      wt <- ctx$prev_w
      # A stream's weights at those coefficients come from the native loop,
      # as a data frame's kept ones did (no model matrix is built for them).
      if (is.null(wt) && isTRUE(ctx$native) && length(ctx$beta_prev) == length(acc$state$z)) {
        wt <- glm_native_means(acc, d, ctx, ctx$beta_prev)$w
      }
      if (is.null(wt)) {
        eta_w <- glm_eta(d, ctx, ctx$beta_prev)
        me_w <- fam$mu.eta(eta_w)
        wt <- prior * me_w^2 / fam$variance(fam$linkinv(eta_w))
        good_w <- prior > 0 & me_w != 0
        if (!all(good_w)) wt[!good_w] <- 0
      }
      res <- (y - mu) / me
      positive <- wt > 0
      acc$pearson <- acc$pearson +
          if (all(positive)) sum(wt * res^2) else sum((wt * res^2)[positive])
      acc$zero_working <- acc$zero_working || !all(positive)
    }
    # The null deviance does not change from pass to pass: it is summed
    # until one pass has been through (see glm_irls()).
    if (!is.null(ctx$null_mu)) acc$nulldev <- acc$nulldev + glm_null_deviance(fam, d, ctx$null_mu)
    eps <- 10 * .Machine$double.eps
    small <- any(mu < eps)
    acc$mu0 <- acc$mu0 || small
    acc$mu01 <- acc$mu01 || small || (fam$family == "binomial" && any(mu > 1 - eps))
    if (ctx$aic) {
      acc$aic <- acc$aic + glm_aic_terms(fam, y, d$n, mu, prior, ctx$n_gt1, ctx$threads)
    }
  }

  if (ctx$fold && is.null(acc$fold_error)) {
    folded <- glm_fold_working(acc$state, d, ctx, eta, mu, me, where)
    if (is.character(folded)) {
      acc$fold_error <- folded
    } else {
      acc$state <- folded$state
      if (ctx$keep_w) acc$working_w <- folded$w
    }
  }
  acc
}

# A chunk whose model matrix and starting means the native loop made
# without (glm_frame_reader()) with both, for a pass on the R path.
glm_chunk_full <- function(d, fam) {
  if (is.null(d$x) && !is.null(d$make_x)) d$x <- d$make_x()
  if (is.null(d$mustart) && isTRUE(d$from_start)) {
    # The family's initialize, as tolvane_glm_start() found it would run.
    d$mustart <- if (fam$family == "binomial") (d$prior * d$y + 0.5) / (d$prior + 1) else d$y + 0.1
  }
  d
}

# The null deviance of a chunk's rows: the deviance at the null model's
# means, `null_mu` (one value, or "offset": the inverse link of the offset).
glm_null_deviance <- function(fam, d, null_mu) {
  n <- length(d$y)
  mu <- if (identical(null_mu, "offset")) {
    fam$linkinv(if (is.null(d$offset)) numeric(n) else d$offset)
  } else {
    rep.int(null_mu, n)
  }
  sum(fam$dev.resids(d$y, mu, d$prior))
}

# A chunk's fingerprint, kept with designs held in memory.
glm_chunk_print <- function(d) {
  if (!is.null(d$rows_seen)) return(d$rows_seen)
  if (!is.null(d$print)) return(d$print)
  rows_print(if (is.null(d$read)) length(d$y) else d$read, d$y, d$prior)
}

# What a chunk adds to the counts, whatever the coefficients.
glm_chunk_sums <- function(d) {
  c(n_ok = sum(d$prior != 0), sum_wy = sum(d$prior * d$y), sum_w = sum(d$prior),
    n_gt1 = any(d$n > 1))
}

# The working response and weights of one chunk folded into the factor.
# A failure is returned as text: it matters only if this factor is solved
# (glm.fit stops at the start of the next iteration, which a converged fit
# never reaches).
glm_fold_working <- function(state, d, ctx, eta, mu, me, where) {
  fam <- ctx$family
  d <- glm_chunk_full(d, fam)
  prior <- d$prior
  all_good <- d$all_positive
  good <- if (all_good) TRUE else prior > 0
  variance <- fam$variance(mu)
  varmu <- if (all_good) variance else variance[good]
  if (anyNA(varmu)) return(sprintf("%s: NAs in V(mu)", where))
  if (any(varmu == 0)) return(sprintf("%s: 0s in V(mu)", where))
  if (anyNA(if (all_good) me else me[good])) return(sprintf("%s: NAs in d(mu)/d(eta)", where))
  good <- good & me != 0
  off <- if (is.null(d$offset)) 0 else d$offset
  z <- (eta - off) + (d$y - mu) / me
  w <- prior * me^2 / variance
  if (!all(good)) {
    # Rows left out of this iteration's fit, as glm.fit leaves them out.
    z[!good] <- 0
    w[!good] <- 0
  }
  x <- if (is.null(ctx$cols)) d$x else d$x[, ctx$cols, drop = FALSE]
  # The native loop refuses a non-finite working value, naming its row.
  tryCatch(list(state = fold_design(state, list(x = x, y = z, w = w, dropped = 0), where,
                                    threads = ctx$threads),
                w = w),
           error = function(e) conditionMessage(e))
}

# Terms of the AIC that add up over chunks.  Most families' aic() sums over
# rows and is called on each chunk; gaussian, Gamma and inverse.gaussian
# use the whole deviance and sum(wt), and binomial chooses between the
# totals and the weights from all rows at once, so for those the sums they
# need are kept and glm_aic_total() finishes them.
glm_aic_terms <- function(fam, y, n, mu, wt, n_gt1, threads = 1L) {
  out <- c(fam = 0, w = sum(wt), logw = 0, logy = 0, logmu = 0, ymu = 0)
  # Binomial rows of weight 0 or 1 and poisson rows of stats' own aic():
  # their densities summed on the fit's threads (tolvane_glm_aic()).
  native <- (fam$family == "binomial" && !n_gt1) ||
    (fam$family == "poisson" && glm_native_family(fam) &&
       identical(fam$aic, stats::poisson()$aic, ignore.environment = TRUE))
  if (native && is.double(y) && is.double(mu) && is.double(wt)) {
    ll <- .Call(C_tolvane_glm_aic, y, mu, wt, fam$family, as.integer(threads))
    if (!is.null(ll)) {
      out["fam"] <- -2 * ll
      return(out)
    }
  }
  switch(fam$family,
    gaussian = out["logw"] <- sum(log(wt)),
    Gamma = {
      pos <- wt != 0
      out["logy"] <- sum((wt * log(y))[pos])
      out["logmu"] <- sum((wt * log(mu))[pos])
      out["ymu"] <- sum((wt * y / mu)[pos])
    },
    inverse.gaussian = out["logy"] <- sum(log(y) * wt),
    binomial = {
      m <- if (n_gt1) n else wt
      share <- wt / m
      share[!(m > 0)] <- 0
      out["fam"] <- -2 * sum(share * stats::dbinom(round(m * y), round(m), mu, log = TRUE))
    },
    out["fam"] <- fam$aic(y, n, mu, wt, NA_real_))
  out
}

glm_aic_total <- function(fam, terms, n_rows, dev) {
  switch(fam$family,
    gaussian = n_rows * (log(dev / n_rows * 2 * pi) + 1) + 2 - terms[["logw"]],
    Gamma = {
      sw <- terms[["w"]]
      disp <- dev / sw
      a <- 1 / disp
      # sum(wt * log dgamma(y, a, scale = mu / a)), term by term
      ll <- -lgamma(a) * sw + a * log(a) * sw - a * terms[["logmu"]] +
        (a - 1) * terms[["logy"]] - a * terms[["ymu"]]
      -2 * ll + 2
    },
    inverse.gaussian = {
      sw <- terms[["w"]]
      sw * (1 + log(dev / sw * 2 * pi)) + 3 * terms[["logy"]] + 2
    },
    terms[["fam"]])
}

glm_merge_acc <- function(a, b) {
  a$state <- merge_states(a$state, b$state)
  for (f in c("dev", "pearson", "nulldev", "n_rows", "n_ok", "sum_wy", "sum_w", "dropped",
              "chunks")) {
    a[[f]] <- a[[f]] + b[[f]]
  }
  a$aic <- a$aic + b$aic
  for (f in c("n_gt1", "zero_working", "has_offset", "mu01", "mu0")) a[[f]] <- a[[f]] || b[[f]]
  a$valid <- a$valid && b$valid
  a$finite <- a$finite && b$finite
  if (is.null(a$fold_error)) a$fold_error <- b$fold_error
  a$warnings <- union(a$warnings, b$warnings)
  a["rows_seen"] <- list(rows_print_merge(a$rows_seen, b$rows_seen))
  a
}

# glm.fit's measure of convergence: the relative change of the deviance.
glm_change <- function(dev, devold) abs(dev - devold) / (abs(dev) + 0.1)

# --- solving a factor ------------------------------------------------------

# Coefficients from a folded factor; aliased columns (as foldlm() finds
# them) get 0 while iterating and NA in the fit, as in glm.fit().
# `pattern` is the previous iteration's kept columns, confirmed or corrected.
glm_solve <- function(state, tol, pattern = NULL) {
  solved <- solve_factor(state$R, state$z, tol, pattern)
  coef <- numeric(ncol(state$R))
  coef[solved$keep] <- solved$coef
  list(coef = coef, keep = solved$keep, rank = length(solved$keep), rinv = solved$rinv,
       R = solved$R, z = state$z, nobs = state$nobs)
}

# --- the iterations ------------------------------------------------------

# run(ctx) makes one pass and returns its sums.  `init` says how the first
# pass starts (the family's initialize, `start`, or another fit's fitted
# values); `cols` which model columns take part.  Returns the last pass's
# sums with the solution behind its coefficients.
#
# The iterations leave out the Pearson statistic and the AIC terms, which
# one pass without a fold finds for the final coefficients.  A reader that
# holds its rows in memory (a data frame) says so with `in_memory`: its
# passes then keep their working weights, which that last pass reuses.
glm_irls <- function(run, family, control, cols, init, tol, null_mu, progress, what = "",
                     in_memory = FALSE, threads = 1L, statistics = TRUE) {
  m <- glm_irls_machine(family, control, cols, init, tol, null_mu, progress, what = what,
                        in_memory = in_memory, threads = threads, statistics = statistics)
  while (!m$done()) m$take(run(m$ctx()))
  m$result()
}

# Several fits iterated together: each pass reads the data once for every
# fit still iterating (run_many(ctxs) returns one pass's sums for each
# ctx, in order), and a fit leaves the passes when it is done.  `machines`
# are glm_irls_machine()s or anything with the same four functions;
# `failed(i, e)`, if given, turns an error of fit i into the caller's.
# Returns the results, with the number of passes made as "passes".
glm_irls_together <- function(run_many, machines, failed = NULL) {
  passes <- 0L
  guard <- function(i, expr) {
    if (is.null(failed)) return(expr)
    tryCatch(expr, error = function(e) failed(i, e))
  }
  repeat {
    active <- which(!vapply(machines, function(m) m$done(), NA))
    if (!length(active)) break
    ctxs <- lapply(machines[active], function(m) m$ctx())
    accs <- run_many(ctxs)
    passes <- passes + 1L
    for (k in seq_along(active)) guard(active[k], machines[[active[k]]]$take(accs[[k]]))
  }
  structure(lapply(machines, function(m) m$result()), passes = passes)
}

# One IRLS fit as a machine that is handed each pass's sums in turn:
# ctx() is the pass it wants next, take(acc) gives it that pass's sums,
# done() says it wants no more, and result() is glm_irls()'s value.  The
# steps are glm.fit's: starting values, iterations with its step halving,
# and (with `statistics`) one pass without a fold for the Pearson statistic
# and AIC terms of the final coefficients.
glm_irls_machine <- function(family, control, cols, init, tol, null_mu, progress, what = "",
                             in_memory = FALSE, threads = 1L, statistics = TRUE) {
  ctx <- list(family = family, cols = cols, init = init, beta = NULL, beta_prev = NULL,
              threads = threads, native = glm_native_family(family),
              evaluate = FALSE, null_mu = NULL, n_gt1 = FALSE, fold = TRUE,
              aic = FALSE, pearson = FALSE, keep_w = in_memory, prev_w = NULL)
  # glm.fit's step halving: back towards the last good coefficients, first
  # until the deviance is finite, then until eta and mu are valid.
  halving <- list(
    list(ok = "finite", warn = "step size truncated due to divergence",
         fail = "inner loop 1; cannot correct step size"),
    list(ok = "valid", warn = "step size truncated: out of bounds",
         fail = "inner loop 2; cannot correct step size"))
  phase <- "first"
  out <- NULL
  first <- NULL
  devold <- NULL
  coefold <- NULL
  factor_acc <- NULL
  split_all <- isTRUE(getOption("tolvane.glm_split", FALSE))
  beta_of_factor <- NULL
  nulldev <- NULL
  conv <- boundary <- FALSE
  last <- NULL
  sol <- NULL
  beta <- NULL
  iter <- 0L
  halve_at <- 0L
  halve_ii <- 0L
  start_seconds <- 0
  ctx$label <- sprintf("%sstarting values", what)
  t0 <- proc.time()[["elapsed"]]

  finish <- function(value) {
    out <<- value
    phase <<- "done"
  }
  take_first <- function(acc) {
    first <<- acc
    if (is.null(first) || first$n_rows == 0) abort_data("'data' holds no rows to fit")
    if (!first$valid) {
      abort_data("cannot find valid starting values: please specify some")
    }
    for (msg in first$warnings) tolvane_warn(msg, "data")
    start_seconds <<- proc.time()[["elapsed"]] - t0
    devold <<- first$dev
    # A start is one coefficient for each of the model's columns.
    coefold <<- if (!identical(init$type, "start")) {
      NULL
    } else if (is.null(cols)) {
      init$start
    } else {
      init$start[cols]
    }
    ctx$evaluate <<- TRUE
    ctx$n_gt1 <<- first$n_gt1
    # "auto": the null model's mean, the weighted mean of the response with
    # an intercept, the offset alone without (known once the first pass is in).
    if (identical(null_mu, "auto")) {
      null_mu <<- if (first$state$description$intercept) first$sum_wy / first$sum_w else "offset"
    }
    ctx$null_mu <<- null_mu
    if (ncol(first$state$R) == 0L) {
      # No columns (y ~ 0 + offset(...)): glm.fit evaluates the offset alone
      # and does not iterate.
      ctx$beta <<- numeric()
      ctx$beta_prev <<- numeric()
      ctx$aic <<- TRUE
      ctx$pearson <<- TRUE
      phase <<- "empty"
      return(invisible())
    }
    factor_acc <<- first
    ctx$split <<- in_memory && split_all
    ctx$devold <<- devold
    ctx$epsilon <<- control$epsilon
    next_iteration()
  }
  take_empty <- function(acc) {
    if (!acc$valid) abort_data("invalid linear predictor values in empty model")
    acc$working_w <- NULL
    finish(list(acc = acc, first = first, sol = glm_solve(first$state, tol), iter = 0L,
                converged = TRUE, boundary = FALSE))
  }
  # The top of glm.fit's loop: the factor of the last pass solved, and the
  # next pass asked for (or the iterations end).
  next_iteration <- function() {
    if (iter >= control$maxit) return(end_iterations())
    iter <<- iter + 1L
    if (!is.null(factor_acc$fold_error)) abort_data(factor_acc$fold_error)
    if (factor_acc$state$nobs == 0) {
      tolvane_warn(gettextf("no observations informative at iteration %d", iter), "data")
      return(end_iterations())
    }
    new_sol <- glm_solve(factor_acc$state, tol, sol$keep)
    if (any(!is.finite(new_sol$coef))) {
      tolvane_warn(gettextf("non-finite coefficients at iteration %d", iter), "data")
      return(end_iterations())
    }
    if (first$n_ok < new_sol$rank) {
      abort_data(sprintf("X matrix has rank %d, but only %d observations", new_sol$rank,
                         first$n_ok))
    }
    sol <<- new_sol
    beta <<- sol$coef
    t0 <<- proc.time()[["elapsed"]]
    ctx$beta <<- beta
    ctx$beta_prev <<- beta_of_factor
    ctx$prev_w <<- factor_acc$working_w
    ctx$label <<- sprintf("%siteration %d", what, iter)
    phase <<- "iterate"
  }
  # Step halving from check `from` on; TRUE when the pass's sums can be
  # taken, FALSE when a halved step's pass was asked for.
  halve <- function(acc, from) {
    for (h in seq.int(from, length(halving))) {
      hv <- halving[[h]]
      if (acc[[hv$ok]]) {
        if (halve_at == h) {
          boundary <<- TRUE
          halve_at <<- 0L
        }
        next
      }
      if (halve_at != h) {
        if (is.null(coefold)) {
          abort_data("no valid set of coefficients has been found: please supply starting values")
        }
        tolvane_warn(hv$warn, "data")
        halve_at <<- h
        halve_ii <<- 1L
      }
      if (halve_ii > control$maxit) abort_data(hv$fail)
      halve_ii <<- halve_ii + 1L
      beta <<- (beta + coefold) / 2
      ctx$beta <<- beta
      phase <<- "halve"
      return(FALSE)
    }
    TRUE
  }
  take_iteration <- function(acc, from = 1L) {
    if (!halve(acc, from)) return(invisible())
    if (is.null(nulldev)) {
      nulldev <<- acc$nulldev
      ctx$null_mu <<- NULL
    }
    acc$nulldev <- nulldev
    dev <- acc$dev
    change <- glm_change(dev, devold)
    glm_progress(progress, what, iter, dev, change,
                 proc.time()[["elapsed"]] - t0 + if (iter == 1L) start_seconds else 0)
    # glm.fit's trace, as glm(control = list(trace = TRUE)) prints it.
    if (isTRUE(control$trace)) cat("Deviance = ", dev, " Iterations - ", iter, "\n", sep = "")
    last <<- acc
    sol$coef <<- beta
    if (change < control$epsilon) {
      conv <<- TRUE
      return(end_iterations())
    }
    if (isTRUE(acc$unfolded)) abort_data("internal: an iteration that goes on was not folded")
    # With quadratic convergence a change below 10 sqrt(epsilon) is
    # likely the last but one: the next pass over data in memory then
    # checks the deviance before it folds (glm_native_chunk()). The fit is
    # the same either way; options(tolvane.glm_split = TRUE) splits every
    # pass (the tests compare).
    ctx$split <<- in_memory && (change < 10 * sqrt(control$epsilon) || split_all)
    ctx$devold <<- dev
    devold <<- dev
    coefold <<- beta
    factor_acc <<- acc
    beta_of_factor <<- beta
    next_iteration()
  }
  end_iterations <- function() {
    if (is.null(last)) {
      abort_data("no iteration could be completed: the model could not be fitted")
    }
    # The Pearson statistic and the AIC terms of the final coefficients: one
    # pass without a fold, so that the iterations need not compute them (a
    # submodel of which only the deviance is wanted goes without).
    if (!statistics) {
      last$working_w <<- NULL
      last$given <<- NULL
      return(finish(list(acc = last, first = first, sol = sol, iter = iter, converged = conv,
                         boundary = boundary, beta_w = beta_of_factor)))
    }
    t0 <<- proc.time()[["elapsed"]]
    ctx$aic <<- TRUE
    ctx$pearson <<- TRUE
    ctx$fold <<- FALSE
    ctx$beta <<- sol$coef
    ctx$label <<- sprintf("%sstatistics", what)
    ctx$given <<- last$given
    last$given <<- NULL
    phase <<- "statistics"
  }
  take_statistics <- function(stats) {
    last[c("aic", "pearson", "zero_working")] <<- stats[c("aic", "pearson", "zero_working")]
    glm_note(progress, sprintf("%sstatistics of the fit (Pearson, AIC), %.2f s", what,
                               proc.time()[["elapsed"]] - t0))
    last$working_w <<- NULL
    # The working weights of the fit (glm's $weights, its QR's) are those of
    # the coefficients the last factor was folded at: NULL means the start.
    finish(list(acc = last, first = first, sol = sol, iter = iter, converged = conv,
                boundary = boundary, beta_w = beta_of_factor))
  }
  list(
    ctx = function() ctx,
    done = function() identical(phase, "done"),
    take = function(acc) {
      switch(phase,
             first = take_first(acc),
             empty = take_empty(acc),
             iterate = take_iteration(acc),
             halve = take_iteration(acc, halve_at),
             statistics = take_statistics(acc),
             abort_data("internal: a finished fit was handed another pass"))
      invisible()
    },
    result = function() out)
}
