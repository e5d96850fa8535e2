#!/usr/bin/env bash
# Starts servers with scripts/mariadb.sh as the tests and scripts do, beside what other servers on
# the machine leave in a shared temporary directory and take of its ports.
# Usage: mariadb_test.sh SOURCE_DIR CASE   (CASE: tmpdir, port, install, closed); 77: skipped.
set -euo pipefail

src=$1 case=$2
command -v mariadbd >/dev/null || { echo "no MariaDB here"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: the server runs as mysql"; exit 77; }

# A temporary directory shared like /tmp, whose files other tests and servers see.
shared=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-mariadb-test.XXXXXX")
chmod 1777 "$shared"
holder=""
cleanup() {
  mariadb_stop
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  rm -rf "$shared" "${mariadb_work:-}"
}
trap cleanup EXIT
export TMPDIR=$shared
source "$src/scripts/mariadb.sh"

case $case in
  tmpdir)
    # Another server's on-disk temporary table, as the server names them.
    touch "$shared/#sql-probe"
    chown mysql:mysql "$shared/#sql-probe"
    mariadb_private tarnwick-mariadb-test
    trap cleanup EXIT
    mariadb_sql "SELECT 1" >/dev/null
    [ -e "$shared/#sql-probe" ] || { echo "FAIL: the start removed another server's #sql-probe"; exit 1; }
    [[ "$mariadb_work" == "$shared"/* ]] || { echo "FAIL: work directory $mariadb_work not under TMPDIR"; exit 1; }
    ;;
  port)
    # A second server took the free port this one picked before it could bind it.
    # It goes with this shell, whichever EXIT trap runs.
    python3 -c 'import os, socket, sys, time
parent = os.getppid()
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True)
while os.getppid() == parent: time.sleep(0.2)' >"$shared/taken" 2>/dev/null &
    holder=$!
    for _ in $(seq 1 600); do [ -s "$shared/taken" ] && break; sleep 0.1; done
    taken=$(cat "$shared/taken")
    [ -n "$taken" ] || { echo "FAIL: no port held"; exit 1; }
    picked=$shared/picked
    free_port() {
      if [ ! -e "$picked" ]; then
        touch "$picked"
        echo "$taken"
      else
        python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
      fi
    }
    mariadb_private tarnwick-mariadb-test
    trap cleanup EXIT
    [ "$MARIADB_PORT" != "$taken" ] || { echo "FAIL: still on the taken port $taken"; exit 1; }
    mariadb_test_account pw
    mariadb --no-defaults -h 127.0.0.1 -P "$MARIADB_PORT" -utarnwick -ppw -e "SELECT 1" tarnwick >/dev/null ||
      { echo "FAIL: no server on port $MARIADB_PORT"; exit 1; }
    ;;
  install)
    # A data directory the install cannot fill: a file where the system database goes.
    dir=$shared/db
    mkdir -p "$dir/data"
    touch "$dir/data/mysql"
    if mariadb_start "$dir" 2>"$shared/stderr"; then
      echo "FAIL: mariadb_start succeeded after a failed install"
      exit 1
    fi
    grep -q "Installation of system tables failed" "$shared/stderr" ||
      { echo "FAIL: the install's log was not shown:"; cat "$shared/stderr"; exit 1; }
    ;;
  closed)
    # A TMPDIR under a directory closed to others, as under /root: the server's user cannot reach it.
    mkdir -m 700 "$shared/closed"
    export TMPDIR=$shared/closed/tmp
    mkdir -m 1777 "$TMPDIR"
    if mariadb_start "$TMPDIR/db" 2>"$shared/stderr"; then
      echo "FAIL: mariadb_start succeeded in $TMPDIR/db"
      exit 1
    fi
    grep -q "cannot reach $TMPDIR/db" "$shared/stderr" ||
      { echo "FAIL: no word of the unreachable directory:"; cat "$shared/stderr"; exit 1; }
    mariadb_private tarnwick-mariadb-test
    trap cleanup EXIT
    mariadb_sql "SELECT 1" >/dev/null
    [[ "$mariadb_work" == /tmp/tarnwick-mariadb-test.* ]] || { echo "FAIL: work directory $mariadb_work"; exit 1; }
    ;;
  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac
echo "ok: $case"
