# The R benchmark: every method of methods.R on the million-row problem
# (each in its own process: median time, peak memory), their accuracy on the
# NIST StRD sets, the ten-million-row CSV streamed by foldlm beside lm(), and
# the report (bench/results/results.md and rows-per-second.png) that also
# takes in the C++ benchmark's CSV files.
#   Rscript compare.R RESULTS_DIR WORK_DIR
args <- commandArgs(trailingOnly = TRUE)
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
source(file.path(here, "methods.R"))
results <- args[1]
work <- args[2]
runs <- Sys.getenv("TOLVANE_BENCH_RUNS", "9")
stream_rows <- as.integer(Sys.getenv("TOLVANE_BENCH_STREAM_ROWS", "10000000"))
rscript <- file.path(R.home("bin"), "Rscript")

parse_result <- function(out) {
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result in:\n", paste(tail(out, 20), collapse = "\n"))
  strsplit(line, " ", fixed = TRUE)[[1L]][-1L]
}

# --- time and memory, one process per method ---------------------------------
timing <- do.call(rbind, lapply(names(methods), function(m) {
  message("timing ", m)
  r <- parse_result(system2(rscript, c(file.path(here, "run_one.R"), m, runs), stdout = TRUE))
  data.frame(method = m, seconds = as.numeric(r[2]), fit_peak_mb = as.numeric(r[3]),
             inputs_mb = as.numeric(r[4]))
}))

# --- NIST StRD accuracy ---------------------------------------------------------
# The sets are read as the package's tests read them.
source(file.path(here, "..", "..", "tests", "testthat", "helper-fixtures.R"))
test_data_dir <- function() file.path(here, "..", "..", "tests", "testthat", "data")
lre <- function(estimate, certified) {
  if (length(estimate) != length(certified) || anyNA(estimate)) return(NA_real_)
  round(log_relative_error(estimate, certified), 1)
}
sets <- c("Norris", "Pontius", "NoInt1", "NoInt2", "Filip", "Longley",
          "Wampler1", "Wampler2", "Wampler3", "Wampler4", "Wampler5")
accuracy <- sapply(sets, function(name) {
  set <- read_nist(name)
  p <- prepare(set$data, nist_formula(set), set$intercept)
  vapply(names(methods), function(m) {
    est <- tryCatch(unname(methods[[m]](p)), error = function(e) NA_real_)
    lre(est, set$certified)
  }, 0)
})

# --- streaming ------------------------------------------------------------------
csv <- file.path(work, sprintf("stream-%d.csv", stream_rows))
if (!file.exists(csv)) {
  message("writing ", csv)
  system2(rscript, c(file.path(here, "stream.R"), "write", csv, stream_rows))
}
stream <- do.call(rbind, lapply(c("foldlm", "lm"), function(m) {
  message("streaming with ", m)
  r <- parse_result(system2(rscript, c(file.path(here, "stream.R"), m, csv), stdout = TRUE))
  data.frame(method = m, seconds = as.numeric(r[2]), peak_mb = as.numeric(r[3]), coef = r[4])
}))
stream_same <- max(abs(as.numeric(strsplit(stream$coef[1], ",")[[1]]) /
                         as.numeric(strsplit(stream$coef[2], ",")[[1]]) - 1))

# --- the C++ benchmark's results ------------------------------------------------
read_cpp <- function(path) {
  if (!file.exists(path)) return(NULL)
  lines <- readLines(path)
  start <- grep("^name,", lines)[1L]
  d <- utils::read.csv(text = lines[start:length(lines)])
  # With repetitions, keep the medians.
  if (any(grepl("_median\"?$", d$name))) {
    d <- d[grepl("_median$", d$name), ]
    d$name <- sub("_median$", "", d$name)
  }
  d$kind <- sub("/.*", "", sub("^sweep/", "sweep_", d$name))
  num <- function(key) suppressWarnings(as.numeric(sub(paste0(".*", key, ":([0-9]+).*"), "\\1",
                                                     ifelse(grepl(key, d$name), d$name, NA))))
  d$cols <- num("cols")
  d$rows <- num("rows")
  d$intercept <- num("intercept")
  d$order <- num("order")
  d
}
cpp <- list(reference = read_cpp(file.path(results, "cpp-reference.csv")),
            openblas_1 = read_cpp(file.path(results, "cpp-openblas-1thread.csv")),
            openblas_threads = read_cpp(file.path(results, "cpp-openblas-threads.csv")))

