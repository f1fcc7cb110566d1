# sandwich's estfun() and bread() for foldlm and foldglm fits (registered
# when sandwich is loaded), so that sandwich(), vcovHAC(), vcovCL() and meat() work as
# they do for lm fits.  estfun() returns one row per observation, so it is
# for data that fit in memory; vcov(fit, type =, cluster =, data =) and
# vcovCL(fit, cluster =, data =) (where vcovCL is a generic) sum the scores
# in the package's own streamed pass for data that do not.

suggested_methods_sandwich <- list(
  list("sandwich", "estfun", "foldlm"),
  list("sandwich", "bread", "foldlm"),
  list("sandwich", "estfun", "foldglm"),
  list("sandwich", "bread", "foldglm")
)

# The data of the fit's call, evaluated again where the formula was made, as
# update() and step() evaluate lm's: for the methods whose generics have no
# way to pass data (vcovHAC's data is its own, influence(), add1()).
fit_call_data <- function(fit, what) {
  expr <- fit$call$data
  if (is.null(expr)) stop_no_data(what)
  env <- environment(fit$terms) %||% globalenv()
  tryCatch(eval(expr, env), error = function(e) {
    abort_argument(sprintf("%s: the fit's data (%s) cannot be found again: %s", what,
                           deparse1(expr), conditionMessage(e)),
                   sprintf("give the rows as data =, e.g. %s(fit, data = d)", what))
  })
}

# The scores w_i r_i x_i of every row (the estimable columns), as
# sandwich's method for lm fits gives them.
estfun.foldlm <- function(x, data, chunk_rows = 100000L, ...) {
  if (missing(data)) data <- fit_call_data(x, "estfun")
  parts <- list()
  pass_over(x, with_extras(data, ...), chunk_rows, function(p, chunk) {
    score <- (p$sw * p$resid) * p$xt
    rownames(score) <- p$names
    parts[[length(parts) + 1L]] <<- score
  }, hat = FALSE)
  out <- do.call(rbind, parts)
  colnames(out) <- names(x$coefficients)[!x$aliased]
  out
}

# n (X'WX)^-1 from the fit alone.
bread.foldlm <- function(x, ...) {
  b <- tcrossprod(x$rinv) * (x$rank + x$df.residual)
  nm <- names(x$coefficients)[!x$aliased]
  dimnames(b) <- list(nm, nm)
  b
}

# --- foldglm fits -------------------------------------------------------------

# One pass over a foldglm fit's rows: per chunk, the estimable columns x,
# the working residuals times the working weights (wres) and the working
# weights, at the fit's coefficients, as glm() leaves them in its fit.
glm_working_pass <- function(fit, data, chunk_rows, each) {
  model <- fit$description
  fam <- fit$family
  keep <- !fit$aliased
  beta <- fit$coefficients[keep]
  if (!is.null(model$request$subset) && identical(model$request$reusable[["subset"]], FALSE)) {
    abort_argument(paste("the fit's subset was given as a vector, which a further pass over",
                         "the data cannot apply: refit with subset as an expression of the",
                         "data's columns"))
  }
  source <- pass_source(data, chunk_rows, pass_read(NULL, fit))
  on.exit(source$close(), add = TRUE)
  seen <- 0
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    where <- source$where()
    d <- glm_initialize(fam, glm_chunk_design(model, chunk, where), where)
    x <- d$x[, keep, drop = FALSE]
    eta <- drop(x %*% beta)
    if (!is.null(d$offset)) eta <- eta + d$offset
    mu <- fam$linkinv(eta)
    me <- fam$mu.eta(eta)
    v <- fam$variance(mu)
    ww <- d$prior * me^2 / v
    wres <- d$prior * (d$y - mu) * me / v
    rows <- if (is.null(d$rows)) seq_len(nrow(chunk)) else d$rows
    each(x, wres, ww, as.character(seen + rows))
    seen <- seen + nrow(chunk)
  }
  invisible(NULL)
}

fixed_dispersion <- function(fit) {
  substr(fit$family$family, 1L, 17L) %in% c("poisson", "binomial", "Negative Binomial")
}

# The dispersion sandwich's methods for glm fits use: 1 for families
# without one, else sum(wres^2) / sum(working weights) over the rows.
glm_sandwich_dispersion <- function(fit, data, chunk_rows) {
  if (fixed_dispersion(fit)) return(1)
  s2 <- 0
  sw <- 0
  glm_working_pass(fit, data, chunk_rows, function(x, wres, ww, names) {
    s2 <<- s2 + sum(wres^2)
    sw <<- sw + sum(ww)
  })
  s2 / sw
}

# The scores of every row, as sandwich's method for glm fits gives them.
estfun.foldglm <- function(x, data, chunk_rows = 100000L, ...) {
  if (length(list(...))) arg_fail("...", "must be empty: estfun() of a foldglm fit takes data and chunk_rows")
  if (missing(data)) data <- fit_call_data(x, "estfun")
  parts <- list()
  glm_working_pass(x, data, chunk_rows, function(xm, wres, ww, names) {
    score <- wres * xm
    rownames(score) <- names
    parts[[length(parts) + 1L]] <<- list(score = score, s2 = sum(wres^2), sw = sum(ww))
  })
  out <- do.call(rbind, lapply(parts, `[[`, "score"))
  if (!fixed_dispersion(x)) {
    out <- out / (sum(vapply(parts, `[[`, 1, "s2")) / sum(vapply(parts, `[[`, 1, "sw")))
  }
  colnames(out) <- names(x$coefficients)[!x$aliased]
  out
}

# n times the unscaled covariance, times the dispersion above (which needs
# the rows for families with a free dispersion: `data`, or the call's).
bread.foldglm <- function(x, data, chunk_rows = 100000L, ...) {
  disp <- if (fixed_dispersion(x)) {
    1
  } else {
    if (missing(data)) data <- fit_call_data(x, "bread")
    glm_sandwich_dispersion(x, data, chunk_rows)
  }
  b <- tcrossprod(x$rinv) * (x$rank + x$df.residual) * disp
  nm <- names(x$coefficients)[!x$aliased]
  dimnames(b) <- list(nm, nm)
  b
}
