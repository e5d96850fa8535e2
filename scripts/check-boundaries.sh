#!/usr/bin/env bash
# Fails when a module includes what its layer may not see:
#   support <- {tunnel, rcl, registry} <- {ros, records} <- proxy
#   support <- {paint, objstore} <- mapstore <- proxy
# rcl and tunnel never include each other; an internal/ header is included only from its own
# folder, that folder's tests and the fuzz targets; gRPC's serving headers only where something
# is served (proxy, and the tunnel's in-process host, which runs the handlers of tunnelled
# calls); generated *.grpc.pb.h never in rcl or ros. tests/<m> and bench/<m> keep src/<m>'s
# direction, and tests/common, the helpers every module's tests share, support's.
# Every #include and #include_next counts, however spaced, "…" or <…>, a quoted one with .. also
# as found from the including file's folder ("../proxy/config.h" in src/mapstore names proxy);
# <x/…> is ours only where x is one of the modules (or, for the closed ones, a generated schema
# layer), so <sys/…> or <curl/…> are not.
# Usage: check-boundaries.sh [ROOT]   (ROOT: a git work tree, the repository's by default)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
{
  git ls-files -- 'schema/*.proto' | sed 's/^/schema /'
  git ls-files -- 'src/*.cc' 'src/*.h' 'src/*.c' 'tests/*.cc' 'tests/*.h' 'tests/*.c' 'bench/*.cc' 'bench/*.h'
} | python3 -c '
import posixpath, re, sys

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
# Folders of tests and benches that are no module of src/ but keep one module'"'"'s rules.
rules_of = {"common": "support"}
# Modules that see nothing of ours beyond their list, generated schema layers included.
closed = {"paint", "objstore"}
serving = re.compile(r"^(grpcpp\.h|server[a-z_]*\.h|impl/service_type\.h|support/server_[a-z_]*\.h|ext/)")
serves = {"proxy", "tunnel"}
include = re.compile(r"^\s*#\s*include(?:_next)?\s*([<\"])([^>\"]*)[>\"]?")

def reached(path, bracket, name):
    """The names an include may reach, as src/, tests/ and bench/ see them: a quoted one with ..
    in it also from the including file'"'"'s folder, where the compiler looks first."""
    if bracket != "\"" or ".." not in name.split("/"):
        return [name]
    here = posixpath.normpath(posixpath.join(posixpath.dirname(path), name))
    top, _, inner = here.partition("/")
    return [inner if top in ("src", "tests", "bench") else here, posixpath.normpath(name)]

files, layers = [], set()
for entry in sys.stdin.read().split("\n"):
    if entry.startswith("schema "):
        # The vendored google/ protos share their folder with protobuf'"'"'s own headers.
        layers.add(entry.split("/")[1])
    elif entry:
        files.append(entry)
layers.discard("google")

bad = []
for path in files:
    top, mod = (path.split("/") + [""])[:2]
    if top == "src" and path.count("/") < 2:
        mod = ""
    if top != "src":
        mod = rules_of.get(mod, mod) if top == "tests" else mod
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    for number, text in enumerate(lines, 1):
        m = include.match(text)
        if not m:
            continue
        where = f"{path}:{number}: {text.strip()}"
        if top == "src" and path.count("/") >= 2 and mod not in allowed:
            bad.append(f"{path}: src/{mod} is no known module: add it to scripts/check-boundaries.sh")
            break
        bracket, written = m.groups()
        found = []
        for name in reached(path, bracket, written):
            first, _, rest = name.partition("/")
            ours = rest and (first in allowed or bracket == "\"" or first in layers)
            home = path.split("/")[1]
            if ours and rest.startswith("internal/") and not (top in ("src", "tests") and home == first) \
                    and (top, home) != ("tests", "fuzz"):
                found.append(f"{where} (internal header of {first} outside its folder)")
            if mod not in allowed:
                continue
            sees = allowed[mod] | ({"common"} if top != "src" else set())
            if ours and (first in allowed or mod in closed) and first not in sees:
                found.append(f"{where} ({home} may not include {first})")
            if top != "src":
                continue
            if mod not in serves and first == "grpcpp" and serving.match(rest):
                found.append(f"{where} (gRPC serving header below proxy)")
            if mod in ("rcl", "ros") and name.endswith(".grpc.pb.h"):
                found.append(f"{where} (generated gRPC stubs in {mod})")
        bad.extend(dict.fromkeys(found))
if bad:
    print("\n".join(bad), file=sys.stderr)
    print("module boundaries violated (rules in scripts/check-boundaries.sh)", file=sys.stderr)
    sys.exit(1)
'
