# sandwich's estfun() and bread() for foldlm fits (registered when sandwich
# is loaded), so that sandwich(), vcovHAC(), vcovCL() and meat() work as
# they do for lm fits.  estfun() returns one row per observation, so it is
# for data that fit in memory; vcov(fit, type =, cluster =, data =) and
# vcovCL(fit, cluster =, data =) (where vcovCL is a generic) sum the scores
# in the package's own streamed pass for data that do not.

suggested_methods_sandwich <- list(
  list("sandwich", "estfun", "foldlm"),
  list("sandwich", "bread", "foldlm")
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
