#!/usr/bin/env python3
"""Fails when the app's service folders do not depend only downward.

usage: checkServiceLayers.py <services folder> [<source root>]

<services folder>/layers.txt names the folders bottom first, one layer a line
(folders on one line are peers). Checked:
  - every folder holding sources is named, and every named folder exists;
  - every quoted include of "services/<folder>/..." in a folder's files names a
    header of its own folder or of a folder of a lower layer (an include of a
    peer or of a higher layer is reported, and so is a cycle among folders);
  - no service file includes the screens (Main/, Common/, WebPage/), tests/ or
    testbed/.
"""
import os
import re
import sys

from graphCycle import find_cycle

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".c")
SCREENS = ("Main", "Common", "WebPage", "tests", "testbed")


def load_layers(path):
    layer = {}
    with open(path) as f:
        for index, line in enumerate(l for l in (raw.split("#")[0].split() for raw in f) if l):
            for name in line:
                if name in layer:
                    raise SystemExit(f"layering: {name} named twice in {path}")
                layer[name] = index
    return layer


def main():
    services = os.path.realpath(sys.argv[1])
    layer = load_layers(os.path.join(services, "layers.txt"))
    failures = []
    folders = sorted(d for d in os.listdir(services) if os.path.isdir(os.path.join(services, d)))
    for name in folders:
        if name not in layer:
            failures.append(f"the folder {name} is not placed in layers.txt")
    for name in sorted(layer):
        if name not in folders:
            failures.append(f"layers.txt names {name}, which is not a folder")

    graph = {}
    for name in folders:
        for dirpath, _, files in os.walk(os.path.join(services, name)):
            for fname in sorted(files):
                if not fname.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, fname)
                rel = os.path.relpath(path, os.path.dirname(services))
                with open(path, errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    if inc.startswith("."):
                        # A relative include: named as the app's root would name it.
                        resolved = os.path.normpath(os.path.join(dirpath, inc))
                        inc = os.path.relpath(resolved, os.path.dirname(services))
                    parts = inc.split("/")
                    if parts[0] in SCREENS:
                        failures.append(f"{rel}: a service includes {inc}")
                        continue
                    if parts[0] != "services" or len(parts) < 3:
                        continue
                    target = parts[1]
                    if target == name:
                        continue
                    graph.setdefault(name, set()).add(target)
                    if name not in layer or target not in layer:
                        if target not in layer:
                            failures.append(f"{rel}: includes {inc} of {target}, not placed in layers.txt")
                        continue
                    if layer[target] >= layer[name]:
                        where = "is a peer of" if layer[target] == layer[name] else "sits above"
                        failures.append(f"{rel}: includes {inc}, but {target} {where} {name}")

    cycle = find_cycle(graph)
    if cycle:
        failures.append("folder cycle: " + " -> ".join(cycle))
    for line in failures:
        print("layering:", line)
    if failures:
        return 1
    print(f"layering: {len(folders)} service folders in {max(layer.values()) + 1} layers, every include downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
