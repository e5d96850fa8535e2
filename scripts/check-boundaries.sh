#!/usr/bin/env bash
# Fails when a module includes what its layer may not see:
#   support <- {tunnel, rcl, registry} <- {ros, records} <- proxy
#   support <- {paint, objstore} <- mapstore <- proxy
# rcl and tunnel never include each other; an internal/ header is included only from its own
# folder, that folder's tests and the fuzz targets; gRPC's serving headers only where something
# is served (proxy, and the tunnel's in-process host, which runs the handlers of tunnelled
# calls); generated *.grpc.pb.h never in rcl or ros.
set -euo pipefail
cd "$(dirname "$0")/.."
git grep -nE '^#include ' -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' | python3 -c '
import re, sys

allowed = {
    "support": {"support"},
    "tunnel": {"support", "tunnel"},
    "rcl": {"support", "rcl"},
    "registry": {"support", "registry"},
    "ros": {"support", "tunnel", "rcl", "registry", "ros"},
    "paint": {"support", "paint"},
    "objstore": {"support", "objstore"},
    "mapstore": {"support", "paint", "objstore", "mapstore"},
    "records": {"support", "tunnel", "rcl", "registry", "records"},
}
allowed["proxy"] = set(allowed) | {"proxy"}
# Modules that see nothing of ours beyond their list, generated schema layers included.
closed = {"paint", "objstore"}
serving = re.compile(r"<grpcpp/(grpcpp\.h|server[a-z_]*\.h|impl/service_type\.h|support/server_[a-z_]*\.h|ext/)")
serves = {"proxy", "tunnel"}

bad = []
for entry in sys.stdin:
    path, line, text = entry.rstrip("\n").split(":", 2)
    where = f"{path}:{line}: {text}"
    top, mod = path.split("/")[:2]
    m = re.match(r"#include \"([^/\"]+)/(internal/)?", text)
    if m and m.group(2) and not (top in ("src", "tests") and mod == m.group(1)) and (top, mod) != ("tests", "fuzz"):
        bad.append(f"{where} (internal header of {m.group(1)} outside its folder)")
    if top != "src" or "/" not in path[4:]:
        continue
    if mod not in allowed:
        bad.append(f"{path}: src/{mod} is no known module: add it to scripts/check-boundaries.sh")
        continue
    if m and (m.group(1) in allowed or mod in closed) and m.group(1) not in allowed[mod]:
        bad.append(f"{where} ({mod} may not include {m.group(1)})")
    if mod not in serves and serving.search(text):
        bad.append(f"{where} (gRPC serving header below proxy)")
    if mod in ("rcl", "ros") and re.search(r"\.grpc\.pb\.h\"", text):
        bad.append(f"{where} (generated gRPC stubs in {mod})")
if bad:
    print("\n".join(bad), file=sys.stderr)
    print("module boundaries violated (rules in scripts/check-boundaries.sh)", file=sys.stderr)
    sys.exit(1)
'
