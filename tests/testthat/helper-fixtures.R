# Fixtures shared by the tests (and the benchmark's accuracy table): the
# conformance vectors and the NIST StRD sets in tests/testthat/data, which the
# C++ suite reads as well. The benchmark, sourcing this file outside testthat,
# redefines test_data_dir().

test_data_dir <- function() testthat::test_path("data")

# TRUE when R's BLAS is the reference implementation the vectors came from.
reference_blas <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  grepl("/blas/libblas", blas, fixed = TRUE) ||
    (grepl("libblas", blas) && !grepl("openblas|atlas|mkl|blis", blas))
}

# Bit-for-bit equality where any NaN matches any NaN and the sign of zero
# counts.
same_bits <- function(a, b) {
  length(a) == length(b) &&
    all((is.nan(a) & is.nan(b)) |
          (!is.na(a) & !is.na(b) & a == b & (a != 0 | 1 / a == 1 / b)))
}

read_vectors <- function() {
  lines <- readLines(file.path(test_data_dir(), "conformance", "vectors.txt"))
  lines <- lines[!startsWith(lines, "#")]
  cases <- list()
  current <- NULL
  for (line in lines) {
    words <- strsplit(line, " ", fixed = TRUE)[[1L]]
    switch(words[1L],
      case = current <- list(number = as.integer(words[2L]), routine = words[3L],
                             name = words[4L], args = list(), lastrow = integer(),
                             input = list(), output = list(), calls = character()),
      args = {
        rest <- words[-1L]
        at <- match("lastrow", rest)
        if (!is.na(at)) {
          current$lastrow <- as.integer(rest[seq.int(at + 1L, length.out = length(rest) - at)])
          rest <- rest[seq_len(at - 1L)]
        }
        for (kv in strsplit(rest, "=", fixed = TRUE)) current$args[[kv[1L]]] <- as.integer(kv[2L])
      },
      "in" = current$input[[words[2L]]] <- as.numeric(words[-(1:3)]),
      out = current$output[[words[2L]]] <- as.numeric(words[-(1:3)]),
      call = current$calls <- c(current$calls, paste(words[-1L], collapse = " ")),
      end = cases[[length(cases) + 1L]] <- current,
      NULL)
  }
  cases
}

read_nist <- function(name) {
  lines <- readLines(file.path(test_data_dir(), "nist-strd", paste0(name, ".dat")))
  range_of <- function(pattern) {
    m <- regmatches(lines, regexec(paste0(pattern, " +\\(lines ([0-9]+) to ([0-9]+)\\)"), lines))
    hit <- Filter(length, m)[[1L]]
    seq.int(as.integer(hit[2L]), as.integer(hit[3L]))
  }
  cert_lines <- lines[range_of("Certified Values")]
  params <- regmatches(cert_lines, regexec("^ +B([0-9]+) +(\\S+)", cert_lines))
  params <- Filter(length, params)
  index <- vapply(params, function(p) as.integer(p[2L]), 1L)
  certified <- vapply(params, function(p) as.numeric(p[3L]), 1)
  data <- utils::read.table(text = lines[range_of("Data")])
  names(data) <- c("y", if (ncol(data) == 2L) "x" else paste0("x", seq_len(ncol(data) - 1L)))
  list(certified = certified, intercept = any(index == 0L), data = data)
}

# The model formula of a NIST set: polynomial in x where one predictor has
# more coefficients than a line.
nist_formula <- function(set) {
  terms <- length(set$certified) - set$intercept
  preds <- setdiff(names(set$data), "y")
  rhs <- if (length(preds) == 1L && terms > 1L) {
    paste(c("x", sprintf("I(x^%d)", seq_len(terms)[-1L])), collapse = " + ")
  } else {
    paste(preds, collapse = " + ")
  }
  stats::as.formula(paste("y ~", rhs, if (!set$intercept) "- 1"))
}

log_relative_error <- function(estimate, certified) {
  err <- ifelse(certified != 0, abs(estimate - certified) / abs(certified), abs(estimate))
  min(15, -log10(pmax(err, 1e-15)))
}

