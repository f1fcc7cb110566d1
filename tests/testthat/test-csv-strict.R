# Text files read exactly as read.csv and fread read them, or refused with
# the file and the line: record widths, line endings, compressed streams to
# their verified end, column types over the whole guess window, byte limits,
# pipes and odd paths.  Each fixture is small and written here.

strict_data <- function(n = 40, seed = 3) {
  set.seed(seed)
  d <- data.frame(s = sample(c("a", "b", "c"), n, TRUE), x = round(rnorm(n), 3))
  d$y <- round(1 + 2 * d$x + as.integer(factor(d$s)) + rnorm(n), 3)
  d
}

strict_csv <- function(lines, ext = ".csv") {
  path <- tempfile(fileext = ext)
  writeLines(lines, path)
  path
}

expect_same_fit <- function(fit, ref) {
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-10)
  expect_equal(nobs(fit), nobs(ref))
}

test_that(paste("every record has the header's width, or the file and line are named, at every",
                "chunk size"), {
  d <- strict_data()
  body <- sprintf("%s,%s,%s", d$s, d$x, d$y)
  # Each case: which data line is replaced, by what, and the fields it has.
  cases <- list(
    list(at = 1, line = "a,1,2,3", fields = 4),      # an extra field as the first data line
    list(at = 1, line = "a,1", fields = 2),          # a missing one
    list(at = 11, line = "some words", fields = 1),  # a text line at the start of a chunk
    list(at = 11, line = "# a comment", fields = 1), # '#' is no comment character
    list(at = 21, line = "   ", fields = 1),         # blanks are a field, not a blank line
    list(at = 40, line = "c,1,2,3,4", fields = 5)    # the last line
  )
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  for (case in cases) {
    lines <- body
    lines[case$at] <- case$line
    writeLines(c("s,x,y", lines), path)
    for (rows in c(1L, 10L, 15L)) {
      expect_error(foldlm(y ~ x, path, chunk_rows = rows),
                   sprintf("CSV file '%s': line %d has %d fields, expected 3",
                           path, case$at + 1L, case$fields), fixed = TRUE)
    }
  }
  # A '#' line of the header's width is a record, as read.csv with
  # comment.char = "" reads it; blank lines are skipped as read.csv skips them.
  lines <- body
  lines[11] <- "#b,0.5,2.5"
  writeLines(c("s,x,y", lines[1:5], "", lines[6:40], ""), path)
  ref_frame <- utils::read.csv(path, comment.char = "")
  expect_equal(nrow(ref_frame), 40L)
  for (rows in c(1L, 10L, 15L)) {
    expect_same_fit(foldlm(y ~ x + s, path, chunk_rows = rows,
                           xlev = list(s = sort(unique(ref_frame$s)))),
                    lm(y ~ x + s, ref_frame))
  }
})

test_that("LF, CRLF, CR and mixed line ends read as read.csv reads them, at every chunk size", {
  d <- strict_data()
  body <- c("s,x,y", sprintf("%s,%s,%s", d$s, d$x, d$y))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  set.seed(5)
  mixed <- sample(c("\n", "\r\n", "\r"), length(body), TRUE)
  ends <- list(lf = rep("\n", length(body)), crlf = rep("\r\n", length(body)),
               cr = rep("\r", length(body)), mixed = mixed,
               # one lone CR between two records, no final line end
               lone = c(rep("\n", 19), "\r", rep("\n", length(body) - 21), ""))
  for (name in names(ends)) {
    writeBin(charToRaw(paste0(body, ends[[name]], collapse = "")), path)
    ref_frame <- utils::read.csv(path)
    expect_equal(nrow(ref_frame), 40L, info = name)
    for (rows in c(1L, 7L, 19L, 50L)) {
      expect_same_fit(foldlm(y ~ x, path, chunk_rows = rows), lm(y ~ x, ref_frame))
    }
  }
  # Line numbers count CR, CRLF and LF alike.
  bad <- body
  bad[31] <- "a,1"
  writeBin(charToRaw(paste0(bad, mixed, collapse = "")), path)
  expect_error(foldlm(y ~ x, path, chunk_rows = 7), "line 31 has 2 fields, expected 3")
})

