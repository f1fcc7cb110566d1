# The conditions a caller can catch: every error inherits tolvane_error and
# the class of its kind, and names what is wrong and where.

expect_tolvane_error <- function(expr, kind, pattern, label) {
  err <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  expect_false(is.null(err), label = paste(label, "is an error"))
  if (!is.null(err)) {
    expect_true(inherits(err, paste0("tolvane_error_", kind)), label = paste(label, "kind"))
    expect_true(inherits(err, "tolvane_error"), label = paste(label, "class"))
    expect_match(conditionMessage(err), pattern, label = label)
  }
  invisible(err)
}

test_that("the main kinds of error carry their classes and name the fault", {
  csv <- withr::local_tempfile(fileext = ".csv")
  writeLines(c("y,x", paste(1:10, 1:10 / 4, sep = ","), "11,cheap"), csv)
  x <- matrix(rnorm(20), 10)
  x[7, 2] <- NaN
  failing <- function(reset = FALSE) if (!reset) stop("the service is down")
  cases <- list(
    list(quote(foldlm(mpg ~ wt, mtcars, chunk_rows = -1)), "argument", "'chunk_rows'"),
    list(quote(vcov(foldlm(mpg ~ wt, mtcars), type = "HC9", data = mtcars)), "argument",
         "'type' must be one of"),
    list(quote(foldlm.fit(x, rnorm(10))), "data", "row 7, column 2"),
    list(quote(foldlm(y ~ x, csv, chunk_rows = 5, read = read_options(guess_rows = 5))), "data",
         "line 12, column 'x': 'cheap' is not a number"),
    list(quote(foldlm(y ~ x, file.path(tempdir(), "no-such-file.csv"))), "source",
         "no-such-file.csv"),
    list(quote(foldlm(y ~ x, failing)), "source",
         "chunk function failed at chunk 1: the service is down")
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    expect_tolvane_error(eval(case[[1]]), case[[2]], case[[3]], label)
  }
})

test_that("a worker that dies is a cluster error naming the partition", {
  skip_under_coverage()
  skip_on_os("windows")
  f <- y ~ x
  dying <- parallel::makeForkCluster(1)
  on.exit(stop_cluster(dying), add = TRUE)
  killer <- list(function() {
    tools::pskill(Sys.getpid())
    NULL
  })
  expect_tolvane_error(foldlm(f, killer, cluster = dying), "cluster",
                       "^partition 1: cluster worker 1 died", "dead worker")
})

test_that("glm's argument order and a fit without data get errors that say what to write", {
  err <- expect_tolvane_error(foldglm(am ~ wt, binomial(), mtcars), "argument",
                              "foldglm\\(formula, data, family\\)", "glm's order")
  expect_match(conditionMessage(err), "foldglm(am ~ wt, mtcars, binomial())", fixed = TRUE)
  fit <- foldlm(mpg ~ wt, mtcars)
  err <- expect_tolvane_error(vcov(fit, type = "HC1"), "argument", "keeps no data", "no data")
  expect_match(conditionMessage(err), "vcov(fit, type = \"HC1\", data = d)", fixed = TRUE)
  expect_no_match(conditionMessage(err), "match.arg|%\\|\\|%")
})

test_that("warnings are classed by kind as well", {
  w <- tryCatch(foldglm(cbind(ncases, ncontrols) ~ agegp, esoph, binomial(),
                        control = glm.control(maxit = 2)),
                warning = function(w) w)
  expect_s3_class(w, "tolvane_warning")
  expect_match(conditionMessage(w), "glm.fit: algorithm did not converge")
})

test_that("a source's failure is said once, by every fit and pass that reads it", {
  d <- MASS::Boston
  broken <- function(reset = FALSE) {
    if (reset) return(invisible(NULL))
    stop("the disk went away")
  }
  fit <- foldlm(medv ~ lstat, d)
  runs <- list(
    `foldlm` = function() foldlm(medv ~ lstat, broken),
    `foldlm partitions` = function() foldlm(medv ~ lstat, list(d, broken)),
    `foldglm` = function() foldglm(medv ~ lstat, broken, Gamma("log")),
    `foldglm partitions, cache` = function() {
      foldglm(medv ~ lstat, list(d, broken), Gamma("log"), cache = TRUE)
    },
    `foldglm partitions` = function() {
      foldglm(medv ~ lstat, list(d, broken), Gamma("log"), cache = FALSE)
    },
    `residuals` = function() residuals(fit, broken),
    `vcov partitions` = function() vcov(fit, type = "HC0", data = list(d, broken)))
  for (what in names(runs)) {
    err <- expect_error(runs[[what]](), class = "tolvane_error_source", label = what)
    msg <- conditionMessage(err)
    expect_match(msg, "chunk function failed at chunk 1: the disk went away$", label = what)
    expect_length(gregexpr("chunk function failed", msg, fixed = TRUE)[[1]], 1L)
  }
})
