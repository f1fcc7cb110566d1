# Absorbed fixed effects through the native level tables (a stream's
# levels coded by hash as the chunks come, their sums added per chunk) and
# the solver of several absorbed effects over their level tuples in memory.
# The reference is lm() with the effects as factors on the same rows, and
# the peer package's feols where it is installed.

peer_feols_native <- function() peer_fun("feols")

expect_like_lm <- function(fit, ref, x, label, tol = 1e-9) {
  expect_equal(unname(coef(fit)), unname(coef(ref)[x]), tolerance = tol, info = label)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))[x]), tolerance = tol,
               info = label)
  expect_identical(df.residual(fit), df.residual(ref), info = label)
  expect_identical(nobs(fit), nobs(ref), info = label)
  expect_equal(deviance(fit), deviance(ref), tolerance = tol, info = label)
}

# A panel whose firms come in ids of several kinds: integers, doubles that
# are not whole and too sparse to index, text, and a factor.
native_panel <- function(n = 1500L, firms = 120L) {
  i <- seq_len(n)
  firm <- (i * 7919L) %% firms + 1L
  year <- as.integer(((i * 104729) %/% 11) %% 8 + 2001)
  d <- data.frame(firm = firm, year = year,
                  x1 = cos(i * 0.7) + firm / 40, x2 = sin(i * 1.9)^2 + year / 500)
  d$y <- 1.5 * d$x1 - 0.75 * d$x2 + sin(firm) + (year - 2001) / 4 + cos(i * 2.3)
  d$firm_dbl <- firm * 1e7 + 0.5
  d$firm_chr <- sprintf("firm-%03d", firm)
  d$firm_fct <- factor(d$firm_chr, levels = rev(unique(d$firm_chr)))
  d$w <- 0.5 + (i * 37L %% 23L) / 10
  d
}

test_that(paste("streamed files code every kind of id as lm's factors do, sorted or not, whatever",
                "the chunks"), {
  d <- native_panel()
  dir <- withr::local_tempdir()
  # Sorted by firm in small chunks: most firms first appear in a later
  # chunk; sorted by year: the years do.
  by_firm <- file.path(dir, "by_firm.csv")
  by_year <- file.path(dir, "by_year.csv")
  utils::write.csv(d[order(d$firm), ], by_firm, row.names = FALSE)
  utils::write.csv(d[order(d$year, -d$firm), ], by_year, row.names = FALSE)
  feols <- peer_feols_native()
  ids <- c("firm", "firm_dbl", "firm_chr")
  for (id in ids) {
    ref <- lm(stats::as.formula(sprintf("y ~ x1 + x2 + factor(%s) + factor(year)", id)), d)
    refw <- lm(stats::as.formula(sprintf("y ~ x1 + x2 + factor(%s) + factor(year)", id)), d,
               weights = w)
    f <- stats::as.formula(sprintf("y ~ x1 + x2 | %s + year", id))
    for (file in c(by_firm, by_year)) {
      for (setting in list(list(chunk_rows = 37L, threads = 1L, dummy_levels = 100),
                           list(chunk_rows = 250L, threads = 3L, dummy_levels = 100),
                           list(chunk_rows = 41L, threads = 2L, dummy_levels = 0))) {
        label <- sprintf("%s, %s, %s", id, basename(file),
                         paste(names(setting), setting, collapse = " "))
        fit <- do.call(foldlm, c(list(f, file), setting))
        expect_like_lm(fit, ref, c("x1", "x2"), label)
        expect_equal(length(fixef(fit)[[id]]), length(unique(d[[id]])), info = label)
        expect_equal(predict(fit, d), fitted(ref), tolerance = 1e-9, info = label)
        fit <- do.call(foldlm, c(list(f, file, weights = quote(w)), setting))
        expect_like_lm(fit, refw, c("x1", "x2"), paste(label, "weighted"))
      }
    }
    if (!is.null(feols)) {
      peer <- feols(f, d, vcov = ~firm)
      fit <- foldlm(f, by_firm, chunk_rows = 29L, vcov = ~firm, threads = 2L)
      expect_equal(unname(coef(fit)), unname(coef(peer)), tolerance = 1e-9)
      expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(stats::vcov(peer)))),
                   tolerance = 1e-8)
    }
  }
})