test_that(paste("compressed files are read to their verified end: a cut or damaged stream names",
                "the file"), {
  d <- strict_data(300)
  ref <- lm(y ~ x, d)
  plain <- tempfile(fileext = ".csv")
  on.exit(unlink(plain), add = TRUE)
  utils::write.csv(d, plain, row.names = FALSE)
  text <- readBin(plain, "raw", file.size(plain))
  for (kind in c("gzip", "bzip2", "xz")) {
    path <- tempfile(fileext = switch(kind, gzip = ".csv.gz", bzip2 = ".csv.bz2", xz = ".csv.xz"))
    on.exit(unlink(path), add = TRUE)
    whole <- memCompress(text, kind)
    if (kind == "gzip") {
      # memCompress writes zlib's format: a gzip file is written by gzfile().
      con <- gzfile(path, "wb")
      writeBin(text, con)
      close(con)
      whole <- readBin(path, "raw", file.size(path))
    }
    writeBin(whole, path)
    expect_same_fit(foldlm(y ~ x, path, chunk_rows = 40), ref)
    # Cut at several points, the trailer alone too (gzip's CRC and length).
    cuts <- unique(round(length(whole) * c(0.3, 0.6, 0.9)))
    cuts <- c(cuts, length(whole) - if (kind == "gzip") 8L else 4L, length(whole) - 1L)
    for (cut in cuts) {
      writeBin(whole[seq_len(cut)], path)
      expect_error(foldlm(y ~ x, path, chunk_rows = 40),
                   sprintf("CSV file '%s': the %s stream is (truncated|damaged)", path, kind),
                   info = sprintf("%s cut at %d of %d", kind, cut, length(whole)))
    }
    # A damaged byte in the middle.
    broken <- whole
    mid <- length(broken) %/% 2L
    broken[mid] <- as.raw(bitwXor(as.integer(broken[mid]), 0x55L))
    writeBin(broken, path)
    expect_error(foldlm(y ~ x, path, chunk_rows = 40),
                 sprintf("CSV file '%s': the %s stream is (truncated|damaged)", path, kind))
  }
  # Two gzip members one after the other are one file, as gzip reads them.
  two <- tempfile(fileext = ".csv.gz")
  on.exit(unlink(two), add = TRUE)
  half <- which(text == as.raw(10L))[150]
  con <- gzfile(two, "wb")
  writeBin(text[seq_len(half)], con)
  close(con)
  first <- readBin(two, "raw", file.size(two))
  con <- gzfile(two, "wb")
  writeBin(text[-seq_len(half)], con)
  close(con)
  writeBin(c(first, readBin(two, "raw", file.size(two))), two)
  expect_same_fit(foldlm(y ~ x, two, chunk_rows = 40), ref)
})

test_that("dates and times keep their classes as fread gives them, decided over the guess window", {
  set.seed(8)
  n <- 60
  d <- data.frame(day = format(as.Date("2020-01-01") + sort(sample(0:700, n))),
                  when = format(as.POSIXct("2021-03-01 08:00:00", tz = "UTC") +
                                  sort(sample(0:1e7, n)), "%Y-%m-%d %H:%M:%S"),
                  x = round(rnorm(n), 3))
  d$y <- round(d$x + rnorm(n) + as.integer(substr(d$day, 6, 7)) / 4, 3)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  # Each case: the columns written, the formula.
  cases <- list(
    list(cols = c("day", "when", "x", "y"), formula = y ~ months(day) + x),
    list(cols = c("day", "when", "x", "y"), formula = y ~ when + x),
    list(cols = c("day", "x", "y"), formula = y ~ day + weekdays(day)),
    list(cols = c("when", "y"), formula = y ~ as.numeric(when))
  )
  for (case in cases) {
    utils::write.csv(d[case$cols], path, row.names = FALSE)
    frame <- data.table::fread(path, data.table = FALSE)
    ref <- lm(case$formula, frame)
    for (rows in c(7L, 25L)) {
      expect_same_fit(foldlm(case$formula, path, chunk_rows = rows), ref)
    }
    source <- tolvane:::chunk_source(path, 10L)
    chunk <- source$next_chunk()
    source$close()
    expect_identical(lapply(chunk, class), lapply(frame, function(col) {
      if (is.integer(col) && !inherits(col, "Date")) "numeric" else class(col)
    }))
  }
  # A later value that is not a date is named with its line and column.
  lines <- c("day,y", sprintf("%s,%d", d$day, seq_len(n)))
  lines[46] <- "someday,3"
  writeLines(lines, path)
  expect_error(foldlm(y ~ day, path, chunk_rows = 10, read = list(guess_rows = 20)),
               "line 46, column 'day': 'someday' is not a date")
})

test_that(paste("a later value of another type is named by the file's own line and text, in small",
                "chunks and in chunks cut by size"), {
  n <- 3000
  day <- format(as.Date("2020-01-01") + (seq_len(n) * 37) %% 400)
  stamp <- format(as.POSIXct("2020-01-01", tz = "UTC") + (seq_len(n) * 7919) %% 86400 * 60,
                  "%Y-%m-%d %H:%M:%S", tz = "UTC")
  whole <- as.character(seq_len(n) %% 97)
  path <- withr::local_tempfile(fileext = ".csv")
  # Each case: the column, its values, the data row replaced and the text
  # put there (a date-time among dates turns the parser's column to
  # date-times, whose values are no longer the file's).
  cases <- list(
    list(col = "day", values = day, value = "2020-01-05 12:00:00", what = "a date"),
    list(col = "day", values = day, value = "2020-01-05T00:00", what = "a date"),
    list(col = "day", values = day, value = "someday", what = "a date"),
    list(col = "when", values = stamp, value = "soon", what = "a date and time"),
    list(col = "k", values = whole, value = "1e5x", what = "a number"))
  # Each reading: the settings, with the guess window well before the row.
  readings <- list(
    rows = list(chunk_rows = 7L, read = read_options(guess_rows = 5)),
    more_rows = list(chunk_rows = 1000L, read = read_options(guess_rows = 1000)),
    by_size = list(read = read_options(guess_rows = 50, guess_bytes = 1000, chunk_bytes = 1500)))
  for (case in cases) {
    for (row in c(10, 2801)) {
      values <- case$values
      values[row] <- case$value
      # A column the model does not read stands before the one at fault.
      lines <- c(sprintf("y,unused,x,%s", case$col),
                 sprintf("%d,u%d,%d,%s", seq_len(n) %% 13, seq_len(n) %% 5, seq_len(n) %% 11,
                         values))
      writeLines(lines, path)
      f <- stats::as.formula(sprintf("y ~ x + %s", case$col))
      for (name in names(readings)) {
        if (row == 10 && name != "rows") next  # inside the other readings' guess window
        args <- c(list(f, path), readings[[name]])
        err <- tryCatch(do.call(foldlm, args), error = identity)
        label <- sprintf("%s = '%s' on data row %d, %s", case$col, case$value, row, name)
        expect_true(inherits(err, "tolvane_error_data"), label = label)
        # The header is line 1: data row k is line k + 1.
        expect_match(if (inherits(err, "error")) conditionMessage(err) else "(no error)",
                     sprintf("line %d, column '%s': '%s' is not %s", row + 1, case$col,
                             case$value, case$what), fixed = TRUE, label = label)
      }
    }
  }
  # Quoted fields holding line breaks before the value, with CRLF line
  # ends: the line is the file's, as readLines() counts it.
  values <- day
  values[2801] <- "2020-01-05 12:00:00"
  note <- ifelse(seq_len(n) %% 500 == 0, "\"two\nlines\"", "plain")
  lines <- c("y,note,x,day",
             sprintf("%d,%s,%d,%s", seq_len(n) %% 13, note, seq_len(n) %% 11, values))
  writeBin(charToRaw(paste0(paste(lines, collapse = "\r\n"), "\r\n")), path)
  line <- grep("12:00:00", readLines(path))
  expect_equal(line, 2807L)
  for (name in names(readings)) {
    err <- tryCatch(do.call(foldlm, c(list(y ~ x + day, path), readings[[name]])), error = identity)
    expect_match(conditionMessage(err),
                 sprintf("line %d, column 'day': '2020-01-05 12:00:00'", line),
                 fixed = TRUE, label = name)
  }
})

