# Several responses in one fit: foldlm(cbind(y1, y2, y3) ~ x1 + x2 + g)
# beside lm()'s mlm, on one generated data set, in memory and from a CSV
# file (fread + lm), and beside the same responses by multiple estimation
# (c(y1, y2, y3) ~ ..., one read too).
#   Rscript mlm.R RESULTS_DIR [ROWS]      writes RESULTS_DIR/mlm.md
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "bench/results"
n <- if (length(args) > 1L) as.numeric(args[2]) else 2e6

set.seed(5)
g <- sample(sprintf("g%02d", 1:20), n, replace = TRUE)
x1 <- rnorm(n)
x2 <- rnorm(n)
e <- matrix(rnorm(3 * n), n) %*% chol(matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3))
y1 <- 1 + x1 - 0.5 * x2 + e[, 1]
y2 <- -x1 + (g == "g03") + e[, 2]
y3 <- 0.2 * x2 + e[, 3]
d <- data.frame(g, x1, x2, y1, y2, y3)
rm(g, x1, x2, e, y1, y2, y3)
csv <- tempfile(fileext = ".csv")
data.table::fwrite(d, csv)

best_of <- function(k, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(k), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}
rel <- function(a, b) max(abs(unname(a) - unname(b)) / abs(unname(b)))

f <- cbind(y1, y2, y3) ~ x1 + x2 + g
t_lm <- best_of(3, ref <- lm(f, d))
a_ref <- anova(ref)
rows <- list()
add <- function(what, fit_s, lm_s, fit) {
  rows[[length(rows) + 1L]] <<- data.frame(
    what = what, foldlm_s = fit_s, lm_s = lm_s,
    coef_rel_diff = rel(coef(fit), coef(ref)),
    se_rel_diff = rel(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))),
    pillai_rel_diff = rel(anova(fit)$Pillai[1:3], a_ref$Pillai[1:3]))
}
for (threads in c(1L, 4L)) {
  t_fit <- best_of(3, fit <- tolvane::foldlm(f, d, threads = threads))
  add(sprintf("data frame, %d thread(s)", threads), t_fit, t_lm, fit)
}
t_fit <- best_of(3, fit <- tolvane::foldlm(f, csv, threads = 4L))
t_read_lm <- best_of(3, lm(f, data.table::fread(csv, nThread = 4L)))
add("CSV file (fread + lm), 4 threads", t_fit, t_read_lm, fit)
t_multi <- best_of(3, multi <- tolvane::foldlm(c(y1, y2, y3) ~ x1 + x2 + g, csv, threads = 4L))

tab <- do.call(rbind, rows)
cpu <- tryCatch({
  info <- readLines("/proc/cpuinfo")
  sub(".*: ", "", grep("^model name", info, value = TRUE)[1L])
}, error = function(e) "unknown")
lines <- c("# Several responses in one fit", "",
           sprintf("`bench/R/mlm.R`: %s rows (three correlated responses, two numeric columns, a factor of 20 levels),", format(n, big.mark = ",", scientific = FALSE)),
           sprintf("best of 3, elapsed seconds; CPU: %s (shared with other jobs); R %s.", cpu, getRversion()),
           sprintf("Load average at the end: %s.", paste(format(utils::read.table("/proc/loadavg")[1, 1:3]), collapse = ", ")),
           "The differences are the largest relative ones against lm() (coefficients, standard errors of vcov(), Pillai's statistics of anova()).", "",
           "| fit | foldlm s | lm s (fread + lm for the file) | coef rel diff | se rel diff | Pillai rel diff |",
           "|---|---|---|---|---|---|",
           sprintf("| %s | %.2f | %.2f | %.1e | %.1e | %.1e |", tab$what, tab$foldlm_s, tab$lm_s,
                   tab$coef_rel_diff, tab$se_rel_diff, tab$pillai_rel_diff),
           "",
           sprintf("The same three responses by multiple estimation from the file (`c(y1, y2, y3) ~ x1 + x2 + g`, one read, three fits): %.2f s.", t_multi))
unlink(csv)
writeLines(lines, file.path(out_dir, "mlm.md"))
cat(lines, sep = "\n")
