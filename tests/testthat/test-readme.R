# The README's R blocks, run as a reader would run them, print what the
# README shows: the README cannot drift from the package.  README.md ships in
# the tarball; it is found beside the source tree's tests, or in the copy of
# the sources R CMD check keeps (00_pkg_src), and the test skips only where
# neither is there (an installed package's tests run elsewhere).  A block
# after an HTML comment "<!-- not run: why -->" is not run (a cluster, a
# scheduler).

readme_path <- function() {
  here <- testthat::test_path()
  candidates <- c(file.path(here, "..", "..", "README.md"),
                  file.path(here, "..", "..", "00_pkg_src", "tolvane", "README.md"))
  found <- candidates[file.exists(candidates)]
  if (length(found)) normalizePath(found[1L]) else NULL
}

# The R blocks of a markdown file: code, the output lines shown after "#>",
# and whether the block is marked not to run.
readme_blocks <- function(lines) {
  starts <- grep("^```+ *\\{?r\\b", lines)
  ends <- grep("^```+ *$", lines)
  lapply(starts, function(s) {
    e <- ends[ends > s][1L]
    body <- if (e > s + 1L) lines[(s + 1L):(e - 1L)] else character()
    before <- lines[seq_len(s - 1L)]
    before <- before[nzchar(trimws(before))]
    marked <- length(before) && grepl("^<!-- *not run", before[length(before)])
    list(line = s, code = body[!startsWith(body, "#>")],
         shown = sub("^#> ?", "", body[startsWith(body, "#>")]), run = !marked)
  })
}

# What the block prints, as knitr shows it: each top-level expression's
# printed output, and its value when visible.
run_block <- function(code, env) {
  out <- character()
  warnings <- character()
  for (e in parse(text = code, keep.source = FALSE)) {
    out <- c(out, utils::capture.output(withCallingHandlers(
      {
        res <- withVisible(eval(e, env))
        if (res$visible) print(res$value)
      },
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })))
  }
  list(out = out, warnings = warnings)
}

# Quotes, the multiplication sign and trailing blanks vary with the locale;
# knitr leaves out the blank lines that end an output.
normalise_output <- function(x) {
  x <- gsub("[\u2018\u2019]", "'", x)
  x <- gsub("\u00d7", "x", x)
  x <- sub("[ \t]+$", "", x)
  while (length(x) && !nzchar(x[length(x)])) x <- x[-length(x)]
  x
}

test_that("every R block of the README runs and prints what the README shows", {
  path <- readme_path()
  if (is.null(path)) skip("README.md is not beside these tests (an installed package's tests)")
  skip_if_not_installed("lmtest")
  skip_if_not_installed("sandwich")
  skip_if_not_installed("broom")
  skip_if_not_installed("RSQLite")
  withr::local_options(width = 80, digits = 7, useFancyQuotes = FALSE)
  withr::local_preserve_seed()
  withr::local_dir(withr::local_tempdir())
  blocks <- Filter(function(b) b$run, readme_blocks(readLines(path, encoding = "UTF-8")))
  expect_gt(length(blocks), 3L)
  env <- new.env(parent = globalenv())
  for (b in blocks) {
    label <- sprintf("README.md block at line %d", b$line)
    got <- run_block(b$code, env)
    expect_identical(got$warnings, character(), label = label)
    expect_identical(normalise_output(got$out), normalise_output(b$shown), label = label)
  }
})

test_that("the README reader finds code, output and blocks marked not to run", {
  md <- c("text", "```r", "x <- 1", "x", "#> [1] 1", "```", "<!-- not run: a cluster -->", "",
          "``` r", "stop('no')", "```", "```sh", "make test", "```")
  blocks <- readme_blocks(md)
  expect_length(blocks, 2L)
  expect_identical(blocks[[1]]$code, c("x <- 1", "x"))
  expect_identical(blocks[[1]]$shown, "[1] 1")
  expect_true(blocks[[1]]$run)
  expect_false(blocks[[2]]$run)
  env <- new.env()
  expect_identical(run_block(blocks[[1]]$code, env)$out, "[1] 1")
})

# Output of a script run by a fresh Rscript with this session's library
# paths (a nonzero exit status is kept as attribute "status").
rscript_output <- function(code) {
  libs <- paste(deparse(.libPaths()), collapse = "")
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                           c("-e", shQuote(sprintf(".libPaths(%s); %s", libs, code))),
                           stdout = TRUE, stderr = TRUE))
}

test_that("demo(\"foldlm_demo\") of a package installed from the source tree runs and fits as lm", {
  # A tarball leaves the demo out; an install from the source tree has it.
  path <- system.file("demo", "foldlm_demo.R", package = "tolvane")
  skip_if(!nzchar(path), "the installed package has no demo")
  out <- rscript_output(sprintf(
    'suppressMessages(demo("foldlm_demo", package = "tolvane", ask = FALSE, echo = FALSE))'))
  expect_identical(attr(out, "status"), NULL, label = paste(out, collapse = "\n"))
  expect_true(any(grepl("==== foldlm, reading the CSV file", out)))
  expect_true(any(grepl("==== lm, on the CSV file loaded whole", out)))
  # The last line: all.equal() of the two fits' coefficients.
  expect_identical(utils::tail(out, 1L), "[1] TRUE")
})
