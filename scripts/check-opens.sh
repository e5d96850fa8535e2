#!/usr/bin/env bash
# Fails when code in src/ opens, makes or truncates a file by its path itself (open, openat,
# creat, fopen, mkstemp, tmpfile, truncate, scandir and their kin, their system calls by number, a
# C++ file stream or file buffer, wide ones too, std::filesystem's copies, which follow links and
# truncate, its resize_file and directory iterators, or a using-directive of std::filesystem, under
# which a bare copy() could not be told; std::filesystem also as filesystem, which a using-directive
# of std lets code write, or by an alias) instead of through src/support/files, whose opens follow no
# link at the last name and wait on no fifo. Comments and the text of string literals are not
# looked at, and only #include and #pragma lines are skipped, so an open in a macro counts; a
# call may be split over lines. Member calls (`x.open(`, `p->open(`) are not raw opens. The
# exceptions below open nothing under the resource root; each names the calls it allows, matched
# where the call starts, with comments blanked, so that neither a comment nor another call on
# the line can carry one.
# Usage: check-opens.sh [ROOT]   (ROOT: a git work tree, the repository's by default)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
git ls-files -- 'src/*.cc' 'src/*.h' 'src/*.c' | python3 -c '
import bisect, re, sys

exceptions = {
    # Build-time generators: they read and write the build tree.
    "src/records/gen_rows.cc": r".",
    "src/registry/gen_service_bases.cc": r".",
    # The configuration files, which a deployment may keep behind links.
    "src/proxy/config.cc": r".",
    # The lock of a ROS domain, shared by every process of the machine under /tmp.
    "src/rcl/loopback.cc": r"open\(path\.c_str\(\), O_RDWR \| O_CREAT \| O_CLOEXEC, 0666\)",
    # Reads of /proc.
    "src/support/memory.cc": r"open\(\"/proc/self/statm\", O_RDONLY \| O_CLOEXEC\)",
    "src/support/log.cc": r"ifstream in\(cgroup_path\)",
    "src/mapstore/tree_walk.cc": r"ifstream in\(\"/proc/self/mountinfo\"\)",
}
calls = re.compile(r"(?<![\w.>])(open|open64|openat|openat64|openat2|open_by_handle_at|creat|creat64|fopen|fopen64|"
                   r"freopen|freopen64|opendir|scandir(?:at)?(?:64)?|mko?stemps?(?:64)?|tmpfile(?:64)?|truncate|"
                   r"truncate64|resize_file)\s*\(")
streams = re.compile(r"\b(?:basic_|stdio_)?w?(?:[io]?fstream|filebuf)\b")
numbers = re.compile(r"\b(?:SYS|__NR)_(?:open|openat|openat2|open_by_handle_at|creat|truncate|truncate64)\b")
# A directory iterator walks on through links and opens each folder by its path.
walks = re.compile(r"\b(?:recursive_)?directory_iterator\b")
skipped = re.compile(r"^[ \t]*#[ \t]*(?:include(?:_next)?|pragma)\b.*", re.M)
raw_literal = re.compile(r"(?:u8|u|U|L)?R\"([^()\\\s]{0,16})\(")

def blank(text):
    """Two copies of a C or C++ file, offset for offset: with comments blanked, and with comments
    and the insides of literals blanked."""
    code, kept = list(text), list(text)
    def clear(copies, a, b):
        for copy in copies:
            copy[a:b] = [ch if ch == "\n" else " " for ch in text[a:b]]
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            # A backslash at the end of the line carries the comment on.
            end = i
            while end < n and (text[end] != "\n" or text[end - 1] == "\\"):
                end += 1
            clear((code, kept), i, end)
            i = end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            clear((code, kept), i, end)
            i = end
            continue
        raw = raw_literal.match(text, i)
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + "\"", raw.end())
            end = n if end < 0 else end + len(raw.group(1)) + 2
            clear((code,), raw.end(), end - len(raw.group(1)) - 2)
            i = end
            continue
        if c == "\x27":
            # A digit separator (1\x27000) opens no literal.
            word = re.search(r"[\w.\x27]*$", text[max(0, i - 64):i]).group(0)
            if word[:1].isdigit():
                i += 1
                continue
        if c in "\"\x27":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            clear((code,), i + 1, min(j, n))
            i = j + 1
            continue
        i += 1
    return "".join(code), "".join(kept)

bad = []
for path in sys.stdin.read().split():
    if re.fullmatch(r"src/support/files\.(cc|h)", path):
        continue
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    lines = text.split("\n")
    code, kept = blank(text)
    code = skipped.sub(lambda m: " " * len(m.group(0)), code)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line) + 1)
    # std::filesystem, or filesystem where a using-directive of std lets it stand alone.
    filesystem = r"(?:(?:::\s*)?std\s*::\s*)?filesystem"
    aliases = re.findall(r"\bnamespace\s+(\w+)\s*=\s*" + filesystem + r"\s*;", code)
    names = "|".join(["fs"] + aliases)
    copies = re.compile(r"(?:\b(?:" + filesystem + "|" + names + r")\s*::\s*copy(?:_file)?\b|"
                        r"(?<![\w.>])copy_file\s*\()")
    # Under a using-directive a bare copy() could not be told from std::copy.
    usings = re.compile(r"\busing\s+namespace\s+(?:" + filesystem + "|" + names + r")\b")
    allowed = re.compile(exceptions.get(path, r"(?!)"))
    seen = set()
    for pattern in (calls, streams, numbers, copies, usings, walks):
        for m in pattern.finditer(code):
            first = bisect.bisect_right(starts, m.start()) - 1
            # An exception names the call itself, read where it starts.
            if first in seen or allowed.match(kept, m.start()):
                continue
            seen.add(first)
            bad.append((path, first, f"{path}:{first + 1}: {lines[first].strip()}"))
if bad:
    print("\n".join(b[2] for b in sorted(bad)), file=sys.stderr)
    print("files opened outside src/support/files (rules in scripts/check-opens.sh)", file=sys.stderr)
    sys.exit(1)
'
