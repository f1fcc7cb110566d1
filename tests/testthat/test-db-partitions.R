# Database partitions: db_source(connect =) makes its connection where the
# partition is read (this process, a cluster worker, a future), closes it
# however the read ends, and equals lm()/glm() on the same rows.

# A SQLite file of MASS::Cars93's columns (text, not factors, as a database
# gives them back), with an id for cutting it into partitions; the rows as
# a data frame in the same order.
cars_database <- function(dir) {
  d <- MASS::Cars93[, c("Price", "Horsepower", "Weight", "Type", "Origin", "AirBags")]
  for (v in names(d)) if (is.factor(d[[v]])) d[[v]] <- as.character(d[[v]])
  d$id <- seq_len(nrow(d))
  path <- file.path(dir, "cars.sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "cars", d)
  DBI::dbDisconnect(con)
  list(path = path, rows = d)
}

# A connect function for `path` that keeps every connection it makes in the
# option tolvane.test.connections of the process that calls it, so that
# the test can ask that process whether they were all closed.
recording_connect <- function(path) {
  force(path)
  function() {
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    options(tolvane.test.connections = c(getOption("tolvane.test.connections"), con))
    con
  }
}

open_connections <- function() {
  sum(vapply(getOption("tolvane.test.connections"), DBI::dbIsValid, NA))
}

test_that("a db_source that connects itself reads alone and in partitions, in one process", {
  skip_if_not_installed("RSQLite")
  withr::local_options(tolvane.test.connections = NULL)
  db <- cars_database(withr::local_tempdir())
  d <- db$rows
  connect <- recording_connect(db$path)
  queries <- sprintf("SELECT * FROM cars WHERE id %% 3 = %d", 0:2)
  parts <- lapply(queries, function(q) db_source(connect = connect, query = q))
  f <- log(Price) ~ Horsepower + Weight + Type + Origin
  ref <- lm(f, d)
  fits <- list(table = foldlm(f, db_source(connect = connect, table = "cars"), chunk_rows = 20),
               partitions = foldlm(f, parts, chunk_rows = 20))
  for (name in names(fits)) {
    expect_equal(coef(fits[[name]]), coef(ref), tolerance = 1e-10, label = name)
    expect_equal(vcov(fits[[name]], type = "HC1", data = parts),
                 sandwich::vcovHC(ref, type = "HC1"), tolerance = 1e-8, label = name)
  }
  expect_equal(residuals(fits$table, db_source(connect = connect, table = "cars")), residuals(ref),
               tolerance = 1e-8, ignore_attr = TRUE)
  # The partitions read in another order than the table's rows: the same rows.
  expect_equal(sort(residuals(fits$table, parts)), sort(residuals(ref)), tolerance = 1e-8,
               ignore_attr = TRUE)
  g <- foldglm(Price ~ Horsepower + Weight + Type, parts, Gamma("log"), chunk_rows = 25)
  expect_glm_parity(g, glm(Price ~ Horsepower + Weight + Type, Gamma("log"), d))
  expect_gt(length(getOption("tolvane.test.connections")), 5L)
  expect_identical(open_connections(), 0L)
  # A query that fails, and a connect function that fails or gives no
  # connection: classed errors with the cause; nothing left open.
  bad <- list(
    list(src = db_source(connect = connect, query = "SELECT * FROM nowhere"),
         msg = "database query: the query failed: .*no such table: nowhere"),
    list(src = db_source(connect = function() stop("server is down"), query = "SELECT 1"),
         msg = "database query: connecting failed: server is down"),
    list(src = db_source(connect = function() "a string", table = "cars"),
         msg = "database table cars: 'connect' returned character, not a DBI connection"))
  for (case in bad) {
    expect_error(foldlm(f, case$src), case$msg, class = "tolvane_error_source")
    expect_error(foldlm(f, c(parts[1:2], list(case$src))), case$msg, class = "tolvane_error_source")
  }
  expect_identical(open_connections(), 0L)
  # Arguments: exactly one of con and connect.
  con <- DBI::dbConnect(RSQLite::SQLite(), db$path)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  expect_error(db_source(con, connect = connect, table = "cars"), "exactly one",
               class = "tolvane_error_argument")
  expect_error(db_source(table = "cars"), "exactly one", class = "tolvane_error_argument")
  expect_error(db_source(connect = "cars.sqlite", table = "cars"), "'connect' must be a function",
               class = "tolvane_error_argument")
  # A db_source on this process's own connection is a partition too.
  own <- lapply(queries, function(q) db_source(con, query = q))
  expect_equal(coef(foldlm(f, own)), coef(ref), tolerance = 1e-10)
  # A predictor updated in the table after the fit: every pass names it.
  DBI::dbExecute(con, "UPDATE cars SET Horsepower = 3 * Horsepower WHERE id % 2 = 0")
  for (data in list(db_source(connect = connect, table = "cars"), parts)) {
    expect_error(residuals(fits$table, data = data), "column 'Horsepower' are not the fitted ones",
                 class = "tolvane_error_rows")
    expect_error(vcov(fits$partitions, type = "HC0", data = data),
                 "column 'Horsepower' are not the fitted ones", class = "tolvane_error_rows")
  }
  expect_identical(open_connections(), 0L)
})

test_that("database partitions fold on a PSOCK cluster and through futures as lm and glm do", {
  skip_on_os("windows")
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("future")
  db <- cars_database(withr::local_tempdir())
  d <- db$rows
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  connect <- recording_connect(db$path)
  queries <- sprintf("SELECT * FROM cars WHERE id %% 4 = %d", 0:3)
  parts <- lapply(queries, function(q) db_source(connect = connect, query = q))
  f <- log(Price) ~ Horsepower + Weight + Type + Origin
  ref <- lm(f, d)
  fit <- foldlm(f, parts, cluster = cl, chunk_rows = 10)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit, type = "HC1", data = parts, workers = cl),
               sandwich::vcovHC(ref, type = "HC1"), tolerance = 1e-8)
  gf <- Price ~ Horsepower + Weight + Type + AirBags
  expect_glm_parity(foldglm(gf, parts, Gamma("log"), cluster = cl, chunk_rows = 10),
                    glm(gf, Gamma("log"), d))
  # Each worker connected, and closed every connection it made.
  made <- parallel::clusterCall(cl, function() length(getOption("tolvane.test.connections")))
  expect_true(all(unlist(made) > 0L))
  still <- parallel::clusterCall(cl, function() {
    sum(vapply(getOption("tolvane.test.connections"), DBI::dbIsValid, NA))
  })
  expect_identical(unlist(still), c(0L, 0L))
  # One database source with a cluster is one partition, read by a worker.
  whole <- db_source(connect = connect, table = "cars")
  expect_equal(coef(foldlm(f, whole, cluster = cl, chunk_rows = 10)), coef(ref), tolerance = 1e-10)
  expect_glm_parity(foldglm(gf, whole, Gamma("log"), cluster = cl, chunk_rows = 10),
                    glm(gf, Gamma("log"), d))
  # A db_source on this process's connection cannot travel: named before
  # anything is sent, alone or among partitions.
  con <- DBI::dbConnect(RSQLite::SQLite(), db$path)
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  own <- c(parts[1:2], list(db_source(con, query = queries[3])))
  expect_error(foldlm(f, own, cluster = cl),
               "partition 3 is a db_source\\(\\) on this process's connection",
               class = "tolvane_error_argument")
  expect_error(foldlm(f, db_source(con, table = "cars"), cluster = cl),
               "partition 1 is a db_source\\(\\) on this process's connection",
               class = "tolvane_error_argument")
  expect_error(foldglm(gf, own, Gamma("log"), cluster = cl),
               "partition 3 is a db_source\\(\\) on this process's connection",
               class = "tolvane_error_argument")
  if (requireNamespace("dbplyr", quietly = TRUE) && requireNamespace("dplyr", quietly = TRUE)) {
    lazy <- dplyr::tbl(con, "cars")
    expect_error(foldlm(f, lazy, cluster = cl),
                 "partition 1 is a dbplyr table on this process's connection",
                 class = "tolvane_error_argument")
  }
  # A forked cluster: the workers connect themselves too.
  forked <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(forked), add = TRUE)
  expect_equal(coef(foldlm(f, parts, cluster = forked, chunk_rows = 10)), coef(ref),
               tolerance = 1e-10)
  # Futures on a multisession plan.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_equal(coef(foldlm(f, parts, cluster = "future", chunk_rows = 10)), coef(ref),
               tolerance = 1e-10)
})
