# Partitioned data, folded in turn or on a cluster, and merged.

partition_data <- function(n = 2000, seed = 8) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), g = sample(c("a", "b", "c"), n, TRUE),
                  stringsAsFactors = FALSE)
  d$y <- 1 + d$x1 - 2 * d$x2 + c(a = 0, b = 0.5, c = 2)[d$g] + rnorm(n)
  d$w <- runif(n, 0.5, 1.5)
  d
}

write_parts <- function(d, k) {
  bounds <- floor(seq(0, nrow(d), length.out = k + 1L))
  vapply(seq_len(k), function(i) {
    path <- tempfile(fileext = ".csv")
    utils::write.csv(d[(bounds[i] + 1L):bounds[i + 1L], ], path, row.names = FALSE)
    path
  }, "")
}

test_that("partitions in turn and on a forked cluster give the whole fit", {
  skip_on_os("windows")
  d <- partition_data()
  f <- y ~ x1 + x2 + g
  ref <- lm(f, d, weights = w)
  files <- write_parts(d, 3)
  on.exit(unlink(files), add = TRUE)
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  levels <- list(g = c("a", "b", "c"))
  chunkers <- lapply(split(d, rep(1:4, length.out = nrow(d))), function(part) {
    done <- FALSE
    function() {
      if (done) {
        NULL
      } else {
        done <<- TRUE
        part
      }
    }
  })
  fits <- list(
    frame_cluster = foldlm(f, d, weights = d$w, cluster = cl),
    frame_formula_weights = foldlm(f, d, weights = ~ w, cluster = cl),
    files_in_turn = foldlm(f, files, weights = ~ w, chunk_rows = 150, xlev = levels),
    files_cluster = foldlm(f, as.list(files), weights = ~ w, chunk_rows = 150,
                           xlev = levels, cluster = cl),
    functions_cluster = foldlm(f, unname(chunkers), weights = ~ w, xlev = levels, cluster = cl)
  )
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_equal(coef(fit), coef(ref), tolerance = 1e-12, info = name)
    expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, info = name)
    expect_identical(nobs(fit), nobs(ref), info = name)
    expect_identical(df.residual(fit), df.residual(ref), info = name)
  }
  expect_equal(fits$files_cluster$chunks,
               sum(ceiling(table(rep(1:3, diff(floor(seq(0, 2000, length.out = 4))))) / 150)))
})

test_that("a PSOCK cluster folds the same partitions", {
  d <- partition_data(n = 600)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Workers load the package from the library this process loaded it from.
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  fit <- foldlm(y ~ x1 * g, d, cluster = cl)
  expect_equal(coef(fit), coef(lm(y ~ x1 * g, d)), tolerance = 1e-12)
})

test_that("a failing partition or worker stops the call and names the partition", {
  skip_under_coverage()
  skip_on_os("windows")
  d <- partition_data(n = 300)
  files <- write_parts(d, 3)
  on.exit(unlink(files), add = TRUE)
  # The second file loses its last line's fields halfway.
  lines <- readLines(files[2])
  lines[length(lines)] <- sub(",[^,]*,[^,]*$", "", lines[length(lines)])
  writeLines(lines, files[2])
  levels <- list(g = c("a", "b", "c"))
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  f <- y ~ x1 + g
  expect_error(foldlm(f, files, xlev = levels, cluster = cl),
               sprintf("^partition 2: CSV file '%s': line %d has 3 fields, expected 5",
                       files[2], length(lines)))
  # An empty partition is no error; a failing one is.
  failing <- list(function() NULL, function() stop("source offline"))
  expect_error(foldlm(f, failing, cluster = cl),
               "partition 2.*chunk function failed at chunk 1: source offline")
  once <- function(part) {
    done <- FALSE
    function() {
      if (done) {
        NULL
      } else {
        done <<- TRUE
        part
      }
    }
  }
  no_c <- list(once(d[d$g != "c", ]), once(d))
  # Partitions that see different levels are coded alike when merged.
  expect_equal(coef(foldlm(f, no_c, cluster = cl)),
               coef(lm(f, rbind(d[d$g != "c", ], d))), tolerance = 1e-10)
  expect_error(foldlm(f, list(function() NULL), cluster = cl), "every partition is empty")
  expect_error(foldlm(f, list(1, 2), cluster = cl), "partition 1 must be a CSV file path")
  expect_error(foldlm(f, d, cluster = "cl"), "'cluster' must be a cluster")
  con <- file(files[1])
  expect_error(foldlm(f, con, cluster = cl), "must split into partitions for a cluster")
  close(con)
  # The cluster is still usable after the failures.
  good <- foldlm(f, d, cluster = cl)
  expect_equal(coef(good), coef(lm(f, d)), tolerance = 1e-12)

  # A worker process that dies mid-call.
  dying <- parallel::makeForkCluster(1)
  killer <- list(function() {
    tools::pskill(Sys.getpid())
    NULL
  })
  expect_error(foldlm(f, killer, cluster = dying),
               "^partition 1: cluster worker 1 died.*must be restarted")
  stop_cluster(dying)
})

