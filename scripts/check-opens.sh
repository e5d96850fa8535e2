#!/usr/bin/env bash
# Fails when code in src/ opens a file itself (open, openat, creat, fopen and their kin, or a C++
# file stream) instead of through src/support/files, whose opens follow no link at the last name
# and wait on no fifo. Comments and the text of string literals are not looked at; member calls
# (`x.open(`, `p->open(`) are not raw opens. The exceptions below open nothing under the
# resource root; each names the lines it allows.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -- 'src/*.cc' 'src/*.h' 'src/*.c' | python3 -c '
import re, sys

exceptions = {
    # Build-time generators: they read and write the build tree.
    "src/records/gen_rows.cc": r".",
    "src/registry/gen_service_bases.cc": r".",
    # The configuration files, which a deployment may keep behind links.
    "src/proxy/config.cc": r".",
    # The lock of a ROS domain, shared by every process of the machine under /tmp.
    "src/rcl/loopback.cc": r"::open\(path\.c_str\(\), O_RDWR \| O_CREAT \| O_CLOEXEC, 0666\)",
    # Reads of /proc.
    "src/support/memory.cc": r"\"/proc/",
    "src/support/log.cc": r"ifstream in\(cgroup_path\)",
    "src/mapstore/tree_walk.cc": r"\"/proc/self/mountinfo\"",
}
calls = re.compile(r"(?<![\w.>])(open|open64|openat|openat64|openat2|creat|creat64|fopen|fopen64|freopen|opendir)\s*\(")
streams = re.compile(r"\b(?:basic_)?[io]?fstream\b")

def code_lines(text):
    """The lines of a C or C++ file with comments and the insides of literals blanked."""
    out, i, n, state = [], 0, len(text), None
    buf = []
    while i < n:
        c = text[i]
        if state is None:
            if text.startswith("//", i):
                while i < n and text[i] != "\n":
                    i += 1
                continue
            if text.startswith("/*", i):
                state = "block"
                i += 2
                continue
            m = re.match(r"R\"([^(\s]*)\(", text[i:])
            if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                end = text.find(")" + m.group(1) + "\"", i + m.end())
                end = n if end < 0 else end + len(m.group(1)) + 2
                buf.append("\"\"" + "\n" * text.count("\n", i, end))
                i = end
                continue
            if c in "\"\x27":
                state, quote = "literal", c
                buf.append(c)
                i += 1
                continue
            buf.append(c)
            i += 1
        elif state == "block":
            if text.startswith("*/", i):
                state = None
                i += 2
                continue
            if c == "\n":
                buf.append(c)
            i += 1
        else:
            if c == "\\":
                i += 2
                continue
            if c == quote or c == "\n":
                buf.append(c)
                state = None
            i += 1
    return "".join(buf).split("\n")

bad = []
for path in sys.stdin.read().split():
    if re.fullmatch(r"src/support/files\.(cc|h)", path):
        continue
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    lines = text.split("\n")
    allowed = exceptions.get(path)
    for number, code in enumerate(code_lines(text), 1):
        if code.lstrip().startswith("#"):
            continue
        if not (calls.search(code) or streams.search(code)):
            continue
        line = lines[number - 1]
        if allowed and re.search(allowed, line):
            continue
        bad.append(f"{path}:{number}: {line.strip()}")
if bad:
    print("\n".join(bad), file=sys.stderr)
    print("files opened outside src/support/files (rules in scripts/check-opens.sh)", file=sys.stderr)
    sys.exit(1)
'
