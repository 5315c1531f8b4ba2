#!/usr/bin/env python3
"""Turns the benchmarks' JSON lines into tables, docs/performance.md and a plot.

  report.py RESULTS_DIR --build BUILD_DIR --out DOCS_DIR --command "make bench"

Prints the tables, writes DOCS_DIR/performance.md and DOCS_DIR/performance.png
(when matplotlib is there), and names any target missed.
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys

SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "gdi32.dll", "kernel32.dll",
    "msvcrt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "version.dll",
}


def load(results):
    lines = []
    for path in sorted(glob.glob(os.path.join(results, "*.jsonl"))):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    lines.append(json.loads(line))
    return lines


def median(values):
    return statistics.median(values) if values else float("nan")


def us(seconds):
    return seconds * 1e6


def table(header, rows):
    # Figures to the right, words to the left.
    numeric = [all(re.match(r"^\**[-+]?[\d.]", str(row[i])) for row in rows) if rows else False
               for i in range(len(header))]
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join("---:" if n else "---" for n in numeric) + "|"]
    for row in rows:
        out.append("| " + " | ".join(str(cell) for cell in row) + " |")
    return "\n".join(out)


def verdict(ok):
    return "met" if ok else "**missed**"


def run(command):
    try:
        return subprocess.run(command, capture_output=True, text=True, check=False).stdout
    except OSError:
        return ""


def machine():
    cpu = "unknown"
    cpuinfo = open("/proc/cpuinfo").read() if os.path.exists("/proc/cpuinfo") else ""
    found = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.M)
    if found:
        cpu = found.group(1).strip()
    memory = ""
    if os.path.exists("/proc/meminfo"):
        found = re.search(r"^MemTotal:\s*(\d+) kB", open("/proc/meminfo").read(), re.M)
        if found:
            memory = "%.1f GB" % (int(found.group(1)) / 1024 / 1024)
    system = platform.system() + " " + platform.release()
    if os.path.exists("/etc/os-release"):
        found = re.search(r'^PRETTY_NAME="?([^"\n]+)', open("/etc/os-release").read(), re.M)
        if found:
            system = found.group(1) + ", kernel " + platform.release()
    compiler = run(["i686-w64-mingw32-g++-posix", "--version"]).splitlines()
    return [
        ("Processor", "%s, %d logical cores" % (cpu, os.cpu_count() or 0)),
        ("Memory", memory),
        ("System", system),
        ("Wine", run(["wine", "--version"]).strip()),
        ("Compiler", compiler[0] if compiler else ""),
        ("Date", datetime.date.today().isoformat()),
    ]


def imports(dll, objdump):
    text = run([objdump, "-p", dll])
    return sorted({name.lower() for name in re.findall(r"DLL Name:\s*(\S+)", text)})


def pairs_of(records, first, second, key="sample", figure="seconds"):
    """Per-pair (first, second) figures, matched on the pair's number."""
    a = {r[key]: r[figure] for r in records if r["who"] == first and figure in r}
    b = {r[key]: r[figure] for r in records if r["who"] == second and figure in r}
    return [(a[k], b[k]) for k in sorted(a) if k in b and b[k] > 0]


def ratio_summary(pairs):
    ratios = [a / b for a, b in pairs]
    return {
        "first": median([a for a, _ in pairs]),
        "second": median([b for _, b in pairs]),
        "ratio": median(ratios),
        "low": min(ratios) if ratios else float("nan"),
        "high": max(ratios) if ratios else float("nan"),
        "n": len(pairs),
    }


