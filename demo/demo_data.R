# The demo's data: a million rows (or n) with numeric and factor columns, one
# interaction and a few missing values, written as a CSV file.  Used by the
# demo and by the readers benchmark, so both read the same file.
write_demo_file <- function(path, n = 1e6) {
  set.seed(2026)
  d <- data.frame(
    x1 = rnorm(n), x2 = runif(n, -1, 1), x3 = rexp(n), x4 = runif(n, 1, 100),
    group = sample(LETTERS[1:8], n, TRUE),
    region = sample(c("north", "south", "east", "west"), n, TRUE))
  eff <- c(A = 0, B = 0.5, C = -0.3, D = 1, E = 0.2, F = -1, G = 0.7, H = 0.1)
  d$y <- 3 + 2 * d$x1 - d$x2 + 0.5 * d$x3 + 0.8 * log(d$x4) + eff[d$group] +
    0.4 * d$x1 * (d$region == "east") + rnorm(n)
  d$x3[sample(n, 500)] <- NA
  utils::write.csv(d, path, row.names = FALSE)
}
