#!/usr/bin/env python3
"""Fails when a source includes a header of a layer above its own.

The include roots are shared between the engine's libraries, so a wrong-way
include (the capsule layer including the policy runtime, say) compiles; this
check is what refuses it. The layers and what each may include are the table
in layers.txt beside this file, with the rows that keep some headers of a
layer to the layers named (the JSON layer of the service records, say), the
rows that name the headers a layer shows the layers above it, and the rows
that let layers below a header use it (a runtime's error vocabulary, say).

    check_includes.py [--root DIR] [--table FILE]

Prints one line per offending include (file:line: ...) and exits 1 when there
is any, 0 otherwise.
"""

import argparse
import fnmatch
import os
import re
import sys
from dataclasses import dataclass
from pathlib import PurePosixPath

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inc", ".c", ".cc", ".cpp")
# Only these top-level folders hold engine sources; tests/ and bench/ are free.
CHECKED_TOP = ("common", "python")
# Tests, fuzzers and benchmarks beside the code, and their helper headers.
EXEMPT_NAME = re.compile(r"(_test|_fuzz|_bench)\.(cc|cpp|h)$|(^|_)test_util\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


@dataclass(frozen=True)
class Layer:
    name: str
    folder: str
    may_include: frozenset  # of layer names; None means unchecked ("*")


@dataclass(frozen=True)
class Only:
    pattern: str  # repo-relative header path, fnmatch wildcards
    layers: frozenset  # of layer names that may include a header it matches


@dataclass(frozen=True)
class Public:
    layer: str
    patterns: tuple  # repo-relative header paths, fnmatch wildcards


@dataclass(frozen=True)
class Shared:
    pattern: str  # repo-relative header path, fnmatch wildcards
    layers: frozenset  # of layer names below the header's own that may include it


@dataclass(frozen=True)
class Table:
    layers: list
    only: list
    public: list = ()
    shared: list = ()


def read_table(path):
    layers = []
    only = []
    public = []
    shared = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 3:
                raise ValueError(f"{path}:{number}: want: layer folder may-include...")
            if line[0] == "only":
                only.append(Only(line[1], frozenset(line[2:])))
                continue
            if line[0] == "public":
                public.append(Public(line[1], tuple(line[2:])))
                continue
            if line[0] == "shared":
                shared.append(Shared(line[1], frozenset(line[2:])))
                continue
            name, folder, rest = line[0], line[1].rstrip("/"), line[2:]
            if rest == ["*"]:
                allowed = None
            elif rest == ["-"]:
                allowed = frozenset()
            else:
                allowed = frozenset(rest)
            layers.append(Layer(name, folder, allowed))
    names = {layer.name for layer in layers}
    for layer in layers:
        unknown = (layer.may_include or frozenset()) - names
        if unknown:
            raise ValueError(f"{path}: layer {layer.name} names unknown layers {sorted(unknown)}")
    for row in only + shared:
        unknown = row.layers - names
        if unknown:
            raise ValueError(f"{path}: {row.pattern} names unknown layers {sorted(unknown)}")
    for row in public:
        if row.layer not in names:
            raise ValueError(f"{path}: public names the unknown layer {row.layer}")
    return Table(layers, only, public, shared)


def layer_of(path, layers):
    """The row with the longest folder holding `path` (repo-relative), or None."""
    best = None
    for layer in layers:
        if path == layer.folder or path.startswith(layer.folder + "/"):
            if best is None or len(layer.folder) > len(best.folder):
                best = layer
    return best


def normalize(path):
    """Collapses "." and ".." of a repo-relative path; None when it leaves the tree."""
    parts = []
    for part in PurePosixPath(path).parts:
        if part == "..":
            if not parts:
                return None
            parts.pop()
        elif part != ".":
            parts.append(part)
    return "/".join(parts)


def resolve(root, including, spelled, quoted, include_roots):
    """The repo-relative file that `#include` finds, as the compiler looks it
    up: beside the including file (quoted form only), then in each root.
    None for a header outside the tree."""
    bases = [str(PurePosixPath(including).parent)] if quoted else []
    bases += include_roots
    for base in bases:
        candidate = normalize(f"{base}/{spelled}")
        if candidate is not None and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def sources(root):
    for top in CHECKED_TOP:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES) and not EXEMPT_NAME.search(name):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root, table):
    """Returns the problems found under `root`, one text per problem."""
    layers = table.layers
    include_roots = sorted({str(PurePosixPath(layer.folder).parent) for layer in layers})
    problems = []
    for path in sources(root):
        own = layer_of(path, layers)
        if own is None:
            problems.append(f"{path}: in no layer; add its folder to the layer table")
            continue
        if own.may_include is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted, spelled = m.group(1) == '"', m.group(2)
                target = resolve(root, path, spelled, quoted, include_roots)
                if target is None:
                    continue
                theirs = layer_of(target, layers)
                if theirs is None:
                    continue
                shared = any(own.name in row.layers and fnmatch.fnmatchcase(target, row.pattern)
                             for row in table.shared)
                if theirs.name != own.name and theirs.name not in own.may_include and not shared:
                    allowed = " ".join(sorted(own.may_include)) or "nothing"
                    problems.append(
                        f"{path}:{number}: the {own.name} layer may not include {spelled}"
                        f" (layer {theirs.name}); besides its own headers it may include: {allowed}")
                    continue
                shown = [row for row in table.public if row.layer == theirs.name]
                if theirs.name != own.name and shown and not any(
                        fnmatch.fnmatchcase(target, pattern)
                        for row in shown for pattern in row.patterns):
                    problems.append(
                        f"{path}:{number}: {spelled} is internal to the {theirs.name} layer;"
                        f" other layers may include only: "
                        + " ".join(p for row in shown for p in row.patterns))
                    continue
                for row in table.only:
                    if fnmatch.fnmatchcase(target, row.pattern) and own.name not in row.layers:
                        problems.append(
                            f"{path}:{number}: the {own.name} layer may not include {spelled}"
                            f"; only these layers may: {' '.join(sorted(row.layers))}")
                        break
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--table", default=os.path.join(here, "layers.txt"))
    args = parser.parse_args(argv)
    problems = check(args.root, read_table(args.table))
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_includes: {len(problems)} include(s) against the layer table {args.table}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
