# Absorbed fixed effects from a PostgreSQL table: foldlm(y ~ x1 + x2 | firm +
# year, db_source(con, table = "panel"), threads = 8) beside dbGetQuery() of
# the whole table + the peer package's feols on 8 threads, each in its own R
# process (so each peak memory, VmHWM, is its own).
#   Rscript fe_db.R RESULTS_DIR WORK_DIR     driver: writes RESULTS_DIR/fe-db.md
#   Rscript fe_db.R one WHAT                 one measurement (internal)
# The server is one the caller started (tools/service-postgres.sh start),
# named by PGHOST, PGPORT, PGUSER and PGDATABASE; the table is loaded from
# the panel file of fe_csv.R (TOLVANE_BENCH_FE_DB_ROWS rows, 4e6, with 2e5
# firms), made under WORK_DIR, and dropped at the end.  The package comes
# from TOLVANE_BENCH_LIB (default: the repository's .rlib), the peer from
# TOLVANE_PEERS_LIB (/work/peers-lib).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))  # peak_mb(), load_average()
formula <- y ~ x1 + x2 | firm + year

connect <- function() {
  s <- Sys.getenv(c("PGHOST", "PGPORT", "PGUSER", "PGDATABASE"))
  if (any(!nzchar(s))) stop("PGHOST, PGPORT, PGUSER and PGDATABASE must name a running server")
  DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = s[["PGHOST"]], port = as.integer(s[["PGPORT"]]),
                 user = s[["PGUSER"]], dbname = s[["PGDATABASE"]])
}

one <- function(what) {
  for (pkg in c("DBI", "RPostgreSQL", if (startsWith(what, "foldlm")) "tolvane" else "fixest")) {
    loadNamespace(pkg)
  }
  con <- connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  vcov <- if (endsWith(what, "_firm")) ~firm else "iid"
  started <- proc.time()[["elapsed"]]
  fit <- switch(sub("_firm$", "", what),
    foldlm = tolvane::foldlm(formula, tolvane::db_source(con, table = "panel"), threads = 8L,
                             chunk_rows = 250000L, vcov = vcov),
    foldlm_reread = {
      options(tolvane.fe_row_cache = FALSE)
      tolvane::foldlm(formula, tolvane::db_source(con, table = "panel"), threads = 8L,
                      chunk_rows = 250000L, vcov = vcov)
    },
    query_feols = fixest::feols(formula, DBI::dbGetQuery(con, "SELECT * FROM panel"),
                                nthreads = 8L, vcov = vcov),
    stop("unknown ", what))
  seconds <- proc.time()[["elapsed"]] - started
  reads <- if (inherits(fit, "foldlm_fe")) sprintf("%d, %d", fit$passes, fit$reads) else "-"
  cat(sprintf("RESULT %s %.3f %.1f %s %s %s\n", what, seconds, peak_mb(),
              paste(sprintf("%.17g", coef(fit)), collapse = ","),
              paste(sprintf("%.17g", sqrt(diag(stats::vcov(fit)))), collapse = ","),
              gsub(" ", "", reads)))
}

if (length(args) >= 1L && args[1L] == "one") {
  one(args[2L])
  quit(save = "no")
}

results <- args[1L]
work <- args[2L]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
self <- file.path(here, "fe_db.R")
repo <- normalizePath(file.path(here, "..", ".."))
lib <- Sys.getenv("TOLVANE_BENCH_LIB", file.path(repo, ".rlib"))
peers <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
env <- sprintf("R_LIBS=%s", paste(c(lib, peers), collapse = ":"))
rows <- as.numeric(Sys.getenv("TOLVANE_BENCH_FE_DB_ROWS", "4e6"))
firms <- 2e5
csv <- file.path(work, sprintf("fe-csv-%g-%g.csv", rows, firms))
if (!file.exists(csv)) {
  system2(rscript, c(file.path(here, "fe_csv.R"), "make_csv", rows, firms, csv), env = env)
}
con <- connect()
loaded <- proc.time()[["elapsed"]]
DBI::dbWriteTable(con, "panel", data.table::fread(csv, data.table = FALSE), overwrite = TRUE,
                  row.names = FALSE)
