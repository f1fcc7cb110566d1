# foldglm() over streamed sources (a CSV file in small chunks, a chunk
# function, SQLite, partitions) with each chunk's design built from the
# frame's columns in the native GLM iterations, and the pass cache keeping
# those columns in place of the model matrix. Every case must give the
# same bits as the model matrix of each chunk (options(tolvane.native_design
# = FALSE)) and glm()'s fit on the rows as the source gives them; no model
# matrix is shown to options(tolvane.observe_design) where the native
# design serves the model.

# Rows in the order of g, so the first chunks hold one level of g only and
# later ones bring the others; a run of rows missing xna; a text factor s.
glm_stream_fixture <- function(n = 300L) {
  set.seed(43)
  d <- data.frame(x1 = round(rnorm(n), 5), x2 = round(runif(n) + 0.5, 5))
  d$g <- sample(c("b", "c", "d"), n, TRUE)
  d$h <- sample(sprintf("h%d", 1:4), n, TRUE)
  d$s <- sample(c("u", "v"), n, TRUE)
  eta <- 0.3 + 0.6 * d$x1 - 0.4 * d$x2 + 0.5 * (d$g == "c") - 0.3 * (d$h == "h2")
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yp <- rpois(n, exp(0.5 + 0.4 * eta))
  d$yg <- round(rgamma(n, shape = 4, rate = 4 / exp(0.2 + 0.2 * d$x1)), 6)
  d$k <- rbinom(n, 6, plogis(eta))
  d$m <- 6L - d$k
  d$w <- rep(c(1, 2, 3), length.out = n)
  d$w0 <- rep(c(0, 1, 1, 1), length.out = n)
  d$wr <- round(runif(n, 0.5, 2), 4)
  d <- d[order(d$g, d$h), ]
  rownames(d) <- NULL
  d$xna <- d$x1
  d$xna[c(5, 90:130)] <- NA
  d
}

# Family/link pairs the native loop knows, with factors, interactions,
# weights, a subset and missing rows, offsets (the argument, offset()
# terms, both) and matrix columns (poly() in its raw coding, ns() with its
# knots given, I(cbind())), alone and in interactions.
glm_stream_cases <- list(
  list(f = yb ~ x1 + x2 + g + h, family = binomial(), native = TRUE),
  list(f = yb ~ x1 * g + h, family = binomial("probit"), subset = quote(x2 > 0.8),
       native = TRUE),
  list(f = yb ~ xna + h, family = binomial("cloglog"), weights = quote(w0), native = TRUE),
  list(f = cbind(k, m) ~ x1 + g, family = binomial(), weights = quote(w), native = TRUE),
  list(f = yp ~ x1 + log(x2) + g:h, family = poisson(), native = TRUE),
  list(f = yp ~ xna * s + h, family = poisson(), weights = quote(wr),
       subset = quote(x2 > 0.7), native = TRUE),
  list(f = yp ~ x1 + g + offset(log(x2)), family = poisson(), native = TRUE),
  list(f = yp ~ x1 * g + h, family = poisson(), offset = quote(log(x2)), weights = quote(wr),
       native = TRUE),
  list(f = yp ~ xna + g:h + offset(log(x2)), family = poisson(), offset = quote(x1 / 4),
       subset = quote(x2 > 0.7), native = TRUE),
  list(f = yb ~ poly(x1, 2):g + h, family = binomial(), offset = quote(x2 - 1), native = TRUE),
  list(f = cbind(k, m) ~ I(cbind(x1, x2^2)) + s + offset(x1 / 3), family = binomial(),
       native = TRUE),
  list(f = yp ~ splines::ns(x2, knots = c(0.9, 1.2), Boundary.knots = c(0.5, 1.5)) + g,
       family = poisson(), native = TRUE),
  list(f = yg ~ x1 + s + g, family = Gamma("log"), native = TRUE),
  list(f = yg ~ x1 + h - 1, family = gaussian(), weights = quote(wr), native = TRUE),
  list(f = yg ~ poly(x1, 2) + g, family = gaussian("log"), native = TRUE))

