# Sourced helpers to run a throw-away MariaDB server on loopback.
#   mariadb_start DIR [PORT]   initialises DIR, starts mysqld, sets MARIADB_PORT, mysqld_pid, MARIADB_SOCKET
#   mariadb_sql "SQL"          runs SQL as root over the socket
#   mariadb_stop               stops the server mariadb_start started, if it still runs
#   mariadb_private PREFIX     mariadb_start in a new directory /tmp/PREFIX.XXXXXX; the server is
#                              stopped and the directory removed when the script exits (its EXIT trap)
#   mariadb_test_account PASS  makes the database "tarnwick" and its user "tarnwick" (also owning
#                              the databases tarnwick_*) and exports them as TARNWICK_TEST_DB_*

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

mariadb_start() {
  local dir=$1
  MARIADB_PORT=${2:-$(free_port)}
  MARIADB_SOCKET=$dir/mysqld.sock
  mkdir -p "$dir/data"
  local user_args=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R mysql:mysql "$dir" 2>/dev/null || true
    user_args=(--user=mysql)
  fi
  mariadb-install-db --no-defaults --datadir="$dir/data" "${user_args[@]}" --auth-root-authentication-method=socket \
    --skip-test-db >"$dir/install.log" 2>&1
  mariadbd --no-defaults --datadir="$dir/data" "${user_args[@]}" --bind-address=127.0.0.1 --port="$MARIADB_PORT" \
    --socket="$MARIADB_SOCKET" --pid-file="$dir/mysqld.pid" --skip-log-bin --innodb-buffer-pool-size=32M \
    --skip-name-resolve >"$dir/mysqld.log" 2>&1 &
  mysqld_pid=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$MARIADB_SOCKET" -uroot ping >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$mysqld_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "MariaDB did not start; log follows" >&2
  cat "$dir/mysqld.log" >&2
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
  mariadb_work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$mariadb_work"
  trap 'mariadb_stop; rm -rf "$mariadb_work"' EXIT
  mariadb_start "$mariadb_work/db"
}
