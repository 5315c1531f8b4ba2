#!/usr/bin/env python3
"""Lays out the load scenario's tree from the Unix side, fast.

  maketree.py ROOT LIVE_LNK DEAD_LNK TOP SUB PER_FOLDER LINK_EVERY DEAD_EVERY

ROOT gets TOP folders of SUB subfolders of PER_FOLDER files each. File i
(numbered across the whole tree) is a shortcut when i % LINK_EVERY == 0: a
byte copy of DEAD_LNK when it is the n-th shortcut and n % DEAD_EVERY == 0,
else of LIVE_LNK; every other file is empty. Names carry the number:
fNNNNNNN.txt, lNNNNNNN.lnk, dNNNNNNN.lnk. Prints one line: files, links, dead.
"""

import os
import sys


def main():
    root, live_path, dead_path = sys.argv[1:4]
    top, sub, per_folder, link_every, dead_every = (int(a) for a in sys.argv[4:9])
    live = open(live_path, "rb").read()
    dead = open(dead_path, "rb").read()
    os.makedirs(root, exist_ok=True)
    i = links = deads = 0
    for t in range(top):
        for s in range(sub):
            folder = os.path.join(root, "t%02d" % t, "s%02d" % s)
            os.makedirs(folder)
            for _ in range(per_folder):
                if i % link_every == 0:
                    is_dead = links % dead_every == 0
                    name = ("d%07d.lnk" if is_dead else "l%07d.lnk") % i
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(dead if is_dead else live)
                    links += 1
                    deads += is_dead
                else:
                    fd = os.open(os.path.join(folder, "f%07d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644)
                    os.close(fd)
                i += 1
    print(i, links, deads)


if __name__ == "__main__":
    main()