test_that(paste("a cluster over CSV partitions with a subset builds poly() and scale() from every",
                "row, as lm()"), {
  skip_on_second_blas()
  skip_if_not_installed("carData")
  # Sorted by wc and split in two files: the first chunks of a partition can
  # hold no row of the subset.
  m <- carData::Mroz[order(carData::Mroz$wc), ]
  dir <- withr::local_tempdir()
  half <- nrow(m) %/% 2
  files <- file.path(dir, c("a.csv", "b.csv"))
  utils::write.csv(m[seq_len(half), ], files[1], row.names = FALSE)
  utils::write.csv(m[-seq_len(half), ], files[2], row.names = FALSE)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  levels <- list(wc = c("no", "yes"))
  for (f in list(lwg ~ poly(age, 2) + wc, lwg ~ scale(age) + wc + inc)) {
    ref <- lm(f, m, subset = lfp == "yes")
    for (chunk_rows in c(25L, 1000L)) {
      for (cluster in list(NULL, cl)) {
        fit <- foldlm(f, files, subset = lfp == "yes", cluster = cluster, chunk_rows = chunk_rows,
                      xlev = levels)
        label <- sprintf("%s, chunks of %d, %s", deparse(f), chunk_rows,
                         if (is.null(cluster)) "in turn" else "cluster")
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
        expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = label)
        expect_equal(nobs(fit), nobs(ref), label = label)
      }
    }
  }
})

test_that(paste("files in one process are read as one file is: cut by size and parsed on the",
                "fit's threads, to lm()'s fit and its robust covariance"), {
  skip_if_not_installed("sandwich")
  # Sorted by rad: each file holds other levels of zone.
  d <- MASS::Boston[order(MASS::Boston$rad, MASS::Boston$lstat), ]
  d$zone <- paste0("r", d$rad)
  rownames(d) <- NULL
  dir <- withr::local_tempdir()
  bounds <- floor(seq(0, nrow(d), length.out = 5L))
  files <- write_partitions(lapply(1:4, function(i) d[(bounds[i] + 1L):bounds[i + 1L], ]), dir)
  f <- medv ~ lstat + rm + zone
  ref <- lm(f, d)
  small <- read_options(chunk_bytes = 3000)
  # Each file's chunks alone, with a model of the same columns (a file can
  # hold one level of zone).
  each <- vapply(files, function(p) {
    foldlm(medv ~ lstat + rm + nchar(zone), p, read = small)$chunks
  }, 0L)
  for (threads in c(1L, 3L)) {
    fit <- foldlm(f, files, read = small, threads = threads)
    label <- sprintf("%d threads", threads)
    expect_identical(fit$chunks, sum(each), label = label)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = label)
    expect_equal(vcov(fit, type = "HC1", data = files), sandwich::vcovHC(ref, type = "HC1"),
                 tolerance = 1e-9, label = label)
  }
  # Given chunk_rows, the rows cut each file's chunks, as before.
  by_rows <- foldlm(f, files, chunk_rows = 40, read = small)
  expect_identical(by_rows$chunks, as.integer(sum(ceiling(diff(bounds) / 40))))
  expect_equal(coef(by_rows), coef(ref), tolerance = 1e-10)
})

test_that(paste("inside a function the variables the formula takes from the caller reach the",
                "workers, the fit keeps the caller's frame, and checkpoints hold none of the",
                "rest of it"), {
  skip_on_os("windows")
  skip_if_not_installed("future")
  d <- MASS::Boston
  ref <- lm(medv ~ lstat + I(rm - 3), d, weights = dis)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  fit_in_function <- function(cluster, checkpoint) {
    bulk <- runif(2e6)  # 16 MB the fit never reads
    shift <- 3
    parts <- unname(split(d, rep(1:6, length.out = nrow(d))))
    fit <- foldlm(medv ~ lstat + I(rm - shift), parts, weights = ~ dis, cluster = cluster,
                  checkpoint = checkpoint)
    list(fit = fit, frame = environment())
  }
  ways <- list(in_turn_checkpoint = list(cluster = NULL, checkpoint = TRUE),
               cluster = list(cluster = cl, checkpoint = FALSE),
               cluster_checkpoint = list(cluster = cl, checkpoint = TRUE))
  for (name in names(ways)) {
    way <- ways[[name]]
    dir <- if (way$checkpoint) withr::local_tempdir()
    got <- fit_in_function(way$cluster, dir)
    expect_equal(unname(coef(got$fit)), unname(coef(ref)), tolerance = 1e-10, label = name)
    expect_equal(unname(vcov(got$fit)), unname(vcov(ref)), tolerance = 1e-10, label = name)
    expect_equal(unname(predict(got$fit, d[1:5, ])), unname(predict(ref, d[1:5, ])),
                 tolerance = 1e-10, label = name)
    expect_identical(environment(terms(got$fit)), got$frame, label = name)
    expect_identical(environment(formula(got$fit)), got$frame, label = name)
    if (!way$checkpoint) next
    sizes <- file.size(list.files(dir, full.names = TRUE))
    expect_length(sizes, 6L)
    expect_true(all(sizes < 1e6), label = name)
    # Read back from the states kept: the same fit, in the new caller's frame.
    again <- fit_in_function(way$cluster, dir)
    expect_identical(coef(again$fit), coef(got$fit), label = name)
    expect_identical(environment(terms(again$fit)), again$frame, label = name)
  }
})
