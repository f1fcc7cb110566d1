# Digits on the NIST StRD linear-regression sets: foldlm() over the whole
# data and folded 3 and 5 rows at a time (a CSV file read in chunks), with
# and without refine = TRUE, beside lm() and biglm (whole and in the same
# chunks).  Each entry is the minimum log relative error of the
# coefficients against the certified values shipped with the data (15 is
# every digit).  Writes nist.md.
#   R_LIBS=/work/peers-lib Rscript bench/R/nist.R RESULTS
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
root <- normalizePath(file.path(here, "..", ".."))
test_data_dir <- function() file.path(root, "tests", "testthat", "data")
# read_nist(), nist_formula(), log_relative_error(): the test suite's own readers.
source(file.path(root, "tests", "testthat", "helper-fixtures.R"))
library(tolvane)
have_biglm <- requireNamespace("biglm", quietly = TRUE)

# The exact least-squares solutions in quadruple precision (bench/R/exact_ls.c).
work <- tempfile("exact")
dir.create(work)
file.copy(file.path(here, "exact_ls.c"), work)
Sys.setenv(PKG_LIBS = "-lquadmath")
built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", file.path(work, "exact_ls.so"),
                                                  file.path(work, "exact_ls.c")), stdout = FALSE)
stopifnot(built == 0L)
dyn.load(file.path(work, "exact_ls.so"))
# powers = FALSE: the model matrix R builds (its powers rounded to doubles);
# TRUE: x^j of R's x without that rounding.
exact_ls <- function(f, d, powers) {
  a <- stats::model.matrix(f, d)
  .C("exact_ls", a, as.double(d$y), nrow(a), ncol(a), as.double(d$x %||% 0), as.integer(powers),
     coef = double(ncol(a)))$coef
}
`%||%` <- function(a, b) if (is.null(a)) b else a

sets <- c("Longley", "Filip", "NoInt1", "NoInt2", "Wampler1", "Wampler2", "Wampler3",
          "Wampler4", "Wampler5", "Norris", "Pontius")
chunks <- c(whole = Inf, `3 rows` = 3, `5 rows` = 5)
# Filip's raw polynomial keeps every term only below lm()'s default tolerance.
tol <- 1e-10

biglm_chunked <- function(f, d, rows) {
  starts <- seq(1L, nrow(d), by = min(rows, nrow(d)))
  part <- function(s) d[s:min(nrow(d), s + min(rows, nrow(d)) - 1L), , drop = FALSE]
  fit <- biglm::biglm(f, part(starts[1L]))
  for (s in starts[-1L]) fit <- stats::update(fit, part(s))
  unname(coef(fit))
}

rows <- list()
for (name in sets) {
  set <- read_nist(name)
  f <- nist_formula(set)
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(set$data, csv, row.names = FALSE)
  lre <- function(b) log_relative_error(unname(b), set$certified)
  ref <- lm(f, set$data, tol = tol)
  row <- c(set = name, n = nrow(set$data), lm = sprintf("%.1f", lre(coef(ref))))
  # lm's own coefficients taken through the same refinement step.
  start <- foldlm(f, set$data, tol = tol)
  start$coefficients[] <- coef(ref)
  row[["lm refined"]] <- sprintf("%.1f", lre(coef(tolvane:::refine_fit(start, set$data, 1e6L))))
  row[["exact"]] <- sprintf("%.1f", lre(exact_ls(f, set$data, FALSE)))
  polynomial <- set$intercept && identical(setdiff(names(set$data), "y"), "x") &&
    length(set$certified) > 2L
  row[["exact powers"]] <- if (polynomial) sprintf("%.1f", lre(exact_ls(f, set$data, TRUE))) else "-"
  for (ch in names(chunks)) {
    size <- if (is.finite(chunks[[ch]])) chunks[[ch]] else 1e6
    row[[paste("foldlm", ch)]] <- sprintf("%.1f", lre(coef(foldlm(f, csv, chunk_rows = size, tol = tol))))
    row[[paste("refined", ch)]] <- sprintf("%.1f", lre(coef(foldlm(f, csv, chunk_rows = size, tol = tol,
                                                                   refine = TRUE))))
  }
  if (have_biglm) {
    for (ch in names(chunks)) {
      size <- if (is.finite(chunks[[ch]])) chunks[[ch]] else nrow(set$data)
      b <- tryCatch(lre(biglm_chunked(f, set$data, size)), error = function(e) NA_real_)
      row[[paste("biglm", ch)]] <- if (is.na(b)) "fails" else sprintf("%.1f", b)
    }
  }
  unlink(csv)
  rows[[name]] <- row
}
table <- do.call(rbind, rows)
header <- colnames(table)
lines <- c("# Digits on the NIST StRD linear-regression sets",
           "",
           sprintf(paste("One run of `bench/R/nist.R`, %s, R's BLAS: %s. Minimum log relative error of",
                         "the coefficients against the certified values (15: every digit); `tol = 1e-10`",
                         "for every fit (lm()'s default drops Filip's high powers). foldlm reads a CSV",
                         "file of the set whole or 3 or 5 rows a chunk; \"refined\" is `refine = TRUE`;",
                         "biglm takes the same chunks through update(). \"exact\" is the least-squares solution",
                         "of R's model matrix computed in quadruple precision (bench/R/exact_ls.c); \"exact",
                         "powers\" that of the polynomial sets with x^j computed in quadruple precision from R's x."),
                   format(Sys.Date()), extSoftVersion()[["BLAS"]]),
           "",
           paste0("| ", paste(header, collapse = " | "), " |"),
           paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"))
for (i in seq_len(nrow(table))) lines <- c(lines, paste0("| ", paste(table[i, ], collapse = " | "), " |"))
lines <- c(lines, "", paste(
  "Refined, the coefficients are the least-squares solution of the data as R holds it, whatever",
  "the chunking: they come to the figure of the exact solution (\"exact\"). Where lm() is closer",
  "to the certified values (Filip, Wampler2) than that exact solution, its rounding happens to land",
  "nearer: the certified values belong to the exact data, and the powers rounded to doubles",
  "(Filip's x^10) move the solution by that much (\"exact powers\": the same data with its powers",
  "unrounded)."))
# The same sets with every row repeated 1,000 times (the least-squares
# solution, and so the certified values, are unchanged), read in chunks of
# the sizes files are read in.
lines <- c(lines, "", "## Every row repeated 1,000 times, read in chunks of 100 to 5,000 rows", "",
           "| set | rows | lm | foldlm 100 rows | foldlm 1,000 rows | foldlm 5,000 rows | foldlm data frame |",
           "|---|---|---|---|---|---|---|")
for (name in c("Longley", "Pontius", "Wampler4", "Filip")) {
  set <- read_nist(name)
  f <- nist_formula(set)
  big <- set$data[rep(seq_len(nrow(set$data)), 1000L), , drop = FALSE]
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(big, csv, row.names = FALSE)
  lre <- function(b) sprintf("%.1f", log_relative_error(unname(b), set$certified))
  chunked <- vapply(c(100, 1000, 5000), function(r) {
    lre(coef(foldlm(f, csv, chunk_rows = r, tol = tol)))
  }, "")
  lines <- c(lines, sprintf("| %s | %d | %s | %s | %s |", name, nrow(big), lre(coef(lm(f, big, tol = tol))),
                            paste(chunked, collapse = " | "), lre(coef(foldlm(f, big, tol = tol)))))
  unlink(csv)
}
if (length(args) >= 1L) writeLines(lines, file.path(args[1L], "nist.md"))
cat(lines, sep = "\n")
