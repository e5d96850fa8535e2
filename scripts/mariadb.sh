# Sourced helpers to run a throw-away MariaDB server on loopback.
#   mariadb_start DIR [PORT]   initialises DIR, starts mariadbd, sets MARIADB_PORT, mysqld_pid, MARIADB_SOCKET.
#                              Without PORT the server takes a free one, and another when a second
#                              server took the same meanwhile; a PORT given is the caller's to hold.
#   mariadb_sql "SQL"          runs SQL as root over the socket
#   mariadb_stop               stops the server mariadb_start started, if it still runs
#   mariadb_private PREFIX     mariadb_start in a new directory $TMPDIR/PREFIX.XXXXXX (TMPDIR: /tmp
#                              when unset, or when the server's user cannot reach it); the server is
#                              stopped and the directory removed when the script exits (its EXIT trap)
#   mariadb_test_account PASS  makes the database "tarnwick" and its user "tarnwick" (also owning
#                              the databases tarnwick_*) and exports them as TARNWICK_TEST_DB_*
#
# Each server, and the bootstrap of its install, has a tmpdir of its own (DIR/tmp): every start
# removes the "#sql*" files of its tmpdir, which in a shared one are other servers' temporary
# tables.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Whether the server, which runs as mysql under root, can reach DIR: not through a directory
# closed to others such as /root.
mariadb_reachable() {
  [ "$(id -u)" -ne 0 ] || runuser -u mysql -- test -x "$1"
}

# Whether the server of DIR ended because its port was taken.
mariadb_port_taken() {
  grep -qE "Can't start server: Bind on TCP/IP port|Address already in use" "$1/mysqld.log"
}

mariadb_start() {
  local dir=$1 port=${2:-}
  MARIADB_SOCKET=$dir/mysqld.sock
  mkdir -p "$dir/data" "$dir/tmp"
  local user_args=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R mysql:mysql "$dir" 2>/dev/null || true
    user_args=(--user=mysql)
  fi
  if ! mariadb_reachable "$dir"; then
    echo "MariaDB: the server runs as the user mysql, which cannot reach $dir (a directory above it is" \
      "closed to others); give a directory it can reach, such as one under /tmp" >&2
    return 1
  fi
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${user_args[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1; then
    echo "mariadb-install-db failed; its log follows" >&2
    cat "$dir/install.log" >&2
    return 1
  fi
  local attempt
  for attempt in 1 2 3 4 5; do
    MARIADB_PORT=${port:-$(free_port)}
    mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${user_args[@]}" --bind-address=127.0.0.1 \
      --port="$MARIADB_PORT" --socket="$MARIADB_SOCKET" --pid-file="$dir/mysqld.pid" --skip-log-bin \
      --innodb-buffer-pool-size=32M --skip-name-resolve >"$dir/mysqld.log" 2>&1 &
    mysqld_pid=$!
    # A hang guard: a start on a busy machine takes seconds.
    for _ in $(seq 1 1200); do
      if mariadb-admin --no-defaults --socket="$MARIADB_SOCKET" -uroot ping >/dev/null 2>&1; then
        return 0
      fi
      if ! kill -0 "$mysqld_pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    if [ -z "$port" ] && ! kill -0 "$mysqld_pid" 2>/dev/null && mariadb_port_taken "$dir"; then
      wait "$mysqld_pid" 2>/dev/null || true
      echo "MariaDB: port $MARIADB_PORT was taken meanwhile, trying another (attempt $attempt)" >&2
      continue
    fi
    break
  done
  echo "MariaDB did not start; log follows" >&2
  cat "$dir/mysqld.log" >&2
  mariadb_stop
  return 1
}

mariadb_sql() {
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot -e "$1"
}

mariadb_stop() {
  if [ -n "${mysqld_pid:-}" ] && kill -0 "$mysqld_pid" 2>/dev/null; then
    kill "$mysqld_pid" 2>/dev/null || true
    wait "$mysqld_pid" 2>/dev/null || true
  fi
}

mariadb_test_account() {
  export TARNWICK_TEST_DB_HOST="127.0.0.1:$MARIADB_PORT"
  export TARNWICK_TEST_DB_USER=tarnwick
  export TARNWICK_TEST_DB_PASSWORD=$1
  export TARNWICK_TEST_DB_NAME=tarnwick
  mariadb_sql "CREATE DATABASE IF NOT EXISTS tarnwick;
    CREATE USER IF NOT EXISTS 'tarnwick'@'127.0.0.1' IDENTIFIED BY '$1';
    GRANT ALL ON tarnwick.* TO 'tarnwick'@'127.0.0.1';
    GRANT ALL ON \`tarnwick\\_%\`.* TO 'tarnwick'@'127.0.0.1';"
}

mariadb_private() {
  mariadb_work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 755 "$mariadb_work"
  if ! mariadb_reachable "$mariadb_work"; then
    rmdir "$mariadb_work"
    mariadb_work=$(mktemp -d "/tmp/$1.XXXXXX")
    chmod 755 "$mariadb_work"
  fi
  trap 'mariadb_stop; rm -rf "$mariadb_work"' EXIT
  mariadb_start "$mariadb_work/db"
}
