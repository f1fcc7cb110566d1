# A real PostgreSQL server, started by tools/run-tests.sh (through
# tools/service-postgres.sh), which sets PGHOST, PGPORT, PGUSER and PGDATABASE.

pg_connect <- function() {
  skip_on_second_blas()
  skip_if_not_installed("DBI")
  skip_if_not_installed("RPostgreSQL")
  settings <- Sys.getenv(c("PGHOST", "PGPORT", "PGUSER", "PGDATABASE"))
  if (any(!nzchar(settings))) {
    skip(paste("no PostgreSQL server: PGHOST, PGPORT, PGUSER and PGDATABASE are not all set",
               "(tools/run-tests.sh starts one with tools/service-postgres.sh)"))
  }
  con <- tryCatch(
    DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = settings[["PGHOST"]],
                   port = as.integer(settings[["PGPORT"]]), user = settings[["PGUSER"]],
                   dbname = settings[["PGDATABASE"]]),
    error = function(e) {
      skip(paste("cannot connect to the PostgreSQL server:", conditionMessage(e)))
    })
  con
}

pg_data <- function(n = 400) {
  set.seed(5)
  data.frame(x = rnorm(n), g = sample(c("a", "b", "c"), n, TRUE), y = rnorm(n),
             stringsAsFactors = FALSE)
}

test_that("PostgreSQL: a query, a table and a dbplyr table give lm's fit, read twice alike", {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  d <- pg_data()
  d$y <- d$y + 2 * d$x + (d$g == "b")
  DBI::dbWriteTable(con, "obs", d, overwrite = TRUE, row.names = FALSE)
  on.exit(DBI::dbRemoveTable(con, "obs"), add = TRUE, after = FALSE)
  f <- y ~ x + g
  levels <- list(g = c("a", "b", "c"))
  ref <- lm(f, d)
  from_table <- foldlm(f, db_source(con, table = "obs"), chunk_rows = 64, xlev = levels)
  expect_equal(coef(from_table), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(from_table), vcov(ref), tolerance = 1e-10)
  kept <- d[d$x > 0, ]
  query <- db_source(con, query = "SELECT x, g, y FROM obs WHERE x > 0")
  expect_equal(coef(foldlm(f, query, chunk_rows = 50, xlev = levels)), coef(lm(f, kept)),
               tolerance = 1e-10)
  if (requireNamespace("dbplyr", quietly = TRUE) && requireNamespace("dplyr", quietly = TRUE)) {
    # dbplyr warns (once in a while) that RPostgreSQL's interface is old.
    suppressWarnings({
      lazy <- dplyr::filter(dplyr::tbl(con, "obs"), x > 0)
      from_lazy <- foldlm(f, lazy, chunk_rows = 50, xlev = levels)
    })
    expect_equal(coef(from_lazy), coef(lm(f, kept)), tolerance = 1e-10)
  }
  s <- tolvane:::chunk_source(query, 60)
  counts <- function() {
    n <- 0
    while (!is.null(chunk <- s$next_chunk())) n <- n + nrow(chunk)
    n
  }
  first <- counts()
  s$reset()
  expect_equal(c(first, counts()), rep(nrow(kept), 2))
  s$close()
  expect_error(foldlm(f, db_source(con, query = "SELECT * FROM no_such_table")), "query failed")
  # The connection is usable after a failed query.
  expect_equal(DBI::dbGetQuery(con, "SELECT 1 AS one")$one, 1)
})

test_that(paste("PostgreSQL: a connection killed mid-fit is an error naming the chunk; the fit is",
                "unchanged"), {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  d <- pg_data(600)
  DBI::dbWriteTable(con, "obs_kill", d, overwrite = TRUE, row.names = FALSE)
  on.exit(DBI::dbRemoveTable(con, "obs_kill"), add = TRUE, after = FALSE)
  fit <- foldlm(y ~ x + g, d[1:100, ])
  before <- fit
  victim <- pg_connect()
  pid <- DBI::dbGetQuery(victim, "SELECT pg_backend_pid() AS pid")$pid
  # The chunk function hands out the database's chunks and, after the second,
  # has the server end the victim's session.
  inner <- tolvane:::chunk_source(db_source(victim, table = "obs_kill"), 100)
  served <- 0L
  chunks <- function() {
    if (served == 2L) DBI::dbGetQuery(con, sprintf("SELECT pg_terminate_backend(%d)", pid))
    served <<- served + 1L
    inner$next_chunk()
  }
  # The driver prints the server's words through try(): the error carries
  # them, once, and nothing reaches the message stream.
  printed <- character()
  err <- NULL
  # Connections other tests of this process left unreachable are closed
  # now, their warnings not taken for the driver's words.
  suppressWarnings(invisible(gc()))
  printed <- utils::capture.output(err <- tryCatch(update(fit, chunks), error = function(e) e),
                                   type = "message")
  expect_s3_class(err, "tolvane_error_source")
  msg <- conditionMessage(err)
  expect_match(msg, paste0("chunk function failed at chunk 3: database table obs_kill: ",
                           "fetching chunk 3 failed: FATAL: ",
                           "terminating connection due to administrator command"),
               fixed = TRUE)
  expect_length(gregexpr("fetching chunk", msg, fixed = TRUE)[[1]], 1L)
  expect_identical(printed, character())
  expect_identical(getOption("try.outFile"), NULL)
  expect_identical(fit, before)
  try(inner$close(), silent = TRUE)
  try(DBI::dbDisconnect(victim), silent = TRUE)
})

