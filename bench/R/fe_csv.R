# Absorbed fixed effects from a CSV file, and chained effects in memory:
# foldlm beside data.table::fread + fixest::feols, each competitor in its own
# R process (so each peak memory, VmHWM, is its own).
#   Rscript fe_csv.R RESULTS_DIR WORK_DIR       runs everything, writes RESULTS_DIR/fe-csv.md
#   Rscript fe_csv.R one WHAT FILE THREADS      one measurement (internal)
#   Rscript fe_csv.R make_csv ROWS FIRMS FILE   the panel file (internal)
#   Rscript fe_csv.R make_chain KIND FILE       a chain as an .rds data frame (internal)
# Sizes: TOLVANE_BENCH_FE_ROWS (2e7 rows, the panel's) and TOLVANE_BENCH_FE_FIRMS
# (1e6); TOLVANE_BENCH_FE_SMALL (4e6 rows, 2e5 firms) runs first.  The package
# comes from TOLVANE_BENCH_LIB (default: the repository's .rlib), fixest from
# R_LIBS=/work/peers-lib (TOLVANE_PEERS_LIB).  The data files go under
# WORK_DIR (build/bench), never into the repository.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), load_average(), fe_panel()

panel_formula <- y ~ x1 + x2 | firm + year
chain_formula <- y ~ x1 + x2 | a + b


# Two effects of 20,000 levels each, 100,000 rows, linked as a chain:
# "random": each row at a uniform a, with b = a or a + 1; "path": five rows
# per a, four at b = a and one at b = a + 1, so that every link is weak and
# the graph of levels is one path of 40,000 nodes (information crosses it
# one link per iteration of any projection or Krylov method).
chain <- function(kind, G = 20000L) {
  set.seed(3)
  if (kind == "random") {
    n <- 5L * G
    a <- sample.int(G, n, replace = TRUE)
    b <- pmin(a + sample(0:1, n, replace = TRUE), G)
  } else {
    a <- rep(seq_len(G), each = 5L)
    b <- pmin(a + rep(c(0L, 0L, 0L, 0L, 1L), G), G)
  }
  n <- length(a)
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  data.frame(a = a, b = b, x1 = x1, x2 = x2, y = x1 - 0.5 * x2 + a / 1000 + cos(b) + rnorm(n))
}

one <- function(what, file, threads) {
  threads <- as.integer(threads)
  for (pkg in c("data.table", if (startsWith(what, "foldlm")) "tolvane",
                if (startsWith(what, "fread") || startsWith(what, "feols")) "fixest")) loadNamespace(pkg)
  started <- proc.time()[["elapsed"]]
  info <- ""
  fit <- switch(what,
    foldlm = tolvane::foldlm(panel_formula, file, threads = threads),
    foldlm_firm = tolvane::foldlm(panel_formula, file, threads = threads, vcov = ~firm),
    # The same fits reading the file on every pass (no rows kept on disk).
    foldlm_reread = {
      options(tolvane.fe_row_cache = FALSE)
      tolvane::foldlm(panel_formula, file, threads = threads)
    },
    foldlm_reread_firm = {
      options(tolvane.fe_row_cache = FALSE)
      tolvane::foldlm(panel_formula, file, threads = threads, vcov = ~firm)
    },
    fread_feols = fixest::feols(panel_formula, data.table::fread(file, nThread = threads),
                                nthreads = threads, vcov = "iid"),
    fread_feols_firm = fixest::feols(panel_formula, data.table::fread(file, nThread = threads),
                                     nthreads = threads, vcov = ~firm),
    foldlm_chain = {
      d <- readRDS(file)
      started <- proc.time()[["elapsed"]]
      tolvane::foldlm(chain_formula, d, threads = threads, fixef_tol = 1e-10)
    },
    feols_chain = {
      d <- readRDS(file)
      started <- proc.time()[["elapsed"]]
      withCallingHandlers(
        fixest::feols(chain_formula, d, nthreads = threads, fixef.tol = 1e-11, fixef.iter = 1e5),
        warning = function(w) {
          info <<- "not_converged"
          invokeRestart("muffleWarning")
        })
    },
    sparse_chain = {
      # The reference: lm's normal equations with every dummy, solved by a
      # sparse Cholesky factorization (Matrix).
      d <- readRDS(file)
      started <- proc.time()[["elapsed"]]
      M <- Matrix::sparse.model.matrix(~ x1 + x2 + factor(a) + factor(b), d)
      beta <- as.vector(Matrix::solve(Matrix::crossprod(M), Matrix::crossprod(M, d$y)))
      info <- "direct"
      structure(list(coef = beta[2:3], se = c(NA_real_, NA_real_)), class = "sparse_reference")
    },
    stop("unknown ", what))
  seconds <- proc.time()[["elapsed"]] - started
  if (identical(info, "direct")) {
    # (nothing to add)
  } else if (inherits(fit, "foldlm_fe")) {
    info <- sprintf("passes=%d;reads=%s;iterations=%d;converged=%s", fit$passes,
                    if (is.null(fit$reads)) "-" else fit$reads, fit$iterations, fit$converged)
  } else if (!is.null(fit$iterations)) {
    info <- paste0(c(if (nzchar(info)) info, sprintf("iterations=%s", paste(fit$iterations, collapse = "/"))),
                   collapse = ";")
  }
  reference <- inherits(fit, "sparse_reference")
  se <- if (reference) fit[["se"]] else sqrt(diag(stats::vcov(fit)))
  b <- if (reference) fit[["coef"]] else coef(fit)
  cat(sprintf("RESULT %s %.3f %.1f %s %s %s\n", what, seconds, peak_mb(),
              paste(sprintf("%.17g", b), collapse = ","),
              paste(sprintf("%.17g", se), collapse = ","), if (nzchar(info)) info else "-"))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L], args[3L], args[4L])
  quit(save = "no")
}
if (length(args) >= 1L && args[1L] == "make_csv") {
  n <- as.numeric(args[2L])
  g <- as.numeric(args[3L])
  # In pieces of 2M rows, so that making the file holds one piece.
  pieces <- ceiling(n / 2e6)
  for (i in seq_len(pieces)) {
    rows <- min(2e6, n - (i - 1) * 2e6)
    data.table::fwrite(fe_panel(rows, g, 100 + i), args[4L], append = i > 1L)
  }
  quit(save = "no")
}
if (length(args) >= 1L && args[1L] == "make_chain") {
  saveRDS(chain(args[2L]), args[3L])
  quit(save = "no")
}

