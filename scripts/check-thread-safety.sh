#!/usr/bin/env bash
# Fails when lock discipline is broken: clang-16's thread-safety analysis, syntax only, over each
# C++ translation unit of our own (tracked) sources in <build>/compile_commands.json (a batch of
# them as one unit); generated code is skipped, and so is a unit whose last build read no
# thread-safety annotation (ninja's dependency log). The build's flags are kept but for its
# warning options: only thread-safety findings are reported, and each is an error. Fields a
# mutex guards carry ABSL_GUARDED_BY, *Locked() functions ABSL_EXCLUSIVE_LOCKS_REQUIRED; the
# analysis reports each access without the lock.
#
# A clang build of the tree compiles our code with the same analysis as errors (its targets'
# warning options): given its directory, units that build compiled are not parsed again here.
#
#   scripts/check-thread-safety.sh [build dir, default build] [clang build dir]
# Run after a build: the generated headers must exist. TARNWICK_JOBS caps the parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
clang_build=${2:+$(cd "$2" && pwd)}
jobs=${TARNWICK_JOBS:-$(nproc)}
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure first" >&2; exit 2; }

# One NUL-terminated shell command per translation unit.
cmds=$(mktemp)
trap 'rm -f "$cmds"' EXIT
git -C "$root" ls-files -z '*.cc' | python3 -c '
import json, os, shlex, subprocess, sys

root, build, clang_build = sys.argv[1], sys.argv[2], sys.argv[3]
ours = {os.path.join(root, p) for p in sys.stdin.read().split("\0") if p}
# A batch of our own files (cmake tarnwick_batch) names each by its path under src/ or tests/.
def batch_of_ours(path):
    if "_batches" + os.sep not in path:
        return False
    names = [l.split("\"")[1] for l in open(path) if l.startswith("#include \"")]
    return bool(names) and all(os.path.join(root, "src", n) in ours or
                               os.path.join(root, "tests", n) in ours for n in names)
# Object -> the files it was last built from (the dependency log of ninja); never built: absent.
def built_from(build):
    deps, obj = {}, None
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line and not line[0].isspace():
            obj = line.split(":")[0]
            deps[obj] = [] if "(VALID)" in line else None
        elif obj and deps[obj] is not None and line.strip():
            deps[obj].append(line.strip())
    return deps
# (unit, its arguments, its object) of each entry; a unit is its path under the tree or, for a
# generated one, under the build.
def units(build):
    for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        objfile = os.path.relpath(os.path.join(entry["directory"], args[args.index("-o") + 1]), build)
        unit = os.path.relpath(path, build if path.startswith(build + os.sep) else root)
        yield entry, path, unit, args, objfile
# Units the clang build compiled (and so analysed) with the analysis as errors, from their
# current files.
analysed = set()
if clang_build:
    built = built_from(clang_build)
    for _, _, unit, args, objfile in units(clang_build):
        files = built.get(objfile)
        obj = os.path.join(clang_build, objfile)
        if files and "-Werror=thread-safety" in args and all(
                os.path.exists(os.path.join(clang_build, f)) and
                os.path.getmtime(os.path.join(clang_build, f)) <= os.path.getmtime(obj) for f in files):
            analysed.add(unit)
# Units whose last build read no annotation need no analysis.
deps = built_from(build)
for entry, path, unit, args, objfile in units(build):
    annotated = deps.get(objfile) is None or any(f.endswith("/thread_annotations.h") for f in deps[objfile])
    if (path not in ours and not batch_of_ours(path)) or not annotated or unit in analysed:
        continue
    out = ["clang++-16"]
    it = iter(args[1:])
    for a in it:
        if a == "-o":
            next(it)
        elif a != "-c" and not a.startswith("-W") and a != entry["file"]:
            out.append(a)
    out += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety", path]
    sys.stdout.write("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(out) + "\0")
' "$root" "$build" "$clang_build" >"$cmds"

count=$(tr -cd '\0' <"$cmds" | wc -c)
# A unit's findings are printed in one piece.
run='out=$(eval "$0" 2>&1) || { printf "%s\n" "$out" >&2; exit 1; }'
if ! xargs -0 -n1 -P "$jobs" bash -c "$run" <"$cmds"; then
  echo "thread-safety check failed: an access above lacks its lock or annotation" >&2
  exit 1
fi
echo "thread-safety: $count translation units clean"