# --- report -------------------------------------------------------------------
md <- character()
add <- function(...) md <<- c(md, ...)
table_md <- function(d) {
  c(paste0("| ", paste(names(d), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(d)), collapse = "|"), "|"),
    apply(d, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
ratio <- function(a, b) sprintf("%.2f", a / b)
t_of <- function(m) timing$seconds[timing$method == m]

add("# Benchmark results", "",
    sprintf("Machine: %s; %s cores usable; %s. R %s. BLAS for R: %s (OPENBLAS_NUM_THREADS=1).",
            trimws(sub(".*: *", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
            system("nproc", intern = TRUE), format(Sys.Date()), getRversion(),
            extSoftVersion()[["BLAS"]]), "",
    "Ratios are the claims; absolute times depend on the machine.", "")

add(sprintf("## R: %s rows, 20 numeric columns and a five-level factor (25 coefficients)",
            format(bench_rows, big.mark = ",")), "",
    sprintf("Median of %s runs in one process per method. *fit peak*: peak resident memory of the process while fitting (its inputs included); *inputs*: the process's peak while making its inputs, before the fit.", runs), "")
timing_tab <- data.frame(method = timing$method, seconds = sprintf("%.3f", timing$seconds),
                         "x lm()" = ratio(t_of("lm"), timing$seconds),
                         "x lm.fit()" = ratio(t_of("lm.fit"), timing$seconds),
                         "fit peak MB" = sprintf("%.0f", timing$fit_peak_mb),
                         "inputs MB" = sprintf("%.0f", timing$inputs_mb), check.names = FALSE)
add(table_md(timing_tab), "")

add("## NIST StRD: log relative error of the coefficients (higher is better, 15 is exact; NA: a coefficient was dropped or the fit failed)", "")
acc <- cbind(method = rownames(accuracy), as.data.frame(accuracy))
add(table_md(acc), "")

add(sprintf("## Streaming a %s-row CSV file (5 numeric columns and a factor)",
            format(stream_rows, big.mark = ",")), "")
add(table_md(data.frame(method = c("foldlm, 200,000 rows a chunk", "read.csv + lm"),
                        seconds = sprintf("%.1f", stream$seconds),
                        "peak MB" = sprintf("%.0f", stream$peak_mb), check.names = FALSE)),
    "", sprintf("Largest relative difference between the two fits' coefficients: %.1e.", stream_same), "")

cpp_table <- function(d, label) {
  if (is.null(d)) return()
  main <- d[!grepl("^sweep", d$name) & !is.na(d$items_per_second), ]
  main$name <- sub("^BM_", "", main$name)
  add(sprintf("## C++: rows per second, %s", label), "")
  add(table_md(data.frame(benchmark = main$name,
                          "rows/s" = format(signif(main$items_per_second, 3), big.mark = ","),
                          check.names = FALSE)), "")
}
cpp_table(cpp$openblas_1, "OpenBLAS, one thread")
cpp_table(cpp$openblas_threads, "OpenBLAS, threaded")
cpp_table(cpp$reference, "reference BLAS")

sweep <- cpp$openblas_1
if (!is.null(sweep) && any(sweep$kind == "sweep_BM_rblock")) {
  s <- sweep[sweep$kind == "sweep_BM_rblock", ]
  add("## Sub-block size sweep (OpenBLAS, one thread): rows/s relative to the best size per width", "")
  widths <- sort(unique(s$cols))
  sizes <- sort(unique(s$rows))
  tab <- sapply(sizes, function(r) sapply(widths, function(c) {
    v <- s$items_per_second[s$cols == c & s$rows == r]
    sprintf("%.2f", v / max(s$items_per_second[s$cols == c]))
  }))
  tab <- matrix(tab, nrow = length(widths))
  add(table_md(data.frame(cols = widths, `colnames<-`(as.data.frame(tab), sizes), check.names = FALSE)), "")
}

# --- targets ---------------------------------------------------------------------
o1 <- cpp$openblas_1
rate <- function(kind, cols, rows = NULL) {
  if (is.null(o1)) return(NA_real_)
  sel <- o1$kind == kind & o1$cols == cols & (is.null(rows) | o1$rows %in% rows)
  sel <- sel & (is.na(o1$intercept) | o1$intercept == 0)
  max(o1$items_per_second[which(sel)], na.rm = TRUE)
}
targets <- data.frame(
  target = c("foldlm.fit vs lm.fit (>= 4)", "foldlm.fit vs RcppEigen unpivoted QR (> 1)",
             "foldlm formula vs lm() (>= 1.5)",
             "C++ fold, 20 columns, chosen block, vs best dtpqrt (>= 1)",
             "C++ fold, 100 columns, chosen block, vs best dtpqrt (>= 0.67)",
             "streaming peak memory (< 400 MB)", "lm() on the loaded data, peak memory"),
  measured = c(ratio(t_of("lm.fit"), t_of("foldlm.fit")), ratio(t_of("eigen_qr"), t_of("foldlm.fit")),
               ratio(t_of("lm"), t_of("foldlm")),
               sprintf("%.2f", rate("BM_rblock_chosen", 20) / rate("BM_dtpqrt", 20)),
               sprintf("%.2f", rate("BM_rblock_chosen", 100) / rate("BM_dtpqrt", 100)),
               sprintf("%.0f MB", stream$peak_mb[1]), sprintf("%.0f MB", stream$peak_mb[2])))
add("## Targets", "", table_md(targets), "")
writeLines(md, file.path(results, "results.md"))

# --- plot: rows per second against columns, one line per method -----------------
if (!is.null(o1)) {
  png(file.path(results, "rows-per-second.png"), width = 900, height = 600, type = "cairo")
  lines_of <- list(
    "rblock_ (chosen block)" = o1[o1$kind == "BM_rblock_chosen", ],
    "rblock_, 65536-row blocks" = o1[o1$kind == "BM_rblock" & o1$rows == 65536 & o1$intercept == 0, ],
    "dtpqrt, 4096-row blocks" = o1[o1$kind == "BM_dtpqrt" & o1$rows == 4096, ],
    "dgeqrf of the stack, 4096" = o1[o1$kind == "BM_dgeqrf" & o1$rows == 4096, ],
    "dsyrk normal equations, 4096" = o1[o1$kind == "BM_dsyrk" & o1$rows == 4096, ])
  ylim <- range(unlist(lapply(lines_of, `[[`, "items_per_second")), na.rm = TRUE)
  plot(NA, xlim = c(2, 200), ylim = ylim, log = "xy", xlab = "columns",
       ylab = "rows per second", main = "Folding rows into a triangular factor (OpenBLAS, one thread)")
  for (i in seq_along(lines_of)) {
    d <- lines_of[[i]][order(lines_of[[i]]$cols), ]
    lines(d$cols, d$items_per_second, type = "b", col = i, pch = i, lwd = 2)
  }
  legend("topright", names(lines_of), col = seq_along(lines_of), pch = seq_along(lines_of), lwd = 2)
  dev.off()
}
message("wrote ", file.path(results, "results.md"))
