# Every native entry of the package, on small inputs, for a run under
# valgrind memcheck (tools/run-valgrind.sh): the two routines through
# .Fortran, the fold loop through .Call in each of its modes, and the
# paths that reach them (aliased columns, merge, update, bad input).
library(tolvane)
set.seed(1)
n <- 300
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = factor(sample(letters[1:3], n, TRUE)),
                w = runif(n, 0.5, 2))
d$y <- 1 + d$x1 - d$x2 + as.integer(d$g) + rnorm(n)
d$x3 <- d$x1 + d$x2  # aliased: dropped through rstrup

out <- rblock(diag(3), c(1, 2, 3), matrix(rnorm(30), 10), rnorm(10))    # plain mode
out <- rblock(diag(3), c(1, 2, 3), matrix(rnorm(20), 10), rnorm(10))    # intercept mode
out <- rblock(diag(2), c(1, 2), matrix(rnorm(4), 2, 2), c(NaN, Inf))     # special values
h <- matrix(c(1, 2, 0, 3, 4, 5, 6, 7, 8), 3)
out <- rstrup(h, c(2, 3, 3), c(1, 2, 3))

f1 <- foldlm(y ~ x1 + x2 + g, d)                                # intercept mode
f2 <- foldlm(y ~ x1 + x2 + x3 + g, d, weights = d$w)           # weighted, aliased
f3 <- foldlm(y ~ 0 + x1 + g, d)                                 # plain mode
f4 <- merge(foldlm(y ~ x1 + g, d[1:150, ]), foldlm(y ~ x1 + g, d[151:300, ]))
f5 <- update(f1, d[1:50, ])
m <- as.matrix(d[, c("x1", "x2")])
f6 <- foldlm.fit(m, d$y)
f7 <- foldlm.fit(m, d$y, weights = d$w, intercept = FALSE)
csv <- tempfile(fileext = ".csv")
write.csv(d, csv, row.names = FALSE)
f8 <- foldlm(y ~ x1 + g, csv, chunk_rows = 64)
# A stream on threads: the chunks' folds share one workspace, grown as the
# levels seen add columns, freed at the end, and freed when a chunk fails.
f8t <- foldlm(y ~ x1 * g, csv, chunk_rows = 64, threads = 3)
stopifnot(all.equal(coef(f8t), coef(lm(y ~ x1 * g, d))), is.null(tolvane:::fold_workspace()))
d_inf <- d
d_inf$x1[150] <- Inf
csv_bad <- tempfile(fileext = ".csv")
write.csv(d_inf, csv_bad, row.names = FALSE)
stopifnot(inherits(try(foldlm(y ~ x1 + g, csv_bad, chunk_rows = 64, threads = 2), silent = TRUE),
                   "try-error"), is.null(tolvane:::fold_workspace()))
unlink(csv_bad)
# A file longer than what is read in R for its types, cut by size and read
# ahead on the native reader's thread with the fields the model reads alone
# (and their share of the first records), then with a quoted field in a
# column no model reads (that chunk written whole).
wide <- cbind(d, pad = strrep("p", 300))
utils::write.csv(wide, csv, row.names = FALSE, quote = FALSE)
f8b <- foldlm(y ~ x1 + g, csv, read = list(guess_rows = 20, chunk_bytes = 2000))
wide$pad[150] <- "\"a,\nb\""
utils::write.csv(wide, csv, row.names = FALSE, quote = FALSE)
f8c <- foldlm(y ~ x1 + g, csv, read = list(guess_rows = 20, chunk_bytes = 2000))
stopifnot(all.equal(coef(f8b), coef(lm(y ~ x1 + g, d))), all.equal(coef(f8c), coef(f8b)))
bad <- m
bad[7, 2] <- NA
stopifnot(inherits(try(foldlm.fit(bad, d$y), silent = TRUE), "try-error"))
# The threaded loop: ranges on their own threads, merged; a bad value found
# by one thread reported after they join; an overflow once weighted.
f9 <- foldlm.fit(m, d$y, threads = 3)
f10 <- foldlm(y ~ x1 + x2 + g, d, weights = d$w, threads = 4)
stopifnot(all.equal(coef(f9), coef(f6)),
          all.equal(coef(f10), coef(lm(y ~ x1 + x2 + g, d, weights = w))))
stopifnot(inherits(try(foldlm.fit(bad, d$y, threads = 3), silent = TRUE), "try-error"))
stopifnot(inherits(try(foldlm.fit(m * 1e160, d$y, weights = rep(1e300, nrow(m)), threads = 2),
                       silent = TRUE), "try-error"))
# Block reflectors (40 columns, panels of 12) with the vector kernels, AVX2
# where the processor has it and the portable build: a ragged last
# sub-block, a column of zeros, one scaled before its reflection, on one
# thread and on two (their factors merged).
wide <- matrix(rnorm(1003 * 40), 1003)
wide[, 5] <- 0
yw <- rnorm(1003)
f12 <- foldlm.fit(wide, yw, threads = 2)
stopifnot(all.equal(unname(coef(f12)), unname(lm.fit(cbind(1, wide), yw)$coefficients)))
wide[, 9] <- wide[, 9] * 1e-310
portable <- function(expr) {
  op <- options(tolvane.fold_kernels = "portable")
  on.exit(options(op))
  expr
}
ww <- rexp(1003)
stopifnot(identical(foldlm.fit(wide, yw, weights = ww)$R,
                    portable(foldlm.fit(wide, yw, weights = ww))$R))
