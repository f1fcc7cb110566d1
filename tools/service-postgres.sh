#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: a new cluster in a temporary
# directory, listening on a Unix socket in that directory only (so it clashes
# with no other server), with a superuser role for the caller and a database
# tolvane_test.
#
#   eval "$(tools/service-postgres.sh start)"   # prints export lines:
#        PGHOST PGPORT PGUSER PGDATABASE for the tests, and TOLVANE_PG_DIR
#   tools/service-postgres.sh stop "$TOLVANE_PG_DIR"
#
# start prints nothing on stdout and exits non-zero, with the reason on
# stderr, when the server cannot be started (no postgresql package, ...).
# stop ends exactly the server it started (the postmaster whose process id
# the cluster recorded) and removes its directory.
# The server refuses to run as root: as root, its commands run as the
# postgres user (the postgresql package creates it).
set -uo pipefail

bindir=""
for dir in /usr/lib/postgresql/*/bin; do
  [ -x "$dir/initdb" ] && bindir="$dir"
done

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    su -s /bin/sh postgres -c "$*"
  else
    sh -c "$*"
  fi
}

fail() { echo "service-postgres: $*" >&2; exit 1; }

start() {
  [ -n "$bindir" ] || fail "no PostgreSQL server found (install the postgresql package)"
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    fail "running as root and there is no postgres user to run the server"
  fi
  local dir port user
  dir=$(mktemp -d /tmp/tolvane-pg.XXXXXX) || fail "cannot make a temporary directory"
  [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
  # The port names the socket file only; pick one no local server uses.
  port=$(( 20000 + RANDOM % 20000 ))
  while [ -e "/tmp/.s.PGSQL.$port" ] || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$(( 20000 + RANDOM % 20000 ))
  done
  if ! as_server "'$bindir/initdb' -D '$dir/data' -A trust -U postgres --no-sync" >"$dir/initdb.log" 2>&1; then
    tail -5 "$dir/initdb.log" >&2; rm -rf "$dir"; fail "initdb failed"
  fi
  if ! as_server "'$bindir/pg_ctl' -D '$dir/data' -l '$dir/server.log' -w -t 30 \
        -o \"-p $port -k $dir -c listen_addresses='' -c fsync=off\" start" >"$dir/pg_ctl.log" 2>&1; then
    tail -5 "$dir/server.log" >&2 2>/dev/null; stop "$dir"; fail "the server did not start"
  fi
  user=$(id -un)
  if [ "$user" != postgres ]; then
    as_server "'$bindir/psql' -h '$dir' -p $port -U postgres -d postgres -qAt \
      -c \"CREATE ROLE \\\"$user\\\" SUPERUSER LOGIN\"" >/dev/null 2>>"$dir/pg_ctl.log" ||
      { stop "$dir"; fail "cannot create the role $user"; }
  fi
  as_server "'$bindir/createdb' -h '$dir' -p $port -U postgres -O '$user' tolvane_test" \
    2>>"$dir/pg_ctl.log" || { stop "$dir"; fail "cannot create the database tolvane_test"; }
  echo "$port" >"$dir/port"
  printf 'export PGHOST=%q PGPORT=%q PGUSER=%q PGDATABASE=tolvane_test TOLVANE_PG_DIR=%q\n' \
    "$dir" "$port" "$user" "$dir"
}

stop() {
  local dir=${1:-}
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  case "$dir" in /tmp/tolvane-pg.*) ;; *) fail "refusing to stop '$dir': not one of ours" ;; esac
  local pid=""
  [ -f "$dir/data/postmaster.pid" ] && pid=$(head -1 "$dir/data/postmaster.pid")
  if [ -n "$pid" ]; then
    as_server "'$bindir/pg_ctl' -D '$dir/data' -m fast -w -t 20 stop" >/dev/null 2>&1
    # If the postmaster outlived the stop, end it by the id it recorded.
    if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null; sleep 2; fi
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start | stop DIR" >&2; exit 2 ;;
esac
