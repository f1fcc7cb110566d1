# sandwich's estfun() and bread() for foldlm and foldglm fits (registered
# when sandwich is loaded), so that sandwich(), vcovHAC(), vcovCL() and meat() work as
# they do for lm fits.  estfun() returns one row per observation, so it is
# for data that fit in memory; vcov(fit, type =, cluster =, data =) and
# vcovCL(fit, cluster =, data =) (where vcovCL is a generic) sum the scores
# in the package's own streamed pass for data that do not.

# The data of the fit's call, evaluated again where the formula was made, as
# update() and step() evaluate lm's: for the methods whose generics have no
# way to pass data (vcovHAC's data is its own, influence(), add1()).
fit_call_data <- function(fit, what) {
  expr <- fit$call$data
  if (is.null(expr)) stop_no_data(what)
  env <- environment(fit$terms) %||% globalenv()
  label <- deparse1(expr)
  if (nchar(label) > 60L) label <- paste0(substr(label, 1L, 57L), "...")
  fail <- function(e, how) {
    abort_argument(sprintf("%s: the fit's data (%s) cannot be %s: %s", what, label, how,
                           conditionMessage(e)),
                   sprintf("give the rows as data =, e.g. %s(fit, data = d)", what))
  }
  data <- tryCatch(eval(expr, env), error = function(e) fail(e, "found again"))
  # Data frames, paths, database sources and partitions are read again as
  # they were; a chunk function or a result set may be read once only.
  if (is.function(data) || inherits(data, c("DBIResult", "connection"))) {
    tryCatch({
      source <- chunk_source(data, 1L)
      on.exit(source$close())
      source$reset()
    }, error = function(e) fail(e, "read again"))
  }
  data
}

#' @exportS3Method sandwich::estfun
# The scores w_i r_i x_i of every row (the estimable columns), as
# sandwich's method for lm fits gives them.
estfun.foldlm <- function(x, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) data <- fit_call_data(x, "estfun")
  meat <- meat_cl_request(parent.frame())
  parts <- list()
  ids <- list()
  pass_over(x, with_extras(data, ...), chunk_rows, function(p, chunk) {
    score <- (p$sw * p$resid) * p$xt
    rownames(score) <- p$names
    parts[[length(parts) + 1L]] <<- score
    if (!is.null(meat$by)) ids[[length(ids) + 1L]] <<- cluster_rows(meat$by, chunk, p)
  }, hat = FALSE, pass = "estfun()")
  out <- do.call(rbind, parts)
  colnames(out) <- names(x$coefficients)[!x$aliased]
  meat_cl_answer(meat, ids, lm_type = TRUE)
  out
}

# sandwich 3.0's vcovCL() is not a generic: it calls meatCL(), which takes
# the scores from estfun() and then finds the variables of a cluster
# formula with expand.model.frame(), which evaluates the fit's call's data
# again as a data frame (a file path or a database source is none), and
# which takes HC1 as the default type for class "lm" only.  Called from
# meatCL(), estfun() evaluates the cluster formula in the rows of its own
# pass (read as the fit read them: the same rows as the scores) and leaves
# those values in meatCL()'s `cluster`, with lm's default type for a foldlm
# fit, so that vcovCL(fit, cluster = ~ g) gives what it gives the lm or glm
# fit.  Where vcovCL() is a generic, its methods here do all of it.
meat_cl_request <- function(frame) {
  if (!isNamespaceLoaded("sandwich")) return(NULL)
  meat <- get0("meatCL", envir = asNamespace("sandwich"), inherits = FALSE)
  if (!is.function(meat)) return(NULL)
  at <- which(vapply(sys.frames(), identical, NA, frame))
  if (!length(at) || !identical(sys.function(at[length(at)]), meat)) return(NULL)
  by <- get0("cluster", envir = frame, inherits = FALSE)
  list(frame = frame, by = if (inherits(by, "formula")) by)
}

meat_cl_answer <- function(meat, ids, lm_type) {
  if (is.null(meat)) return(invisible())
  if (!is.null(meat$by)) {
    values <- do.call(rbind, ids)
    rownames(values) <- NULL
    assign("cluster", values, envir = meat$frame)
  }
  if (lm_type && is.null(get0("type", envir = meat$frame, inherits = FALSE))) {
    assign("type", "HC1", envir = meat$frame)
  }
  invisible()
}

# The cluster formula's variables in the rows a pass used, as a data frame
# (one column per variable, as sandwich's meatCL() takes them).
cluster_rows <- function(by, chunk, p) {
  mf <- tryCatch(stats::model.frame(by, chunk, na.action = stats::na.pass), error = function(e) {
    abort_data(sprintf("%s: cannot evaluate the cluster %s: %s", p$where, deparse1(by),
                       conditionMessage(e)))
  })
  mf <- mf[p$rows, , drop = FALSE]
  attr(mf, "terms") <- NULL
  mf
}

#' @exportS3Method sandwich::bread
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
# weights, at the fit's coefficients, as glm() leaves them in its fit.  The
# rows are read as the fit read them (glm_pass_over(): the fit's read
# settings, so that a column xlev names is a factor whatever its labels
# look like; weights, offset and subset evaluated as the fit evaluated
# them; the rows checked to be the fitted ones).
glm_working_pass <- function(fit, data, chunk_rows, each, pass = "a pass over the data") {
  fam <- fit$family
  glm_pass_over(fit, data, chunk_rows, function(p, chunk) {
    me <- fam$mu.eta(p$eta)
    v <- fam$variance(p$mu)
    each(p$x, p$prior * (p$y - p$mu) * me / v, p$prior * me^2 / v, p$names, p, chunk)
  }, hat = FALSE, pass = pass)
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
  glm_working_pass(fit, data, chunk_rows, pass = "bread()", function(x, wres, ww, ...) {
    s2 <<- s2 + sum(wres^2)
    sw <<- sw + sum(ww)
  })
  s2 / sw
}

#' @exportS3Method sandwich::estfun
# The scores of every row, as sandwich's method for glm fits gives them.
estfun.foldglm <- function(x, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (length(list(...))) arg_fail("...",
                                  paste("must be empty: estfun() of a foldglm fit takes data and",
                                        "chunk_rows"))
  if (missing(data)) data <- fit_call_data(x, "estfun")
  meat <- meat_cl_request(parent.frame())
  parts <- list()
  ids <- list()
  glm_working_pass(x, data, chunk_rows, pass = "estfun()", function(xm, wres, ww, names, p, chunk) {
    score <- wres * xm
    rownames(score) <- names
    parts[[length(parts) + 1L]] <<- list(score = score, s2 = sum(wres^2), sw = sum(ww))
    if (!is.null(meat$by)) ids[[length(ids) + 1L]] <<- cluster_rows(meat$by, chunk, p)
  })
  out <- do.call(rbind, lapply(parts, `[[`, "score"))
  if (!fixed_dispersion(x)) {
    out <- out / (sum(vapply(parts, `[[`, 1, "s2")) / sum(vapply(parts, `[[`, 1, "sw")))
  }
  colnames(out) <- names(x$coefficients)[!x$aliased]
  # sandwich's default type for a glm is HC0, as meatCL() takes it.
  meat_cl_answer(meat, ids, lm_type = FALSE)
  out
}

#' @exportS3Method sandwich::bread
# n times the unscaled covariance, times the dispersion above (which needs
# the rows for families with a free dispersion: `data`, or the call's).
bread.foldglm <- function(x, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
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
