# Robust (HC1) standard errors for a CSV file of millions of rows: foldlm's
# fit plus one more pass over the file, beside data.table::fread + lm() +
# sandwich::vcovHC on the file loaded whole, and the second pass's peak
# memory against the first pass's.  Each step runs in its own R process, so
# each peak (VmHWM) is that step's alone.
#   Rscript robust.R RESULTS_DIR WORK_DIR          driver: writes RESULTS_DIR/robust.md
#   Rscript robust.R STEP FILE FIT_RDS              one step (fit, hc1, cluster, reference)
# TOLVANE_BENCH_STREAM_ROWS (1e7) and TOLVANE_BENCH_MEMORY_ROWS (5e6) set the sizes.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "methods.R"))
f <- y ~ x1 + x2 + x3 + x4 + x5 + g
chunk_rows <- 200000L
report <- function(step, seconds, se) {
  cat(sprintf("RESULT %s %.2f %.1f %s\n", step, seconds, peak_rss_mb(),
              paste(sprintf("%.15g", se), collapse = ",")))
}

if (args[1] %in% c("fit", "hc1", "cluster", "reference")) {
  file <- args[2]
  rds <- args[3]
  if (args[1] == "fit") {
    t <- system.time(fit <- tolvane::foldlm(f, file, chunk_rows = chunk_rows,
                                            xlev = list(g = letters[1:4])))[["elapsed"]]
    saveRDS(fit, rds)
    report("fit", t, sqrt(diag(vcov(fit))))
  } else if (args[1] == "reference") {
    t <- system.time({
      d <- data.table::fread(file, data.table = FALSE)
      v <- sandwich::vcovHC(lm(f, d), type = "HC1")
    })[["elapsed"]]
    report("reference", t, sqrt(diag(v)))
  } else {
    loadNamespace("tolvane")  # the methods of the fit read back
    fit <- readRDS(rds)
    t <- system.time({
      v <- if (args[1] == "hc1") {
        vcov(fit, type = "HC1", data = file, chunk_rows = chunk_rows)
      } else {
        vcov(fit, cluster = ~ g, type = "HC1", data = file, chunk_rows = chunk_rows)
      }
    })[["elapsed"]]
    report(args[1], t, sqrt(diag(v)))
  }
  quit(save = "no")
}

results <- args[1]
work <- args[2]
rscript <- file.path(R.home("bin"), "Rscript")
rows <- as.integer(Sys.getenv("TOLVANE_BENCH_STREAM_ROWS", "10000000"))
memory_rows <- as.integer(Sys.getenv("TOLVANE_BENCH_MEMORY_ROWS", "5000000"))

run_step <- function(step, csv, rds) {
  out <- system2(rscript, c(file.path(here, "robust.R"), step, csv, rds), stdout = TRUE)
  line <- strsplit(grep("^RESULT ", out, value = TRUE), " ")[[1L]]
  data.frame(step = line[2L], seconds = as.numeric(line[3L]), peak_mb = as.numeric(line[4L]),
             se = line[5L], stringsAsFactors = FALSE)
}

# The file streamed by the other benchmark (written once, same generator).
csv_for <- function(n) {
  csv <- file.path(work, sprintf("stream-%d.csv", n))
  if (!file.exists(csv)) {
    message("writing ", csv)
    system2(rscript, c(file.path(here, "stream.R"), "write", csv, n))
  }
  csv
}

steps <- function(n, which) {
  csv <- csv_for(n)
  rds <- file.path(work, sprintf("robust-fit-%d.rds", n))
  do.call(rbind, lapply(which, function(s) {
    message(sprintf("%s, %s rows", s, format(n, big.mark = ",")))
    run_step(s, csv, rds)
  }))
}

big <- steps(rows, c("fit", "hc1", "cluster", "reference"))
se <- function(step) as.numeric(strsplit(big$se[big$step == step], ",")[[1L]])
same <- max(abs(se("hc1") / se("reference") - 1))
mem <- steps(memory_rows, c("fit", "hc1"))
ratio <- mem$peak_mb[2L] / mem$peak_mb[1L]
secs <- function(tab, s) tab$seconds[tab$step == s]
peak <- function(tab, s) tab$peak_mb[tab$step == s]

md <- c(
  "# Robust standard errors for a large CSV file", "",
  sprintf("HC1 standard errors of `%s` for %s rows (chunks of %s rows; each step in its own process).",
          deparse(f), format(rows, big.mark = ","), format(chunk_rows, big.mark = ",")), "",
  "| step | seconds | peak MB |", "|---|---|---|",
  sprintf("| foldlm fit (first pass) | %.1f | %.0f |", secs(big, "fit"), peak(big, "fit")),
  sprintf("| vcov(type = \"HC1\", data = file) (second pass) | %.1f | %.0f |", secs(big, "hc1"), peak(big, "hc1")),
  sprintf("| vcov(cluster = ~ g, data = file) (second pass) | %.1f | %.0f |", secs(big, "cluster"), peak(big, "cluster")),
  sprintf("| foldlm fit + HC1 pass | %.1f | %.0f |", secs(big, "fit") + secs(big, "hc1"),
          max(peak(big, "fit"), peak(big, "hc1"))),
  sprintf("| data.table::fread + lm() + sandwich::vcovHC(type = \"HC1\") | %.1f | %.0f |",
          secs(big, "reference"), peak(big, "reference")),
  "",
  sprintf("Largest relative difference between the two sets of standard errors: %.1e.", same), "",
  sprintf("Second pass against first pass on %s rows: peak %.0f MB against %.0f MB (ratio %.2f).",
          format(memory_rows, big.mark = ","), mem$peak_mb[2L], mem$peak_mb[1L], ratio), "")
writeLines(md, file.path(results, "robust.md"))
cat(md, sep = "\n")
