#!/usr/bin/env python3
"""Fails when the libraries of the build do not depend only downward.

usage: checkLibraryGraph.py <libraries.tsv> <source root>

libraries.tsv (written at configure time) holds per library its name, its
source folder and the libraries it links. Checked:
  - the link graph among our libraries has no cycle;
  - every quoted include of a header under daemon/ or platform/ in a library's
    files names a header of the library itself or of one it depends on
    (directly or not), so that a lower library cannot reach up by a header;
  - no file of the product (daemon/, platform/) includes tests/ or testbed/.
"""
import os
import re
import sys

from graphCycle import find_cycle

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def load(path):
    libs = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, deps = (line.split("\t") + ["", ""])[:3]
            libs[name] = (os.path.realpath(folder), [d for d in deps.split(";") if d])
    return libs


def reachable(graph, start):
    seen = {start}
    todo = [start]
    while todo:
        for nxt in graph.get(todo.pop(), []):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def owner(path, folders):
    """The library whose folder holds path most closely."""
    best = None
    for name, folder in folders.items():
        if path == folder or path.startswith(folder + os.sep):
            if best is None or len(folder) > len(folders[best]):
                best = name
    return best


def main():
    libs = load(sys.argv[1])
    root = os.path.realpath(sys.argv[2])
    # Links to libraries not of ours (zv_proto, Boost, ...) are leaves of the graph.
    graph = {name: deps for name, (_, deps) in libs.items()}
    folders = {name: folder for name, (folder, _) in libs.items()}
    failures = []

    cycle = find_cycle(graph)
    if cycle:
        failures.append("library cycle: " + " -> ".join(cycle))

    # Files of a library that lies inside another's folder belong to the inner one.
    for name, folder in sorted(folders.items()):
        if not folder.startswith(root + os.sep):
            continue
        rel_top = os.path.relpath(folder, root).split(os.sep)[0]
        product = rel_top in ("daemon", "platform")
        below = reachable(graph, name)
        for dirpath, _, files in os.walk(folder):
            for fname in files:
                if not fname.endswith((".h", ".hpp", ".cpp", ".c")):
                    continue
                path = os.path.join(dirpath, fname)
                if owner(path, folders) != name:
                    continue
                with open(path, errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    top = inc.split("/")[0]
                    rel = os.path.relpath(path, root)
                    if product and top in ("tests", "testbed"):
                        failures.append(f"{rel}: the product includes the test file {inc}")
                        continue
                    if top not in ("daemon", "platform"):
                        continue
                    target = os.path.realpath(os.path.join(root, inc))
                    if inc.startswith("daemon/proto/"):
                        lib = "zv_proto"
                    else:
                        lib = owner(target, folders)
                    if lib is None or lib in below:
                        continue
                    failures.append(f"{rel}: includes {inc} of {lib}, which {name} does not depend on")

    for line in failures:
        print("layering:", line)
    if failures:
        return 1
    print(f"layering: {len(libs)} libraries, no cycle, every include downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
