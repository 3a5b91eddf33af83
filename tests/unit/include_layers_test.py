#!/usr/bin/env python3
"""Checks that no file of src/ includes a header of a layer above its own.

  tests/unit/include_layers_test.py [REPO]

The layers are the table under "## Layers" in REPO/docs/design.md, lowest
first: a row's first cell starts with its number, its second cell names its
files relative to src/ in backticks, without the extension (a name stands for
its .h and its .cpp). Every source file of src/ must be in exactly one layer,
and every quoted include must name a file of src/. Before it looks at REPO, the
script makes sure it finds a planted upward include and an unlisted file.
"""

import os
import re
import sys
import tempfile

SOURCE_ENDINGS = (".h", ".cpp")
ROW = re.compile(r"^\|\s*(\d+)\b[^|]*\|([^|]*)\|")
NAME = re.compile(r"`([^`]+)`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def layer_table(design):
    """{name: layer number} from the Layers section of design.md's text."""
    section = re.search(r"^## Layers\n(.*?)(?=^## |\Z)", design, re.S | re.M)
    if not section:
        raise SystemExit("docs/design.md has no '## Layers' section")
    layers = {}
    for line in section.group(1).splitlines():
        row = ROW.match(line)
        if not row:
            continue
        for name in NAME.findall(row.group(2)):
            if name in layers:
                raise SystemExit(f"{name} is in two layers")
            layers[name] = int(row.group(1))
    if not layers:
        raise SystemExit("the '## Layers' section has no rows")
    return layers


def sources(src):
    """The source files below src, relative to it, with '/' between folders."""
    found = []
    for folder, _, files in os.walk(src):
        for file in files:
            if file.endswith(SOURCE_ENDINGS):
                found.append(os.path.relpath(os.path.join(folder, file), src).replace(os.sep, "/"))
    return sorted(found)


def problems(src, layers):
    files = sources(src)
    layer_of = {}
    found = []
    for path in files:
        name = os.path.splitext(path)[0]
        if name in layers:
            layer_of[path] = layers[name]
        else:
            found.append(f"{path}: in no layer")
    named = {os.path.splitext(path)[0] for path in files}
    found += [f"{name}: in the table but not in src/" for name in sorted(set(layers) - named)]
    for path, layer in sorted(layer_of.items()):
        folder = os.path.dirname(path)
        for included in INCLUDE.findall(read(os.path.join(src, path))):
            target = os.path.normpath(os.path.join(folder, included)).replace(os.sep, "/")
            if target not in layer_of:
                found.append(f"{path}: includes {included}, which is no file of src/ in a layer")
            elif layer_of[target] > layer:
                found.append(f"{path} (layer {layer}) includes {included} (layer {layer_of[target]})")
    return found


def planted_faults_found():
    """Whether problems() reports an upward include and an unlisted file in a small tree."""
    with tempfile.TemporaryDirectory() as src:
        os.makedirs(os.path.join(src, "udp"))
        tree = {
            "base.h": "",
            "udp/low.h": '#include "../base.h"\n',
            "udp/low.cpp": '#include "low.h"\n#include "../high.h"\n',
            "high.h": '#include "udp/low.h"\n',
            "stray.cpp": "",
        }
        for path, text in tree.items():
            with open(os.path.join(src, path), "w", encoding="utf-8") as file:
                file.write(text)
        found = problems(src, {"base": 1, "udp/low": 2, "high": 3})
    return found == ["stray.cpp: in no layer", "udp/low.cpp (layer 2) includes ../high.h (layer 3)"]


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    if not planted_faults_found():
        print("the check missed a planted upward include or an unlisted file")
        return 1
    layers = layer_table(read(os.path.join(repo, "docs", "design.md")))
    found = problems(os.path.join(repo, "src"), layers)
    for problem in found:
        print(problem)
    if found:
        print("see the Layers table in docs/design.md")
        return 1
    print(f"{len(sources(os.path.join(repo, 'src')))} files in {len(set(layers.values()))} layers, no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
