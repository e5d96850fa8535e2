#!/usr/bin/env bash
# Installs what is needed, builds, starts a private MariaDB on loopback and runs the proxy
# on the local default configuration until interrupted.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target tarnwick

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-local.XXXXXX")
chmod 755 "$work"
mysqld_pid=""
cleanup() {
  if [ -n "$mysqld_pid" ]; then kill "$mysqld_pid" 2>/dev/null || true; wait "$mysqld_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/mariadb.sh"
mariadb_start "$work/db"
password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
mariadb_sql "CREATE DATABASE tarnwick; CREATE USER 'tarnwick'@'127.0.0.1' IDENTIFIED BY '$password';
  GRANT ALL ON tarnwick.* TO 'tarnwick'@'127.0.0.1';"

# The endpoints file lives at a fixed path; install the local one where none exists.
envs=/opt/ros/humble/share/tarnwick/conf/envs-config.yaml
if [ ! -e /opt/korvelin/envs_config/domain-name.yaml ] && [ ! -e "$envs" ]; then
  mkdir -p "$(dirname "$envs")"
  cp "$root/conf/envs-config.yaml" "$envs"
fi

sed -e "s/^  Password: .*/  Password: \"$password\"/" -e "s/^  Host: 127.0.0.1:3306/  Host: 127.0.0.1:$MARIADB_PORT/" \
  "$root/rosconfig/client.yaml" >"$work/client.yaml"
export CYCLONEDDS_URI=${CYCLONEDDS_URI:-"<CycloneDDS><Domain><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>"}
"$build/tarnwick" -c "$work/client.yaml"
