# The second pass of a foldglm logistic fit over a large CSV file: every
# row's residuals (stream_residuals(), chunk by chunk, handed to a function
# that keeps only their sum of squares) and the HC1 covariance
# (vcov(type = "HC1", data = file)), each one more pass over the file, beside
# data.table::fread + glm() + residuals() + sandwich::vcovHC(type = "HC1") on
# the file loaded whole.  Each step runs in its own R process, so each peak
# (VmHWM) is that step's alone.  The file is glm.R's (same generator).
#   Rscript glm_second_pass.R RESULTS_DIR WORK_DIR     driver: writes glm-second-pass.md
#   Rscript glm_second_pass.R STEP FILE FIT_RDS         one step (fit, residuals, hc1, reference)
# TOLVANE_BENCH_SECOND_ROWS sets the sizes (comma-separated; default 1e6,1e7).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "methods.R"))  # peak_rss_mb()
f <- y ~ x1 + x2 + x3 + x4 + x5 + g
chunk_rows <- 200000L
report <- function(step, seconds, se, extra = NA_real_) {
  cat(sprintf("RESULT %s %.2f %.1f %s %.17g\n", step, seconds, peak_rss_mb(),
              paste(sprintf("%.17g", se), collapse = ","), extra))
}

if (length(args) == 3L && args[1] %in% c("fit", "residuals", "hc1", "reference", "step")) {
  file <- args[2]
  rds <- args[3]
  if (args[1] == "fit") {
    t <- system.time(fit <- tolvane::foldglm(f, file, stats::binomial(), chunk_rows = chunk_rows,
                                             xlev = list(g = letters[1:4])))[["elapsed"]]
    saveRDS(fit, rds)
    report("fit", t, sqrt(diag(vcov(fit))))
  } else if (args[1] == "reference") {
    t <- system.time({
      d <- data.table::fread(file, data.table = FALSE)
      ref <- stats::glm(f, stats::binomial(), d)
      ss <- sum(stats::residuals(ref, type = "deviance")^2)
      v <- sandwich::vcovHC(ref, type = "HC1")
    })[["elapsed"]]
    report("reference", t, sqrt(diag(v)), ss)
  } else {
    loadNamespace("tolvane")  # the methods of the fit read back
    fit <- readRDS(rds)
    if (args[1] == "step") {
      # step() of the fit: one drop1() (a submodel per term, each an IRLS
      # fit over the cached designs) and, for every term it removes, a
      # refit and another drop1().
      t <- system.time(s <- stats::step(fit, trace = 0))[["elapsed"]]
      d1 <- stats::drop1(fit)
      report("step", t, sqrt(diag(vcov(s))), attr(d1, "passes"))
    } else if (args[1] == "residuals") {
      ss <- 0
      t <- system.time(tolvane::stream_residuals(fit, file, chunk_rows = chunk_rows,
                                                 callback = function(rows, where) {
                                                   ss <<- ss + sum(rows$.resid^2)
                                                 }))[["elapsed"]]
      report("residuals", t, sqrt(diag(vcov(fit))), ss)
    } else {
      t <- system.time(v <- vcov(fit, type = "HC1", data = file,
                                 chunk_rows = chunk_rows))[["elapsed"]]
      report("hc1", t, sqrt(diag(v)))
    }
  }
  quit(save = "no")
}

results <- args[1]
work <- args[2]
rscript <- file.path(R.home("bin"), "Rscript")
sizes <- as.numeric(strsplit(Sys.getenv("TOLVANE_BENCH_SECOND_ROWS", "1000000,10000000"), ",")[[1L]])

run_step <- function(step, csv, rds) {
  out <- system2(rscript, c(file.path(here, "glm_second_pass.R"), step, csv, rds), stdout = TRUE)
  line <- strsplit(grep("^RESULT ", out, value = TRUE), " ")[[1L]]
  data.frame(step = line[2L], seconds = as.numeric(line[3L]), peak_mb = as.numeric(line[4L]),
             se = line[5L], extra = as.numeric(line[6L]), stringsAsFactors = FALSE)
}

csv_for <- function(n) {
  csv <- file.path(work, sprintf("glm-stream-%d.csv", as.integer(n)))
  if (!file.exists(csv)) {
    message("writing ", csv)
    system2(rscript, c(file.path(here, "glm.R"), "write", csv, format(n, scientific = FALSE)))
  }
  csv
}

md <- c("# The second pass of a foldglm fit over a large CSV file", "",
        sprintf(paste("Logistic regression `%s`; %s rows a chunk; each step in its own R process",
                      "(%s, load average %s on %d cores when it started)."),
                deparse(f), format(chunk_rows, big.mark = ","), format(Sys.Date()),
                paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""),
                parallel::detectCores()), "")
for (n in sizes) {
  csv <- csv_for(n)
  rds <- file.path(work, sprintf("glm-second-fit-%d.rds", as.integer(n)))
  tab <- do.call(rbind, lapply(c("fit", "residuals", "hc1", "reference", "step"), function(s) {
    message(sprintf("%s, %s rows", s, format(n, big.mark = ",", scientific = FALSE)))
    run_step(s, csv, rds)
  }))
  secs <- function(s) tab$seconds[tab$step == s]
  peak <- function(s) tab$peak_mb[tab$step == s]
  se <- function(s) as.numeric(strsplit(tab$se[tab$step == s], ",")[[1L]])
  second <- secs("residuals") + secs("hc1")
  md <- c(md,
    sprintf("## %s rows", format(n, big.mark = ",", scientific = FALSE)), "",
    "| step | seconds | peak MB |", "|---|---|---|",
    sprintf("| foldglm fit (pass cache) | %.1f | %.0f |", secs("fit"), peak("fit")),
    sprintf("| stream_residuals(fit, file, callback =) (second pass) | %.1f | %.0f |",
            secs("residuals"), peak("residuals")),
    sprintf("| vcov(fit, type = \"HC1\", data = file) (second pass) | %.1f | %.0f |",
            secs("hc1"), peak("hc1")),
    sprintf("| second pass, residuals + HC1 | %.1f | %.0f |", second,
            max(peak("residuals"), peak("hc1"))),
    sprintf("| data.table::fread + glm() + residuals() + sandwich::vcovHC(type = \"HC1\") | %.1f | %.0f |",
            secs("reference"), peak("reference")), "",
    sprintf(paste("Residuals + HC1 after the fit take %.2f times the time of fread + glm + sandwich",
                  "and %.3f times its peak memory. Largest relative difference of the HC1 standard",
                  "errors from sandwich's: %.1e; of the deviance residuals' sum of squares: %.1e."),
            second / secs("reference"), max(peak("residuals"), peak("hc1")) / peak("reference"),
            max(abs(se("hc1") / se("reference") - 1)),
            abs(tab$extra[tab$step == "residuals"] / tab$extra[tab$step == "reference"] - 1)), "",
    sprintf(paste("step() of the fit (every term is kept, so one drop1() of %d submodels): %.1f s;",
                  "that drop1() alone makes %d passes (the first parses the file and writes the",
                  "pass cache, the others read the cached designs; each submodel's IRLS iterations",
                  "are one pass each, from glm.fit's start). Each term step() removes adds a refit",
                  "of the smaller model (a describing pass, its iterations and one statistics pass)",
                  "and a drop1() over the remaining terms."),
            length(attr(stats::terms(f), "term.labels")), secs("step"),
            as.integer(tab$extra[tab$step == "step"])), "")
}
writeLines(md, file.path(results, "glm-second-pass.md"))
cat(md, sep = "\n")
