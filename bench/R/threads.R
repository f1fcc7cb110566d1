# The native loop on 1, 2, 4 and 8 threads: foldlm.fit on a matrix and foldlm
# on a data frame, a million rows and 25 coefficients, beside a plain copy of
# the same bytes (how fast memory can be read and written on one thread) and
# beside a cluster of 4 forked workers fitting the same data frame.  Writes
# threads.md and threads-speedup.png.
#   Rscript threads.R RESULTS_DIR
args <- commandArgs(trailingOnly = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(here, "methods.R"))
results <- args[1]
tag <- args[2]
runs <- as.integer(Sys.getenv("TOLVANE_BENCH_RUNS", "9"))
library(tolvane)

cores <- as.integer(system("nproc", intern = TRUE))
load_before <- readLines("/proc/loadavg")
d <- make_problem()
p <- prepare(d)
stopifnot(ncol(p$xi) == 25L)

median_time <- function(f) {
  out <- NULL
  t <- vapply(seq_len(runs), function(i) system.time(out <<- f())[["elapsed"]], 0)
  list(seconds = median(t), value = out)
}

threads <- c(1L, 2L, 4L, 8L)

# The bytes the matrix fit reads (x and y), copied on as many threads into
# memory touched beforehand (bench/R/copy.c).
work <- tempfile("copy")
dir.create(work)
file.copy(file.path(here, "copy.c"), work)
built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", file.path(work, "copy.so"),
                                                  file.path(work, "copy.c")), stdout = FALSE)
stopifnot(built == 0L)
dyn.load(file.path(work, "copy.so"))
from <- c(p$x, p$y)
to <- from + 0
copy_seconds <- vapply(threads, function(n) {
  median(vapply(seq_len(runs), function(i) {
    system.time(.Call("bench_copy", from, to, n))[["elapsed"]]
  }, 0))
}, 0)
rm(from, to)
invisible(gc())

rows <- list()
coefs <- list()
for (interface in c("foldlm.fit", "foldlm")) {
  for (n in threads) {
    r <- median_time(if (interface == "foldlm.fit") {
      function() coef(foldlm.fit(p$x, p$y, threads = n))
    } else {
      function() coef(foldlm(bench_formula, d, threads = n))
    })
    key <- paste(interface, n)
    coefs[[key]] <- r$value
    rows[[key]] <- data.frame(interface = interface, threads = n, seconds = r$seconds)
  }
}
tab <- do.call(rbind, rows)
tab$speedup <- tab$seconds / ave(tab$seconds, tab$interface, FUN = function(s) s[1L])
tab$speedup <- 1 / tab$speedup
tab$max_rel_diff <- vapply(seq_len(nrow(tab)), function(i) {
  a <- coefs[[paste(tab$interface[i], tab$threads[i])]]
  b <- coefs[[paste(tab$interface[i], 1L)]]
  max(abs(a / b - 1))
}, 0)
# The native loop alone on 1 and 8 threads: at the sub-block rows it chooses
# (under OpenBLAS on 8 threads 216, the most for which its level-2 calls keep
# their work buffers on the stack instead of taking a lock shared by all
# threads; otherwise the cache rule's 1310 at 25 columns), and at sizes
# asked for, on either side of that limit (rounds of 64 sub-blocks then).
R0 <- matrix(0, 25L, 25L)
z0 <- numeric(25L)
block_sizes <- c(NA, 1310L, 256L, 224L, 216L, 200L)
blocks <- expand.grid(block_rows = block_sizes, threads = c(1L, 8L))
blocks$seconds <- vapply(seq_len(nrow(blocks)), function(i) {
  median(vapply(seq_len(runs), function(k) system.time(
    .Call(tolvane:::C_tolvane_fold_rows, R0, z0, p$x, 0L, p$y, NULL, TRUE,
          as.integer(blocks$block_rows[i]), blocks$threads[i], NA_integer_, NULL))[["elapsed"]], 0))
}, 0)

fit_one <- tab$seconds[tab$interface == "foldlm.fit" & tab$threads == 1L]
# The speed-up at which the matrix fit would run as fast as the copy.
limit <- fit_one / copy_seconds

# The same data frame on a cluster of 4 forked workers (its rows are
# serialised to them a partition each).
cl <- parallel::makeForkCluster(4L)
clustered <- median_time(function() coef(foldlm(bench_formula, d, cluster = cl)))
parallel::stopCluster(cl)
frame4 <- tab$seconds[tab$interface == "foldlm" & tab$threads == 4L]
load_after <- readLines("/proc/loadavg")

