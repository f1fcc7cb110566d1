# Factors read from text files: a column given as a factor in col_types, or
# named in xlev, is a factor whatever its labels look like, with the levels
# of all its rows, whatever the chunk size; lm on read.csv's frame with that
# column a factor is the reference.

test_that("col_types factor gives lm's levels, baseline and coefficients at every chunk size", {
  set.seed(12)
  n <- 90
  # Sorted so that the first chunks hold only the later levels.
  d <- data.frame(g = sort(sample(c(2L, 3L, 10L, 1L), n, TRUE), decreasing = TRUE),
                  h = sample(c("b", "a", "c"), n, TRUE), x = round(rnorm(n), 3))
  d$y <- round(d$x + d$g / 3 + rnorm(n), 3)
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(d, path, row.names = FALSE)
  # Each case: the columns given as factors, the formula.
  cases <- list(
    list(types = c(g = "factor"), formula = y ~ x + g),
    list(types = c(g = "factor", h = "factor"), formula = y ~ g * h),
    list(types = c(h = "factor"), formula = y ~ x + h)
  )
  for (case in cases) {
    classes <- stats::setNames(rep("factor", length(case$types)), names(case$types))
    ref <- lm(case$formula, utils::read.csv(path, colClasses = classes))
    for (rows in c(5L, 17L, 90L)) {
      fit <- foldlm(case$formula, path, chunk_rows = rows,
                    read = read_options(col_types = case$types))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
      expect_equal(nobs(fit), nobs(ref))
    }
  }
})

test_that("a factor with number-like labels named in xlev or col_types is read as a factor", {
  skip_if_not_installed("AER")
  cig <- get(utils::data("CigarettesSW", package = "AER", envir = environment()))
  cig <- cig[order(cig$year, decreasing = TRUE), c("state", "year", "packs", "price", "income")]
  # Each case: data, the formula, the factor named, and how it is named.
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  cases <- list(
    list(data = cig, formula = log(packs) ~ log(price) + year, col = "year", by = "xlev"),
    list(data = cig, formula = log(packs) ~ log(price) + year, col = "year", by = "col_types"),
    list(data = datasets::npk, formula = yield ~ block + N * P, col = "block", by = "xlev"),
    list(data = datasets::npk[24:1, ], formula = yield ~ block + N, col = "block", by = "col_types")
  )
  for (case in cases) {
    utils::write.csv(case$data, path, row.names = FALSE)
    frame <- utils::read.csv(path)
    frame[[case$col]] <- factor(frame[[case$col]])
    levels <- stats::setNames(list(levels(frame[[case$col]])), case$col)
    # N and P of npk are 0/1 labels: factors in the reference, given in xlev here.
    others <- setdiff(intersect(c("N", "P"), all.vars(case$formula)), case$col)
    for (v in others) frame[[v]] <- factor(frame[[v]])
    xlev <- c(if (case$by == "xlev") levels, lapply(frame[others], levels))
    read <- if (case$by == "col_types") {
      read_options(col_types = stats::setNames("factor", case$col))
    }
    ref <- lm(case$formula, frame)
    for (rows in c(6L, 40L)) {
      fit <- expect_silent(foldlm(case$formula, path, chunk_rows = rows,
                                  xlev = if (length(xlev)) xlev, read = read))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
      expect_equal(nobs(fit), nobs(ref))
    }
  }
  # update() reads the new rows as the fit read its own.
  first <- tempfile(fileext = ".csv")
  second <- tempfile(fileext = ".csv")
  on.exit(unlink(c(first, second)), add = TRUE)
  utils::write.csv(cig[1:60, ], first, row.names = FALSE)
  utils::write.csv(cig[61:96, ], second, row.names = FALSE)
  f <- log(packs) ~ log(price) + year
  fit <- update(foldlm(f, first, chunk_rows = 25, xlev = list(year = c("1985", "1995"))), second)
  frame <- rbind(utils::read.csv(first), utils::read.csv(second))
  frame$year <- factor(frame$year)
  expect_equal(coef(fit), coef(lm(f, frame)), tolerance = 1e-10)
  expect_equal(nobs(fit), 96)
})