# A data frame's design built in the loop from its columns: factor and
# numeric-by-factor terms, two factors' products, on threads; a bad value in
# a column and a code the loop refuses.
d$h <- factor(sample(c("p", "q"), n, TRUE))
f11 <- foldlm(y ~ x1 * g + g:h, d, weights = d$w, threads = 3)
stopifnot(all.equal(coef(f11), coef(lm(y ~ x1 * g + g:h, d, weights = w))))
d_bad <- d
d_bad$x1[200] <- Inf
stopifnot(inherits(try(foldlm(y ~ x1:g + h, d_bad, threads = 2), silent = TRUE), "try-error"))
cols <- list(list(NULL, c(1L, 4L), NULL, 2L, c(0, 1)))
stopifnot(inherits(try(.Call(tolvane:::C_tolvane_fold_design, diag(2), c(0, 0), cols, c(1, 2),
                             NULL, TRUE, NA_integer_, 1L, NA_integer_, NULL), silent = TRUE),
                       "try-error"))
s <- summary(f2)
p <- predict(f1, d[1:5, ], se.fit = TRUE)
# Absorbed fixed effects: a data frame's columns in native code (codes,
# level sums, cross counts, residuals, scores by cluster and robust, on
# threads), and the general passes (weights, two absorbed effects).
d$firm <- sample.int(40, n, TRUE)
d$year <- sample(2001:2006, n, TRUE)
d$firm_f <- factor(d$firm)
e1 <- foldlm(y ~ x1 + x2 | firm + year, d, threads = 3, vcov = ~firm)
e2 <- foldlm(y ~ x1 + x2 | firm_f + year, d, vcov = "hetero")
e3 <- foldlm(y ~ x1 + x2 | firm + year, d, vcov = ~g)
e4 <- foldlm(y ~ x1 + x2 | firm + year, d, vcov = ~firm + g, threads = 2)
e5 <- foldlm(y ~ x1 + x2 | firm + year, d, weights = w, dummy_levels = 0, vcov = ~firm)
stopifnot(all.equal(coef(e1), coef(lm(y ~ x1 + x2 + factor(firm) + factor(year), d))[2:3]))
# A stream's level tables by hash and sums per chunk on threads (integer
# and text ids, ids turning from numbers to text), the later passes' coder,
# and two absorbed effects solved over their level tuples (the tuples
# exported from a worker's form too); a bad call errors cleanly.
d$firm_s <- paste0("f", d$firm)
write.csv(d, csv, row.names = FALSE)
e6 <- foldlm(y ~ x1 + x2 | firm + year, csv, chunk_rows = 70, threads = 3)
e7 <- foldlm(y ~ x1 + x2 | firm_s + year, csv, chunk_rows = 70, dummy_levels = 0, threads = 2)
# A stream's robust and clustered scores from tables by level on threads
# (weighted, two-way, clusters that are no effect), its rows kept on disk.
e9 <- foldlm(y ~ x1 + x2 | firm + year, csv, chunk_rows = 70, weights = w, threads = 3,
             vcov = ~firm + year)
e10 <- foldlm(y ~ x1 + x2 | firm + year, csv, chunk_rows = 70, dummy_levels = 0, threads = 2,
              vcov = "hetero")
e11 <- foldlm(y ~ x1 + x2 | firm + year, csv, chunk_rows = 70, vcov = ~g)
stopifnot(all.equal(vcov(e11), vcov(e3)))
k <- 0L
chunks <- function(reset = FALSE) {
  if (reset) return(invisible(k <<- 0L))
  k <<- k + 1L
  if (k > 3L) return(NULL)
  piece <- d[(k - 1L) * 100L + 1:100, ]
  if (k == 2L) piece$firm <- as.character(piece$firm)
  piece
}
e8 <- foldlm(y ~ x1 + x2 | firm + year, chunks)
tp <- .Call(tolvane:::C_tolvane_fe_tuples_new, 2L, 1e6)
invisible(.Call(tolvane:::C_tolvane_fe_tuples_add, tp, list(d$firm, d$year - 2000L), NULL))
ex <- .Call(tolvane:::C_tolvane_fe_tuples_export, tp)
stopifnot(inherits(try(.Call(tolvane:::C_tolvane_fe_solve, tp,
                             list(matrix(0, 2, 1), matrix(0, 2, 1)),
                             list(c(1, 1), c(1, 1)), 1e-10, 10L, 1L), silent = TRUE), "try-error"))
invisible(.Call(tolvane:::C_tolvane_fe_free, tp))
# GLM iterations on a data frame in the loop: the design from its columns,
# the family's start and null deviance there, the AIC's densities and the
# covariates' sums on threads; the starts and densities R must make.
d$yb <- rbinom(n, 1, plogis(0.5 * d$x1))
d$yp <- rpois(n, exp(0.3 * d$x2))
d$w01 <- rep(c(0, 1, 1), length.out = n)
b1 <- foldglm(yb ~ x1 + x2 + g, d, binomial(), threads = 3)
b2 <- foldglm(yb ~ x1 + g, d, binomial("cloglog"), weights = w01)
p1 <- foldglm(yp ~ x1 * g, d, poisson(), weights = w, threads = 2)
stopifnot(all.equal(coef(b1), coef(glm(yb ~ x1 + x2 + g, binomial(), d))))
d$yz <- d$yb
d$yz[d$w01 == 0] <- 1
b3 <- foldglm(yz ~ x1, d, binomial(), weights = w01)          # the start made by R
stopifnot(is.null(.Call(tolvane:::C_tolvane_glm_aic, c(0, 2), c(0.5, 0.5), c(1, 1),
                        "binomial", 2L)))
r <- .Call(tolvane:::C_tolvane_column_ranges, list(d$x1, c(1, NA, 3), numeric()), 2L)
stopifnot(is.na(r[1, 2]), is.na(r[1, 3]), r[1, 1] == sum(d$x1))
unlink(csv)
cat("native entries done\n")
