# A data frame's design built inside the native loop (R/fold_native.R)
# against the model matrix folded as before (options(tolvane.native_design
# = FALSE)) and against lm(). No model matrix is shown to
# options(tolvane.observe_design) when the native design serves the model.
# Threads: one and two (as R's check policy allows; two already fold eight
# row ranges).

native_fixture <- function(n = 400L) {
  set.seed(31)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n) + 0.5, xi = sample(1:9, n, TRUE))
  # Unused levels around the ones present, and a first level never seen.
  d$g <- factor(sample(c("b", "c", "d", "e"), n, TRUE), levels = c("a", "b", "c", "d", "e", "z"))
  d$h <- factor(sample(sprintf("h%02d", 1:7), n, TRUE))
  d$s <- sample(c("u", "v", "w"), n, TRUE)
  d$o <- factor(sample(c("lo", "mid", "hi"), n, TRUE), levels = c("lo", "mid", "hi"),
                ordered = TRUE)
  d$l <- d$x1 > 0
  d$w <- runif(n)
  d$w[c(3, 50)] <- 0
  d$xna <- d$x1
  d$xna[c(7, 120, 121)] <- NA
  d$y <- d$x1 - d$x2 + as.integer(d$g) + 0.5 * as.integer(d$h) + rnorm(n)
  # An offset, and matrix columns with and without column names.
  d$off <- log(d$x2) + rnorm(n, sd = 0.1)
  d$mat <- cbind(a = rnorm(n), b = runif(n))
  d$mnum <- matrix(rnorm(3 * n), n, 3)
  d
}

# The arguments of a case's foldlm() call and of lm()'s on the same rows:
# weights and the offset argument (case$offset) as the case asks.
case_args <- function(case, d, weighted) {
  args <- list(case$f, d)
  ref_args <- list(case$f, d)
  if (weighted) {
    args$weights <- ~ w
    ref_args$weights <- d$w
  }
  if (!is.null(case$offset)) {
    args$offset <- case$offset
    ref_args$offset <- eval(case$offset[[2L]], d)
  }
  list(fold = args, lm = ref_args)
}

fit_both <- function(f, d, ...) {
  built <- new.env()
  built$count <- 0L
  withr::local_options(tolvane.observe_design = function(x) built$count <- built$count + 1L)
  new <- foldlm(f, d, ...)
  native <- built$count == 0L
  old <- withr::with_options(list(tolvane.native_design = FALSE), foldlm(f, d, ...))
  list(new = new, old = old, native = native)
}

test_that("the native design folds the bits of the model matrix and lm()'s fit", {
  d <- native_fixture()
  cases <- list(
    list(f = y ~ x1 + x2 + g + h, native = TRUE),
    list(f = y ~ log(x2) + I(x1^2) + xi + s, native = TRUE),
    list(f = y ~ g + h - 1, native = TRUE),
    list(f = y ~ x1 + h - 1, native = TRUE),
    list(f = y ~ x1 + x1:g - 1, native = TRUE),
    list(f = y ~ x1 * g, native = TRUE),
    list(f = y ~ g * h + x1:x2, native = TRUE),
    list(f = y ~ g:h, native = TRUE),
    list(f = y ~ xna + g, native = TRUE),
    list(f = y ~ x1 + o, native = FALSE),
    list(f = y ~ x1 + l, native = FALSE),
    list(f = y ~ x1 + C(h, contr.helmert), native = FALSE),
    list(f = y ~ x1 * g * s, native = FALSE),
    # Offsets: a term, the argument, both, and two terms (which add up).
    list(f = y ~ x1 + g + offset(x2), native = TRUE),
    list(f = y ~ x1 * g + h, offset = ~ off, native = TRUE),
    list(f = y ~ g:h + offset(log(x2)), offset = ~ off, native = TRUE),
    list(f = y ~ x1 + offset(off) + offset(xi) - 1, native = TRUE),
    list(f = y ~ xna + s + offset(off), native = TRUE),
    # Matrix columns alone and in interactions with numeric columns and
    # factors.
    list(f = y ~ poly(x1, 2) + g, native = TRUE),
    list(f = y ~ poly(x1, 3) + poly(x1, 2):g + h, native = TRUE),
    list(f = y ~ splines::ns(x2, 3) * g, native = TRUE),
    list(f = y ~ splines::bs(x1, df = 4) + x2:poly(x1, 2), native = TRUE),
    list(f = y ~ mat + mnum:h + g, native = TRUE),
    list(f = y ~ I(cbind(x1, x2^2)) + x1:mat + scale(x2), native = TRUE),
    list(f = y ~ poly(x1, 2) * g + offset(off), native = TRUE),
    list(f = y ~ poly(x1, 2):g:h, native = FALSE)
  )
  for (case in cases) {
    for (weighted in c(FALSE, TRUE)) {
      for (threads in 1:2) {
        label <- sprintf("%s, offset %s, weighted %s, %d threads", deparse(case$f),
                         deparse(case$offset), weighted, threads)
        args <- case_args(case, d, weighted)
        both <- do.call(fit_both, c(args$fold, threads = threads))
        expect_identical(both$native, case$native, label = label)
        expect_identical(both$new$R, both$old$R, label = label)
        expect_identical(both$new$z, both$old$z, label = label)
        expect_identical(both$new$rss, both$old$rss, label = label)
        expect_identical(both$new$nobs, both$old$nobs, label = label)
        expect_identical(coef(both$new), coef(both$old), label = label)
        expect_identical(vcov(both$new), vcov(both$old), label = label)
        # An offset's sums for R^2 come from the frame's columns: the same to
        # rounding.
        expect_equal(summary(both$new)$r.squared, summary(both$old)$r.squared, tolerance = 1e-13,
                     label = label)
        ref <- do.call(lm, args$lm)
        expect_equal(coef(both$new), coef(ref), tolerance = 1e-10, label = label)
        expect_equal(vcov(both$new), vcov(ref), tolerance = 1e-9, label = label)
        expect_equal(summary(both$new)$r.squared, summary(ref)$r.squared, tolerance = 1e-10,
                     label = label)
        expect_identical(both$new$df.residual, ref$df.residual, label = label)
      }
    }
  }
})

