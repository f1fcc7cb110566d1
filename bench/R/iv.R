# Instrumental variables: foldlm(y ~ x | endo ~ z1 + z2) beside AER's ivreg
# and the peer package's feols, and with absorbed effects
# foldlm(y ~ x | firm + year | endo ~ z1 + z2) beside feols, on one
# generated data set, in memory and from a CSV file.
#   Rscript iv.R RESULTS_DIR [ROWS]      writes RESULTS_DIR/iv.md
# The peer is loaded from TOLVANE_PEERS_LIB (/work/peers-lib).
args <- commandArgs(trailingOnly = TRUE)
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
.libPaths(c(.libPaths(), peers))
out_dir <- if (length(args)) args[1] else "bench/results"
n <- if (length(args) > 1L) as.numeric(args[2]) else 3e6

set.seed(11)
firm <- sample.int(1e4, n, replace = TRUE)
year <- sample.int(20L, n, replace = TRUE) + 1999L
u <- rnorm(n)
z1 <- rnorm(n)
z2 <- rnorm(n)
x <- rnorm(n)
endo <- 0.6 * z1 + 0.4 * z2 + 0.3 * x + 0.5 * u + sin(firm) + rnorm(n)
y <- 1 + 0.5 * x - 0.8 * endo + sin(firm) + (year - 2010) / 10 + u
d <- data.frame(firm, year, x, z1, z2, endo, y)
rm(firm, year, u, z1, z2, x, endo, y)
csv <- tempfile(fileext = ".csv")
data.table::fwrite(d, csv)
on.exit(unlink(csv))

best_of <- function(k, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(k), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}
rel <- function(a, b) max(abs(unname(a) - unname(b)) / abs(unname(b)))

f_iv <- y ~ x | endo ~ z1 + z2
f_fe <- y ~ x | firm + year | endo ~ z1 + z2
rows <- list()
add <- function(what, fit_s, ivreg_s, feols_s, coef_diff, se_diff) {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, foldlm_s = fit_s, ivreg_s = ivreg_s,
                                           feols_s = feols_s, coef_rel_diff = coef_diff,
                                           se_rel_diff = se_diff)
}
t_ivreg <- best_of(3, ref <- AER::ivreg(y ~ x + endo | x + z1 + z2, data = d))
for (threads in c(1L, 4L)) {
  t_fit <- best_of(3, fit <- tolvane::foldlm(f_iv, d, threads = threads))
  t_peer <- best_of(3, peer <- fixest::feols(f_iv, d, nthreads = threads, vcov = "iid"))
  add(sprintf("no effects, data frame, %d thread(s)", threads), t_fit, t_ivreg, t_peer,
      rel(coef(fit), coef(ref)[names(coef(fit))]),
      rel(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[names(coef(fit))]))
}
t_fit <- best_of(3, fit <- tolvane::foldlm(f_iv, d, vcov = "HC1", threads = 4L))
t_peer <- best_of(3, peer <- fixest::feols(f_iv, d, nthreads = 4L, vcov = "hetero"))
add("no effects, HC1 (one more pass), data frame, 4 threads", t_fit, NA, t_peer,
    rel(coef(fit), coef(ref)[names(coef(fit))]),
    rel(sqrt(diag(vcov(fit))), sqrt(diag(sandwich::vcovHC(ref, type = "HC1")))[names(coef(fit))]))
t_fit <- best_of(3, fit <- tolvane::foldlm(f_iv, csv, threads = 4L))
t_peer <- best_of(3, peer <- fixest::feols(f_iv, data.table::fread(csv, nThread = 4L), nthreads = 4L,
                                           vcov = "iid"))
add("no effects, CSV file (fread + feols), 4 threads", t_fit, NA, t_peer,
    rel(coef(fit), coef(ref)[names(coef(fit))]),
    rel(sqrt(diag(vcov(fit))), sqrt(diag(vcov(ref)))[names(coef(fit))]))
t_fit <- best_of(3, fit <- tolvane::foldlm(f_fe, d, threads = 4L, vcov = ~firm))
t_peer <- best_of(3, peer <- fixest::feols(f_fe, d, nthreads = 4L, vcov = ~firm))
pv <- stats::vcov(peer)
names_p <- sub("^fit_", "", rownames(pv))
add("firm (10,000) + year effects, clustered by firm, data frame, 4 threads", t_fit, NA, t_peer,
    rel(coef(fit), stats::setNames(peer$coefficients, names_p)[names(coef(fit))]),
    rel(sqrt(diag(vcov(fit))), stats::setNames(sqrt(diag(pv)), names_p)[names(coef(fit))]))

tab <- do.call(rbind, rows)
cpu <- tryCatch({
  info <- readLines("/proc/cpuinfo")
  sub(".*: ", "", grep("^model name", info, value = TRUE)[1L])
}, error = function(e) "unknown")
lines <- c("# Instrumental variables", "",
           sprintf("`bench/R/iv.R`: %s rows (x, two instruments, one endogenous column; 10,000 firms and 20 years),", format(n, big.mark = ",", scientific = FALSE)),
           sprintf("best of 3, elapsed seconds; CPU: %s (shared with other jobs); R %s.", cpu, getRversion()),
           "ivreg is AER's (one thread); feols is fixest's; the differences are the largest relative ones",
           "against ivreg (without effects) or feols (with them).", "",
           "| fit | foldlm s | ivreg s | feols s | coef rel diff | se rel diff |",
           "|---|---|---|---|---|---|",
           sprintf("| %s | %.2f | %s | %.2f | %.1e | %.1e |", tab$what, tab$foldlm_s,
                   ifelse(is.na(tab$ivreg_s), "", sprintf("%.2f", tab$ivreg_s)), tab$feols_s,
                   tab$coef_rel_diff, tab$se_rel_diff))
writeLines(lines, file.path(out_dir, "iv.md"))
cat(lines, sep = "\n")