grDevices::png(file.path(results, sprintf("threads-speedup-%s.png", tag)), width = 720, height = 480)
# Log scale: the copy's limit can lie far above the fold's speed-ups.
plot(NA, xlim = c(1, 8), ylim = c(0.8, max(10, limit) * 8), log = "y", xaxt = "n",
     xlab = "threads", ylab = "speed-up over one thread",
     main = sprintf("A million rows, 25 coefficients (%d cores, shared)", cores))
axis(1, at = threads)
lines(threads, threads, lty = 3, col = "grey40")
lines(threads, limit, lty = 2, col = "firebrick", type = "b", pch = 1)
for (k in c("foldlm.fit", "foldlm")) {
  s <- tab[tab$interface == k, ]
  lines(s$threads, s$speedup, type = "b", pch = 19, col = if (k == "foldlm.fit") "navy" else "darkgreen")
}
legend("topleft", bty = "n", cex = 0.9,
       legend = c("foldlm.fit (matrix)", "foldlm (data frame)", "linear",
                  "the matrix fit at the speed of a copy of x and y on as many threads"),
       col = c("navy", "darkgreen", "grey40", "firebrick"), lty = c(1, 1, 3, 2),
       pch = c(19, 19, NA, 1))
grDevices::dev.off()

fmt <- tab
fmt$seconds <- sprintf("%.3f", fmt$seconds)
fmt$speedup <- sprintf("%.2f", fmt$speedup)
fmt$max_rel_diff <- sprintf("%.1e", fmt$max_rel_diff)
md <- c(sprintf("# Threads, %s BLAS", tag),
        "",
        sprintf(paste("%s rows, 20 numeric columns and a five-level factor (25 coefficients); median of %d runs.",
                      "R 4.2.2, BLAS %s (OPENBLAS_NUM_THREADS=%s). %d cores visible, shared with other work:",
                      "load average %s before, %s after."),
                format(nrow(d), big.mark = ","), runs, extSoftVersion()[["BLAS"]],
                Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), cores,
                paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
                paste(strsplit(load_after, " ")[[1]][1:3], collapse = " ")),
        "",
        paste("*max_rel_diff*: largest relative difference of a coefficient from the one-thread fit."),
        "",
        "| interface | threads | seconds | speed-up | max_rel_diff |",
        "|---|---|---|---|---|",
        apply(fmt, 1, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")),
        "",
        sprintf(paste("A plain copy of x and y (%.0f MB, memcpy into memory touched beforehand) on 1, 2, 4, 8",
                      "threads: %s s; the matrix fit on one thread takes %s times as long: the speed-ups",
                      "at which it would fold as fast as the bytes can be copied."),
                (length(p$x) + length(p$y)) * 8 / 1e6, paste(sprintf("%.3f", copy_seconds), collapse = ", "),
                paste(sprintf("%.1f", limit), collapse = ", ")),
        "",
        paste("The native loop alone (no R around it) by sub-block rows. Its own choice: the cache rule's",
              "1310 rows, except on 3 or more threads under OpenBLAS, 216 (its level-2 calls' buffers then",
              "stay on their stacks); with several threads, four row ranges per thread. Sizes asked for",
              "fold in rounds of 64 sub-blocks between interrupt checks, its own in rounds of 64 x 1310 rows:"),
        "",
        "| sub-block rows | 1 thread, s | 8 threads, s | speed-up |",
        "|---|---|---|---|",
        vapply(block_sizes, function(b) {
          pick <- function(t) blocks$seconds[(is.na(blocks$block_rows) & is.na(b) |
                                                blocks$block_rows %in% b) & blocks$threads == t]
          sprintf("| %s | %.3f | %.3f | %.2f |", if (is.na(b)) "its own choice" else b,
                  pick(1L), pick(8L), pick(1L) / pick(8L))
        }, ""),
        "",
        sprintf(paste("The data frame on 4 threads: %.3f s; on a cluster of 4 forked workers: %.3f s",
                      "(%.2f times as long)."), frame4, clustered$seconds, clustered$seconds / frame4),
        "",
        sprintf("![speed-up against threads](threads-speedup-%s.png)", tag), "")
writeLines(md, file.path(results, sprintf("threads-%s.md", tag)))
message("wrote ", file.path(results, sprintf("threads-%s.md", tag)))