test_that("sum contrasts fold natively; the fit's methods work from it", {
  d <- native_fixture()
  withr::local_options(contrasts = c("contr.sum", "contr.poly"))
  f <- y ~ x1 + g * h
  both <- fit_both(f, d, threads = 2L)
  expect_true(both$native)
  expect_identical(coef(both$new), coef(both$old))
  ref <- lm(f, d)
  expect_equal(coef(both$new), coef(ref), tolerance = 1e-10)
  expect_equal(predict(both$new, d[1:20, ]), predict(ref, d[1:20, ]), tolerance = 1e-10)
  expect_equal(anova(both$new), anova(ref), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("a subset and na.exclude fold natively, as lm() takes them", {
  d <- native_fixture()
  built <- new.env()
  built$count <- 0L
  withr::local_options(tolvane.observe_design = function(x) built$count <- built$count + 1L)
  f <- y ~ xna * g + h
  new <- foldlm(f, d, subset = x2 > 1, na.action = na.exclude, threads = 2L)
  expect_identical(built$count, 0L)
  old <- withr::with_options(list(tolvane.native_design = FALSE),
                             foldlm(f, d, subset = x2 > 1, na.action = na.exclude, threads = 2L))
  expect_identical(built$count, 1L)
  expect_identical(new$R, old$R)
  expect_identical(coef(new), coef(old))
  ref <- lm(f, d, subset = x2 > 1, na.action = na.exclude)
  expect_equal(coef(new), coef(ref), tolerance = 1e-10)
  expect_identical(nobs(new), nobs(ref))
})

test_that("a bad value met by the native design names its column and row as before", {
  d <- native_fixture()
  d$x2[200] <- Inf
  d$x1[150] <- NaN
  for (threads in 1:2) {
    for (f in list(y ~ g + x2, y ~ x2:g + h, y ~ xna + x2 + h)) {
      both <- lapply(c(TRUE, FALSE), function(native) {
        withr::with_options(list(tolvane.native_design = native),
                            tryCatch(foldlm(f, d, threads = threads), error = identity))
      })
      expect_s3_class(both[[1L]], "tolvane_error_data")
      expect_identical(conditionMessage(both[[1L]]), conditionMessage(both[[2L]]))
    }
    # x1 is NaN in row 150 (dropped with xna's missing rows as na.omit drops
    # them): the row is the frame's, not the kept rows' count.
    err <- tryCatch(foldlm(y ~ xna + g + x2, d, threads = threads), error = identity)
    expect_match(conditionMessage(err), "row 200, column 'x2'", fixed = TRUE)
    # Weights that overflow once the square root multiplies a value.
    d2 <- native_fixture()
    d2$x1[9] <- 1e300
    d2$w[9] <- 1e20
    err <- tryCatch(foldlm(y ~ g + x1, d2, weights = w, threads = threads), error = identity)
    expect_match(conditionMessage(err), "row 9, column 'x1'", fixed = TRUE)
  }
})

# --- chunks of streams, partitions and update() --------------------------------

# The fixture as streams see it: rows in the order of g, so the first
# chunks hold one level of g only (the grown coding then carries its
# never-seen level), later ones bring the others; a run of rows missing
# xna makes chunks with nothing to fold.
stream_fixture <- function(n = 400L) {
  d <- native_fixture(n)
  # Text files and tables hold no matrix columns (I(cbind()) makes one).
  d$mat <- d$mnum <- NULL
  d <- d[order(d$g, d$h), ]
  rownames(d) <- NULL
  d$xna[150:200] <- NA
  d
}

# The fit `fit()` gives with the native design and with the model matrix,
# and whether the native one built no model matrix.
fit_paths <- function(fit) {
  built <- new.env()
  built$count <- 0L
  new <- withr::with_options(
    list(tolvane.observe_design = function(x) built$count <- built$count + 1L), fit())
  old <- withr::with_options(list(tolvane.native_design = FALSE), fit())
  list(new = new, old = old, native = built$count == 0L)
}

# Same bits of every part of the fold, and lm()'s fit on the rows the
# source gives.
expect_same_fold <- function(both, ref, label) {
  for (part in c("R", "z", "rss", "nobs", "n_dropped", "rows_seen", "coefficients", "rank")) {
    expect_identical(both$new[[part]], both$old[[part]], label = sprintf("%s: %s", label, part))
  }
  expect_identical(vcov(both$new), vcov(both$old), label = label)
  expect_equal(coef(both$new), coef(ref), tolerance = 1e-10, label = label)
  expect_equal(vcov(both$new), vcov(ref), tolerance = 1e-9, label = label)
  expect_equal(deviance(both$new), deviance(ref), tolerance = 1e-10, label = label)
  expect_equal(summary(both$new)$r.squared, summary(ref)$r.squared, tolerance = 1e-10,
               label = label)
  expect_identical(df.residual(both$new), df.residual(ref), label = label)
}

# Formulas with what streams take natively in their grown coding (ordered,
# logical and other contrasts' factors are indicators there), and what
# still needs the model matrix; weights, a subset and threads vary by case.
stream_cases <- list(
  list(f = y ~ x1 + x2 + g + h, native = TRUE, weights = TRUE, subset = FALSE),
  list(f = y ~ x1 * g + h, native = TRUE, weights = FALSE, subset = TRUE),
  list(f = y ~ g * h + x1:x2, native = TRUE, weights = TRUE, subset = TRUE),
  list(f = y ~ g:h, native = TRUE, weights = FALSE, subset = FALSE),
  list(f = y ~ g + h - 1, native = TRUE, weights = TRUE, subset = FALSE),
  list(f = y ~ x1 + x1:g - 1, native = TRUE, weights = FALSE, subset = TRUE),
  list(f = y ~ log(x2) + I(x1^2) + xi + s, native = TRUE, weights = TRUE, subset = FALSE),
  list(f = y ~ xna * h + o, native = TRUE, weights = FALSE, subset = FALSE),
  list(f = y ~ x1 + l + h, native = TRUE, weights = TRUE, subset = TRUE,
       contrasts = list(h = "contr.helmert")),
  list(f = y ~ x1 * g * s, native = FALSE, weights = TRUE, subset = FALSE),
  # poly() in its raw coding (R/model_bases.R), ns() with its knots given,
  # a matrix made by I(cbind()), alone and with factors and numbers.
  list(f = y ~ poly(x1, 2) + g, native = TRUE, weights = FALSE, subset = FALSE),
  list(f = y ~ poly(x1, 2):g + h, native = TRUE, weights = TRUE, subset = TRUE),
  list(f = y ~ splines::ns(x2, knots = c(0.9, 1.2), Boundary.knots = c(0.5, 1.5)) * s + x1,
       native = TRUE, weights = FALSE, subset = FALSE),
  list(f = y ~ I(cbind(x1, x2^2)):h + x1:poly(x2, 2), native = TRUE, weights = TRUE,
       subset = FALSE),
  # Offsets: a term, the argument, both, with weights.
  list(f = y ~ x1 + g + offset(x2), native = TRUE, weights = FALSE, subset = TRUE),
  list(f = y ~ x1 * g + h, offset = ~ off, native = TRUE, weights = TRUE, subset = FALSE),
  list(f = y ~ xna + g:h + offset(log(x2)), offset = ~ off, native = TRUE, weights = TRUE,
       subset = TRUE),
  list(f = y ~ poly(x1, 2) + s + offset(off), native = TRUE, weights = FALSE, subset = FALSE)
)

# foldlm() of case k on `data`, and lm() on `ref_data` (the rows as the
# source gives them), as the case asks.
fit_stream_case <- function(k, data, ref_data, ...) {
  case <- stream_cases[[k]]
  args <- list(case$f, data, threads = 1L + k %% 2L, ...)
  ref_args <- list(case$f, ref_data)
  if (!is.null(case$contrasts)) args$contrasts <- ref_args$contrasts <- case$contrasts
  if (case$weights) {
    args$weights <- ~ w
    ref_args$weights <- ref_data$w
  }
  if (case$subset) {
    args$subset <- quote(x2 > 0.8)
    ref_args$subset <- ref_data$x2 > 0.8
  }
  if (!is.null(case$offset)) {
    args$offset <- case$offset
    ref_args$offset <- eval(case$offset[[2L]], ref_data)
  }
  both <- fit_paths(function() suppressWarnings(do.call(foldlm, args)))
  list(both = both, ref = do.call(lm, ref_args))
}

test_that("every chunk of a file or a chunk function folds natively, the bits of the model matrix",
          {
  d <- stream_fixture()
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  as_read <- utils::read.csv(csv)
  for (k in seq_along(stream_cases)) {
    case <- stream_cases[[k]]
    for (source in c("csv", "function")) {
      label <- sprintf("%s, %s", deparse(case$f), source)
      fitted <- if (source == "csv") fit_stream_case(k, csv, as_read, chunk_rows = 37L) else
        fit_stream_case(k, frame_chunks(d, 41L), d)
      expect_identical(fitted$both$native, case$native, label = label)
      expect_gt(fitted$both$new$chunks, 5L)
      expect_same_fold(fitted$both, fitted$ref, label)
    }
  }
})

test_that("a stream's ns() and bs() columns are every chunk's in the first chunk's basis", {
  # Without knots given, the basis is fixed from the first chunk (with a
  # warning) and kept in the model's predvars: each chunk's native columns
  # must be that basis, not one of its own rows.
  d <- stream_fixture()
  first <- d[1:41, ]
  for (term in list(quote(splines::ns(x2, 3)), quote(splines::bs(x1, df = 4)))) {
    label <- deparse(term)
    f <- eval(bquote(y ~ .(term):s + g))
    both <- fit_paths(function() suppressWarnings(foldlm(f, frame_chunks(d, 41L))))
    expect_true(both$native, label = label)
    expect_identical(coef(both$new), coef(both$old), label = label)
    expect_identical(vcov(both$new), vcov(both$old), label = label)
    # lm() on all rows with the first chunk's knots given (bs() warns of
    # the rows outside the first chunk's range, as the fit did).
    basis <- eval(term, first)
    fixed <- as.call(list(term[[1L]], term[[2L]], knots = unname(attr(basis, "knots")),
                          Boundary.knots = attr(basis, "Boundary.knots")))
    ref <- suppressWarnings(lm(eval(bquote(y ~ .(fixed):s + g)), d))
    expect_equal(unname(coef(both$new)), unname(coef(ref)), tolerance = 1e-10, label = label)
    expect_equal(unname(vcov(both$new)), unname(vcov(ref)), tolerance = 1e-9, label = label)
  }
})

test_that("database tables and partitions with different levels fold natively", {
  skip_if_not_installed("RSQLite")
  d <- stream_fixture()
  # Two partitions, each with levels of g the other lacks; the first also
  # lacks levels of h.
  src <- partitioned_sources(d, d$g %in% c("b", "c") & d$h != "h07", withr::local_tempdir())
  on.exit(DBI::dbDisconnect(src$db), add = TRUE)
  for (k in seq_along(stream_cases)) {
    case <- stream_cases[[k]]
    label <- deparse(case$f)
    db_fit <- fit_stream_case(k, db_source(src$db, table = "obs"), src$from_db, chunk_rows = 45L)
    expect_identical(db_fit$both$native, case$native, label = paste(label, "SQLite"))
    expect_same_fold(db_fit$both, db_fit$ref, paste(label, "SQLite"))
    parts <- fit_stream_case(k, src$files, src$files_read, chunk_rows = 50L)
    expect_identical(parts$both$native, case$native, label = paste(label, "files"))
    expect_same_fold(parts$both, parts$ref, paste(label, "files"))
    frames <- fit_stream_case(k, src$frames, src$frames_read)
    expect_identical(frames$both$native, case$native, label = paste(label, "frames"))
    expect_same_fold(frames$both, frames$ref, paste(label, "frames"))
  }
})

test_that("a data frame split for a forked cluster folds each part natively", {
  skip_on_os("windows")
  d <- native_fixture()
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (f in list(y ~ x1 * g + h, y ~ xna + g:h, y ~ x1 + o)) {
    both <- fit_paths(function() foldlm(f, d, weights = w, cluster = cl))
    expect_same_fold(both, lm(f, d, weights = w), deparse(f))
  }
})

test_that("update() folds new rows natively into a frame's fit and a stream's", {
  d <- stream_fixture()
  dir <- withr::local_tempdir()
  csv <- file.path(dir, c("a.csv", "b.csv"))
  # The second file brings levels of g the first has not.
  first <- d$g %in% c("b", "c")
  utils::write.csv(d[first, ], csv[1], row.names = FALSE)
  utils::write.csv(d[!first, ], csv[2], row.names = FALSE)
  mixed <- d[sample(nrow(d)), ]
  for (f in list(y ~ x1 * g + h, y ~ xna + g:h + s, y ~ g + h - 1,
                 y ~ I(cbind(x1, x2^2)):g + h + offset(off))) {
    label <- deparse(f)
    # A data frame's fit keeps lm()'s coding of its levels (every level of
    # g and h is in the first 200 of the shuffled rows).
    frame <- fit_paths(function() {
      update(foldlm(f, mixed[1:200, ], weights = w), mixed[201:400, ], weights = ~ w)
    })
    expect_true(frame$native, label = label)
    expect_same_fold(frame, lm(f, mixed, weights = w), paste(label, "frame"))
    # A streamed fit grows its levels with the new rows.
    stream <- fit_paths(function() {
      update(foldlm(f, csv[1], chunk_rows = 60L), csv[2], chunk_rows = 70L)
    })
    expect_true(stream$native, label = label)
    expect_same_fold(stream, lm(f, do.call(rbind, lapply(csv, utils::read.csv))),
                     paste(label, "stream"))
    # A refit on other rows.
    refit <- fit_paths(function() {
      update(foldlm(f, csv[1], chunk_rows = 60L), data = d, chunk_rows = 50L)
    })
    expect_same_fold(refit, lm(f, d), paste(label, "refit"))
  }
  # A level the frame's fit has not seen is the same error either way.
  fit <- foldlm(y ~ x1 + s, mixed[mixed$s != "w", ])
  errs <- lapply(c(TRUE, FALSE), function(native) {
    withr::with_options(list(tolvane.native_design = native),
                        tryCatch(update(fit, mixed[mixed$s == "w", ][1:5, ]), error = identity))
  })
  expect_s3_class(errs[[1L]], "tolvane_error_data")
  expect_match(conditionMessage(errs[[1L]]), "factor s has new level w", fixed = TRUE)
  expect_identical(conditionMessage(errs[[1L]]), conditionMessage(errs[[2L]]))
})

test_that("passes after a natively folded stream read its rows as the fit did", {
  d <- stream_fixture()
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  as_read <- utils::read.csv(csv)
  f <- y ~ xna * g + h
  fit <- foldlm(f, csv, weights = ~ w, chunk_rows = 37L)
  ref <- lm(f, as_read, weights = w)
  expect_equal(unname(residuals(fit, data = csv)), unname(residuals(ref)), tolerance = 1e-9)
  expect_equal(unname(predict(fit, as_read[1:30, ])), unname(predict(ref, as_read[1:30, ])),
               tolerance = 1e-10)
  if (requireNamespace("sandwich", quietly = TRUE)) {
    # sandwich counts the rows of zero weight, the fit does not (as for
    # a data frame's fit).
    positive <- lm(f, as_read[as_read$w > 0, ], weights = w)
    expect_equal(vcov(fit, type = "HC1", data = csv), sandwich::vcovHC(positive, type = "HC1"),
                 tolerance = 1e-8)
  }
  # The fingerprint of the rows is the model matrix's: a changed file is told.
  changed <- as_read
  changed$y[3] <- changed$y[3] + 1
  utils::write.csv(changed, csv, row.names = FALSE)
  expect_error(vcov(fit, type = "HC1", data = csv), class = "tolvane_error_rows")
})
