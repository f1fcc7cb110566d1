# The passes of a fit with absorbed effects over a stream: the rows the
# first pass keeps on disk for the later ones (options(tolvane.fe_row_cache)),
# the robust and clustered scores made from the rows' codes, and chunks of
# plain numeric columns taken without a model frame.  The reference is lm()
# with the effects as factors and sandwich on it (every level counted), and
# the peer's feols where it is installed (its default counting).

grunfeld_panel <- function() {
  skip_if_not_installed("AER")
  env <- new.env()
  utils::data("Grunfeld", package = "AER", envir = env)
  d <- env$Grunfeld
  d$firm <- as.character(d$firm)
  d$year <- as.integer(d$year)
  # Weights that vary within effects, and clusters that are no effect.
  d$w <- 0.5 + (seq_len(nrow(d)) * 7919 %% 101) / 50
  d$g <- match(d$firm, unique(d$firm)) %% 4L
  # Rows in another order than the file's firms, so that chunks hold levels
  # in another order than their tables.
  d[order((seq_len(nrow(d)) * 7907) %% nrow(d)), ]
}

# A chunk function over d in chunks of `size` rows that counts how often it
# is read from its first chunk.
counting_chunks <- function(d, size) {
  starts <- seq(1L, nrow(d), by = size)
  at <- 0L
  reads <- 0L
  fun <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at == 0L) reads <<- reads + 1L
    at <<- at + 1L
    if (at > length(starts)) return(NULL)
    d[starts[at]:min(nrow(d), starts[at] + size - 1L), ]
  }
  list(fun = fun, reads = function() reads)
}

test_that(paste("the rows kept by the first pass give the fit of the source read on every",
                "pass, the source read once, with and without weights and for every covariance"), {
  skip_if_not_installed("sandwich")
  d <- grunfeld_panel()
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  feols <- peer_fun("feols")
  covariances <- list(
    list(vcov = "iid", passes = 2L),
    list(vcov = "hetero", passes = 3L),
    list(vcov = ~firm, passes = 3L),
    list(vcov = ~firm + year, passes = 3L),
    # Clusters that are no effect: their values are read from the source.
    list(vcov = ~g, passes = 3L))
  for (weighted in c(FALSE, TRUE)) {
    ref <- if (weighted) {
      lm(invest ~ value + capital + factor(firm) + factor(year), d, weights = w)
    } else {
      lm(invest ~ value + capital + factor(firm) + factor(year), d)
    }
    wts <- if (weighted) ~w
    for (cv in covariances) {
      for (dummy_levels in c(100, 0)) {
        fits <- list()
        chunks <- counting_chunks(d, 23L)
        fits$chunks <- foldlm(invest ~ value + capital | firm + year, chunks$fun, weights = wts,
                              vcov = cv$vcov, dummy_levels = dummy_levels)
        fits$csv_kept <- foldlm(invest ~ value + capital | firm + year, csv, chunk_rows = 31L,
                                weights = wts, vcov = cv$vcov, dummy_levels = dummy_levels)
        fits$csv_read <- withr::with_options(list(tolvane.fe_row_cache = FALSE),
          foldlm(invest ~ value + capital | firm + year, csv, chunk_rows = 31L, weights = wts,
                 vcov = cv$vcov, dummy_levels = dummy_levels))
        fits$chunks_read <- withr::with_options(list(tolvane.fe_row_cache = FALSE), {
          again <- counting_chunks(d, 23L)
          fit <- foldlm(invest ~ value + capital | firm + year, again$fun, weights = wts,
                        vcov = cv$vcov, dummy_levels = dummy_levels)
          fit$counted <- again$reads()
          fit
        })
        passes <- cv$passes + (dummy_levels == 0)
        # Each pass but the scores of clusters that are no effect takes
        # the rows kept.
        kept_reads <- if (identical(cv$vcov, ~g)) 2L else 1L
        # (The first chunk, read for the model's description, starts the
        # first pass.)
        expect_identical(chunks$reads(), kept_reads)
        expect_identical(fits$chunks$reads, kept_reads)
        expect_identical(fits$csv_kept$reads, kept_reads)
        expect_identical(fits$csv_read$reads, passes)
        expect_identical(fits$chunks_read$counted, passes)
        full <- switch(if (is.character(cv$vcov)) cv$vcov else "cluster",
          iid = vcov(ref),
          hetero = sandwich::vcovHC(ref, type = "HC1"),
          cluster = sandwich::vcovCL(ref, cluster = d[all.vars(cv$vcov)], type = "HC1"))
        peer <- if (!is.null(feols)) {
          feols(invest ~ value + capital | firm + year, d, weights = wts, vcov = cv$vcov)
        }
        for (name in names(fits)) {
          fit <- fits[[name]]
          label <- sprintf("%s, weighted = %s, vcov = %s, dummy_levels = %g", name, weighted,
                           deparse1(cv$vcov), dummy_levels)
          expect_equal(fit$passes, passes, info = label)
          expect_equal(coef(fit), coef(ref)[c("value", "capital")], tolerance = 1e-9,
                       info = label)
          counted <- if (identical(cv$vcov, "iid")) {
            vcov(fit)
          } else {
            vcov(fit, vcov = cv$vcov, data = d, fixef_k = "full", cluster_df = "conventional")
          }
          expect_equal(unname(counted), unname(full[c("value", "capital"), c("value", "capital")]),
                       tolerance = 1e-9, info = label)
          if (!is.null(peer)) {
            expect_equal(unname(vcov(fit)), unname(stats::vcov(peer)), tolerance = 1e-9,
                         info = label)
          }
        }
      }
    }
  }
})