test_that("a ';' file takes its decimal mark from the whole guess window", {
  d <- strict_data(60)
  d$x[1:30] <- round(d$x[1:30])
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  # Each case: the writer's decimal mark; the first 30 rows hold whole numbers only.
  for (mark in c(".", ",")) {
    utils::write.table(d, path, sep = ";", dec = mark, row.names = FALSE)
    frame <- utils::read.table(path, sep = ";", dec = mark, header = TRUE)
    expect_true(is.numeric(frame$x))
    for (rows in c(10L, 60L)) {
      expect_same_fit(foldlm(y ~ x, path, chunk_rows = rows), lm(y ~ x, frame))
    }
  }
})

test_that(paste("records and the guess window are bounded in bytes; the error names where the",
                "record began"), {
  d <- strict_data(200)
  body <- c("s,x,y", sprintf("%s,%s,%s", d$s, d$x, d$y))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  # A quote opened and never closed: named where it opened, before the rest
  # of the file (here 100 kB) is read.
  runaway <- c(body, rep(body[-1], 30))
  runaway[6] <- "\"a,1,2"
  writeLines(runaway, path)
  expect_error(foldlm(y ~ x, path, chunk_rows = 10, read = list(record_bytes = 1000)),
               "a quoted field opened on line 6 runs on for more than 1000 bytes")
  expect_error(foldlm(y ~ x, path, chunk_rows = 10),
               "quoted field opened on line 6 is never closed")
  # A long line.
  long <- body
  long[150] <- paste0("a,1,", strrep("9", 5000))
  writeLines(long, path)
  expect_error(foldlm(y ~ x, path, chunk_rows = 10, read = list(record_bytes = 1000)),
               "the record that begins on line 150 is longer than 1000 bytes")
  # Two stray quotes inside unquoted fields join no lines: read as fread reads them.
  stray <- body
  stray[4] <- sub("^.", "a\"b", stray[4])
  stray[180] <- sub("^.", "c\"d", stray[180])
  writeLines(stray, path)
  frame <- data.table::fread(path, data.table = FALSE)
  expect_equal(nrow(frame), 200L)
  for (rows in c(10L, 200L)) {
    expect_same_fit(foldlm(y ~ x + s, path, chunk_rows = rows,
                           xlev = list(s = sort(unique(frame$s)))), lm(y ~ x + s, frame))
  }
  # The guess window ends at its byte limit: a value after it that does not
  # fit the guessed type is named.
  late <- body
  late[120] <- "a,seven,3"
  writeLines(late, path)
  expect_equal(nobs(foldlm(y ~ s, path, chunk_rows = 10)), 200)
  expect_error(foldlm(y ~ x, path, chunk_rows = 10, read = list(guess_bytes = 500)),
               "line 120, column 'x': 'seven' is not a number")
  expect_error(read_options(record_bytes = 0), "'record_bytes' must be one positive number")
  expect_error(read_options(guess_bytes = NA), "'guess_bytes' must be one positive number")
  expect_error(read_options(chunk_bytes = -1), "'chunk_bytes' must be one positive number")
  if (file.exists("/dev/zero")) {
    expect_error(foldlm(y ~ x, "/dev/zero"), "line 1 holds a NUL byte")
  }
})

test_that("column names are kept as the file has them; quotes other than '\"' count lines right", {
  set.seed(4)
  d <- data.frame(`my var` = round(rnorm(30), 3), `2nd` = round(rnorm(30), 3), check.names = FALSE)
  d$y <- round(d$`my var` - d$`2nd` + rnorm(30), 3)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(d, path, row.names = FALSE)
  frame <- data.table::fread(path, data.table = FALSE)
  f <- y ~ `my var` + `2nd`
  expect_same_fit(foldlm(f, path, chunk_rows = 7), lm(f, frame))
  # Single quotes: a '"' inside a field is an ordinary byte, and a quoted
  # line break counts as a line.
  lines <- c("s,x,y", sprintf("'t%d',%d,%d", 1:30, 1:30, (1:30) * 2))
  lines[3] <- "'it\"s',2,4"
  lines[5] <- "'two\nlines',4,8"
  lines[21] <- "'u',seven,40"
  writeLines(lines, path)
  expect_error(foldlm(y ~ x, path, chunk_rows = 5, read = list(quote = "'", guess_rows = 10)),
               "line 22, column 'x': 'seven' is not a number")
  # Text in the response within the guess window is named where it is.
  lines <- c("x,y", sprintf("%d,%d", 1:30, (1:30) * 2))
  lines[8] <- "7,none"
  writeLines(lines, path)
  expect_error(foldlm(y ~ x, path, chunk_rows = 10), "line 8, column 'y': 'none' is not a number")
})

