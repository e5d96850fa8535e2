#!/usr/bin/env bash
# Fails when a module includes what its layer may not see:
#   support <- {tunnel, rcl, registry} <- {ros, records} <- proxy
#   support <- {paint, objstore} <- mapstore <- proxy
# rcl and tunnel never include each other; an internal/ header is included only from its own
# folder, that folder's tests and the fuzz targets; gRPC's serving headers only where something
# is served (proxy, and the tunnel's in-process host, which runs the handlers of tunnelled
# calls); generated *.grpc.pb.h never in rcl or ros. tests/<m> and bench/<m> keep src/<m>'s
# direction, and tests/common, the helpers every module's tests share, support's.
# Every #include and #include_next the compiler reads counts, however spaced, "…" or <…>, a quoted
# one with .. also as found from the including file's folder ("../proxy/config.h" in src/mapstore
# names proxy): lines are read as the compiler reads them, backslash-newlines joined and each
# comment a space, and what stands in a comment or an #if 0 group does not count;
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
directive = re.compile(r"^\s*#\s*(\w*)(.*)")
raw_literal = re.compile(r"(?:u8|u|U|L)?R\"([^()\\\s]{0,16})\(")

def splice(text):
    """The file'"'"'s lines with each backslash-newline joined, as (number of the first line, text)."""
    lines, start, held = [], 1, None
    for number, line in enumerate(text.split("\n"), 1):
        if held is None:
            start, held = number, ""
        if line.endswith("\\"):
            held += line[:-1]
            continue
        lines.append((start, held + line))
        held = None
    if held is not None:
        lines.append((start, held))
    return lines

def uncomment(text):
    """`text` with each comment a space (a block comment'"'"'s newlines kept, so lines keep their
    places) and the insides of raw string literals blanked. Other literals are read past, so that
    "/*" in one opens no comment."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            out.append(" ")
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(" " + "\n" * text.count("\n", i, end))
            i = end
        elif (raw := raw_literal.match(text, i)) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + "\"", raw.end())
            end = n if end < 0 else end
            out.append(raw.group(0) + re.sub(r"[^\n]", " ", text[raw.end():end]))
            i = end
        elif c == "\x27" and re.search(r"[\w.\x27]*$", text[max(0, i - 64):i]).group(0)[:1].isdigit():
            # A digit separator (1\x27000) opens no literal.
            out.append(c)
            i += 1
        elif c in "\"\x27":
            # A literal, to its closing quote or the line'"'"'s end.
            j = i + 1
            while j < n and text[j] not in (c, "\n"):
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n) if j < n and text[j] == c else min(j, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)

def directive_lines(text):
    """The lines of a C or C++ file the compiler reads, cleaned as above and numbered by the line
    each starts on: those of an #if 0 group, up to its #else, #elif or #endif, are left out."""
    lines = splice(text)
    skipping = 0  # inside an #if 0 group: 1, and one more for each group nested in it
    for (number, _), line in zip(lines, uncomment("\n".join(t for _, t in lines)).split("\n")):
        d = directive.match(line)
        word = d.group(1) if d else ""
        if skipping:
            if word in ("if", "ifdef", "ifndef"):
                skipping += 1
            elif word == "endif" or (skipping == 1 and word in ("else", "elif", "elifdef", "elifndef")):
                skipping -= 1
        elif word == "if" and d.group(2).strip() == "0":
            skipping = 1
        else:
            yield number, line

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
        text = f.read()
    for number, text in directive_lines(text):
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
