# One side of the demo, run in its own R process so that its peak memory is
# its own:  Rscript foldlm_demo.R (foldlm|lm) data.csv
args <- commandArgs(trailingOnly = TRUE)
method <- args[[1L]]
csv <- args[[2L]]
suppressPackageStartupMessages(library(tolvane))

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

f <- y ~ x1 + x2 + x3 + log(x4) + group + region + x1:region
started <- proc.time()[["elapsed"]]
if (method == "foldlm") {
  # The progress bar (rows, chunks, rows per second, share of the file) shows
  # by default in interactive sessions after two seconds; the demo asks for it.
  options(cli.progress_show_after = 0)
  fit <- foldlm(f, csv, progress = TRUE,
                xlev = list(group = LETTERS[1:8], region = c("east", "north", "south", "west")))
} else {
  data <- utils::read.csv(csv)
  fit <- lm(f, data)
}
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf("==== %s: %.1f s, peak memory %.0f MB ====\n",
            if (method == "foldlm") "foldlm, reading the CSV file in chunks of 25,000 rows"
            else "lm, on the CSV file loaded whole with read.csv",
            elapsed, peak_mb()))
print(summary(fit))
