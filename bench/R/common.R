# Helpers the benchmark scripts share: sourced after each sets `here`.

# The peak resident memory of this process so far (VmHWM), in MB.
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

# Coefficients printed as "name=value,name=value" back into a named vector.
coef_of <- function(s) {
  parts <- strsplit(strsplit(s, ",", fixed = TRUE)[[1L]], "=", fixed = TRUE)
  stats::setNames(as.numeric(vapply(parts, `[`, "", 2L)), vapply(parts, `[`, "", 1L))
}

# The largest relative difference of a's coefficients from b's, over the
# names both have (NA when a lacks some of b's).  fixest names the
# intercept as lm does.
rel_diff <- function(a, b) {
  x <- coef_of(a)
  y <- coef_of(b)
  common <- intersect(names(x), names(y))
  if (length(common) != length(y)) return(NA_real_)
  max(abs(x[common] / y[common] - 1))
}

# The machine's load average over 1, 5 and 15 minutes, as printed.
load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = ", ")

# Prints the line a measuring process reports its fit by: "RESULT what
# seconds peak_mb rows coef", the coefficients by name in the names' order
# with `digits` significant digits. result_row() reads it.
result_line <- function(what, seconds, peak, fit, digits = 15L) {
  b <- coef(fit)
  b <- b[order(names(b))]
  cat(sprintf("RESULT %s %.3f %.1f %.0f %s\n", what, seconds, peak, nobs(fit),
              paste(sprintf("%s=%.*g", names(b), digits, b), collapse = ",")))
}

# The one RESULT line (result_line()) a measuring process printed (its
# output `out`), as a data frame row.
result_row <- function(out, what) {
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]),
             rows = as.numeric(f[5L]), coef = f[6L], stringsAsFactors = FALSE)
}

# The second passes' data: n rows of five numeric columns and a factor of 4
# levels, the noise growing with |x1| (so that robust errors differ from
# the classical ones), written to `file` (bench/R/second_pass.R,
# bench/R/pass_cache.R).
write_pass_data <- function(n, file) {
  set.seed(11)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = runif(n), x4 = rexp(n), x5 = rnorm(n),
                  g = sample(letters[1:4], n, TRUE))
  d$y <- 1 + d$x1 - 2 * d$x2 + 0.5 * d$x3 + 0.1 * d$x4 + (d$g == "b") +
    rnorm(n) * (1 + abs(d$x1))
  data.table::fwrite(d, file)
  invisible(file)
}

# A panel of n rows, g firms and 20 years: the response has a firm and a
# year effect; x1 is correlated with the firm effect (the fixed-effects
# benchmarks' data).
fe_panel <- function(n, g, seed) {
  set.seed(seed)
  firm <- sample.int(g, n, replace = TRUE)
  year <- sample.int(20L, n, replace = TRUE) + 1999L
  fe <- sin(firm)
  x1 <- rnorm(n) + fe
  x2 <- rnorm(n)
  data.frame(firm = firm, year = year, x1 = x1, x2 = x2,
             y = 0.5 * x1 - 0.25 * x2 + fe + (year - 2010) / 10 + rnorm(n))
}

# The line a fixed-effects benchmark's step reports by: "RESULT step
# seconds peak coefficients standard-errors extra", the numbers comma
# separated in full precision; fe_result_row() reads it from the output.
fe_result <- function(step, seconds, fit_coef, fit_se, extra = "") {
  cat(sprintf("RESULT %s %.3f %.1f %s %s %s\n", step, seconds, peak_mb(),
              paste(sprintf("%.17g", fit_coef), collapse = ","),
              paste(sprintf("%.17g", fit_se), collapse = ","), extra))
}

fe_result_row <- function(out) {
  line <- strsplit(grep("^RESULT ", out, value = TRUE), " ")[[1L]]
  list(step = line[2L], seconds = as.numeric(line[3L]), peak_mb = as.numeric(line[4L]),
       coef = as.numeric(strsplit(line[5L], ",")[[1L]]),
       se = as.numeric(strsplit(line[6L], ",")[[1L]]),
       extra = if (length(line) > 6L) line[7L] else "")
}