test_that("a FIFO or pipe is read once as a stream; 'stdin' is a file of that name", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("mkfifo")))
  d <- strict_data(120)
  plain <- tempfile(fileext = ".csv")
  utils::write.csv(d, plain, row.names = FALSE)
  ref_frame <- utils::read.csv(plain)
  fifo <- tempfile()
  on.exit(unlink(c(plain, fifo)), add = TRUE)
  feed <- function() {
    unlink(fifo)
    system2("mkfifo", fifo)
    system(sprintf("cat %s > %s &", shQuote(plain), shQuote(fifo)))
  }
  feed()
  expect_same_fit(foldlm(y ~ x, fifo, chunk_rows = 25), lm(y ~ x, ref_frame))
  feed()
  source <- tolvane:::chunk_source(fifo, 25L)
  rows <- 0
  while (!is.null(chunk <- source$next_chunk())) rows <- rows + nrow(chunk)
  expect_equal(rows, 120)
  expect_error(source$reset(),
               "is a pipe or device, read once as a stream: it cannot be read again")
  source$close()
  # foldglm caches the one pass it can read.
  feed()
  fit <- foldglm(y ~ x, fifo, family = gaussian(), chunk_rows = 25, cache = TRUE)
  expect_equal(coef(fit), coef(glm(y ~ x, gaussian(), ref_frame)), tolerance = 1e-8)
  # A file named stdin in the working directory is that file.
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file.copy(plain, file.path(dir, "stdin"))
  fit <- withr::with_dir(dir, foldlm(y ~ x, "stdin", chunk_rows = 25))
  expect_same_fit(fit, lm(y ~ x, ref_frame))
  # /dev/stdin of another R process is the stream it was given.
  skip_if_not(file.exists("/dev/stdin"))
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  lib <- c(dirname(find.package("tolvane")), .libPaths())
  writeLines(c(sprintf(".libPaths(%s)", deparse1(lib)), "library(tolvane)",
               sprintf("saveRDS(coef(foldlm(y ~ x, '/dev/stdin', chunk_rows = 25)), %s)",
                       deparse(out))), script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdin = plain, stdout = FALSE,
          stderr = FALSE)
  expect_true(file.exists(out))
  expect_equal(readRDS(out), coef(lm(y ~ x, ref_frame)), tolerance = 1e-10)
})

test_that("zip archives that are empty or hold several files are named with what is wrong", {
  skip_if(!nzchar(Sys.which("zip")))
  d <- strict_data(20)
  a <- tempfile(fileext = ".csv")
  b <- tempfile(fileext = ".csv")
  utils::write.csv(d, a, row.names = FALSE)
  utils::write.csv(d, b, row.names = FALSE)
  many <- tempfile(fileext = ".zip")
  empty <- tempfile(fileext = ".zip")
  on.exit(unlink(c(a, b, many, empty)))
  utils::zip(many, c(a, b), flags = "-qj")
  expect_error(foldlm(y ~ x, many), sprintf("CSV file '%s' is a zip archive of 2 files", many),
               fixed = TRUE)
  # The smallest zip file: its end record alone.
  writeBin(as.raw(c(0x50, 0x4b, 0x05, 0x06, rep(0, 18))), empty)
  expect_error(foldlm(y ~ x, empty), sprintf("CSV file '%s' is an empty zip archive", empty),
               fixed = TRUE)
})

test_that("the framing pass cuts the same records wherever the bytes read are split", {
  frame <- function(head, tail, k, end, ncol = 3L, cut = Inf) {
    out <- .Call(tolvane:::C_tolvane_csv_frame, head, tail, as.integer(k), 34L, end, NULL,
                 44L, ncol, 1e6, as.double(cut))
    list(bytes = out[[1L]], info = out[[2L]], rest = out[[3L]])
  }
  # Each text: quotes doubled and holding line ends, CRLF and lone CR ends,
  # blank lines, a record without a final line end, a width error.
  texts <- c("a,\"b\"\"c\",1\r\nd,\"e\r\nf\",2\r\rg,h,3\n\nx,\"\"\"\",4\ry,z,5",
             "1,2,3\r\n\r\n4,\"5,\"\"6\",7\r8,9,10\n",
             "1,2,3\n4,\"x\ny\",6\n7,8\n9,9,9\n")
  for (text in texts) {
    bytes <- charToRaw(text)
    # A cut by size (cut) ends after the first record that reaches it.
    for (k in c(1L, 2L, 100L)) for (end in c(TRUE, FALSE)) for (cut in c(Inf, 1, 9, 14)) {
      whole <- frame(bytes, raw(0), k, end, cut = cut)
      for (at in seq_len(length(bytes) - 1L)) {
        split <- frame(bytes[seq_len(at)], bytes[-seq_len(at)], k, end, cut = cut)
        expect_identical(split, whole, info = sprintf("%s | split at %d, k = %d, cut = %g",
                                                      text, at, k, cut))
      }
    }
  }
  # By size: each cut is the shortest run of whole records of at least that
  # many bytes, the same records as cutting them one by one.
  text <- charToRaw("1,2,3\n44,55,66\n7,8,9\n10,11,12\n")
  ends <- cumsum(c(6, 9, 6, 9))
  for (cut in c(1, 6, 7, 15, 16, 100)) {
    got <- frame(text, raw(0), 100L, TRUE, cut = cut)
    want <- ends[which(ends >= cut)[1L]]
    if (is.na(want)) want <- 30
    expect_equal(got$info[1L], want, info = sprintf("cut = %g", cut))
    expect_equal(got$info[2L], which(ends == want))
  }
  # The records of the first text as read.csv reads them (CR, CRLF, quoted line ends).
  cut <- frame(charToRaw(texts[1]), raw(0), 100L, TRUE)
  expect_equal(cut$info[2L], 5)
  expect_equal(cut$info[3L], 8)
})