def turn_sums(turns):
    """A pair's figures summed over its walks, one record per side and pair."""
    summed = {}
    for r in turns:
        key = (r["who"], r["pair"])
        total = summed.setdefault(key, {"who": r["who"], "pair": r["pair"], "seconds": 0.0,
                                        "cpu_seconds": 0.0, "files": 0, "boxes": 0, "walks": 0})
        for field in ("seconds", "cpu_seconds", "files", "boxes"):
            total[field] += r[field]
        total["walks"] += 1
    return list(summed.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--command", default="make bench")
    args = parser.parse_args()

    data = load(args.results)
    os.makedirs(args.out, exist_ok=True)
    by = lambda kind: [r for r in data if r.get("bench") == kind]
    trees = {r["files"]: r for r in by("tree")}
    deep = (by("deep") or [{}])[0]
    walks = by("walk")
    # Each process measures one tree; its runs over that tree give its size.
    tree_size = {r["tree"]: r["files"] for r in walks if r.get("pair", -1) >= 0}
    for r in walks:
        r["size"] = tree_size.get(r["tree"], -1)
    sizes = sorted(set(tree_size.values()))
    main_size = 20000 if 20000 in sizes else sizes[-1]
    targets = []
    md = []
    say = md.append

    say("# Performance")
    say("")
    say("What the extension costs: the scan's walk over folder trees, and its part in every "
        "right-click on a folder. Every figure is a ratio between the product and a baseline "
        "measured side by side in the same run, under Wine, turn about (A B A B...); a table "
        "gives the median of each side and the median of the per-pair ratios, with the lowest "
        "and highest pair. Times are taken inside the Windows programs with "
        "QueryPerformanceCounter.")
    say("")
    session = (by("session") or [{}])[0]
    say("Reproduce with `%s` (it builds first). The programs are in `bench/`; "
        "`bench/run.sh` lays out the trees in a private Wine prefix under the build folder, "
        "runs them and writes this page. The whole run, Wine's server and the X server "
        "included, is held to one processor (here number %s, with `taskset`): the walk hands "
        "every file's text and paint from the program to the wineserver and the X server and "
        "back, and hand-offs between processors made two runs of the same walk differ several "
        "times as much." % (args.command, session.get("cpu", "?")))
    say("")
    say("## Machine")
    say("")
    say(table(["", ""], machine()))
    say("")

    # 1. Scan throughput
    say("## 1. Scan throughput")
    say("")
    tree = trees.get(main_size, {})
    say("The product's walk runs through its real scan dialog (Start pressed and every "
        "warning box answered No by a hook); the clock runs from Start to the end of its "
        "handler. The baseline is a walk of the bench's own in the same dialog template that "
        "makes only the platform calls such a walk must make: per file the file search, the "
        "status text and the message dispatch; per shortcut the shell link's create, load, "
        "path, attributes and release; per dead shortcut the resolve, the second path, the "
        "drive type and the warning box.")
    say("")
    if tree:
        say("Tree: {:,} files in %d leaf folders of %d, %d levels deep (%d folders); %d shortcuts, "
            "%d of them dead.".format(tree["files"]) % (tree["leaves"], tree["per_folder"],
                                  tree["depth"], tree["folders"], tree["shortcuts"],
                                  tree["dead"]))
        say("")
    main_runs = [r for r in walks if r.get("pair", -1) >= 0 and r["size"] == main_size]
    scan_pairs = pairs_of(main_runs, "product", "baseline", key="pair")
    rows = [(i + 1, "%.3f" % a, "%.3f" % b, "%.3f" % (a / b)) for i, (a, b) in enumerate(scan_pairs)]
    summary = ratio_summary(scan_pairs)
    rows.append(("median", "%.3f" % summary["first"], "%.3f" % summary["second"],
                 "**%.3f**" % summary["ratio"]))
    say(table(["Pair", "Product (s)", "Baseline (s)", "Product / baseline"], rows))
    say("")
    # Both walks must have done the whole job: every file shown, one box per
    # dead shortcut.
    dead = tree.get("dead", -1)
    complete = all(r["files"] == main_size and r["boxes"] == dead for r in main_runs)
    ok = summary["ratio"] <= 1.05 and complete
    targets.append(("Scan, product / baseline, {:,} files".format(main_size), "<= 1.05",
                    "%.3f (pairs %.3f to %.3f)" % (summary["ratio"], summary["low"], summary["high"]),
                    ok))
    if complete:
        say("In every run both walks showed all %s files and answered one warning box for each "
            "of the %d dead shortcuts." % ("{:,}".format(main_size), dead))
    else:
        say("**The walks did not do the same work:** %s." % "; ".join(
            "%s pair %d showed %d files and %d boxes" % (r["who"], r["pair"] + 1, r["files"], r["boxes"])
            for r in main_runs if r["files"] != main_size or r["boxes"] != dead))
    say("")

    same = pairs_of(by("same"), "baseline-a", "baseline-b", key="pair")
    if same:
        a = ratio_summary(same)
        say("The resolution of these ratios: the baseline against itself, %d pairs over the "
            "{:,}-file tree in the same run, gives a median ratio of %.3f, pairs from %.3f to "
            "%.3f.".format(sizes[0]) % (a["n"], a["ratio"], a["low"], a["high"]))
        say("")

    turns = by("turns")
    if turns:
        sums = turn_sums(turns)
        cpu_pairs = pairs_of(sums, "product", "baseline", key="pair", figure="cpu_seconds")
        wall_pairs = pairs_of(sums, "product", "baseline", key="pair")
        self_cpu = pairs_of(sums, "baseline-a", "baseline-b", key="pair", figure="cpu_seconds")
        self_wall = pairs_of(sums, "baseline-a", "baseline-b", key="pair")
        rounds = max(r["round"] for r in turns) + 1
        files = turns[0]["files"]
        say("### The walking thread's processor time")
        say("")
        busy = sum(r["cpu_seconds"] for r in sums) / max(sum(r["seconds"] for r in sums), 1e-9)
        say("The wall time of a walk also takes in what the walk waits for (the wineserver, the "
            "X server) and whatever else the machine does meanwhile. The second figure is the "
            "walking thread's own processor time, user and kernel, from Start to the end of its "
            "handler (GetThreadTimes), which only the walk's own work moves; here the thread was "
            "busy for {:.0%} of the walks' wall time. The system counts that time in steps of "
            "10 ms, and the machine's own speed drifts over seconds, which moves both figures "
            "alike. So each pair here is {} walks of each side over the {:,}-file tree, turn "
            "about (A B A B...), and a pair's figure is the sum over its walks: the steps "
            "average out, and both sides meet the same moments of the machine."
            .format(busy, rounds, files))
        say("")
        rows = [(i + 1, "%.2f" % a, "%.2f" % b, "%.3f" % (a / b), "%.3f" % (wa / wb))
                for i, ((a, b), (wa, wb)) in enumerate(zip(cpu_pairs, wall_pairs))]
        cpu = ratio_summary(cpu_pairs)
        wall = ratio_summary(wall_pairs)
        rows.append(("median", "%.2f" % cpu["first"], "%.2f" % cpu["second"], "**%.3f**" % cpu["ratio"],
                     "%.3f" % wall["ratio"]))
        say(table(["Pair", "Product CPU (s)", "Baseline CPU (s)", "CPU, product / baseline",
                   "Wall, product / baseline"], rows))
        say("")
        spread = ""
        if self_cpu:
            c = ratio_summary(self_cpu)
            w = ratio_summary(self_wall)
            spread = "; baseline against itself %.3f to %.3f" % (c["low"], c["high"])
            say("The resolution: the baseline against itself in the same way, %d pairs, gives "
                "%.3f, pairs from %.3f to %.3f, in processor time (%.3f, pairs from %.3f to %.3f, "
                "in wall time)." % (c["n"], c["ratio"], c["low"], c["high"], w["ratio"], w["low"],
                                    w["high"]))
            say("")
        done = all(r["files"] == r["walks"] * files for r in sums)
        targets.append(("Scan, walking thread's CPU, product / baseline, %d pairs of %d walks of "
                        "{:,} files".format(files) % (cpu["n"], rounds), "<= 1.05",
                        "%.3f (pairs %.3f to %.3f%s)" % (cpu["ratio"], cpu["low"], cpu["high"], spread),
                        cpu["ratio"] <= 1.05 and done))

    dead_tree = (by("dead-tree") or [{}])[0]
    dead_walks = [r for r in by("dead-walk") if r.get("pair", -1) >= 0 and
                  r["root"].endswith("many-dead")]
    if dead_walks and dead_tree:
        say("### Many dead shortcuts in many folders")
        say("")
        say("A dead shortcut costs the walk most (the resolve, the second path and the warning "
            "box, and for the product the looks that make sure it acts only inside the folders "
            "it entered), and so does each folder entered. This tree has {:,} files in %d leaf "
            "folders of %d, %d levels deep (%d folders); %d shortcuts, %d of them dead, one in "
            "every leaf folder.".format(dead_tree["files"]) % (
                dead_tree["leaves"], dead_tree["per_folder"], dead_tree["depth"],
                dead_tree["folders"], dead_tree["shortcuts"], dead_tree["dead"]))
        say("")
        dead_pairs = pairs_of(dead_walks, "product", "baseline", key="pair")
        d = ratio_summary(dead_pairs)
        dead_complete = all(r["files"] == dead_tree["files"] and r["boxes"] == dead_tree["dead"]
                            for r in dead_walks)
        rows = [(i + 1, "%.3f" % a, "%.3f" % b, "%.3f" % (a / b)) for i, (a, b) in enumerate(dead_pairs)]
        rows.append(("median", "%.3f" % d["first"], "%.3f" % d["second"], "**%.3f**" % d["ratio"]))
        say(table(["Pair", "Product (s)", "Baseline (s)", "Product / baseline"], rows))
        say("")
        targets.append(("Scan, many dead shortcuts in many folders, product / baseline, "
                        "{:,} files".format(dead_tree["files"]), "<= 1.05",
                        "%.3f (pairs %.3f to %.3f)" % (d["ratio"], d["low"], d["high"]),
                        d["ratio"] <= 1.05 and dead_complete))
        dead_sums = turn_sums(by("dead-turns"))
        dead_cpu = pairs_of(dead_sums, "product", "baseline", key="pair", figure="cpu_seconds")
        if dead_cpu:
            c = ratio_summary(dead_cpu)
            rounds = max(r["round"] for r in by("dead-turns")) + 1
            say("The walking thread's processor time over the same tree, %d pairs of %d walks a "
                "side, turn about: product %.2f s, baseline %.2f s a pair (medians), ratio %.3f, "
                "pairs from %.3f to %.3f." % (c["n"], rounds, c["first"], c["second"], c["ratio"],
                                              c["low"], c["high"]))
            say("")
            done = all(r["files"] == r["walks"] * dead_tree["files"] for r in dead_sums)
            targets.append(("Scan, many dead shortcuts, walking thread's CPU, product / baseline",
                            "<= 1.05", "%.3f (pairs %.3f to %.3f)" % (c["ratio"], c["low"], c["high"]),
                            c["ratio"] <= 1.05 and done))
        if dead_complete:
            say("In every run both walks showed all %s files and answered one warning box for "
                "each of the %d dead shortcuts." % ("{:,}".format(dead_tree["files"]), dead_tree["dead"]))
            say("")

    enum = [r["seconds"] for r in by("enum") if r["files"] == main_size]
    find = [r["seconds"] for r in by("find") if r["files"] == main_size]
    context = [
        ("Product walk", "%.3f" % summary["first"], "%.1f" % us(summary["first"] / main_size)),
        ("Baseline walk", "%.3f" % summary["second"], "%.1f" % us(summary["second"] / main_size)),
        ("File search alone (FindFirstFileA / FindNextFileA, under Wine)", "%.3f" % median(enum),
         "%.2f" % us(median(enum) / main_size)),
        ("Native `find` over the same tree", "%.3f" % median(find),
         "%.2f" % us(median(find) / main_size)),
    ]
    say("For scale, the same tree:")
    say("")
    say(table(["", "Median (s)", "Per file (us)"], context))
    say("")
    parts = by("parts")
    if parts:
        names = []
        for r in parts:
            if r["part"] not in names:
                names.append(r["part"])
        files = trees.get(sizes[0], {}).get("files", 1)
        rows = []
        previous = 0.0
        for name in names:
            m = median([r["seconds"] for r in parts if r["part"] == name])
            rows.append((name.replace("+", " + "), "%.1f" % us(m / files),
                         "%.1f" % us((m - previous) / files)))
            previous = m
        say("Where a file's time goes: the baseline over the %d-file tree with one step more on "
            "each line (median of %d runs each):" % (files, len([r for r in parts if r["part"] == names[0]])))
        say("")
        say(table(["Steps", "Per file (us)", "This step (us)"], rows))
        say("")
        say("The status text and the dispatch after it are nearly all of a file's time; the "
            "file search is a few per cent of it.")
        say("")

    # 2. Scaling
    say("## 2. Scaling")
    say("")
    rows = []
    per_file = {}
    typical = {}
    peaks = {}
    memory_rows = []
    for size in sizes:
        runs_here = [r for r in walks if r["size"] == size]
        pairs = pairs_of([r for r in runs_here if r.get("pair", -1) >= 0], "product", "baseline",
                         key="pair")
        s = ratio_summary(pairs)
        per_file[size] = (us(s["first"] / size), us(s["second"] / size))
        typical[size] = tuple(
            us(median([r["block_median"] / r["block_files"] for r in runs_here
                       if r["who"] == who and r.get("pair", -1) >= 0]))
            for who in ("product", "baseline"))
        walked = sum(r["files"] for r in runs_here)
        first = [r for r in runs_here if r["who"] == "product" and r["pair"] == 0]
        last = runs_here[-1]
        peaks[size] = (first[0]["peak_private"] if first else 0, last["peak_private"],
                       last["peak_working_set"], walked)
        rows.append(("{:,}".format(size), s["n"], "%.1f" % typical[size][0],
                     "%.1f" % typical[size][1], "%.1f" % per_file[size][0],
                     "%.1f" % per_file[size][1], "%.3f" % s["ratio"]))
        memory_rows.append(("{:,}".format(size), "{:,}".format(peaks[size][0] // 1024),
                            "{:,}".format(peaks[size][1] // 1024),
                            "{:,}".format(peaks[size][2] // 1024), "{:,}".format(walked)))
    say(table(["Files", "Pairs", "Product, typical per file (us)", "Baseline, typical per file (us)",
               "Product, whole run per file (us)", "Baseline, whole run per file (us)",
               "Product / baseline, whole runs"], rows))
    say("")
    say("Every file of every tree has a path of the same shape, since the time to show a path "
        "grows with its length. The typical time per file is the median time of a run's blocks "
        "of %d files (the median over the runs): a whole run's time also takes in every moment "
        "that other work on the machine held the walk up, and a long run meets more of them."
        % walks[0].get("block_files", 0))
    say("")
    say(table(["Files", "Peak private after the first walk (KB)", "Peak private at the end (KB)",
               "Peak working set at the end (KB)", "Files walked by the process"], memory_rows))
    say("")
    say("Each tree size runs in a process of its own, which first walks the smallest tree once "
        "with each walk; the peaks are the process's own (GetProcessMemoryInfo: PeakPagefileUsage "
        "and PeakWorkingSetSize), read after its first product walk over the tree and after its "
        "last walk.")
    say("")
    products = [typical[s][0] for s in sizes]
    spread = max(products) / min(products) if products else float("nan")
    whole = [per_file[s][0] for s in sizes]
    targets.append(("Time per file, %s files" % " / ".join("{:,}".format(s) for s in sizes),
                    "flat within 15 %",
                    "typical: largest / smallest %.3f (whole runs: %.3f)"
                    % (spread, max(whole) / min(whole)), spread <= 1.15))
    if peaks:
        # Any allocation that a walk kept per file, per folder or per shortcut
        # would cost at least some bytes per file of the larger tree; the
        # platform's own heap settles by some tens of KB whatever is walked.
        largest, smallest = peaks[sizes[-1]][1], peaks[sizes[0]][1]
        slope = (largest - smallest) / float(sizes[-1] - sizes[0]) if len(sizes) > 1 else 0.0
        targets.append(("Peak memory against the number of files", "does not grow",
                        "peak private %s KB with %s files, %s KB with %s: %.2f bytes per "
                        "further file" % (
                            "{:,}".format(largest // 1024), "{:,}".format(sizes[-1]),
                            "{:,}".format(smallest // 1024), "{:,}".format(sizes[0]), slope),
                        slope < 1.0))
        settle = [r for r in walks if r["size"] == main_size and r["who"] == "baseline"]
        if len(settle) > 2:
            later = sum(r["files"] for r in walks if r["size"] == main_size and r["pair"] >= 2)
            say("In the process of the {:,}-file tree the peak private bytes were {:,} KB after "
                "its second pair and {:,} KB after its last, {:,} files later.".format(
                    main_size, settle[1]["peak_private"] // 1024,
                    settle[-1]["peak_private"] // 1024, later))
            say("")

    stack = {r["who"]: r for r in by("stack")}
    if "product" in stack:
        p = stack["product"]
        say("Stack per folder level, on a chain of %d folders as deep as 259-character paths "
            "allow (`%s` levels): the stack pointer when a file is shown at the shallowest and at "
            "the deepest level." % (deep.get("levels", 0), "%d to %d" % (p["first_level"], p["last_level"])))
        say("")
        rows = [(who, stack[who]["files"], stack[who]["bytes"], "%.0f" % stack[who]["bytes_per_level"])
                for who in ("product", "baseline") if who in stack]
        say(table(["Walk", "Files shown", "Stack, shallowest to deepest (bytes)", "Per level (bytes)"], rows))
        say("")
        targets.append(("Stack per folder level", "< 2 KB", "%.0f bytes" % p["bytes_per_level"],
                        p["bytes_per_level"] < 2048 and p["files"] == deep.get("levels", -1) + 1))

    flat_trees = {r["files"]: r for r in by("flat-tree")}
    flat_walks = [r for r in by("flat-walk") if r.get("pair", -1) >= 0]
    flat_size = {r["tree"]: r["files"] for r in flat_walks}
    flat_sizes = sorted(size for size in set(flat_size.values()) if size in flat_trees)
    if len(flat_sizes) > 1:
        say("### One large folder")
        say("")
        say("A folder's walk remembers the entries it has met until that folder is done, so "
            "that two entries whose paths name one file are met once: a large folder remembers "
            "much. Here each tree is one folder of nothing but shortcuts, of %s (%s of them "
            "dead); a shortcut must cost as much against the baseline in the large folder as in "
            "the small one." % (" and of ".join("{:,}".format(s) for s in flat_sizes),
                                " and ".join("{:,}".format(flat_trees[s]["dead"]) for s in flat_sizes)))
        say("")
        rows = []
        ratios = {}
        flat_complete = True
        for size in flat_sizes:
            runs_here = [r for r in flat_walks if flat_size[r["tree"]] == size]
            s = ratio_summary(pairs_of(runs_here, "product", "baseline", key="pair"))
            c = ratio_summary(pairs_of(runs_here, "product", "baseline", key="pair", figure="cpu_seconds"))
            ratios[size] = c
            flat_complete &= all(r["files"] == size and r["boxes"] == flat_trees[size]["dead"]
                                 for r in runs_here)
            rows.append(("{:,}".format(size), s["n"], "%.1f" % us(s["first"] / size),
                         "%.1f" % us(s["second"] / size),
                         "%.3f (%.3f to %.3f)" % (s["ratio"], s["low"], s["high"]),
                         "%.1f" % us(c["first"] / size), "%.1f" % us(c["second"] / size),
                         "**%.3f** (%.3f to %.3f)" % (c["ratio"], c["low"], c["high"]),
                         "{:,}".format(runs_here[-1]["peak_private"] // 1024)))
        say(table(["Shortcuts in the folder", "Pairs", "Product per file (us)", "Baseline per file (us)",
                   "Product / baseline", "Product CPU per file (us)", "Baseline CPU per file (us)",
                   "CPU, product / baseline", "Peak private at the end (KB)"], rows))
        say("")
        say("A walk over 60,000 shortcuts takes half a minute a side, long enough for the rest of "
            "the machine's work to come and go within one walk and not the other: the figure held "
            "to the target is the walking thread's own processor time (as above), the median of "
            "the pairs' ratios.")
        say("")
        small, large = flat_sizes[0], flat_sizes[-1]
        growth = ratios[large]["ratio"] / ratios[small]["ratio"]
        targets.append(("Time per file, one folder of {:,} / {:,} shortcuts, walking thread's CPU, "
                        "product / baseline".format(small, large), "flat within 5 %",
                        "%.3f / %.3f = %.3f" % (ratios[large]["ratio"], ratios[small]["ratio"], growth),
                        growth <= 1.05 and flat_complete))
        if flat_complete:
            say("In every run both walks showed every shortcut and answered one warning box for "
                "each dead one.")
        else:
            say("**The walks did not do the same work:** %s." % "; ".join(
                "%s pair %d over %s showed %d files and %d boxes" % (
                    r["who"], r["pair"] + 1, r["root"], r["files"], r["boxes"])
                for r in flat_walks if r["files"] != flat_size[r["tree"]] or
                r["boxes"] != flat_trees[flat_size[r["tree"]]]["dead"]))
        say("")

    plot_name = None
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 4.2), dpi=100)
        for index, (who, style, colour) in enumerate((("product", "o-", "tab:blue"),
                                                      ("baseline", "s--", "tab:orange"))):
            ax.plot(sizes, [typical[s][index] for s in sizes], style, color=colour,
                    label=who + " walk, typical")
            ax.plot(sizes, [per_file[s][index] for s in sizes], style[0] + ":", color=colour,
                    alpha=0.5, label=who + " walk, whole runs")
            for s in sizes:
                points = [us(r["seconds"] / s) for r in walks
                          if r["size"] == s and r["who"] == who and r.get("pair", -1) >= 0]
                ax.plot([s] * len(points), points, ".", color="grey", alpha=0.5)
        ax.plot(sizes, [us(median([r["seconds"] for r in by("enum") if r["files"] == s]) / s)
                        for s in sizes], "^:", color="tab:green", label="file search alone")
        ax.set_xscale("log")
        ax.set_xticks(sizes)
        ax.set_xticklabels(["{:,}".format(s) for s in sizes])
        ax.minorticks_off()
        ax.set_ylim(bottom=0)
        ax.set_xlabel("files in the tree")
        ax.set_ylabel("time per file (us)")
        ax.set_title("Scan walk: time per file against tree size (dots: whole runs)")
        ax.legend(fontsize="small", loc="center right")
        ax.grid(True, alpha=0.3)
        fig.tight_layout()
        plot_name = "performance.png"
        fig.savefig(os.path.join(args.out, plot_name))
    except ImportError:
        print("report: matplotlib is not installed; no plot", file=sys.stderr)
    if plot_name:
        say("![Time per file against tree size](%s)" % plot_name)
        say("")

    # 3. Right-click cost
    say("## 3. Right-click cost")
    say("")
    warm = by("warm")
    say("The handler's whole part of a folder's context menu, called through the DLL's exports as "
        "the shell calls them: DllGetClassObject, CreateInstance, Initialize with the shell's data "
        "object for the folder, QueryContextMenu on a fresh popup menu, GetCommandString and every "
        "Release, against the bench's own minimal handler DLL (`bench/minimal/`), which makes only "
        "the platform calls these operations must make and is built the same way.")
    say("")
    w = ratio_summary(pairs_of(warm, "product", "minimal"))
    menu_calls = median([r["seconds"] for r in warm if r["who"] == "menu-calls"])
    cold = ratio_summary(pairs_of(by("cold"), "product", "minimal"))
    registry = ratio_summary(pairs_of(by("registry"), "product", "minimal"))
    shell = median([r["seconds"] for r in by("shell")])
    shell_items = (by("shell") or [{"items": 0}])[-1]["items"]
    rows = [
        ("Warm: the whole part, per right-click", "%.1f us" % us(w["first"]),
         "%.1f us" % us(w["second"]), "%.3f (%.3f to %.3f)" % (w["ratio"], w["low"], w["high"]),
         "<= 1.10"),
        ("Cold: load up to the first DllGetClassObject", "%.2f ms" % (cold["first"] * 1e3),
         "%.2f ms" % (cold["second"] * 1e3),
         "%.3f (%.3f to %.3f)" % (cold["ratio"], cold["low"], cold["high"]), "<= 1.5"),
        ("Context: COM activation through the registry (CoCreateInstance + Release, DLL loaded)",
         "%.1f us" % us(registry["first"]), "%.1f us" % us(registry["second"]),
         "%.3f" % registry["ratio"], ""),
    ]
    say(table(["", "Product", "Minimal", "Product / minimal", "Target"], rows))
    say("")
    say("For context, in the same run: the menu calls alone (CreatePopupMenu, InsertMenuA, "
        "DestroyMenu) take %.1f us of each warm right-click; the shell's own menu for the same "
        "folder (GetUIObjectOf(IID_IContextMenu) and its QueryContextMenu, %d items) takes %.1f us."
        % (us(menu_calls), shell_items, us(shell)))
    say("")
    targets.append(("Right-click, warm, product / minimal", "<= 1.10", "%.3f" % w["ratio"],
                    w["ratio"] <= 1.10))
    targets.append(("Right-click, cold load, product / minimal", "<= 1.5", "%.3f" % cold["ratio"],
                    cold["ratio"] <= 1.5))

    # 4. Footprint
    say("## 4. Footprint")
    say("")
    rows = []
    for arch, objdump in (("x86", "i686-w64-mingw32-objdump"), ("x64", "x86_64-w64-mingw32-objdump")):
        dll = os.path.join(args.build, arch, "trevasol.dll")
        if not os.path.exists(dll):
            continue
        size = os.path.getsize(dll)
        names = imports(dll, objdump)
        system_only = all(n in SYSTEM_DLLS for n in names)
        rows.append((arch, "{:,}".format(size), ", ".join(names), "yes" if system_only else "**no**"))
        targets.append(("DLL size and imports, %s" % arch, "< 100 KB, system DLLs only",
                        "%.1f KB; %s" % (size / 1024, "system DLLs only" if system_only else "other DLLs"),
                        size < 100 * 1024 and system_only))
    minimal_dll = os.path.join(args.build, "x86", "bench", "qvminimal.dll")
    if os.path.exists(minimal_dll):
        rows.append(("x86, minimal handler", "{:,}".format(os.path.getsize(minimal_dll)),
                     ", ".join(imports(minimal_dll, "i686-w64-mingw32-objdump")), ""))
    say(table(["trevasol.dll", "Bytes", "Imports", "System DLLs only"], rows))
    say("")
    unload = {r["who"]: r for r in by("unload")}
    if unload:
        rows = [(who, r["can_unload_while_held"], "yes" if r["kept_while_held"] else "**no**",
                 r["can_unload_after_close"], "yes" if r["unloaded"] else "**no**")
                for who, r in unload.items()]
        say("Unloading: a right-click through COM (the class registered in the prefix), then "
            "CoFreeUnusedLibrariesEx while the menu's interface is still held, and again after "
            "its last Release:")
        say("")
        say(table(["Handler", "DllCanUnloadNow while held", "Kept while held",
                   "DllCanUnloadNow after close", "Unloaded by COM"], rows))
        say("")
        p = unload.get("product")
        targets.append(("COM unloads the DLL after the menu closes", "yes",
                        "yes" if p and p["unloaded"] and p["kept_while_held"] else "no",
                        bool(p and p["unloaded"] and p["kept_while_held"])))

    # Summary
    summary_rows = [(name, goal, figure, verdict(ok)) for name, goal, figure, ok in targets]
    head = ["## Targets", "", table(["Measure", "Target", "This run", ""], summary_rows), ""]
    md[md.index("## Machine"):md.index("## Machine")] = head

    text = "\n".join(md) + "\n"
    with open(os.path.join(args.out, "performance.md"), "w") as f:
        f.write(text)
    print(text)
    print("report: wrote %s" % os.path.join(args.out, "performance.md"))
    missed = [name for name, _, _, ok in targets if not ok]
    if missed:
        print("report: targets missed: %s" % "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
