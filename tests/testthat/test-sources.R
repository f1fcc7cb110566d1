# Chunk sources: delimited text in its many shapes, .rds directories, data
# frames, databases (SQLite here, PostgreSQL in test-sources-postgres.R),
# dbplyr tables, reset for further passes, and the progress bar.

sources_data <- function(n = 300, seed = 11) {
  set.seed(seed)
  d <- data.frame(x = round(rnorm(n), 4), g = factor(sample(1:3, n, TRUE)),
                  s = sample(c("F", "M"), n, TRUE), y = round(rnorm(n), 4))
  d$y <- d$y + 2 * d$x + as.integer(d$g)
  d
}

expect_lm_fit <- function(fit, ref) {
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-10)
  expect_equal(nobs(fit), nobs(ref))
}

write_lines_file <- function(lines, ext = ".csv") {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

test_that("hostile and foreign text files read as lm reads the same data", {
  d <- sources_data()
  base <- tempfile(fileext = ".csv")
  on.exit(unlink(base), add = TRUE)
  sorted <- d[order(d$s), ]
  # Each case: a writer, the data the file holds (what lm sees), read
  # settings, and the formula (with xlev where chunks are sorted by a level).
  with_na <- d
  with_na$x[c(1:120, 250)] <- NA
  breaks <- d
  breaks$t <- ifelse(seq_len(nrow(d)) %% 7 == 0, "two\nlines", "one")
  cases <- list(
    # labels 1, 2, 3 quoted by write.csv: numbers in every chunk, as read.csv has them
    list(name = "quoted numbers", write = function(p) utils::write.csv(d, p, row.names = FALSE),
         data = transform(d, g = as.integer(g)), formula = y ~ x + g),
    list(name = "blank lines after the header",
         write = function(p) {
           utils::write.csv(d, p, row.names = FALSE)
           l <- readLines(p)
           writeLines(c(l[1L], rep("", 10), l[-1L]), p)
         },
         data = d, formula = y ~ x),
    list(name = "a column all NA in the first chunks",
         write = function(p) utils::write.csv(with_na, p, row.names = FALSE),
         data = with_na, formula = y ~ x),
    list(name = "a first chunk all F",
         write = function(p) utils::write.csv(sorted, p, row.names = FALSE),
         data = sorted, formula = y ~ x + s, xlev = list(s = c("F", "M"))),
    list(name = "quoted line breaks, some across chunk boundaries",
         write = function(p) utils::write.csv(breaks, p, row.names = FALSE),
         data = breaks, formula = y ~ x + t, xlev = list(t = c("one", "two\nlines"))),
    list(name = "';' with a decimal comma",
         write = function(p) utils::write.csv2(d, p, row.names = FALSE),
         data = transform(d, g = as.integer(g)), formula = y ~ x + g + s),
    list(name = "tab-separated",
         write = function(p) utils::write.table(d, p, sep = "\t", row.names = FALSE),
         data = transform(d, g = as.integer(g)), formula = y ~ x + s),
    list(name = "NA spelled '-' and '.'",
         write = function(p) {
           utils::write.csv(with_na, p, row.names = FALSE, na = "-")
           l <- readLines(p)
           l[3] <- sub("^-", ".", l[3])
           writeLines(l, p)
         },
         data = with_na, read = list(na = c("-", ".")), formula = y ~ x),
    list(name = "types given: labels read as factor levels",
         write = function(p) utils::write.csv(d, p, row.names = FALSE),
         data = d, read = list(col_types = c(g = "factor")), formula = y ~ x + g),
    list(name = "CRLF line ends, no final line break",
         write = function(p) {
           utils::write.csv(d, p, row.names = FALSE, eol = "\r\n")
           b <- readBin(p, "raw", file.size(p))
           writeBin(b[seq_len(length(b) - 2L)], p)
         },
         data = d, formula = y ~ x + s)
  )
  for (case in cases) {
    case$write(base)
    ref <- lm(case$formula, case$data)
    for (rows in c(7L, 50L)) {
      fit <- foldlm(case$formula, base, chunk_rows = rows, xlev = case$xlev,
                    read = case$read, progress = FALSE)
      expect_lm_fit(fit, ref)
    }
  }
})

test_that(paste("compressed and zipped files are read; UTF-16, NUL bytes and archives of many",
                "files say what they are"), {
  d <- sources_data(200)
  ref <- lm(y ~ x + s, d)
  plain <- tempfile(fileext = ".csv")
  utils::write.csv(d, plain, row.names = FALSE)
  files <- plain
  for (kind in c("gzip", "bzip2", "xz")) {
    path <- tempfile(fileext = switch(kind, gzip = ".csv.gz", bzip2 = ".csv.bz2", xz = ".csv.xz"))
    con <- switch(kind, gzip = gzfile(path, "w"), bzip2 = bzfile(path, "w"), xz = xzfile(path, "w"))
    utils::write.csv(d, con, row.names = FALSE)
    close(con)
    files <- c(files, path)
    expect_lm_fit(foldlm(y ~ x + s, path, chunk_rows = 33), ref)
  }
  if (nzchar(Sys.which("zip"))) {
    one <- tempfile(fileext = ".zip")
    utils::zip(one, plain, flags = "-qj")
    expect_lm_fit(foldlm(y ~ x + s, one, chunk_rows = 33), ref)
    many <- tempfile(fileext = ".zip")
    utils::zip(many, files[1:2], flags = "-qj")
    expect_error(foldlm(y ~ x + s, many), "zip archive of 2 files .*give the files as a vector")
    files <- c(files, one, many)
  }
  utf16 <- tempfile(fileext = ".csv")
  text <- paste(readLines(plain), collapse = "\n")
  writeBin(c(as.raw(c(0xff, 0xfe)), iconv(text, "UTF-8", "UTF-16LE", toRaw = TRUE)[[1L]]), utf16)
  expect_error(foldlm(y ~ x, utf16), "is UTF-16 text .*save it as UTF-8")
  nul <- tempfile(fileext = ".csv")
  writeBin(c(charToRaw("y,x\n1,2\n2,5\n3"), as.raw(0), charToRaw("1,4\n5,6\n")), nul)
  expect_error(foldlm(y ~ x, nul), "line 4 holds a NUL byte")
  unlink(c(files, utf16, nul))
})

test_that(paste("a value that does not fit its column is an error naming the file, line, column",
                "and value"), {
  lines <- c("y,x,s", sprintf("%d,%d,%s", 1:400, 400:1, rep(c("a", "b"), 200)))
  deep <- lines
  deep[351] <- "7,seven,a"
  path <- write_lines_file(deep)
  expect_error(foldlm(y ~ x, path, chunk_rows = 100, read = list(guess_rows = 200)),
               sprintf(paste("CSV file '%s', chunk 4 \\(lines 302-401\\): line 351, column 'x':",
                             "'seven' is not a number"),
                       path), fixed = FALSE)
  # Given types are kept to: a number in a logical column is named too.
  flags <- c("y,x,b", sprintf("%d,%d,%s", 1:30, 1:30, rep(c("TRUE", "FALSE"), 15)))
  flags[25] <- "3,3,2"
  writeLines(flags, path)
  expect_error(foldlm(y ~ x + b, path, chunk_rows = 10, read = list(col_types = c(b = "logical"))),
               paste("line 25, column 'b': '2' is not TRUE or FALSE, and the column is logical",
                     "\\(as given\\)"))
  # A guessed window that saw the text keeps the column as text.
  writeLines(deep, path)
  fit <- foldlm(y ~ s, path, chunk_rows = 100, read = list(col_types = c(x = "character")))
  expect_equal(nobs(fit), 400)
  expect_error(foldlm(y ~ x, path, read = list(col_types = c(z = "numeric"))),
               "col_types names columns the file does not have: z")
  expect_error(foldlm(y ~ x, path, read = list(col_types = c(x = "complex"))),
               "unknown type 'complex'")
  expect_error(foldlm(y ~ x, path, read = list(delimiter = ",")), "unknown settings: delimiter")
  truncated <- write_lines_file(c("y,x", "1,2", "3"))
  expect_error(foldlm(y ~ x, truncated), "line 3 has 1 fields, expected 2")
  open_quote <- write_lines_file(c("y,x", "1,2", "3,\"4"))
  expect_error(foldlm(y ~ x, open_quote), "quoted field opened on line 3 is never closed")
  unlink(c(path, truncated, open_quote))
})

test_that(paste("several files are partitions, and every source can be reset where it can be read",
                "again"), {
  d <- sources_data(240)
  ref <- lm(y ~ x + s, d)
  files <- vapply(1:3, function(i) {
    p <- tempfile(fileext = ".csv")
    utils::write.csv(d[(i - 1) * 80 + 1:80, ], p, row.names = FALSE)
    p
  }, "")
  expect_lm_fit(foldlm(y ~ x + s, files, chunk_rows = 30, xlev = list(s = c("F", "M"))), ref)
  semi <- vapply(1:2, function(i) {
    p <- tempfile(fileext = ".csv")
    utils::write.csv2(d[(i - 1) * 120 + 1:120, ], p, row.names = FALSE)
    p
  }, "")
  expect_lm_fit(foldlm(y ~ x + s, semi, chunk_rows = 50, xlev = list(s = c("F", "M")),
                       read = read_options(delim = ";", dec = ",")), ref)
  # update() takes the reader's settings too.
  part <- foldlm(y ~ x + s, d[1:120, ], xlev = list(s = c("F", "M")))
  expect_lm_fit(update(part, semi[2], chunk_rows = 50, read = list(dec = ",")), ref)

  rds <- tempfile()
  dir.create(rds)
  for (i in 1:3) saveRDS(d[(i - 1) * 80 + 1:80, ], file.path(rds, sprintf("part-%02d.rds", i)))
  expect_lm_fit(foldlm(y ~ x + s, rds), ref)

  # Each source read twice through reset() gives the same chunks.
  twice <- function(source) {
    on.exit(source$close())
    read_all <- function() {
      out <- list()
      while (!is.null(chunk <- source$next_chunk())) out[[length(out) + 1L]] <- chunk
      out
    }
    first <- read_all()
    source$reset()
    expect_identical(read_all(), first)
    expect_gt(length(first), 1L)
    do.call(rbind, first)
  }
  chunk_source <- tolvane:::chunk_source
  gz <- tempfile(fileext = ".csv.gz")
  con <- gzfile(gz, "w")
  utils::write.csv(d, con, row.names = FALSE)
  close(con)
  for (src in list(files[1], gz, rds, d)) {
    all <- twice(chunk_source(src, 25))
    expect_equal(nrow(all), if (identical(src, files[1])) 80 else 240)
  }
  i <- 0
  fun <- function(reset = FALSE) {
    if (reset) i <<- 0 else i <<- i + 1
    if (!reset && i <= 3) d[(i - 1) * 80 + 1:80, ]
  }
  twice(chunk_source(fun, 25))
  con <- file(files[1], "r")
  s <- chunk_source(con, 25)
  expect_s3_class(s$next_chunk(), "data.frame")
  expect_error(s$reset(), "a connection can be read once only; give the file's path")
  s$close()
  close(con)
  expect_error(chunk_source(function() NULL, 10)$reset(), "cannot be read again")
  unlink(c(files, semi, gz, rds), recursive = TRUE)
})

test_that("SQLite through a query, a table name and a dbplyr table; a result set is read once", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("DBI")
  d <- sources_data(250)
  d$g <- as.character(d$g)
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db), add = TRUE)
  DBI::dbWriteTable(db, "obs", d)
  f <- y ~ x + g + s
  levels <- list(g = c("1", "2", "3"), s = c("F", "M"))
  ref <- lm(f, d)
  expect_lm_fit(foldlm(f, db_source(db, table = "obs"), chunk_rows = 40, xlev = levels), ref)
  kept <- d[d$x > -1, ]
  query <- db_source(db, query = "SELECT * FROM obs WHERE x > -1")
  expect_lm_fit(foldlm(f, query, chunk_rows = 40, xlev = levels), lm(f, kept))
  s <- tolvane:::chunk_source(query, 60)
  n1 <- 0
  while (!is.null(chunk <- s$next_chunk())) n1 <- n1 + nrow(chunk)
  s$reset()
  n2 <- 0
  while (!is.null(chunk <- s$next_chunk())) n2 <- n2 + nrow(chunk)
  s$close()
  expect_equal(c(n1, n2), c(nrow(kept), nrow(kept)))
  if (requireNamespace("dbplyr", quietly = TRUE) && requireNamespace("dplyr", quietly = TRUE)) {
    lazy <- dplyr::filter(dplyr::tbl(db, "obs"), x > -1)
    expect_lm_fit(foldlm(f, lazy, chunk_rows = 40, xlev = levels), lm(f, kept))
  }
  res <- DBI::dbSendQuery(db, "SELECT * FROM obs")
  s <- tolvane:::chunk_source(res, 100)
  expect_s3_class(s$next_chunk(), "data.frame")
  expect_error(s$reset(), "result set already sent can be read once only")
  DBI::dbClearResult(res)
  expect_error(foldlm(f, db), "is a database connection: say what to read with db_source")
  expect_error(foldlm(f, db_source(db, query = "SELECT * FROM nowhere")), "query failed")
  expect_error(db_source(db), "give exactly one")
  # A bare name that is a table reads the table; one that is not stays a
  # query, whose failure names it.
  by_name <- db_source(db, "obs")
  expect_identical(by_name$query, db_source(db, table = "obs")$query)
  expect_lm_fit(foldlm(f, by_name, chunk_rows = 40, xlev = levels), ref)
  expect_lm_fit(foldlm(f, db_source(db, "SELECT * FROM obs"), chunk_rows = 40, xlev = levels), ref)
  expect_error(foldlm(f, db_source(db, "nosuchtable")), "query failed",
               class = "tolvane_error_source")
  # SQL that is the name of a table is still SQL.
  expect_identical(db_source(db, DBI::SQL("obs"))$query, "obs")
})