test_that("a fit parses only the columns its model reads, and later passes read the others", {
  set.seed(9)
  n <- 60
  d <- data.frame(note = sample(c("ok", "seven", "x y"), n, TRUE), x = round(rnorm(n), 3),
                  w = round(runif(n, 1, 2), 2), firm = sample(1:6, n, TRUE),
                  g = sample(c("a", "b"), n, TRUE), z = round(rnorm(n), 3))
  d$y <- round(d$x + (d$g == "b") + rnorm(n), 3)
  d$note[45] <- "12"  # a number among text in a column no model reads
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(d, path, row.names = FALSE)
  frame <- utils::read.csv(path)
  # Each case: the call's formula, weights and subset (the columns they read).
  wt <- ~ w  # weights named through a variable holding the formula
  cases <- list(
    list(formula = y ~ x + g, weights = NULL, subset = NULL),
    list(formula = y ~ log(z + 5) + x, weights = ~ w, subset = NULL),
    list(formula = y ~ x, weights = quote(wt), subset = NULL),
    list(formula = y ~ ., weights = NULL, subset = NULL),
    list(formula = y ~ x, weights = NULL, subset = quote(z > -1))
  )
  for (case in cases) {
    w_ref <- if (!is.null(case$weights)) quote(w)
    ref <- eval(bquote(lm(.(case$formula), frame, weights = .(w_ref), subset = .(case$subset))))
    fit <- eval(bquote(foldlm(.(case$formula), path, chunk_rows = 13,
                              weights = .(case$weights), subset = .(case$subset))))
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
    expect_equal(nobs(fit), nobs(ref))
  }
  # A clustered covariance reads the cluster column the fit did not.
  skip_if_not_installed("sandwich")
  fit <- foldlm(y ~ x + g, path, chunk_rows = 13)
  expect_equal(unname(vcov(fit, cluster = ~ firm, data = path)),
               unname(sandwich::vcovCL(lm(y ~ x + g, frame), cluster = ~ firm, type = "HC1")),
               tolerance = 1e-10)
})

test_that(paste("chunks cut by size hold whole records and fit as chunks of rows do, on any count",
                "of threads"), {
  d <- strict_data(300)
  frame <- d
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  lines <- c("s,x,y", sprintf("%s,%s,%s", d$s, d$x, d$y))
  writeLines(lines, path)
  ref <- lm(y ~ x + s, frame)
  # Without chunk_rows the file is cut by size: chunk_bytes of whole records.
  for (threads in c(1L, 2L)) {
    fit <- foldlm(y ~ x + s, path, read = list(chunk_bytes = 200), threads = threads)
    expect_same_fit(fit, ref)
    expect_identical(fit$xlevels, ref$xlevels)
    expect_gt(fit$chunks, 15)
  }
  expect_equal(coef(foldlm(y ~ x + s, path, read = list(chunk_bytes = 200))),
               coef(foldlm(y ~ x + s, path, chunk_rows = 7L)), tolerance = 1e-12)
  # Each chunk: the shortest run of whole records of at least chunk_bytes
  # bytes (the last of the file, and the last of the 50 records whose types
  # are guessed, may be shorter), the lines in order, none left out.
  read <- list(chunk_by_bytes = TRUE, chunk_bytes = 200, guess_rows = 50)
  source <- tolvane:::chunk_source(path, 25000L, read)
  next_line <- 2
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    span <- as.numeric(regmatches(source$where(), regexec("lines ([0-9]+)-([0-9]+)",
                                                          source$where()))[[1L]][2:3])
    expect_equal(span[1L], next_line)
    expect_equal(nrow(chunk), span[2L] - span[1L] + 1)
    bytes <- nchar(lines[span[1L]:span[2L]]) + 1
    if (!span[2L] %in% c(51, length(lines))) {
      expect_gte(sum(bytes), 200)
      expect_lt(sum(bytes) - bytes[length(bytes)], 200)
    }
    next_line <- span[2L] + 1
  }
  source$close()
  expect_equal(next_line, length(lines) + 1)
  # The types come from the same window however the file is chunked: a text
  # value after the first 100 records (or 600 bytes) is named in every case.
  lines[162] <- "a,seven,3"
  writeLines(lines, path)
  for (guess in list(list(guess_rows = 100), list(guess_bytes = 600))) {
    for (rows in list(7L, 30L, 100L, 1000L, NULL)) for (size in c(200, 1e6)) {
      call <- if (is.null(rows)) {
        quote(foldlm(y ~ x + s, path, read = c(guess, list(chunk_bytes = size))))
      } else {
        quote(foldlm(y ~ x + s, path, chunk_rows = rows, read = c(guess, list(chunk_bytes = size))))
      }
      expect_error(eval(call), "line 162, column 'x': 'seven' is not a number",
                   info = sprintf("%s, rows %s, size %g", names(guess), format(rows), size))
    }
  }
})