# --- driver ----------------------------------------------------------------------
results <- args[1L]
work <- args[2L]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "fe_csv.R")
repo <- normalizePath(file.path(here, "..", ".."))
lib <- Sys.getenv("TOLVANE_BENCH_LIB", file.path(repo, ".rlib"))
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
libs <- sprintf("R_LIBS=%s", paste(c(lib, peers), collapse = ":"))

run <- function(what, file, threads) {
  message("fe_csv: ", what, " on ", basename(file), ", ", threads, " threads")
  out <- suppressWarnings(system2(rscript, c(self, "one", what, file, threads), stdout = TRUE,
                                  stderr = TRUE, env = libs))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], threads = threads, seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             coef = f[5L], se = f[6L], info = f[7L], stringsAsFactors = FALSE)
}
nums <- function(s) as.numeric(strsplit(s, ",", fixed = TRUE)[[1L]])
rel <- function(a, b) max(abs(nums(a) / nums(b) - 1))

cpu <- system2("lscpu", stdout = TRUE)
model <- trimws(sub("^Model name:", "", grep("^Model name:", cpu, value = TRUE)[1L]))
flags <- readLines("/proc/cpuinfo", n = 60L)
flags <- strsplit(sub("^flags\\s*:\\s*", "", grep("^flags", flags, value = TRUE)[1L]), " ")[[1L]]
avx512 <- grep("^avx512", flags, value = TRUE)

sizes <- list(
  small = c(rows = as.numeric(Sys.getenv("TOLVANE_BENCH_FE_SMALL", "4e6")), firms = 2e5),
  large = c(rows = as.numeric(Sys.getenv("TOLVANE_BENCH_FE_ROWS", "2e7")),
            firms = as.numeric(Sys.getenv("TOLVANE_BENCH_FE_FIRMS", "1e6"))))
load_at_start <- load_average()
panels <- list()
for (s in names(sizes)) {
  csv <- file.path(work, sprintf("fe-csv-%g-%g.csv", sizes[[s]][["rows"]], sizes[[s]][["firms"]]))
  if (!file.exists(csv)) system2(rscript, c(self, "make_csv", sizes[[s]][["rows"]], sizes[[s]][["firms"]], csv))
  d <- do.call(rbind, c(lapply(c("foldlm", "foldlm_reread", "fread_feols", "foldlm_firm",
                                 "foldlm_reread_firm", "fread_feols_firm"), run,
                               file = csv, threads = 8L),
                        list(run("foldlm", csv, 1L))))
  panels[[s]] <- list(d = d, csv = csv)
}
chains <- list()
for (kind in c("random", "path")) {
  rds <- file.path(work, sprintf("fe-chain-%s.rds", kind))
  if (!file.exists(rds)) system2(rscript, c(self, "make_chain", kind, rds))
  # The path is one connected graph, so lm's normal equations with every
  # dummy are positive definite and a sparse Cholesky solves them; the
  # random chain falls apart into pieces (a singular system there).
  whats <- c("foldlm_chain", "feols_chain", if (kind == "path") "sparse_chain")
  chains[[kind]] <- do.call(rbind, lapply(whats, run, file = rds, threads = 8L))
}

