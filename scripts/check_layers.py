#!/usr/bin/env python3
"""Checks that every include of src/ and libs/ keeps to the layers of scripts/layers.txt.

A file may include headers of its own module and of any module on a lower line of the layers
file; an include of a module on a higher line, or of a peer on the same line, is reported as
"FILE:LINE: ..." and makes the check fail. A source file in no declared module fails as well,
so a new directory has to be given its place before it can be used.

Includes are resolved as the build resolves them: a quoted include first beside the including
file, then in the including library's private root (libs/<lib>/src), then in the public roots
(src/ and libs/*/include). An include that resolves to no file of the tree (a system or
generated header) is not a dependency between modules and is passed over.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".ipp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class Module:
    def __init__(self, entry, rank, line):
        self.entry = entry  # "dir" (with its undeclared subdirectories) or "dir/*" (own files)
        self.own_files_only = entry.endswith("/*")
        self.dir = entry[:-2] if self.own_files_only else entry
        self.rank = rank  # 0 is the top
        self.line = line  # where the layers file declares it


def read_layers(path):
    """The declared modules, each with the rank of its line; raises ValueError on a bad file."""
    modules = []
    seen = {}
    rank = 0
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, start=1):
            entries = text.split("#", 1)[0].split()
            if not entries:
                continue
            for entry in entries:
                entry = entry.rstrip("/")
                if entry in seen:
                    raise ValueError(f"{path}:{number}: {entry} is declared again "
                                     f"(first on line {seen[entry]})")
                seen[entry] = number
                modules.append(Module(entry, rank, number))
            rank += 1
    if not modules:
        raise ValueError(f"{path}: no layers declared")
    return modules


def module_of(rel_path, modules):
    """The module a file (path relative to the root) belongs to, or None."""
    directory = os.path.dirname(rel_path)
    best = None
    for m in modules:
        if m.own_files_only:
            inside = directory == m.dir
        else:
            inside = directory == m.dir or directory.startswith(m.dir + "/")
        if inside and (best is None or len(m.dir) > len(best.dir)):
            best = m
    return best


def public_roots(root):
    roots = ["src"]
    libs = os.path.join(root, "libs")
    if os.path.isdir(libs):
        for lib in sorted(os.listdir(libs)):
            if os.path.isdir(os.path.join(libs, lib, "include")):
                roots.append(f"libs/{lib}/include")
    return roots


def private_root(rel_path):
    parts = rel_path.split("/")
    if len(parts) > 2 and parts[0] == "libs":
        return f"libs/{parts[1]}/src"
    return None


def resolve(root, rel_path, quoted, name, roots):
    """The included file as a path relative to the root, or None outside the tree."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(rel_path), name))
    own = private_root(rel_path)
    if own:
        candidates.append(os.path.join(own, name))
    candidates += [os.path.join(r, name) for r in roots]
    for c in candidates:
        c = os.path.normpath(c)
        if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def source_files(root, top_dirs):
    for top in sorted(top_dirs):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def check(root, layers_path):
    """The list of faults found; empty when the tree keeps to its layers."""
    try:
        modules = read_layers(layers_path)
    except (OSError, ValueError) as e:
        return [str(e)]
    layers_name = os.path.relpath(layers_path, root)
    faults = []
    for m in modules:
        if not os.path.isdir(os.path.join(root, m.dir)):
            faults.append(f"{layers_name}:{m.line}: {m.entry} is no directory of the tree")
    roots = public_roots(root)
    top_dirs = {m.dir.split("/")[0] for m in modules}
    for rel in source_files(root, top_dirs):
        own = module_of(rel, modules)
        if own is None:
            faults.append(f"{rel}: its directory is in no layer of {layers_name}")
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, start=1):
                match = INCLUDE.match(text)
                if not match:
                    continue
                target = resolve(root, rel, match.group(1) == '"', match.group(2), roots)
                if target is None:
                    continue
                other = module_of(target, modules)
                if other is None or other is own or other.rank > own.rank:
                    continue
                where = "a peer of" if other.rank == own.rank else "above"
                faults.append(f"{rel}:{number}: includes {match.group(2)}, which is in "
                              f"{other.entry} ({layers_name}:{other.line}), {where} "
                              f"{own.entry} (line {own.line})")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the tree to check (default: this repository)")
    parser.add_argument("--layers", help="the layers file (default: ROOT/scripts/layers.txt)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    layers = args.layers or os.path.join(root, "scripts", "layers.txt")
    faults = check(root, layers)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-layers: {len(faults)} fault(s) against the layers of "
              f"{os.path.relpath(layers, root)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