test_that(paste("the default chunk size follows the parse threads and the file's size; quoted line",
                "breaks cut nowhere"), {
  # Some 40 MB of records: more than one chunk at the largest default (32
  # MiB on eight threads or more), several at the smallest (8 MiB).
  n <- 800000L
  set.seed(11)
  d <- data.frame(x1 = round(rnorm(n), 6), x2 = round(runif(n), 6),
                  s = sample(c("plain", "with, comma", "two\nlines", strrep("long text ", 6)),
                             n, TRUE))
  d$y <- round(1 + 2 * d$x1 - d$x2 + (d$s == "two\nlines") + rnorm(n), 6)
  path <- tempfile(fileext = ".csv")
  gz <- paste0(path, ".gz")
  head_path <- tempfile(fileext = ".csv")
  on.exit(unlink(c(path, gz, head_path)))
  data.table::fwrite(d, path, quote = TRUE)
  data.table::fwrite(d, gz, quote = TRUE, compress = "gzip")
  frame <- data.table::fread(path, data.table = FALSE)
  expect_identical(frame$s, d$s)
  ref <- lm(y ~ x1 + x2 + s, frame)
  # The bytes of records after the guess window (the header and 1000 records).
  read <- list(guess_rows = 1000)
  data.table::fwrite(d[1:1000, ], head_path, quote = TRUE)
  rest <- file.size(path) - file.size(head_path)
  longest <- max(nchar(d$s)) + 60
  # Each chunk after the window ends with the first record that brings it
  # to the size, so it holds at least the size and less than the size and
  # one record more (the last may be shorter).
  expect_chunks <- function(fit, size, info) {
    after <- fit$chunks - 1
    info <- sprintf("%s: %g chunks of %g MiB for %g bytes", info, after, size / 2^20, rest)
    expect_lte(after, ceiling(rest / size), label = info)
    expect_gt(after, floor(rest / (size + longest)) - 1, label = info)
  }
  # A compressed file's size is not known before it is read: 4 MiB a
  # thread, from 8 to 32 MiB.  A plain file's chunk is also at most an
  # eighth of the file (never under 8 MiB): 8 MiB here, whatever the threads.
  for (threads in c(1L, 2L, 4L, 8L)) {
    fit <- foldlm(y ~ x1 + x2 + s, gz, read = read, threads = threads)
    expect_same_fit(fit, ref)
    expect_identical(fit$xlevels, ref$xlevels)
    expect_chunks(fit, c(8, 8, 16, 32)[match(threads, c(1L, 2L, 4L, 8L))] * 2^20,
                  sprintf("compressed, %d threads", threads))
    fit <- foldlm(y ~ x1 + x2 + s, path, read = read, threads = threads)
    expect_same_fit(fit, ref)
    expect_chunks(fit, 8 * 2^20, sprintf("plain, %d threads", threads))
  }
  # A size the caller gives is used whatever the threads and the file.
  fit <- foldlm(y ~ x1 + x2 + s, path, read = c(read, list(chunk_bytes = 4 * 2^20)), threads = 8L)
  expect_same_fit(fit, ref)
  expect_chunks(fit, 4 * 2^20, "4 MiB given")
  expect_null(read_options()$chunk_bytes)
})