loaded <- proc.time()[["elapsed"]] - loaded
load_at_start <- load_average()
run <- function(what) {
  message("fe_db: ", what)
  out <- suppressWarnings(system2(rscript, c(self, "one", what), stdout = TRUE, stderr = TRUE,
                                  env = env))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) stop("no result from ", what, ":\n", paste(out, collapse = "\n"))
  f <- strsplit(line, " ", fixed = TRUE)[[1L]]
  data.frame(what = f[2L], seconds = as.numeric(f[3L]), peak_mb = as.numeric(f[4L]), coef = f[5L],
             se = f[6L], passes = f[7L], stringsAsFactors = FALSE)
}
whats <- c("foldlm", "foldlm_reread", "query_feols", "foldlm_firm", "foldlm_reread_firm",
           "query_feols_firm")
d <- do.call(rbind, lapply(whats, run))
DBI::dbRemoveTable(con, "panel")
version <- DBI::dbGetQuery(con, "SHOW server_version")[[1L]]
DBI::dbDisconnect(con)

nums <- function(s) as.numeric(strsplit(s, ",", fixed = TRUE)[[1L]])
rel <- function(a, b) max(abs(nums(a) / nums(b) - 1))
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
avx512f <- any(grepl("\\bavx512f\\b", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1L]))
rows_md <- vapply(seq_len(nrow(d)), function(i) {
  peer <- d[d$what == if (endsWith(d$what[i], "_firm")) "query_feols_firm" else "query_feols", ]
  sprintf("| %s | %.2f | %.0f | %.2f | %.2f | %.1e | %.1e | %s |", d$what[i], d$seconds[i],
          d$peak_mb[i], d$seconds[i] / peer$seconds, d$peak_mb[i] / peer$peak_mb,
          rel(d$coef[i], peer$coef), rel(d$se[i], peer$se), sub(",", ", ", d$passes[i]))
}, "")
lines <- c(
  "# Absorbed fixed effects from a PostgreSQL table, beside dbGetQuery + feols (bench/R/fe_db.R)", "",
  sprintf(paste("One run, %s; R %s, PostgreSQL %s (a local server on a Unix socket), RPostgreSQL %s,",
                "fixest %s; %d CPUs visible, %s (avx512f %s)."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(), version,
          utils::packageVersion("RPostgreSQL"), utils::packageVersion("fixest", lib.loc = peers),
          parallel::detectCores(), cpu, if (avx512f) "present" else "absent"),
  sprintf("The machine is shared with other work: load average (1, 5, 15 minutes) %s at the start, %s at the end.",
          load_at_start, load_average()), "",
  sprintf(paste("The table: %s rows, %s firms, 20 years (the panel of fe_csv.R), loaded in %.0f s before",
                "the runs. Each row is its own R process, one run, the packages loaded and the connection",
                "made before the clock starts; peak MB is the process's VmHWM."),
          format(rows, big.mark = ",", scientific = FALSE),
          format(firms, big.mark = ",", scientific = FALSE), loaded),
  paste("*foldlm*: `foldlm(y ~ x1 + x2 | firm + year, db_source(con, table = \"panel\"), threads = 8,",
        "chunk_rows = 250000)`: the query run once, its rows kept on disk for the later passes;"),
  "*foldlm_reread*: the same with `options(tolvane.fe_row_cache = FALSE)`, the query run on every pass;",
  paste("*query_feols*: `feols(same, dbGetQuery(con, \"SELECT * FROM panel\"), nthreads = 8)`.",
        "The `_firm` rows cluster by firm. Ratios are against the peer's row of the same covariance."), "",
  "| what | seconds | peak MB | time / peer's | peak / peer's | coef rel. diff | SE rel. diff | passes, queries |",
  "|---|---:|---:|---:|---:|---:|---:|---|",
  rows_md)
writeLines(lines, file.path(results, "fe-db.md"))
message("fe_db: wrote ", file.path(results, "fe-db.md"))
