# poly() and scale() with the basis lm() computes from every row: power
# sums kept while folding and mapped exactly at the end.

# --- poly() and scale() from every row -----------------------------------------

# poly(x, degree) and scale(x) of a source read in chunks are folded in a
# raw coding, the powers of u = (x - c0) / s0 (c0 and s0 from the first
# chunk, which only keep the powers well scaled) with a constant column;
# the power sums of u over every row are kept, and at the end they give the
# basis lm() computes from all rows (poly's alpha and norm2, scale's centre
# and scale), whose columns are an exact linear map of the raw ones.

moment_kind <- function(expr) {
  if (!is.call(expr)) return(NULL)
  head <- expr[[1L]]
  name <- if (is.symbol(head)) as.character(head)
          else if (is.call(head) && identical(head[[1L]], as.name("::"))) as.character(head[[3L]])
  if (identical(name, "poly")) {
    call <- tryCatch(match.call(stats::poly, expr), error = function(e) NULL)
    if (is.null(call) || !is.null(call$coefs) || !is.null(call$raw) ||
        !is.null(call$simple)) return(NULL)
    args <- as.list(call)[-1L]
    degree <- if (is.null(call$degree)) 1 else call$degree
    extra <- args[!names(args) %in% c("x", "degree")]
    # poly(x, 2): a lone number after x is the degree.
    if (length(extra) == 1L && is.null(call$degree) && is.numeric(extra[[1L]])) {
      degree <- extra[[1L]]
    } else if (length(extra)) {
      return(NULL)
    }
    if (!is.numeric(degree) || length(degree) != 1L || degree < 1 ||
        degree != round(degree)) return(NULL)
    return(list(kind = "poly", x = call$x, degree = as.integer(degree)))
  }
  if (identical(name, "scale")) {
    call <- tryCatch(match.call(base::scale, expr), error = function(e) NULL)
    if (is.null(call)) return(NULL)
    for (arg in c("center", "scale")) {
      if (!is.null(call[[arg]]) && !isTRUE(call[[arg]])) return(NULL)
    }
    return(list(kind = "scale", x = call$x, degree = 1L))
  }
  NULL
}

# The raw columns 1, u, ..., u^degree of one variable.
raw_powers <- function(x, c0, s0, degree, kind) {
  if (!is.numeric(x) || !is.null(dim(x)) && NCOL(x) != 1L) {
    abort_argument(sprintf("%s() of a source read in chunks needs one numeric variable", kind))
  }
  x <- as.vector(x)
  if (kind == "poly" && anyNA(x)) abort_data("missing values are not allowed in 'poly'")
  u <- (x - c0) / s0
  out <- matrix(1, length(u), degree + 1L)
  for (k in seq_len(degree)) out[, k + 1L] <- u^k
  out[is.na(u), ] <- NA
  out
}

# Replaces the predvars of the poly() and scale() variables by their raw
# coding; returns the terms and the moment variables' descriptions.
raw_coding_terms <- function(terms, chunk, env, candidates) {
  pv <- attr(terms, "predvars")
  vars <- as.list(attr(terms, "variables"))[-1L]
  names_v <- vapply(vars, deparse1, "")
  moments <- list()
  for (i in candidates) {
    kind <- moment_kind(vars[[i]])
    if (is.null(kind)) next
    x <- tryCatch(eval(kind$x, chunk, env), error = function(e) NULL)
    if (!is.numeric(x) || !is.null(dim(x))) next
    c0 <- mean(x, na.rm = TRUE)
    s0 <- stats::sd(x, na.rm = TRUE)
    if (!is.finite(c0)) c0 <- 0
    if (!is.finite(s0) || s0 == 0) s0 <- 1
    pv[[i + 1L]] <- as.call(list(raw_powers, kind$x, c0, s0, kind$degree, kind$kind))
    moments[[names_v[i]]] <- list(kind = kind$kind, degree = kind$degree, c0 = c0, s0 = s0,
                                  call = vars[[i]], sums = numeric(2L * kind$degree + 1L))
  }
  attr(terms, "predvars") <- pv
  list(terms = terms, moments = moments)
}