test_that(paste("a chunk function whose ids turn from numbers to text (and back) codes them as",
                "text, as lm's factors"), {
  d <- native_panel(n = 600L, firms = 50L)
  d <- d[order(d$firm), ]
  ref <- lm(y ~ x1 + x2 + factor(as.character(firm)) + factor(year), d)
  cuts <- split(seq_len(nrow(d)), ceiling(seq_len(nrow(d)) / 70))
  kinds <- list(numbers_then_text = function(k) if (k <= 3L) "number" else "text",
                text_then_numbers = function(k) if (k %% 2L) "text" else "number")
  for (name in names(kinds)) {
    k <- 0L
    chunks <- function(reset = FALSE) {
      if (reset) {
        k <<- 0L
        return(invisible(NULL))
      }
      k <<- k + 1L
      if (k > length(cuts)) return(NULL)
      piece <- d[cuts[[k]], ]
      if (kinds[[name]](k) == "text") piece$firm <- as.character(piece$firm)
      piece
    }
    fit <- foldlm(y ~ x1 + x2 | firm + year, chunks, threads = 2L)
    expect_like_lm(fit, ref, c("x1", "x2"), name)
    expect_true(is.character(fit$tables[[1L]]), info = name)
  }
})

test_that("partitions with different levels add their sums by level", {
  skip_on_os("windows")
  d <- native_panel(n = 1200L, firms = 150L)
  dir <- withr::local_tempdir()
  # Each file holds its own firms, and some years only one file has.
  parts <- split(d, ifelse(d$firm <= 60L, 1L, ifelse(d$firm <= 110L, 2L, 3L)))
  parts[[2L]] <- parts[[2L]][parts[[2L]]$year >= 2003, ]
  files <- vapply(seq_along(parts), function(p) {
    path <- file.path(dir, sprintf("part%d.csv", p))
    utils::write.csv(parts[[p]], path, row.names = FALSE)
    path
  }, "")
  all <- do.call(rbind, parts)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  for (id in c("firm", "firm_chr")) {
    ref <- lm(stats::as.formula(sprintf("y ~ x1 + x2 + factor(%s) + factor(year)", id)), all)
    f <- stats::as.formula(sprintf("y ~ x1 + x2 | %s + year", id))
    for (dummy_levels in c(100, 0)) {
      label <- sprintf("%s, dummy_levels = %g", id, dummy_levels)
      fit <- foldlm(f, as.list(files), chunk_rows = 43L, cluster = cl, dummy_levels = dummy_levels)
      expect_like_lm(fit, ref, c("x1", "x2"), label)
      fit <- foldlm(f, split(all, all$year %% 2L), cluster = cl, dummy_levels = dummy_levels)
      expect_like_lm(fit, ref, c("x1", "x2"), paste(label, "split frame"))
    }
  }
})

# Two effects chained level to level (firm i shares rows with b-levels i
# and i + 1 only): the slowest case for alternating projections and
# conjugate gradients alike, as each pass moves information one link.
chain_panel <- function(G = 300L, each = 5L) {
  a <- rep(seq_len(G), each = each)
  b <- pmin(a + rep(c(rep(0L, each - 1L), 1L), G), G)
  i <- seq_along(a)
  d <- data.frame(a = a, b = b, x1 = cos(i * 0.37) + a / G, x2 = sin(i * 1.3))
  d$y <- d$x1 - 0.5 * d$x2 + a / 50 + cos(b) + sin(i * 2.9)
  d$c <- (i * 13L) %% 7L + 1L
  d
}

