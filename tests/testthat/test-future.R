# Partitions shared out through the future framework: whatever plan() is
# set, each partition's factor comes back and the merge is the whole fit.

test_that("plan(multisession) fits match the fit in one process", {
  skip_on_os("windows")
  skip_on_second_blas()
  skip_if_not_installed("future")
  d <- scale_data(n = 3000)
  files <- write_csv_parts(d, 3)
  on.exit(unlink(dirname(files[1]), recursive = TRUE), add = TRUE)
  f <- y ~ x1 * g + x2
  levels <- list(g = c("a", "b", "c"))
  one <- foldlm(f, d, weights = ~ w)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  fits <- list(
    files = foldlm(f, files, weights = ~ w, xlev = levels, chunk_rows = 400, cluster = "future"),
    frame = foldlm(f, d, weights = ~ w, cluster = "future"),
    functions = foldlm(f, lapply(split(d, rep(1:4, length.out = nrow(d))), function(part) {
      done <- FALSE
      function() {
        if (done) return(NULL)
        done <<- TRUE
        part
      }
    }), weights = ~ w, xlev = levels, cluster = "future", timeout = 120)
  )
  for (name in names(fits)) {
    expect_equal(coef(fits[[name]]), coef(one), tolerance = 1e-12, label = name)
    expect_equal(deviance(fits[[name]]), deviance(one), tolerance = 1e-12, label = name)
    expect_equal(nobs(fits[[name]]), nrow(d), label = name)
  }
  expect_equal(coef(one), coef(lm(f, d, weights = w)), tolerance = 1e-10)

  # A failing partition is named as on any cluster; a slow one meets its
  # deadline; the workers stay usable.
  bad <- files
  writeLines(c("x1,x2,g,y,w", "1,2,a,3,1", "1,2"), bad[2])
  expect_error(foldlm(f, bad, xlev = levels, cluster = "future"),
               "^partition 2: CSV file '.*part-02.csv'")
  slow <- list(function() NULL, function() {
    Sys.sleep(4)
    NULL
  })
  expect_error(foldlm(f, slow, cluster = "future", timeout = 2),
               paste("^partition 2: the future on worker [0-9]+ of the plan gave no result within",
                     "the timeout of 2 seconds"))
  expect_error(foldlm(f, d, cluster = "future", timeout = "1"), "'timeout' must be")
})