test_that(paste("factors of known levels read ahead as their codes fit as lm on read.csv, and a",
                "field that is no level reads as text and is named as before"), {
  skip_if_not_installed("carData")
  sal <- get(utils::data("Salaries", package = "carData", envir = environment()))
  # Five copies in another order each, so that the file outgrows what is
  # read in R for the header and the types and the native reader cuts the
  # rest; a pad no model reads between the columns read.
  set.seed(5)
  d <- do.call(rbind, lapply(1:5, function(k) sal[sample(nrow(sal)), ]))
  d$pad <- vapply(sample(5:40, nrow(d), TRUE), function(k) strrep("p", k), "")
  d <- d[c("rank", "pad", "discipline", "sex", "yrs.since.phd", "salary")]
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  xlev <- list(rank = c("AsstProf", "AssocProf", "Prof"), discipline = c("A", "B"),
               sex = c("Female", "Male"))
  lines <- c(paste(names(d), collapse = ","),
             do.call(paste, c(lapply(d, as.character), sep = ",")))
  swap <- function(rows, from, to) replace(lines, rows, sub(from, to, lines[rows]))
  # Each case: the file's lines, the line end, read_options(na =), xlev.
  cases <- list(
    plain = list(lines = lines),
    crlf_last_field = list(lines = sub("^([^,]*),(.*)$", "\\2,\\1", lines), end = "\r\n"),
    missing = list(lines = swap(c(30, 900:905), "^[A-Za-z]+,", "NA,")),
    empty_missing = list(lines = swap(c(31, 1500), ",(Female|Male),", ",,"), na = c("NA", "")),
    blanks = list(lines = swap(c(40, 1200:1210), "^([A-Za-z]+),", "  \\1 ,")),
    quoted = list(lines = swap(c(1700, 1701), "^([A-Za-z]+),", "\"\\1\",")),
    ordered = list(lines = lines,
                   xlev = c(list(rank = ordered(xlev$rank, xlev$rank)), xlev[-1L])))
  fit_of <- function(rows, size, ahead, case) {
    old <- options(tolvane.read_ahead = ahead)
    on.exit(options(old))
    read <- list(guess_rows = 3, chunk_bytes = size, na = if (is.null(case$na)) "NA" else case$na)
    lev <- if (is.null(case$xlev)) xlev else case$xlev
    fit <- if (is.null(rows)) foldlm(salary ~ rank * discipline + sex + yrs.since.phd, path,
                                     xlev = lev, read = read)
           else foldlm(salary ~ rank * discipline + sex + yrs.since.phd, path, chunk_rows = rows,
                       xlev = lev, read = read)
    list(coef = coef(fit), se = sqrt(diag(vcov(fit))), nobs = nobs(fit), chunks = fit$chunks)
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    end <- if (is.null(case$end)) "\n" else case$end
    writeBin(charToRaw(paste0(paste(case$lines, collapse = end), end)), path)
    frame <- utils::read.csv(path, strip.white = TRUE,
                             na.strings = if (is.null(case$na)) "NA" else case$na)
    lev <- if (is.null(case$xlev)) xlev else case$xlev
    for (v in names(lev)) frame[[v]] <- factor(frame[[v]], levels = as.character(lev[[v]]),
                                               ordered = is.ordered(lev[[v]]))
    ref <- lm(salary ~ rank * discipline + sex + yrs.since.phd, frame)
    for (rows in list(NULL, 7L)) for (size in c(300, 5000, 1e6)) {
      info <- sprintf("%s, chunk_rows %s, chunk_bytes %g", name, format(rows), size)
      native <- fit_of(rows, size, TRUE, case)
      expect_equal(native$coef, coef(ref), tolerance = 1e-10, info = info)
      expect_equal(unname(native$se), unname(sqrt(diag(vcov(ref)))), tolerance = 1e-10,
                   info = info)
      expect_equal(native$nobs, nobs(ref), info = info)
      # Read in R, the fields are text made factors by the model, in the same chunks.
      expect_identical(native, fit_of(rows, size, FALSE, case), info = info)
    }
  }
  # The chunks read ahead do come as codes: the source gives the factors
  # themselves, where the chunks read in R give the text.
  writeBin(charToRaw(paste0(paste(lines, collapse = "\n"), "\n")), path)
  read <- tolvane:::read_for_fit(tolvane:::read_for_request(
    list(guess_rows = 3, chunk_bytes = 2000, chunk_by_bytes = TRUE),
    list(xlev = xlev, formula = salary ~ rank + sex)), list(formula = salary ~ rank + sex))
  source <- tolvane:::csv_source(path, NULL, read)
  on.exit(source$close(), add = TRUE)
  classes <- NULL
  while (!is.null(chunk <- source$next_chunk())) classes <- c(classes, class(chunk$rank)[1L])
  expect_identical(classes[1L], "character")
  expect_true(all(classes[-1L] == "factor") && length(classes) > 10L)
  # A level outside xlev (in a chunk read ahead) is the model's error, named
  # as when the chunk is read in R.
  writeBin(charToRaw(paste0(paste(swap(1800, "^[A-Za-z]+,", "Lecturer,"), collapse = "\n"),
                            "\n")), path)
  for (size in c(300, 1e6)) {
    msg <- lapply(c(TRUE, FALSE), function(ahead) {
      tryCatch(fit_of(NULL, size, ahead, list()), tolvane_error = conditionMessage)
    })
    expect_match(msg[[1L]], "factor rank has new level Lecturer", fixed = TRUE)
    expect_identical(msg[[1L]], msg[[2L]])
  }
})