test_that(paste("chained effects are solved over their level tuples to fixef_tol, from memory, a",
                "file and partitions"), {
  skip_on_os("windows")
  d <- chain_panel()
  ref <- lm(y ~ x1 + x2 + factor(a) + factor(b), d)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d[order(d$b, decreasing = TRUE), ], csv, row.names = FALSE)
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  fits <- list(frame = foldlm(y ~ x1 + x2 | a + b, d),
               frame_threads = foldlm(y ~ x1 + x2 | a + b, d, threads = 3L),
               file = foldlm(y ~ x1 + x2 | a + b, csv, chunk_rows = 97L, threads = 2L),
               cluster = foldlm(y ~ x1 + x2 | a + b, d, cluster = cl),
               one_partition = foldlm(y ~ x1 + x2 | a + b, list(csv), chunk_rows = 97L,
                                      cluster = cl))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_like_lm(fit, ref, c("x1", "x2"), name, tol = 1e-8)
    expect_true(fit$converged, info = name)
    expect_equal(fit$passes, if (name %in% c("frame", "frame_threads")) 2L else 3L, info = name)
    expect_equal(predict(fit, d), fitted(ref), tolerance = 1e-8, info = name)
  }
  # Weighted, and a third absorbed effect (coefficients: lm's degrees of
  # freedom are not counted exactly beyond two effects).
  refw <- lm(y ~ x1 + x2 + factor(a) + factor(b), d, weights = 1 + (seq_len(nrow(d)) %% 3))
  d$w <- 1 + (seq_len(nrow(d)) %% 3)
  expect_like_lm(foldlm(y ~ x1 + x2 | a + b, d, weights = w), refw, c("x1", "x2"), "weighted",
                 tol = 1e-8)
  ref3 <- lm(y ~ x1 + x2 + factor(a) + factor(b) + factor(c), d)
  fit3 <- foldlm(y ~ x1 + x2 | a + b + c, csv, chunk_rows = 101L, dummy_levels = 0)
  expect_equal(unname(coef(fit3)), unname(coef(ref3)[c("x1", "x2")]), tolerance = 1e-8)
  expect_equal(fit3$passes, 3L)
  feols <- peer_feols_native()
  if (!is.null(feols)) {
    peer <- suppressWarnings(feols(y ~ x1 + x2 | a + b, d, fixef.tol = 1e-11, fixef.iter = 1e5))
    expect_equal(unname(coef(fits$frame)), unname(coef(peer)), tolerance = 1e-7)
  }
})

test_that(paste("beyond the tuples' cap the passes over the rows solve the same equations; too",
                "few iterations warn"), {
  # 40 levels each: both absorbed only with dummy_levels = 0.
  d <- chain_panel(G = 40L, each = 4L)
  ref <- lm(y ~ x1 + x2 + factor(a) + factor(b), d)
  csv <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  withr::with_options(list(tolvane.fe_max_tuples = 10), {
    for (src in list(d, csv)) {
      fit <- foldlm(y ~ x1 + x2 | a + b, src, chunk_rows = 50L, dummy_levels = 0)
      expect_like_lm(fit, ref, c("x1", "x2"), "rows", tol = 1e-8)
      expect_true(fit$converged)
      # The passes over the rows are counted: many more than the two.
      expect_gt(fit$passes, 10L)
    }
  })
  expect_warning(fit <- foldlm(y ~ x1 + x2 | a + b, d, fixef_max_passes = 3, dummy_levels = 0),
                 "stopped after 3 iterations", class = "tolvane_warning_data")
  expect_false(fit$converged)
  expect_error(foldlm(y ~ x1 + x2 | a + b, d, fixef_max_passes = 0), "fixef_max_passes",
               class = "tolvane_error_argument")
  withr::with_options(list(tolvane.fe_max_tuples = "many"),
                      expect_error(foldlm(y ~ x1 + x2 | a + b, d, dummy_levels = 0),
                                   "tolvane.fe_max_tuples",
                                   class = "tolvane_error_argument"))
})