test_that(paste("rows with missing values, a factor among the predictors and dropped singletons",
                "read from the rows kept are those of the source read again"), {
  d <- grunfeld_panel()
  d$value[c(5, 77, 140)] <- NA
  d$kind <- ifelse(d$capital > stats::median(d$capital), "big", "small")
  # A firm of one row, dropped with drop_singletons, and the year it leaves
  # with one row.
  d <- rbind(d, transform(d[1L, ], firm = "lonely", year = 1900L))
  ref <- lm(invest ~ value + kind + factor(firm) + factor(year), d)
  kept <- d[!(d$firm == "lonely"), ]
  ref_dropped <- lm(invest ~ value + kind + factor(firm) + factor(year), kept)
  for (cache in c(TRUE, FALSE)) {
    withr::local_options(list(tolvane.fe_row_cache = cache))
    for (drop in c(FALSE, TRUE)) {
      chunks <- counting_chunks(d, 17L)
      fit <- foldlm(invest ~ value + kind | firm + year, chunks$fun, vcov = ~firm,
                    drop_singletons = drop)
      label <- sprintf("cache = %s, drop_singletons = %s", cache, drop)
      r <- if (drop) ref_dropped else ref
      expect_equal(coef(fit), coef(r)[c("value", "kindsmall")], tolerance = 1e-9, info = label)
      expect_equal(nobs(fit), nobs(r), info = label)
      expect_equal(unname(vcov(fit, vcov = ~firm, data = d, fixef_k = "full",
                               cluster_df = "conventional")),
                   unname(sandwich::vcovCL(r, cluster = ~firm, type = "HC1")[2:3, 2:3]),
                   tolerance = 1e-9, info = label)
    }
  }
})

test_that("the rows kept go with the fit, whether it succeeds or fails", {
  d <- grunfeld_panel()
  before <- list.files(tempdir(), pattern = "^tolvane-cache-")
  chunks <- counting_chunks(d, 40L)
  fit <- foldlm(invest ~ value + capital | firm + year, chunks$fun, vcov = ~firm)
  expect_identical(fit$reads, 1L)
  expect_identical(list.files(tempdir(), pattern = "^tolvane-cache-"), before)
  # A source that fails in the first pass, once the rows of the chunks
  # before are on disk.
  chunks <- counting_chunks(d, 40L)
  calls <- 0L
  failing <- function(reset = FALSE) {
    if (!reset) {
      calls <<- calls + 1L
      # The first pass's third chunk (its first read for the model's
      # description).
      if (calls == 3L) stop("the connection went away")
    }
    chunks$fun(reset)
  }
  expect_error(foldlm(invest ~ value + capital | firm + year, failing),
               "the connection went away")
  expect_identical(list.files(tempdir(), pattern = "^tolvane-cache-"), before)
  # A file of rows that is not whole when the first pass ends (removed
  # under the fit here): the later passes read the source, to the same fit.
  chunks <- counting_chunks(d, 40L)
  removing <- function(reset = FALSE) {
    out <- chunks$fun(reset)
    if (!reset && is.null(out) && chunks$reads() == 1L) {
      dirs <- list.files(tempdir(), pattern = "^tolvane-cache-", full.names = TRUE)
      unlink(list.files(dirs, pattern = "^rows\\.bin$", full.names = TRUE))
    }
    out
  }
  lost <- foldlm(invest ~ value + capital | firm + year, removing, vcov = ~firm)
  expect_identical(lost$reads, 3L)
  expect_identical(chunks$reads(), 3L)
  expect_equal(coef(lost), coef(fit), tolerance = 1e-12)
  expect_equal(vcov(lost), vcov(fit), tolerance = 1e-12)
  expect_identical(list.files(tempdir(), pattern = "^tolvane-cache-"), before)
  withr::local_options(list(tolvane.fe_row_cache = "yes"))
  expect_error(foldlm(invest ~ value + capital | firm + year, counting_chunks(d, 40L)$fun),
               "tolvane.fe_row_cache.*TRUE or FALSE", class = "tolvane_error_argument")
})
