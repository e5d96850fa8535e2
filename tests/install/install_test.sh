#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR with the robot's prefix and checks that every file
# is where the proxy and its unit look for it, that the installed proxy runs from there alone,
# and that a reinstall keeps the robot's client configuration.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail

cmake=$1 build=$2 src=$3
prefix=/opt/ros/humble
stage=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

stage_install() {
  if ! DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$stage/install.log" 2>&1; then
    cat "$stage/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
  fi
}
stage_install
root=$stage$prefix
conf=$root/share/tarnwick/conf
bin=$root/lib/tarnwick/tarnwick

# The files, at the paths the proxy and the unit name.
[ -f "$bin" ] && [ -x "$bin" ] || fail "$prefix/lib/tarnwick/tarnwick missing or not executable"
cmp -s "$src/conf/envs-config.yaml" "$conf/envs-config.yaml" ||
  fail "$prefix/share/tarnwick/conf/envs-config.yaml differs from conf/envs-config.yaml or is missing"
grep -q "\"$prefix/share/tarnwick/conf/envs-config.yaml\"" "$src/src/proxy/config.h" ||
  fail "the proxy reads its fallback endpoints file from elsewhere than $prefix/share/tarnwick/conf"
cmp -s "$src/conf/tarnwick.service" "$conf/tarnwick.service" || fail "tarnwick.service missing or differs"
cmp -s "$src/conf/client.yaml" "$conf/client.yaml" || fail "client.yaml missing or differs"
mode=$(stat -c %a "$conf/client.yaml" 2>/dev/null || true)
[ "$mode" = 600 ] || fail "client.yaml has mode '$mode', not 600 (it holds the database password)"

# The unit runs the installed proxy on the installed client configuration, restarted on failure.
unit=$conf/tarnwick.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a cmd <<<"$exec_start"
[ "${cmd[0]:-}" = "$prefix/lib/tarnwick/tarnwick" ] || fail "ExecStart runs '${cmd[0]:-}'"
[ "${cmd[1]:-}" = -c ] && [ -n "${cmd[2]:-}" ] && [ -f "$stage${cmd[2]}" ] ||
  fail "ExecStart's -c does not name an installed file: '$exec_start'"
grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart on failure"
# Its syntax, where systemd's own checker is at hand (its paths moved into the stage).
if command -v systemd-analyze >/dev/null; then
  mkdir "$stage/unit"
  sed "s|$prefix/|$root/|g" "$unit" >"$stage/unit/tarnwick.service"
  out=$(systemd-analyze verify "$stage/unit/tarnwick.service" 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify: $out"
fi

# The installed proxy loads from the installation alone (nothing of the build tree) and runs.
deps=$(env -u LD_LIBRARY_PATH ldd "$bin" 2>&1) || fail "ldd: $deps"
if grep -q "not found" <<<"$deps"; then fail "unresolved libraries: $(grep 'not found' <<<"$deps")"; fi
if grep -qF "$build" <<<"$deps"; then fail "libraries from the build tree: $(grep -F "$build" <<<"$deps")"; fi
usage=$(env -u LD_LIBRARY_PATH "$bin" -h 2>&1) || fail "tarnwick -h failed: $usage"
grep -q -- "-c file" <<<"$usage" || fail "tarnwick -h printed no usage: $usage"

# Our libraries win over same-named ones on LD_LIBRARY_PATH (a robot's shell has ROS's lib/ there):
# a decoy without any symbol for each of them must neither resolve nor load.
mkdir "$stage/decoy"
for lib in "$root"/lib/tarnwick/lib*.so*; do
  name=$(basename "$lib")
  echo >"$stage/decoy/empty.c"
  cc -shared -fPIC -o "$stage/decoy/$name" "$stage/decoy/empty.c" -Wl,-soname,"$name" ||
    fail "cannot build the decoy $name"
done
deps=$(LD_LIBRARY_PATH=$stage/decoy ldd "$bin" 2>&1) || fail "ldd with decoys: $deps"
if grep -qF "$stage/decoy/" <<<"$deps"; then fail "decoys on LD_LIBRARY_PATH load first: $(grep -F "$stage/decoy/" <<<"$deps")"; fi
usage=$(LD_LIBRARY_PATH=$stage/decoy "$bin" -h 2>&1) || fail "tarnwick -h with decoys failed: $usage"

# A reinstall keeps the robot's own client configuration.
echo "# edited on the robot" >>"$conf/client.yaml"
stage_install
grep -q "edited on the robot" "$conf/client.yaml" || fail "a reinstall replaced the edited client.yaml"

[ "$failures" -eq 0 ] || exit 1
echo "staged install checked"
