#!/usr/bin/env python3
"""Lays out folder trees for the scan benchmarks, fast, from the host.

  gentree.py tree ROOT --files N [--depth D] [--per-folder K]
                       [--links SHARE] [--dead SHARE] --live LNK --dead-lnk LNK
  gentree.py deep ROOT --win-root 'C:\\...'

`tree` writes N files in leaf folders of K files each, every leaf D levels
below ROOT; a SHARE of the files are shortcuts, and a SHARE of those are dead. Shortcut files are byte copies of two real ones
written through the shell's object (LNK). `deep` writes a chain of folders as
deep as Windows path lengths allow below the Windows path of ROOT, with one
file at every level. Both print one JSON line describing what they made.
"""

import argparse
import json
import math
import os
import shutil
import sys

MAX_PATH = 260


def spread(count, share):
    """Indexes 0..count-1 picked evenly at the given share."""
    picked = []
    for i in range(count):
        if math.floor((i + 1) * share) > math.floor(i * share):
            picked.append(i)
    return set(picked)


def make_tree(args):
    live = open(args.live, "rb").read()
    dead = open(args.dead_lnk, "rb").read()
    if os.path.exists(args.root):
        shutil.rmtree(args.root)

    # Files live in leaf folders of K files each, all D levels below ROOT,
    # so that every file's path has the same shape whatever the tree's size:
    # the time to show a path grows with its length.
    leaves = max(1, math.ceil(args.files / args.per_folder))
    fanout = 1
    while fanout ** args.depth < leaves:
        fanout += 1
    level = [args.root]
    folders = 1
    for depth in range(args.depth):
        children = []
        for parent in level:
            for j in range(fanout):
                if depth == args.depth - 1 and len(children) == leaves:
                    break
                children.append(os.path.join(parent, "folder-%03d" % j))
        level = children
        folders += len(level)
    paths = level
    for path in paths:
        os.makedirs(path, exist_ok=True)

    links = spread(args.files, args.links)
    ordered = sorted(links)
    dead_links = {ordered[i] for i in spread(len(ordered), args.dead)}

    for i in range(args.files):
        folder = paths[min(i // args.per_folder, leaves - 1)]
        if i in links:
            with open(os.path.join(folder, "shortcut-%06d.lnk" % i), "wb") as f:
                f.write(dead if i in dead_links else live)
        else:
            fd = os.open(os.path.join(folder, "document-%06d.txt" % i),
                         os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.close(fd)

    print(json.dumps({"bench": "tree", "root": args.root, "files": args.files,
                      "folders": folders, "leaves": leaves, "depth": args.depth,
                      "fanout": fanout, "per_folder": args.per_folder,
                      "shortcuts": len(links), "dead": len(dead_links)}))


def make_deep(args):
    if os.path.exists(args.root):
        shutil.rmtree(args.root)
    # Level k is the folder win_root\a\a...\a (k times); its search pattern
    # "\*" and its file "\f" must both fit in 259 characters.
    levels = (MAX_PATH - 1 - len(args.win_root) - 2) // 2
    path = args.root
    os.makedirs(path)
    open(os.path.join(path, "f"), "wb").close()
    for _ in range(levels):
        path = os.path.join(path, "a")
        os.mkdir(path)
        open(os.path.join(path, "f"), "wb").close()
    print(json.dumps({"bench": "deep", "root": args.root, "levels": levels,
                      "longest_path": len(args.win_root) + 2 * levels + 2}))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="kind", required=True)
    tree = sub.add_parser("tree")
    tree.add_argument("root")
    tree.add_argument("--files", type=int, required=True)
    tree.add_argument("--depth", type=int, default=3)
    tree.add_argument("--per-folder", type=int, default=100)
    tree.add_argument("--links", type=float, default=0.05)
    tree.add_argument("--dead", type=float, default=0.01)
    tree.add_argument("--live", required=True)
    tree.add_argument("--dead-lnk", required=True)
    deep = sub.add_parser("deep")
    deep.add_argument("root")
    deep.add_argument("--win-root", required=True)
    args = parser.parse_args()
    if args.kind == "tree":
        make_tree(args)
    else:
        make_deep(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