# Power sums of u over every row of a chunk (poly() refuses missing values
# as lm() does; scale() leaves them out).
observe_moments <- function(moments, mf) {
  for (v in names(moments)) {
    u <- mf[[v]][, 2L]
    u <- u[!is.na(u)]
    m <- moments[[v]]
    m$sums <- m$sums + vapply(seq_along(m$sums) - 1L, function(k) sum(u^k), 0)
    moments[[v]] <- m
  }
  moments
}

# The basis lm() would compute from all rows, and the map from the raw
# columns (1, u, ..., u^d) to its columns.
moment_basis <- function(m) {
  d <- m$degree
  s <- m$sums
  if (m$kind == "scale") {
    n <- s[1L]
    mean_u <- s[2L] / n
    var_u <- max(0, s[3L] - n * mean_u^2) / max(1, n - 1)
    center <- m$c0 + m$s0 * mean_u
    scale <- m$s0 * sqrt(var_u)
    call <- m$call
    call$center <- center
    call$scale <- scale
    return(list(predvar = call, map = rbind((m$c0 - center) / scale, m$s0 / scale), width = 1L))
  }
  # Monic orthogonal polynomials in u under the rows' measure (Stieltjes),
  # their inner products from the power sums.
  H <- outer(0:d, 0:d, function(i, j) s[i + j + 1L])
  inner <- function(p, q) drop(crossprod(p, H %*% q))
  times_u <- function(p) c(0, p[-length(p)])
  p_prev <- NULL
  p <- c(1, numeric(d))
  nrm <- numeric(d + 1L)
  alpha <- numeric(d)
  for (k in 0:d) {
    nrm[k + 1L] <- inner(p, p)
    if (k == d) break
    alpha[k + 1L] <- inner(times_u(p), p) / nrm[k + 1L]
    p_next <- times_u(p) - alpha[k + 1L] * p
    if (k > 0L) p_next <- p_next - (nrm[k + 1L] / nrm[k]) * p_prev
    p_prev <- p
    p <- p_next
  }
  alpha_x <- m$c0 + m$s0 * alpha
  norm2 <- c(1, nrm * m$s0^(2 * (0:d)))
  # predict.poly's recurrence, in powers of u (x = c0 + s0 u).
  times_x_minus <- function(p, a) (m$c0 - a) * p + m$s0 * times_u(p)
  Z <- matrix(0, d + 1L, d + 1L)
  Z[1L, 1L] <- 1
  Z[, 2L] <- times_x_minus(Z[, 1L], alpha_x[1L])
  if (d > 1L) {
    for (i in 2:d) {
      Z[, i + 1L] <- times_x_minus(Z[, i], alpha_x[i]) - (norm2[i + 1L] / norm2[i]) * Z[, i - 1L]
    }
  }
  Z <- Z / rep(sqrt(norm2[-1L]), each = d + 1L)
  call <- m$call
  call$coefs <- list(alpha = alpha_x, norm2 = norm2)
  list(predvar = call, map = Z[, -1L, drop = FALSE], width = d)
}

# Powers of u = (x - c0) / s0 of one coding (`from`) as powers of another's
# (`to`): u_from = a + b u_to, so u_from^k = sum_j choose(k, j) a^(k - j)
# b^j u_to^j; row k + 1 holds those coefficients.
power_map <- function(from, to, degree = from$degree) {
  a <- (to$c0 - from$c0) / from$s0
  b <- to$s0 / from$s0
  P <- matrix(0, degree + 1L, degree + 1L)
  for (k in 0:degree) {
    for (j in 0:k) P[k + 1L, j + 1L] <- choose(k, j) * a^(k - j) * b^j
  }
  P
}

# Power sums of one coding's u as sums of another's, for the same rows.
convert_sums <- function(from, to) {
  drop(power_map(to, from, 2L * from$degree) %*% from$sums)
}