test_that(paste("PostgreSQL: a fit leaves the caller's transaction, and the random stream, as they",
                "were"), {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  d <- pg_data(300)
  DBI::dbWriteTable(con, "obs_tx", d, overwrite = TRUE, row.names = FALSE)
  on.exit(DBI::dbRemoveTable(con, "obs_tx"), add = TRUE, after = FALSE)
  rows <- function() DBI::dbGetQuery(con, "SELECT count(*) AS n FROM obs_tx")$n
  in_tx <- function() {
    DBI::dbGetQuery(con, "SELECT transaction_timestamp() <> statement_timestamp() AS t")$t
  }
  f <- y ~ x + g
  levels <- list(g = c("a", "b", "c"))
  added <- data.frame(x = 10, g = "c", y = -50, stringsAsFactors = FALSE)
  src <- db_source(con, table = "obs_tx")
  withr::local_seed(3)
  # The driver prints the server's errors through try(); keep them out of the log.
  quiet <- textConnection(NULL, "w")
  withr::local_options(try.outFile = quiet)
  on.exit(close(quiet), add = TRUE)
  for (model in c("foldlm", "foldglm")) {
    fit_it <- function(source) {
      if (model == "foldlm") foldlm(f, source, chunk_rows = 70, xlev = levels)
      else foldglm(f, source, gaussian(), chunk_rows = 70, xlev = levels)
    }
    ref <- if (model == "foldlm") lm(f, rbind(d, added)) else glm(f, gaussian(), rbind(d, added))
    DBI::dbBegin(con)
    DBI::dbExecute(con, "INSERT INTO obs_tx VALUES (10, 'c', -50)")
    seed <- .Random.seed
    fit <- fit_it(src)
    expect_identical(.Random.seed, seed, label = model)
    # The fit saw the caller's uncommitted row, and left the transaction open.
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = model)
    expect_true(in_tx())
    # A fit that fails leaves the caller's transaction usable, its work kept.
    expect_error(fit_it(db_source(con, query = "SELECT x, g, y FROM obs_tx WHERE nope > 0")),
                 "query failed")
    expect_error(fit_it(db_source(con, query = "SELECT x, g, y / 0 AS y FROM obs_tx")),
                 "fetching chunk 1 failed")
    expect_true(in_tx())
    expect_equal(rows(), nrow(d) + 1)
    DBI::dbRollback(con)
    expect_equal(rows(), nrow(d))
    # Without a transaction, the fit opens and ends its own.
    expect_false(in_tx())
    fit <- fit_it(src)
    expect_equal(nobs(fit), nrow(d))
    expect_false(in_tx())
    expect_identical(.Random.seed, seed, label = model)
  }
})

test_that(paste("PostgreSQL: partitions that connect on PSOCK workers, rows in a new order on",
                "every pass"), {
  con <- pg_connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  skip_on_os("windows")
  d <- MASS::Boston[, c("medv", "lstat", "rm", "chas")]
  d$id <- seq_len(nrow(d))
  DBI::dbWriteTable(con, "boston", d, overwrite = TRUE, row.names = FALSE)
  on.exit(DBI::dbRemoveTable(con, "boston"), add = TRUE, after = FALSE)
  settings <- as.list(Sys.getenv(c("PGHOST", "PGPORT", "PGUSER", "PGDATABASE")))
  connect <- function() {
    DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = settings$PGHOST,
                   port = as.integer(settings$PGPORT), user = settings$PGUSER,
                   dbname = settings$PGDATABASE)
  }
  # ORDER BY random(): the server gives the rows in another order on every
  # pass, as a parallel plan may without ORDER BY.
  queries <- sprintf("SELECT * FROM boston WHERE id %% 3 = %d ORDER BY random()", 0:2)
  parts <- lapply(queries, function(q) db_source(connect = connect, query = q))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lib <- dirname(system.file(package = "tolvane"))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())), lib)
  f <- medv ~ lstat + rm + chas
  ref <- lm(f, d)
  fit <- foldlm(f, parts, cluster = cl, chunk_rows = 40)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit, type = "HC0", data = parts, workers = cl),
               sandwich::vcovHC(ref, type = "HC0"), tolerance = 1e-8)
  one <- db_source(connect = connect, query = "SELECT * FROM boston ORDER BY random()")
  expect_equal(vcov(fit, type = "HC3", data = one), sandwich::vcovHC(ref, type = "HC3"),
               tolerance = 1e-8)
  gf <- medv ~ lstat + rm
  expect_glm_parity(foldglm(gf, parts, Gamma("log"), cluster = cl, cache = FALSE, chunk_rows = 40),
                    glm(gf, Gamma("log"), d))
  expect_glm_parity(foldglm(gf, one, Gamma("log"), cache = FALSE, chunk_rows = 40),
                    glm(gf, Gamma("log"), d))
  # A predictor updated on the server after the fit: named by the pass.
  DBI::dbExecute(con, "UPDATE boston SET lstat = 3 * lstat WHERE id % 2 = 0")
  expect_error(residuals(fit, data = one), "column 'lstat' are not the fitted ones",
               class = "tolvane_error_rows")
  expect_error(vcov(fit, type = "HC0", data = parts, workers = cl),
               "column 'lstat' are not the fitted ones", class = "tolvane_error_rows")
  # No connection of the workers' is left: the server sees only this one.
  open <- DBI::dbGetQuery(con, paste("SELECT count(*) AS n FROM pg_stat_activity",
                                     "WHERE datname = current_database() AND",
                                     "pid <> pg_backend_pid()"))$n
  expect_equal(as.numeric(open), 0)
})
