# GLM iterations in the native loop: for the family/link pairs of stats'
# own families, one pass computes the deviance, the validity checks and the
# working response and weights inside the threaded fold (src/glm_rows.cpp)
# instead of in R vectors per chunk. Other families, a first pass that
# starts from another fit's fitted values, and the last pass (Pearson
# statistic and AIC) keep the R path of glm_pass_chunk().

glm_native_pairs <- list(binomial = c("logit", "probit", "cloglog"), poisson = "log",
                         Gamma = c("log", "inverse"), gaussian = c("identity", "log"),
                         inverse.gaussian = "1/mu^2")

# Whether a family object is stats' own for a pair the native loop knows:
# its functions must be those stats makes for that link (a family with a
# changed function keeps the R path). options(tolvane.glm_native = FALSE)
# keeps the R path for every family (the tests compare the two).
glm_native_family <- function(family) {
  if (isFALSE(getOption("tolvane.glm_native", TRUE))) return(FALSE)
  fam <- family$family
  if (!is.character(fam) || length(fam) != 1L || !(fam %in% names(glm_native_pairs)) ||
      !is.character(family$link) || !(family$link %in% glm_native_pairs[[fam]])) {
    return(FALSE)
  }
  ref <- get(fam, envir = asNamespace("stats"))(link = family$link)
  parts <- c("linkinv", "mu.eta", "variance", "dev.resids", "validmu", "valideta")
  all(vapply(parts, function(f) {
    is.function(family[[f]]) && identical(family[[f]], ref[[f]], ignore.environment = TRUE)
  }, NA))
}

# Whether glm_native_chunk() can make this pass over chunk d: folding,
# neither Pearson statistic nor AIC asked for, and the coefficients given,
# or a first pass from `start` (over every column), from the fitted values
# of other coefficients over every column (the null deviance's fit with an
# offset) or from the family's starting values.
glm_native_pass <- function(ctx, d, acc) {
  if (!isTRUE(ctx$native) || !ctx$fold || ctx$pearson || ctx$aic) return(FALSE)
  if (!is.null(ctx$beta)) return(TRUE)
  # A first pass from a given etastart takes the R path (glm_eta()).
  if (!is.null(d$etastart)) return(FALSE)
  switch(if (is.null(ctx$init$type)) "mustart" else ctx$init$type,
         start = is.null(ctx$cols) && length(ctx$init$start) == length(acc$state$z) &&
           length(ctx$init$start) == length(d$colnames %||% colnames(d$x)),
         fitted = length(ctx$init$beta) == length(d$colnames %||% colnames(d$x)),
         isTRUE(d$from_start) || length(d$mustart) == length(d$y))
}