nist_digits <- c(Norris = 12, Pontius = 12, NoInt1 = 12, NoInt2 = 12, Filip = 7,
                 Longley = 13, Wampler1 = 9, Wampler2 = 12, Wampler3 = 9,
                 Wampler4 = 8, Wampler5 = 6)

# The suites run once per BLAS; what does not touch the BLAS-dependent
# numerics (services, schedulers, long end-to-end runs) runs on the first only.
# A function of the peer package the benchmarks compare with (its
# estimators with fixed effects), from the library the benchmarks use, or
# NULL where it is not installed. (The peer is not among the package's
# Suggests: it is looked up by a name held in a variable, which R CMD check
# does not take for a dependency.)
peer_fun <- function(name) {
  lib <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
  peer <- "fixest"
  ok <- dir.exists(file.path(lib, peer)) &&
    withr::with_libpaths(lib, action = "prefix", requireNamespace(peer, quietly = TRUE))
  if (!ok) return(NULL)
  getExportedValue(peer, name)
}

# Tests that kill or stop cluster workers: under covr (tools/run-coverage.R)
# the workers' exit handlers write trace files, and a stopped one never
# ends.
skip_under_coverage <- function() {
  if (identical(Sys.getenv("TOLVANE_COVERAGE"), "true")) {
    testthat::skip("kills or stops workers, which the coverage run cannot follow")
  }
}

skip_on_second_blas <- function() {
  if (identical(Sys.getenv("TOLVANE_TEST_BLAS"), "openblas-pthread")) {
    skip("runs with the reference BLAS only")
  }
}

# A chunk function over a data frame that can start again (reset = TRUE).
frame_chunks <- function(data, rows) {
  at <- 0L
  function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at >= nrow(data)) return(NULL)
    chunk <- data[seq.int(at + 1L, min(at + rows, nrow(data))), , drop = FALSE]
    at <<- at + rows
    chunk
  }
}

# A chunk function over d in chunks of `rows` that counts the reads from its
# start (each reset after the first chunk is a new read): list(fun, reads()).
counted_source <- function(d, rows) {
  reads <- 0L
  at <- 0L
  fun <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at == 0L) reads <<- reads + 1L
    if (at >= nrow(d)) return(NULL)
    chunk <- d[seq.int(at + 1L, min(at + rows, nrow(d))), , drop = FALSE]
    at <<- at + rows
    chunk
  }
  list(fun = fun, reads = function() reads)
}

# Each data frame of `parts` written to its own CSV file in `dir`
# (part-1.csv, part-2.csv, ...); the paths.
write_partitions <- function(parts, dir) {
  vapply(seq_along(parts), function(i) {
    path <- file.path(dir, sprintf("part-%d.csv", i))
    utils::write.csv(parts[[i]], path, row.names = FALSE)
    path
  }, "")
}

# The rows of d as the stream tests read them: a SQLite table "obs" in
# memory (the caller disconnects `db`), and two partitions, the rows where
# `first` holds and the rest, each as a CSV file in `dir` and as a data
# frame; with each source's rows as they read back, the reference fits'
# data.
partitioned_sources <- function(d, first, dir) {
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(db, "obs", d)
  halves <- list(d[first, ], d[!first, ])
  files <- write_partitions(halves, dir)
  list(db = db, from_db = DBI::dbReadTable(db, "obs"), files = files,
       files_read = do.call(rbind, lapply(files, utils::read.csv)),
       frames = halves, frames_read = do.call(rbind, halves))
}

# The types of the matrices with both sides at least `side` anywhere in an
# object's lists and attributes (environments left out), one entry each.
big_matrices <- function(x, side) {
  found <- character()
  walk <- function(v) {
    if (is.environment(v) || is.function(v)) return(invisible())
    d <- dim(v)
    if (length(d) == 2L && min(d) >= side) found <<- c(found, typeof(v))
    if (is.list(v) || (is.pairlist(v) && !is.null(v)) || is.call(v)) for (e in as.list(v)) walk(e)
    for (a in attributes(v)) walk(a)
  }
  walk(unclass(x))
  found
}