# glm() of a case on the rows `ref_data`.
glm_stream_ref <- function(case, ref_data) {
  eval(bquote(glm(.(case$f), .(case$family), ref_data, weights = .(case$weights),
                  subset = .(case$subset), offset = .(case$offset))))
}

# foldglm() of a case on `data` with the native design and with the model
# matrix, and whether the native fit built no model matrix.
glm_stream_paths <- function(case, data, ...) {
  fit <- function() {
    eval(bquote(foldglm(.(case$f), data, .(case$family), weights = .(case$weights),
                        subset = .(case$subset), offset = .(case$offset), ...)))
  }
  built <- new.env()
  built$count <- 0L
  new <- withr::with_options(
    list(tolvane.observe_design = function(x) built$count <- built$count + 1L), fit())
  old <- withr::with_options(list(tolvane.native_design = FALSE), fit())
  list(new = new, old = old, native = built$count == 0L)
}

expect_glm_same_bits <- function(both, ref, native, label) {
  expect_identical(both$native, native, label = paste(label, "native"))
  for (part in c("coefficients", "rinv", "deviance", "null.deviance", "aic", "iter",
                 "pearson", "df.residual")) {
    expect_identical(both$new[[part]], both$old[[part]], label = paste(label, part))
  }
  expect_identical(vcov(both$new), vcov(both$old), label = paste(label, "vcov"))
  expect_glm_parity(both$new, ref)
  expect_equal(unname(vcov(both$new)), unname(vcov(ref)), tolerance = 1e-8,
               label = paste(label, "vcov against glm"))
}

test_that("a CSV file in small chunks and a chunk function fit natively, the model matrix's bits", {
  d <- glm_stream_fixture()
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "d.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  as_read <- utils::read.csv(csv)
  cache_dir <- file.path(dir, "cache")
  dir.create(cache_dir)
  for (k in seq_along(glm_stream_cases)) {
    case <- glm_stream_cases[[k]]
    ref <- glm_stream_ref(case, as_read)
    for (cache in c(TRUE, FALSE)) {
      both <- glm_stream_paths(case, csv, chunk_rows = 37L, cache = cache, cache_dir = cache_dir,
                               threads = 1L + k %% 2L)
      expect_glm_same_bits(both, ref, case$native,
                           sprintf("%s (%s), CSV, cache %s", deparse(case$f),
                                   case$family$link, cache))
    }
    both <- glm_stream_paths(case, frame_chunks(d, 41L), threads = 2L - k %% 2L)
    expect_glm_same_bits(both, glm_stream_ref(case, d), case$native,
                         sprintf("%s (%s), chunk function", deparse(case$f), case$family$link))
  }
  expect_length(list.files(cache_dir), 0L)
})

test_that("SQLite and partitions with different levels fit natively, the model matrix's bits", {
  skip_if_not_installed("RSQLite")
  d <- glm_stream_fixture()
  # Two partitions, each with levels of g the other lacks; the first also
  # lacks a level of h.
  src <- partitioned_sources(d, d$g %in% c("b", "c") & d$h != "h4", withr::local_tempdir())
  on.exit(DBI::dbDisconnect(src$db), add = TRUE)
  for (case in glm_stream_cases) {
    label <- sprintf("%s (%s)", deparse(case$f), case$family$link)
    both <- glm_stream_paths(case, db_source(src$db, table = "obs"), chunk_rows = 45L)
    expect_glm_same_bits(both, glm_stream_ref(case, src$from_db), case$native,
                         paste(label, "SQLite"))
    for (cache in c(TRUE, FALSE)) {
      both <- glm_stream_paths(case, src$files, chunk_rows = 50L, cache = cache)
      expect_glm_same_bits(both, glm_stream_ref(case, src$files_read), case$native,
                           paste(label, "files, cache", cache))
    }
    both <- glm_stream_paths(case, src$frames)
    expect_glm_same_bits(both, glm_stream_ref(case, src$frames_read), case$native,
                         paste(label, "data frames"))
  }
})

