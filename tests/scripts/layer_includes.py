#!/usr/bin/env python3
"""Checks the #includes of the library layers against the layer graph of the build.

usage: layer_includes.py SRC_DIR [--program FOLDER ...] NAME=DEP,DEP ...

Each NAME=DEPS names a layer folder SRC_DIR/NAME and the layers it calls; the entry
"core" is the program itself (the files directly in SRC_DIR). --program names the
other folders that belong to the program. A file of a layer may include headers of
its own folder and of the layers it calls, directly or through them; never a header
of the program, nor of a layer above or beside it. Every folder of SRC_DIR must be
a layer or a program folder, and the graph must have no cycle. Prints one line per
fault and exits with 1 when there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PROGRAM = "core"


def parse(argv):
    src, rest = argv[0], argv[1:]
    programs, graph = set(), {}
    i = 0
    while i < len(rest):
        if rest[i] == "--program":
            programs.add(rest[i + 1])
            i += 2
            continue
        name, _, deps = rest[i].partition("=")
        graph[name] = [d for d in deps.split(",") if d]
        i += 1
    return os.path.realpath(src), programs, graph


def graph_faults(graph):
    faults = []
    for name, deps in graph.items():
        for d in deps:
            if d not in graph:
                faults.append(f"layer {name} calls {d}, which is not a layer")
    state = {}

    def visit(n, path):
        if state.get(n) == "done":
            return
        if state.get(n) == "open":
            faults.append("layer cycle: " + " -> ".join(path + [n]))
            return
        state[n] = "open"
        for d in graph.get(n, []):
            visit(d, path + [n])
        state[n] = "done"

    for n in graph:
        visit(n, [])
    return faults


def closure(graph, name):
    seen, todo = set(), list(graph.get(name, []))
    while todo:
        d = todo.pop()
        if d in seen or d not in graph:
            continue
        seen.add(d)
        todo.extend(graph[d])
    return seen


def resolve(src, here, kind, target):
    """The path under src of an included file of ours, or None for a system header."""
    candidates = [os.path.join(here, target)] if kind == '"' else []
    candidates.append(os.path.join(src, target))
    for c in candidates:
        c = os.path.realpath(c)
        if os.path.isfile(c) and c.startswith(src + os.sep):
            return os.path.relpath(c, src)
    return None


def main(argv):
    if len(argv) < 1:
        print(__doc__)
        return 2
    src, programs, graph = parse(argv)
    faults = graph_faults(graph)
    layers = {n for n in graph if n != PROGRAM}
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in layers and entry not in programs:
            faults.append(f"src/{entry} is neither a layer of the build nor a program folder")
    for layer in sorted(layers):
        allowed = closure(graph, layer) | {layer}
        top = os.path.join(src, layer)
        for root, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith((".h", ".hpp", ".cpp")):
                    continue
                path = os.path.join(root, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for lineno, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        rel = resolve(src, root, m.group(1), m.group(2))
                        if rel is None:
                            continue
                        where = f"src/{os.path.relpath(path, src)}:{lineno}"
                        folder = rel.split(os.sep)[0] if os.sep in rel else None
                        if folder is None or folder in programs:
                            faults.append(f"{where}: layer {layer} includes the program header {rel}")
                        elif folder not in allowed:
                            faults.append(f"{where}: layer {layer} includes {rel} of layer {folder}, "
                                          f"which it does not call")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
