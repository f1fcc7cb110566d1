# Fixtures for the threads, clusters and schedulers tests.

# A data frame with numeric columns and a factor, y linear in them.
scale_data <- function(n = 2000, seed = 12) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 3), g = sample(c("a", "b", "c"), n, TRUE),
                  stringsAsFactors = FALSE)
  d$y <- 1 + d$x1 - 2 * d$x2 + c(a = 0, b = 0.5, c = 2)[d$g] + rnorm(n)
  d$w <- runif(n, 0.5, 1.5)
  d
}

# The frame written as k CSV files of consecutive rows, in dir.
write_csv_parts <- function(d, k, dir = tempfile("parts")) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  bounds <- floor(seq(0, nrow(d), length.out = k + 1L))
  vapply(seq_len(k), function(i) {
    path <- file.path(dir, sprintf("part-%02d.csv", i))
    utils::write.csv(d[(bounds[i] + 1L):bounds[i + 1L], ], path, row.names = FALSE)
    path
  }, "")
}

# Stops a cluster some of whose workers died or stopped: stopCluster() gives
# up at the first node it cannot tell, so each node is stopped on its own and
# its socket closed, leaving no connection open behind the test.
stop_cluster <- function(cl) {
  for (node in cl) {
    try(parallel::stopCluster(structure(list(node), class = class(cl))), silent = TRUE)
    try(close(node$con), silent = TRUE)
  }
  invisible(NULL)
}