test_that("the progress bar reports rows, chunks, rate and the share of the file", {
  skip_if_not_installed("cli")
  d <- sources_data(500)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(d, path, row.names = FALSE)
  on.exit(unlink(path))
  withr_opts <- options(cli.progress_show_after = 0, cli.dynamic = FALSE,
                        cli.progress_handlers_only = "cli", cli.width = 200,
                        tolvane.progress_every_chunk = TRUE)
  on.exit(options(withr_opts), add = TRUE)
  shown <- capture.output(fit <- foldlm(y ~ x, path, chunk_rows = 100, progress = TRUE),
                          type = "message")
  text <- paste(shown, collapse = "\n")
  expect_match(text, "500 rows, 5 chunks")
  expect_match(text, "rows/s")
  expect_match(text, "100%")
  expect_lm_fit(fit, lm(y ~ x, d))
  # Off by default outside interactive sessions, and package-wide by option.
  expect_length(capture.output(fit <- foldlm(y ~ x, path, chunk_rows = 100), type = "message"), 0L)
  old <- options(tolvane.progress = TRUE)
  on.exit(options(old), add = TRUE)
  expect_match(paste(capture.output(fit <- foldlm(y ~ x, path, chunk_rows = 100), type = "message"),
                     collapse = "\n"), "500 rows, 5 chunks")
  # The bad argument is found before the file is opened.
  open_before <- showConnections()
  expect_error(foldlm(y ~ x, path, progress = "yes"), "'progress' must be TRUE or FALSE")
  expect_identical(showConnections(), open_before)
})