test_that("a file read ahead on the native reader's thread gives what reading in R gives", {
  d <- strict_data(120)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  # A column the model does not read makes the file longer than the bytes
  # read in R for the header and the types (64 KiB), so that the native
  # reader cuts all the records after the first three (the types' window).
  pad <- strrep("p", 600)
  plain <- c("s,x,y,pad", sprintf("%s,%s,%s,%s", d$s, d$x, d$y, pad))
  quoted <- c("s,x,y,pad", sprintf("\"%s\nline\",%s,%s,%s", d$s, d$x, d$y, pad))
  # Each case: the file's bytes.
  texts <- list(
    lf = paste0(paste(plain, collapse = "\n"), "\n"),
    crlf = paste0(paste(plain, collapse = "\r\n"), "\r\n"),
    cr_no_final_end = paste(plain, collapse = "\r"),
    blank_lines = paste0(paste(append(plain, c("", ""), 60), collapse = "\n"), "\n\n"),
    quoted_line_ends = paste0(paste(quoted, collapse = "\n"), "\n"),
    width = paste0(paste(replace(plain, 90, "a,1,p"), collapse = "\n"), "\n"),
    nul = paste0(paste(replace(plain, 100, "a,1\001,2,p"), collapse = "\n"), "\n"),
    not_a_number = paste0(paste(replace(plain, 77, "a,seven,2,p"), collapse = "\n"), "\n"),
    open_quote = paste0(paste(c(plain, "\"a,1,2,p"), collapse = "\n"), "\n"),
    long_record = paste0(paste(replace(plain, 66, sprintf("a,1,2,%s", strrep("1", 3000))),
                               collapse = "\n"), "\n"))
  result <- function(rows, ahead) {
    old <- options(tolvane.read_ahead = ahead)
    on.exit(options(old))
    read <- list(guess_rows = 3, chunk_bytes = 1000, record_bytes = 2000)
    tryCatch({
      fit <- if (is.null(rows)) foldlm(y ~ x + s, path, read = read)
             else foldlm(y ~ x + s, path, chunk_rows = rows, read = read)
      list(coef = coef(fit), nobs = nobs(fit), chunks = fit$chunks)
    }, tolvane_error = function(e) conditionMessage(e))
  }
  for (name in names(texts)) {
    bytes <- charToRaw(texts[[name]])
    if (name == "nul") bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    for (rows in list(1L, 7L, NULL)) {
      native <- result(rows, TRUE)
      expect_identical(native, result(rows, FALSE),
                       info = sprintf("%s, chunk_rows %s", name, format(rows)))
      if (name %in% c("lf", "crlf", "cr_no_final_end", "blank_lines", "quoted_line_ends")) {
        ref <- lm(y ~ x + s, utils::read.csv(path))
        expect_equal(native$coef, coef(ref), tolerance = 1e-10)
        expect_equal(native$nobs, 120)
      } else {
        expect_type(native, "character")
      }
    }
  }
  # The messages name the lines, as reading in R does.
  messages <- c(width = "line 90 has 3 fields, expected 4", nul = "line 100 holds a NUL byte",
                not_a_number = "line 77, column 'x': 'seven' is not a number",
                open_quote = "a quoted field opened on line 122 is never closed",
                long_record = "the record that begins on line 66 is longer than 2000 bytes")
  for (name in names(messages)) {
    bytes <- charToRaw(texts[[name]])
    if (name == "nul") bytes[bytes == as.raw(1)] <- as.raw(0)
    writeBin(bytes, path)
    expect_match(result(7L, TRUE), messages[[name]], fixed = TRUE)
    expect_match(result(NULL, TRUE), messages[[name]], fixed = TRUE)
  }
  # The native reader is the one reading these files; a source closed half
  # way stops it and leaves no chunk file.
  writeBin(charToRaw(texts$lf), path)
  before <- list.files(tempdir(), pattern = "^tolvane-chunk-")
  source <- tolvane:::csv_source(path, 10L, tolvane:::check_read_options(list(guess_rows = 3)))
  for (i in 1:3) expect_s3_class(source$next_chunk(), "data.frame")
  expect_true(source$reading_ahead())
  source$close()
  expect_identical(list.files(tempdir(), pattern = "^tolvane-chunk-"), before)
})

# A file of `n` records whose model columns (s, x, y) sit among columns no
# model reads (a long pad first, so that the file outgrows what is read in
# R for the header and the types, and the native reader cuts the rest),
# with fields of many lengths so that they fall across the framing pass's
# sixteen-byte steps at every offset.  quoted: rows whose unread `note`
# field is quoted and holds the delimiter, a doubled quote or a line break
# (their chunks are written whole), and whose `s` is quoted after blanks;
# blanks: rows whose fields read have blanks around them.
hostile_lines <- function(n = 400, quoted = integer(), blanks = integer(), seed = 11) {
  set.seed(seed)
  d <- strict_data(n, seed)
  pad <- vapply(sample(60:140, n, TRUE), function(k) strrep("p", k), "")
  note <- vapply(sample(0:23, n, TRUE), function(k) strrep("n", k), "")
  tricky <- c("\"a,b\"", "\"say \"\"hi\"\"\"", "\"two\nlines\"", "  \"x\r\ny\"")
  note[quoted] <- rep_len(tricky, length(quoted))
  s <- d$s
  x <- as.character(d$x)
  s[blanks] <- sprintf("  %s ", s[blanks])
  x[blanks] <- sprintf(" %s  ", x[blanks])
  s[quoted] <- sprintf("  \"%s\"", s[quoted])
  z <- vapply(sample(1:19, n, TRUE), function(k) substr("1234567890123456789", 1, k), "")
  c("pad,s,x,note,y,z", sprintf("%s,%s,%s,%s,%s,%s", pad, s, x, note, d$y, z))
}