panel_table <- function(d) {
  peer <- function(w) d[d$what == w, ]
  against <- ifelse(grepl("firm", d$what), "fread_feols_firm", "fread_feols")
  c("| what | threads | seconds | peak MB | time / peer's | peak / peer's | coef rel. diff | SE rel. diff | passes, reads of the file |",
    "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    vapply(seq_len(nrow(d)), function(i) {
      p <- peer(against[i])
      sprintf("| %s | %d | %.2f | %.0f | %.2f | %.2f | %.1e | %.1e | %s |", d$what[i], d$threads[i],
              d$seconds[i], d$peak_mb[i], d$seconds[i] / p$seconds, d$peak_mb[i] / p$peak_mb,
              rel(d$coef[i], p$coef), rel(d$se[i], p$se),
              if (startsWith(d$what[i], "foldlm")) {
                sub("^passes=([0-9]+);reads=([0-9-]+);.*$", "\\1, \\2", d$info[i])
              } else {
                "-"
              })
    }, ""))
}

lines <- c(
  "# Absorbed fixed effects from a CSV file and chained effects, beside fread + feols (bench/R/fe_csv.R)", "",
  sprintf("One run, %s; R %s, data.table %s, fixest %s; %d CPUs visible, %s (%s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(),
          utils::packageVersion("data.table"), utils::packageVersion("fixest", lib.loc = peers),
          parallel::detectCores(), model,
          if (length(avx512)) paste("AVX-512:", paste(avx512, collapse = " ")) else "no AVX-512"),
  sprintf("The machine is shared with other work: load average (1, 5, 15 minutes) %s at the start, %s at the end.",
          load_at_start, load_average()), "",
  "Each row is its own R process, one run, the packages loaded before the clock starts; peak MB is the process's VmHWM",
  "(R and the packages included). *foldlm*: `foldlm(y ~ x1 + x2 | firm + year, file, threads = 8)`, no `chunk_rows`",
  "(chunks cut by size, parsed by fread on the fit's threads): the firms absorbed, the 20 years as dummies; two passes",
  "(three with `vcov = ~firm`), the file read once, its rows kept on disk (in tempdir()) for the later passes.",
  "*foldlm_reread*: the same with `options(tolvane.fe_row_cache = FALSE)`, the file read on every pass.",
  "*fread_feols*: `feols(same, fread(file, nThread = 8), nthreads = 8, vcov = \"iid\")`. The `_firm` rows",
  "cluster by firm. Ratios are against the peer's row of the same covariance.", "")
for (s in names(panels)) {
  lines <- c(lines, sprintf("## %s rows, %s firms, 20 years (%.0f MB)",
                            format(sizes[[s]][["rows"]], big.mark = ",", scientific = FALSE),
                            format(sizes[[s]][["firms"]], big.mark = ",", scientific = FALSE),
                            file.size(panels[[s]]$csv) / 2^20), "",
             panel_table(panels[[s]]$d), "")
}
lines <- c(lines, "## Chained effects in memory: 20,000 x 20,000 levels, 100,000 rows", "",
           "`foldlm(y ~ x1 + x2 | a + b, d, threads = 8, fixef_tol = 1e-10)` beside",
           "`feols(same, d, nthreads = 8, fixef.tol = 1e-11, fixef.iter = 1e5)`, the data frame read before the clock starts.",
           "foldlm solves the effects' normal equations over the distinct level pairs in memory (conjugate gradients on the",
           "system left once the larger effect is eliminated) until their residual is 1e-10 of their right-hand side;",
           "fixest stops when its iterations change the effects by less than its tolerance. *random*: each row at a uniform",
           "a, b = a or a + 1; *path*: five rows per a, one of them linking to b = a + 1 (one path of 40,000 levels).", "",
           "The reference for the coefficients: on the path, *sparse_chain*, the normal equations of lm's model matrix",
           "with every dummy solved by Matrix's sparse Cholesky factorization (one thread); on the random chain, whose",
           "levels fall into several connected pieces (a singular system for that), feols, which converges there.", "",
           "| chain | what | seconds | peak MB | coef rel. diff from the reference | iterations, passes |",
           "|---|---|---:|---:|---:|---|")
for (kind in names(chains)) {
  d <- chains[[kind]]
  ref <- d$coef[d$what == if (any(d$what == "sparse_chain")) "sparse_chain" else "feols_chain"]
  for (i in seq_len(nrow(d))) {
    lines <- c(lines, sprintf("| %s | %s | %.2f | %.0f | %.1e | %s |", kind, d$what[i], d$seconds[i],
                              d$peak_mb[i], rel(d$coef[i], ref), gsub(";", ", ", d$info[i])))
  }
}
writeLines(lines, file.path(results, "fe-csv.md"))
message("fe_csv: wrote ", file.path(results, "fe-csv.md"))
