#!/usr/bin/python3
"""Reads editlayout.yaml files with two YAML readers that share no code with ours.

Usage: yaml_read.py OUT FILE...
Writes one line to OUT per file and reader: the file's index, the reader ("yaml1.1" is PyYAML,
"yaml1.2" is ruamel.yaml), then "ok" with the first entry's id and name as hexadecimal UTF-8,
or "bad" with what the reader made of the file.
"""
import sys

import yaml
from ruamel.yaml import YAML


def ruamel_load(text):
    return YAML(typ="safe", pure=True).load(text)


def describe(doc):
    entry = doc["editlayout"][0]
    values = [entry.get("id"), entry.get("name")]
    if not all(isinstance(v, str) for v in values):
        return "bad\t" + " ".join(repr(v) for v in values)
    return "ok\t" + "\t".join(v.encode("utf-8", "surrogatepass").hex() for v in values)


def main():
    out_path, files = sys.argv[1], sys.argv[2:]
    lines = []
    for index, path in enumerate(files):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for reader, load in (("yaml1.1", yaml.safe_load), ("yaml1.2", ruamel_load)):
            try:
                result = describe(load(text))
            except Exception as e:  # a reader that fails on the file is a finding, not a crash
                result = "bad\t" + " ".join(str(e).split())
            lines.append(f"{index}\t{reader}\t{result}")
    with open(out_path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