test_that("the pass cache keeps a native chunk's columns where smaller than its model matrix", {
  d <- glm_stream_fixture()
  model_of <- function(f) {
    request <- tolvane:::glm_request(f, NULL, NULL, NULL, NULL, NULL, NULL, environment(), d)
    tolvane:::glm_describe_frame(request, d)$description
  }
  dir <- withr::local_tempdir()
  # The size of one chunk's cache file, and the chunk read back.
  written <- function(chunk, model) {
    store <- tolvane:::glm_cache_new(dir)
    on.exit(store$remove(), add = TRUE)
    store$write(chunk, "rows 1")
    store$finish()
    got <- NULL
    store$each(function(chunk, where) {
      got <<- chunk
      TRUE
    }, model)
    list(size = file.size(store$path()), got = got)
  }
  # The last model's one column is no smaller than its model matrix; a
  # matrix column is kept as a matrix, an offset beside the columns.
  for (f in list(yb ~ x1 * g + h + log(x2), yb ~ g:h + s, yb ~ poly(x1, 3):g + offset(log(x2)),
                 yb ~ I(cbind(x1, x2)) + offset(x2), yb ~ x1, yb ~ x1 - 1)) {
    model <- model_of(f)
    design <- tolvane:::glm_chunk_design(model, d, "rows", native = TRUE)
    chunk <- tolvane:::glm_initialize(binomial(), design, "rows")
    chunk$make_x <- design$make_x
    expect_null(chunk$x)
    x <- design$make_x()
    native <- written(chunk, model)
    as_matrix <- written(utils::modifyList(chunk, list(x = x, design = NULL, frame = NULL)),
                         model)
    # 8 bytes a row for each model matrix column, against 8 for each
    # numeric column of the frame and 4 for each factor's codes.
    frame_bytes <- sum(vapply(design$frame, function(v) if (is.double(v)) 8 * NCOL(v) else 4, 0))
    saved <- (8 * ncol(x) - frame_bytes) * nrow(d)
    got <- native$got
    if (saved > 0) {
      expect_lt(native$size, as_matrix$size - 0.9 * saved)
      # Read back: the native columns again, and the model matrix on
      # demand with the bits of the first one.
      expect_null(got$x)
      expect_identical(got$design, design$design)
      expect_identical(unname(got$make_x()), unname(x))
      expect_identical(colnames(got$make_x()), colnames(x))
    } else {
      expect_identical(native$size, as_matrix$size)
      expect_identical(got$x, `dimnames<-`(x, list(NULL, colnames(x))))
    }
    for (part in c("y", "mustart", "prior", "n", "offset")) {
      expect_identical(got[[part]], chunk[[part]], label = paste(deparse(f), part))
    }
  }
  expect_length(list.files(dir), 0L)
})

test_that("file partitions on a forked cluster fit natively from their workers' caches", {
  skip_on_os("windows")
  skip_on_second_blas()
  d <- glm_stream_fixture()
  dir <- withr::local_tempdir()
  first <- d$g %in% c("b", "c") & d$h != "h4"
  halves <- list(d[first, ], d[!first, ])
  files <- write_partitions(halves, dir)
  files_read <- do.call(rbind, lapply(files, utils::read.csv))
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  cache_dir <- file.path(dir, "cache")
  dir.create(cache_dir)
  for (case in glm_stream_cases[c(4L, 6L)]) {
    # The workers' model matrices are not counted here (the other tests
    # count them in one process); the bits and glm's fit are checked.
    both <- glm_stream_paths(case, files, chunk_rows = 40L, cache = TRUE, cache_dir = cache_dir,
                             cluster = cl)
    label <- sprintf("%s (%s), cluster", deparse(case$f), case$family$link)
    expect_glm_same_bits(both, glm_stream_ref(case, files_read), both$native, label)
  }
  expect_length(list.files(cache_dir), 0L)
})
