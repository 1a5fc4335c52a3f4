#!/usr/bin/env python3
"""Checks that no module includes a module above it.

The order is the fenced ```layering block of docs/architecture.md: one line per module,
"module: what it may include", where each entry is a module (and with it everything that
module may include) or a single header. A file belongs to the module whose folder is the
longest prefix of its own; an include names a module the same way. Every include of a header
in a module that the including module may not reach is reported, with the file and line, and
the script exits with status 1. Files outside the folders of the order (bench/, fuzz/,
tools/, tests' kits) are not checked, and includes of them are not judged.

Usage: tools/check_layering.py [--root DIR]
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
FENCE = "```layering"


class OrderError(Exception):
    pass


def read_order(doc_path):
    """Returns {module: [entries]} in the order of the block."""
    try:
        with open(doc_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise OrderError(f"cannot read {doc_path}: {e.strerror}")
    order = {}
    inside = False
    found = False
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if not inside:
            if stripped == FENCE:
                if found:
                    raise OrderError(f"{doc_path}:{number}: a second layering block")
                inside = found = True
            continue
        if stripped.startswith("```"):
            inside = False
            continue
        stripped = stripped.split("#", 1)[0].strip()
        if not stripped:
            continue
        name, sep, rest = stripped.partition(":")
        name = name.strip().rstrip("/")
        if not sep or not name:
            raise OrderError(f'{doc_path}:{number}: expected "module: entries", got "{line}"')
        if name in order:
            raise OrderError(f"{doc_path}:{number}: module {name} listed twice")
        order[name] = [e.rstrip("/") for e in rest.split()]
    if not found:
        raise OrderError(f"{doc_path}: no {FENCE} block")
    if inside:
        raise OrderError(f"{doc_path}: the layering block is not closed")
    return order


def module_of(path, modules):
    """The module whose folder is the longest prefix of path's folder, or None."""
    folder = os.path.dirname(path)
    best = None
    for m in modules:
        if (folder == m or folder.startswith(m + "/")) and (best is None or len(m) > len(best)):
            best = m
    return best


def reach(order):
    """{module: (modules it may include, headers it may include)}, entries followed through."""
    modules = set(order)
    result = {}

    def visit(m, stack):
        if m in result:
            return result[m]
        if m in stack:
            raise OrderError("the order has a cycle: " + " -> ".join(stack + [m]))
        mods, files = {m}, set()
        for entry in order[m]:
            if entry in modules:
                sub_mods, sub_files = visit(entry, stack + [m])
                mods |= sub_mods
                files |= sub_files
            elif entry.endswith(SOURCE_SUFFIXES) and module_of(entry, modules) is not None:
                files.add(entry)
            else:
                raise OrderError(f"{m} names {entry}, which is neither a module of the order "
                                 "nor a header in one")
        result[m] = (mods, files)
        return result[m]

    for m in order:
        visit(m, [])
    return result


def source_files(root):
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        out = []
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and not x.startswith("build")]
            out += [os.path.relpath(os.path.join(d, f), root) for f in files]
    return sorted(p for p in out if p.endswith(SOURCE_SUFFIXES)
                  and os.path.isfile(os.path.join(root, p)))


def check(root):
    """Returns the list of problems found under root."""
    order = read_order(os.path.join(root, "docs", "architecture.md"))
    reachable = reach(order)
    modules = set(order)
    tops = {m.split("/", 1)[0] for m in modules}
    problems = []
    for path in source_files(root):
        own = module_of(path, modules)
        if own is None:
            # A folder beside the modules that the order forgot would escape every check.
            if path.split("/", 1)[0] in tops and "/" in path:
                problems.append(f"{path}: in no module of the layering order")
            continue
        mods, files = reachable[own]
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
        except OSError as e:
            problems.append(f"{path}: cannot read: {e.strerror}")
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = os.path.normpath(m.group(1))
            theirs = module_of(target, modules)
            if theirs is None or theirs in mods or target in files:
                continue
            problems.append(f"{path}:{number}: {own} includes {target} of {theirs}, "
                            f"which is not below it")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--root", default=default_root, help="the repository (default: %(default)s)")
    args = parser.parse_args()
    try:
        problems = check(args.root)
    except OrderError as e:
        print(f"check_layering: {e}", file=sys.stderr)
        return 1
    for p in problems:
        print(p)
    if problems:
        print(f"check_layering: {len(problems)} include(s) against the module order "
              "of docs/architecture.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
