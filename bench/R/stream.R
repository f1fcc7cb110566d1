# Streaming a ten-million-row CSV file: one step per process, so each peak
# is that step's alone.
#   Rscript stream.R write FILE ROWS | foldlm FILE | lm FILE
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "methods.R"))
file <- args[2]
f <- y ~ x1 + x2 + x3 + x4 + x5 + g
if (args[1] == "write") {
  rows <- as.integer(args[3])
  con <- file(file, "w")
  writeLines("x1,x2,x3,x4,x5,g,y", con)
  set.seed(7)
  per <- 500000L
  for (k in seq_len(ceiling(rows / per))) {
    n <- min(per, rows - (k - 1L) * per)
    x <- matrix(round(rnorm(n * 5), 6), n)
    g <- sample(letters[1:4], n, TRUE)
    y <- round(drop(x %*% c(1, -2, 0.5, 3, -1)) + c(a = 0, b = 1, c = 2, d = -1)[g] + rnorm(n), 6)
    utils::write.table(data.frame(x, g, y), con, sep = ",", row.names = FALSE, col.names = FALSE,
                       quote = FALSE)
  }
  close(con)
} else {
  t <- system.time({
    fit <- if (args[1] == "foldlm") {
      tolvane::foldlm(f, file, xlev = list(g = letters[1:4]))
    } else {
      lm(f, utils::read.csv(file))
    }
  })[["elapsed"]]
  cat(sprintf("RESULT %s %.2f %.1f %s\n", args[1], t, peak_rss_mb(),
              paste(sprintf("%.15g", coef(fit)), collapse = ",")))
}
