#!/bin/bash
# make coverage: line coverage of R and C/C++ over the testthat suites
# (tools/run-coverage.R), with the private PostgreSQL server the suites'
# database tests use started first and stopped however the run ends, so
# that the database sources' paths are measured as make test runs them.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pg_dir=""
trap '[ -n "$pg_dir" ] && tools/service-postgres.sh stop "$pg_dir"' EXIT
mkdir -p build
if pg_env=$(tools/service-postgres.sh start 2>build/postgres-coverage.log); then
  eval "$pg_env"
  pg_dir="$TOLVANE_PG_DIR"
  echo "-- PostgreSQL server for the database tests at $PGHOST (port $PGPORT)"
else
  echo "-- no PostgreSQL server ($(tail -1 build/postgres-coverage.log)): its tests skip"
fi
Rscript tools/run-coverage.R "$@"
