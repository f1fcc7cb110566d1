# The demo: foldlm reading a CSV file chunk by chunk beside lm on the same
# data loaded whole.  `make demo` (tools/run-demo.sh) runs each side in its
# own R process, so that its peak memory is its own:
#   Rscript foldlm_demo.R (foldlm|lm) data.csv
# demo("foldlm_demo", package = "tolvane") runs both sides in the session,
# on a file of 200,000 rows written to the temporary directory.
suppressPackageStartupMessages(library(tolvane))

peak_mb <- function() {
  if (!file.exists("/proc/self/status")) return(NA_real_)
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

demo_side <- function(method, csv) {
  f <- y ~ x1 + x2 + x3 + log(x4) + group + region + x1:region
  started <- proc.time()[["elapsed"]]
  if (method == "foldlm") {
    # The progress bar (rows, chunks, rows per second, share of the file)
    # shows by default in interactive sessions after two seconds; the demo
    # asks for it.  Without chunk_rows the file is cut into chunks of about
    # read_options(chunk_bytes) bytes.
    old <- options(cli.progress_show_after = 0)
    on.exit(options(old), add = TRUE)
    fit <- foldlm(f, csv, progress = TRUE,
                  xlev = list(group = LETTERS[1:8], region = c("east", "north", "south", "west")))
  } else {
    data <- utils::read.csv(csv)
    fit <- lm(f, data)
  }
  elapsed <- proc.time()[["elapsed"]] - started
  cat(sprintf("==== %s: %.1f s, peak memory of this R process %.0f MB ====\n",
              if (method == "foldlm") "foldlm, reading the CSV file in chunks of 8 MiB"
              else "lm, on the CSV file loaded whole with read.csv",
              elapsed, peak_mb()))
  print(summary(fit))
  invisible(fit)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2L && args[[1L]] %in% c("foldlm", "lm")) {
  demo_side(args[[1L]], args[[2L]])
} else {
  # The data's generator sits beside this file, where demo() finds it.
  source(system.file("demo", "demo_data.R", package = "tolvane"))
  demo_csv <- file.path(tempdir(), "tolvane-demo.csv")
  if (!file.exists(demo_csv)) write_demo_file(demo_csv, n = 2e5)
  folded <- demo_side("foldlm", demo_csv)
  whole <- demo_side("lm", demo_csv)
  print(all.equal(coef(folded), coef(whole)))
}
