# The problem and the methods the R benchmark compares, shared by the
# process that runs one method (run_one.R) and the driver (compare.R).

bench_rows <- as.integer(Sys.getenv("TOLVANE_BENCH_ROWS", "1000000"))

# A million rows: 20 numeric predictors and a five-level factor.
make_problem <- function(n = bench_rows, seed = 2024) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * 20), n, 20, dimnames = list(NULL, sprintf("x%02d", 1:20))))
  d$g <- factor(sample(letters[1:5], n, TRUE))
  d$y <- drop(as.matrix(d[, 1:20]) %*% seq(-1, 1, length.out = 20)) +
    c(a = 0, b = 1, c = -1, d = 2, e = 0.5)[as.integer(d$g)] + rnorm(n)
  d
}

bench_formula <- y ~ .

# Each method takes the problem (a data frame with its matrices made once
# beforehand: x without, xi with the intercept column) and returns the
# coefficients in lm()'s order.
methods <- list(
  foldlm = function(p) coef(tolvane::foldlm(p$formula, p$d)),
  foldlm.fit = function(p) coef(tolvane::foldlm.fit(p$x, p$y, intercept = p$intercept)),
  lm = function(p) coef(lm(p$formula, p$d)),
  lm.fit = function(p) lm.fit(p$xi, p$y)$coefficients,
  qr_lapack = function(p) qr.coef(qr(p$xi, LAPACK = TRUE), p$y),
  normal_equations = function(p) drop(solve(crossprod(p$xi), crossprod(p$xi, p$y))),
  eigen_qr = function(p) RcppEigen::fastLmPure(p$xi, p$y, method = 1L)$coefficients,
  eigen_colpiv_qr = function(p) RcppEigen::fastLmPure(p$xi, p$y, method = 0L)$coefficients,
  eigen_cholesky = function(p) RcppEigen::fastLmPure(p$xi, p$y, method = 2L)$coefficients,
  armadillo = function(p) drop(RcppArmadillo::fastLmPure(p$xi, p$y)$coefficients)
)

# What each method needs made beforehand (untimed).
prepare <- function(d, formula = bench_formula, intercept = TRUE) {
  xi <- model.matrix(formula, d)
  list(d = d, xi = xi, x = if (intercept) xi[, -1L, drop = FALSE] else xi, y = d$y,
       formula = formula, intercept = intercept)
}

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}