test_that("chunks read ahead with the read fields alone fit as read.csv and lm on the whole file", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  lines <- hostile_lines(quoted = c(150:154, 390), blanks = c(5, 77, 200:210, 399))
  lf <- paste0(paste(lines, collapse = "\n"), "\n")
  # Each case: the file's bytes.
  texts <- list(
    lf = lf,
    crlf = paste0(paste(lines, collapse = "\r\n"), "\r\n"),
    cr_no_final_end = paste(lines, collapse = "\r"),
    blank_lines = paste0(paste(append(append(lines, c("", ""), 100), "", 300), collapse = "\n"),
                         "\n\n"),
    no_quotes = paste0(paste(hostile_lines(blanks = 3:9), collapse = "\n"), "\n"),
    # Some rows' y empty: missing, and left out as lm leaves them out.
    empty_fields = paste0(paste(replace(lines, c(10, 200:220), sub(",([^,]*),([^,]*)$", ",,\\2",
                                                                  lines[c(10, 200:220)])),
                                collapse = "\n"), "\n"))
  result <- function(rows, size, ahead) {
    old <- options(tolvane.read_ahead = ahead)
    on.exit(options(old))
    read <- list(guess_rows = 3, chunk_bytes = size)
    fit <- if (is.null(rows)) foldlm(y ~ x + s, path, read = read)
           else foldlm(y ~ x + s, path, chunk_rows = rows, read = read)
    list(coef = coef(fit), se = sqrt(diag(vcov(fit))), nobs = nobs(fit), chunks = fit$chunks)
  }
  for (name in names(texts)) {
    writeBin(charToRaw(texts[[name]]), path)
    frame <- utils::read.csv(path, strip.white = TRUE)
    expect_equal(nrow(frame), 400L, info = name)
    expect_identical(sum(is.na(frame$y)), if (name == "empty_fields") 22L else 0L)
    ref <- lm(y ~ x + s, frame)
    for (rows in list(NULL, 7L)) for (size in c(300, 5000, 1e6)) {
      info <- sprintf("%s, chunk_rows %s, chunk_bytes %g", name, format(rows), size)
      native <- result(rows, size, TRUE)
      expect_equal(native$coef, coef(ref), tolerance = 1e-10, info = info)
      expect_equal(unname(native$se), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-10,
                   info = info)
      expect_equal(native$nobs, nobs(ref), info = info)
      # Read in R, the records are parsed whole, in the same chunks.
      expect_identical(native, result(rows, size, FALSE), info = info)
    }
  }
  # Cut by size, a chunk is chunk_bytes of the fields read: far fewer
  # chunks than the file's bytes over chunk_bytes.
  writeBin(charToRaw(texts$no_quotes), path)
  expect_lt(result(NULL, 2000, TRUE)$chunks, file.size(path) / 2000 / 3)
  # A chunk of more than the 1 MiB written at a time whose quote comes late:
  # the part written is dropped and the chunk written whole.
  big <- hostile_lines(6000, quoted = 5900, seed = 12)
  # Labels of 200 bytes, so that the fields read pass 1 MiB before the quote.
  big[-1] <- sub("^([^,]*),([abc]),", "\\1,\\2\\2\\2\\2,", big[-1])
  big[-1] <- sub("^([^,]*),([abc]{4}),", paste0("\\1,", strrep("\\2", 50), ","), big[-1])
  writeBin(charToRaw(paste0(paste(big, collapse = "\n"), "\n")), path)
  ref <- lm(y ~ x + s, utils::read.csv(path, strip.white = TRUE))
  native <- result(NULL, 1e7, TRUE)
  expect_equal(native$coef, coef(ref), tolerance = 1e-10)
  expect_equal(native$nobs, 6000)
  expect_identical(native, result(NULL, 1e7, FALSE))
  # The errors name the file's lines, counted over the line breaks of the
  # quoted fields no model reads, on either side of a chunk's edge.
  lines[300] <- "p,a,1,n,2"
  lines[380] <- "p,a,seven,n,2,3"
  for (at in c(300, 380)) {
    bad <- if (at == 300) lines else replace(lines, 300, lines[299])
    writeBin(charToRaw(paste0(paste(bad, collapse = "\n"), "\n")), path)
    # Records 150:154 hold two quoted line breaks (LF, CRLF).
    line <- at + 2
    msg <- if (at == 300) sprintf("line %d has 5 fields, expected 6", line)
           else sprintf("line %d, column 'x': 'seven' is not a number", line)
    for (rows in list(NULL, 1L, 7L, 299L)) for (size in c(300, 1e6)) {
      read <- list(guess_rows = 3, chunk_bytes = size)
      call <- if (is.null(rows)) quote(foldlm(y ~ x + s, path, read = read))
              else quote(foldlm(y ~ x + s, path, chunk_rows = rows, read = read))
      expect_error(eval(call), msg, fixed = TRUE,
                   info = sprintf("line %d, rows %s, size %g", at, format(rows), size))
    }
  }
})

test_that("the read fields' share of the records is what writing them alone takes", {
  share <- function(text, keep, ncol = 6L) {
    .Call(tolvane:::C_tolvane_csv_kept_share, charToRaw(text), 34L, 44L, ncol, as.integer(keep))
  }
  # The fields kept, joined by the delimiter, one LF per line end (blank
  # lines kept), the record after the last LF left out.
  alone <- function(lines, keep) {
    out <- vapply(lines, function(l) {
      if (!nzchar(l)) return("")
      paste(strsplit(paste0(l, ","), ",", fixed = TRUE)[[1L]][keep], collapse = ",")
    }, "")
    sum(nchar(out) + 1)
  }
  lines <- hostile_lines(60)
  for (keep in list(2:3, c(2L, 3L, 5L), c(1L, 6L), c(2L, 4L, 6L), 5:6)) {
    for (end in c("\n", "\r\n", "\r\n\n")) {
      text <- paste0(paste(lines, collapse = end), end, "partial,record")
      bytes <- nchar(text) - nchar("partial,record")
      # CRLF then LF: a blank line after each record, written as one LF.
      blank <- if (end == "\r\n\n") length(lines) else 0
      expect_identical(share(text, keep), (alone(lines, keep) + blank) / bytes,
                       info = sprintf("keep %s, end %s", paste(keep, collapse = " "),
                                      deparse(end)))
    }
  }
  # Empty fields are fields.
  expect_identical(share(",,,,,\n1,,,,,2\n", c(1L, 6L)), 6 / 14)
  # A quote byte anywhere, or a record of another width: no share.
  expect_null(share(paste0(paste(lines, collapse = "\n"), "\n1,\"a\",2,3,4,5\n"), 2:3))
  expect_null(share("1,2,3,4,5,6\n1,2,3\n", 2:3))
  expect_null(share("1,2,3,4,5,6\n1,2,3,4,5,6,7\n", c(2L, 6L)))
  expect_error(share("1,2\n", c(2L, 1L), 2L), "increasing field numbers")
})
