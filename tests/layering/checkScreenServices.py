#!/usr/bin/env python3
"""Fails when a screen reaches a service through a process-wide instance.

usage: checkScreenServices.py <folder>...

Screens and kit widgets are handed every service they use through their
constructors; a call of a class's `shared()` (`X::shared()`, also through a
pointer to it, `&X::shared`) in any source under the folders is reported with
its file and line.
"""
import os
import re
import sys

SOURCES = (".h", ".hpp", ".cpp", ".c")
SHARED = re.compile(r"\b(\w+)\s*::\s*shared\b(?!_)")


def main(folders):
    found = []
    for folder in folders:
        for root, _dirs, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        for match in SHARED.finditer(line):
                            rel = os.path.relpath(path, os.path.dirname(os.path.normpath(folder)))
                            found.append(f"{rel}:{number}: {match.group(1)}::shared: a screen is handed "
                                         f"its services through its constructor")
    for line in found:
        print(line)
    if found:
        print(f"screens: {len(found)} use(s) of a process-wide instance")
        return 1
    print("screens: no process-wide instance used")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1:]))
