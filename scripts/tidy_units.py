#!/usr/bin/env python3
"""Picks the translation units that show clang-tidy's findings in a set of changed files.

Reads `ninja -t deps` on standard input; prints one absolute source path a line.
  tidy_units.py ROOT COMPILE_COMMANDS FILE...   (FILE relative to ROOT)
A source is its own unit. A header goes through one unit that includes it: its own
.cpp, else one in its folder, else the first in path order; when the build has no
dependency records at all, every unit (nothing is known, so nothing is left out).
"""
import json
import os
import sys


def main():
    root, commands, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(commands) as f:
        units = sorted({os.path.normpath(os.path.join(e["directory"], e["file"]))
                        for e in json.load(f)})
    known = set(units)

    includers = {}  # header -> units whose object depends on it
    unit = None
    for line in sys.stdin:
        if not line.startswith(" "):
            unit = None  # an object's heading; its first dependency is its source
            continue
        path = os.path.normpath(line.strip())
        if unit is None:
            unit = path
        elif unit in known:
            includers.setdefault(path, set()).add(unit)

    chosen, missing = set(), []
    for name in files:
        path = os.path.normpath(os.path.join(root, name))
        if path in known:
            chosen.add(path)
            continue
        if not path.endswith((".hpp", ".h")):
            missing.append(name)
            continue
        if not includers:
            chosen.update(units)
            continue
        candidates = sorted(includers.get(path, ()))
        own = os.path.splitext(path)[0] + ".cpp"
        folder = [u for u in candidates if os.path.dirname(u) == os.path.dirname(path)]
        pick = own if own in candidates else (folder or candidates or [None])[0]
        if pick:
            chosen.add(pick)
        else:
            missing.append(name)
    for name in missing:
        print(f"tidy: no unit of this build for {name}; left out", file=sys.stderr)
    for path in sorted(chosen):
        print(path)


main()