# The predictors of chunk d as the native loop takes them: the model
# matrix, or a data frame's design columns (glm_frame_reader()), with the
# 0-based places of the columns `cols` of the model (the model matrix's own
# intercept column left out: the loop's is its column of ones).
glm_native_x <- function(d, ctx, model) {
  x <- d$x
  if (is.null(x)) {
    # The design's list has no element for the model's intercept.
    cols <- if (is.null(ctx$cols)) seq_along(d$colnames) else ctx$cols
    if (model$intercept) cols <- cols[-1L]
    if (identical(d$colnames[1L], "(Intercept)")) cols <- cols - 1L
    return(list(x = d$design, columns = as.integer(cols - 1L), cols = cols,
                named = matrix(0, 0L, length(d$design),
                               dimnames = list(NULL, setdiff(d$colnames, "(Intercept)")))))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  cols <- if (is.null(ctx$cols)) seq_len(ncol(x)) else ctx$cols
  # The model matrix's own intercept column is the loop's ones column.
  if (model$intercept && (!is.null(model$terms) || isTRUE(model$x_intercept))) cols <- cols[-1L]
  list(x = x, columns = as.integer(cols - 1L), cols = cols, named = x)
}

# One chunk's pass in the native loop: the same sums glm_pass_chunk() makes
# on the R path, after its row counts.
glm_native_chunk <- function(acc, d, ctx, where) {
  fam <- ctx$family
  beta <- ctx$beta
  eta <- NULL
  from_start <- FALSE
  if (is.null(beta)) {
    # The first pass: from `start` (over every column of x), or from the
    # family's starting values, eta = linkfun(mustart) (computed in the
    # loop when glm_frame_reader() found it can).
    if (identical(ctx$init$type, "start")) {
      beta <- ctx$init$start
    } else if (identical(ctx$init$type, "fitted")) {
      # mustart = the fitted values of the coefficients init$beta over
      # every column (as glm_eta() takes them), from the loop.
      full <- ctx
      full$cols <- NULL
      p <- length(ctx$init$beta)
      state <- list(R = matrix(0, p, p), z = numeric(p), description = acc$state$description)
      eta <- as.double(fam$linkfun(glm_native_means(list(state = state), d, full,
                                                    ctx$init$beta)$mu))
      beta <- numeric(length(acc$state$z))
    } else {
      from_start <- isTRUE(d$from_start)
      if (!from_start) eta <- as.double(fam$linkfun(d$mustart))
      beta <- numeric(length(acc$state$z))
    }
  }
  y <- d$y
  state <- acc$state
  model <- state$description
  nx <- glm_native_x(d, ctx, model)
  x <- nx$x
  cols <- nx$cols
  # The null deviance, summed in the loop where its mean is one number.
  null_mu <- if (ctx$evaluate && is.numeric(ctx$null_mu)) as.double(ctx$null_mu)
  # A pass likely to be the last (see glm_irls()) over the one chunk of
  # the data evaluates first and folds only if the deviance has not
  # converged: the last pass's factor is never solved. Either way the
  # factor's bits are the same.
  split <- isTRUE(ctx$split) && ctx$evaluate && !is.null(ctx$devold)
  columns <- nx$columns
  out <- .Call(C_tolvane_glm_rows, state$R, state$z, x, columns,
               model$intercept, as.double(beta), eta, as.double(y), as.double(d$prior),
               if (!is.null(d$offset)) as.double(d$offset), fam$family, fam$link,
               isTRUE(ctx$keep_w), NA_integer_, as.integer(ctx$threads), fold_panel(), !split,
               from_start, null_mu)
  if (out$invalid) acc$valid <- FALSE
  acc$dev <- acc$dev + out$dev
  if (ctx$evaluate && !is.finite(acc$dev)) {
    acc$finite <- FALSE
    return(acc)
  }
  if (!acc$valid) return(acc)
  if (ctx$evaluate) {
    if (!is.null(out$nulldev)) {
      acc$nulldev <- acc$nulldev + out$nulldev
    } else if (!is.null(ctx$null_mu)) {
      acc$nulldev <- acc$nulldev + glm_null_deviance(fam, d, ctx$null_mu)
    }
    acc$mu0 <- acc$mu0 || out$mu_small
    acc$mu01 <- acc$mu01 || out$mu_small || (fam$family == "binomial" && out$mu_large)
  }
  if (is.null(acc$fold_error)) {
    # glm.fit's checks, in its order, then the loop's own for a bad value.
    error <- if (out$na_variance) "NAs in V(mu)" else if (out$zero_variance) "0s in V(mu)"
      else if (out$na_mu_eta) "NAs in d(mu)/d(eta)"
      else if (length(out$message)) name_bad_value(out$message, nx$named, cols, NULL)
    if (is.null(error) && split) {
      if (glm_change(acc$dev, ctx$devold) < ctx$epsilon) {
        # Converged: this factor would not be solved. The means and
        # d(mu)/d(eta) of these coefficients serve the statistics pass.
        acc$unfolded <- TRUE
        acc$given <- list(mu = out$mu, mu_eta = out$mu_eta, dev = out$dev,
                          invalid = out$invalid)
        return(acc)
      }
      folded <- .Call(C_tolvane_glm_fold, state$R, state$z, x, columns, model$intercept,
                      out$zw, out$w, NA_integer_, as.integer(ctx$threads), fold_panel())
      out[c("R", "z", "rss", "message")] <- folded[c("R", "z", "rss", "message")]
      if (length(out$message)) error <- name_bad_value(out$message, nx$named, cols, NULL)
    }
    if (!is.null(error)) {
      acc$fold_error <- sprintf("%s: %s", where, error)
    } else {
      state$R <- out$R
      state$z <- out$z
      state$rss <- state$rss + out$rss
      state$nobs <- state$nobs + out$nonzero_w
      state$chunks <- state$chunks + 1L
      acc$state <- state
      if (isTRUE(ctx$keep_w)) acc$working_w <- out$w
    }
  }
  acc
}

# The means and d(mu)/d(eta) of the coefficients ctx$beta over chunk d, with
# the deviance and validity, from the native loop without its fold: what
# the statistics pass (Pearson, AIC) needs of the rows, computed as the
# iterations computed them; with the working weights (w) of `beta`.
glm_native_means <- function(acc, d, ctx, beta = ctx$beta) {
  fam <- ctx$family
  model <- acc$state$description
  nx <- glm_native_x(d, ctx, model)
  out <- .Call(C_tolvane_glm_rows, acc$state$R, acc$state$z, nx$x, nx$columns,
               model$intercept, as.double(beta), NULL, as.double(d$y), as.double(d$prior),
               if (!is.null(d$offset)) as.double(d$offset), fam$family, fam$link,
               FALSE, NA_integer_, as.integer(ctx$threads), fold_panel(), FALSE, FALSE, NULL)
  list(mu = out$mu, mu_eta = out$mu_eta, dev = out$dev, invalid = out$invalid, w = out$w)
}
