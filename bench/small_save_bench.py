#!/usr/bin/env python3
"""Small saves, several builds loaded side by side in one process, by hand:

    .venv/bin/python bench/small_save_bench.py DIR [DIR ...] [--runs 7] [--reps 15] [--batch 200]
        [--keys 3,100] [--kinds all] [--into DIRECTORY]

Each DIR holds a build's _core*.so (a build/<wheel tag> directory, say); the
first is the reference. Each fresh process loads every build's module,
builds each kind over the first N words of Debian's wamerican-huge for each
N of --keys with each build, and times `save` into one directory (--into, a
temporary directory of the system's by default: a disk, as a user's would
be), --batch saves a timing, the builds' calls interleaved (CPU time of the
process, user and system, time.process_time; the order reversed every other
timing), keeping each build's median. --runs processes, the builds' order
rotated from one to the next. Printed per kind and size: the medians over
the processes in microseconds a save, and the median of the per-process
ratios to the reference. A save's wall time on a disk is mostly the
device's flush; its CPU time is what the library spends.
"""
import argparse
import ast
import os
import statistics
import subprocess
import sys
import tempfile

from side_by_side import PRELUDE

WORDS = "/usr/share/dict/american-english-huge"
KINDS = ("StringIndex", "PerfectHashIndex", "CompactHashIndex", "ClosedHashIndex", "DictIndex", "HashedDictIndex",
         "DoubleArrayIndex", "Overlay")

CHILD = PRELUDE + r"""
import os, statistics, sys, time
dirs, reps, batch, words_path, into = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
cases = [c.split(":") for c in sys.argv[6].split(",")]
mods = [load_module(d) for d in dirs]
with open(words_path, encoding="utf-8") as f:
    words = sorted({w.strip() for w in f if w.strip()})

def made(q, kind, keys):
    if kind == "HashedDictIndex":
        return q.HashedDictIndex.from_dict(q.DictIndex(keys), 8)
    if kind == "Overlay":
        o = q.Overlay(q.StringIndex(keys))
        o.add("added")
        return o
    return getattr(q, kind)(keys)

out = []
for kind, n in cases:
    keys = words[:int(n)]
    idx = [made(q, kind, keys) for q in mods]
    paths = [os.path.join(into, f"{kind}.{n}.{j}.idx") for j in range(len(mods))]
    for x, p in zip(idx, paths):
        x.save(p)
    ts = [[] for _ in mods]
    for r in range(reps):
        for j in (range(len(mods)) if r % 2 == 0 else reversed(range(len(mods)))):
            save, p = idx[j].save, paths[j]
            t0 = time.process_time()
            for _ in range(batch):
                save(p)
            ts[j].append((time.process_time() - t0) / batch)
    out.append([statistics.median(t) for t in ts])
print(repr(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+", help="directories of the builds' _core*.so; the first is the reference")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--batch", type=int, default=200)
    ap.add_argument("--keys", default="3,100")
    ap.add_argument("--kinds", default="all")
    ap.add_argument("--into", default=None, help="the directory the saves go to (made and removed when not given)")
    a = ap.parse_args()
    kinds = KINDS if a.kinds == "all" else tuple(a.kinds.split(","))
    cases = [f"{k}:{n}" for n in a.keys.split(",") for k in kinds]
    k = len(a.dirs)
    got = [{c: [] for c in cases} for _ in a.dirs]
    ratios = [{c: [] for c in cases} for _ in a.dirs]
    with tempfile.TemporaryDirectory() as made:
        into = a.into or made
        for run in range(a.runs):
            order = [(run + i) % k for i in range(k)]
            r = subprocess.run([sys.executable, "-c", CHILD, ",".join(a.dirs[i] for i in order), str(a.reps),
                                str(a.batch), WORDS, into, ",".join(cases)], capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit(r.stderr.strip()[-400:])
            for c, ts in zip(cases, ast.literal_eval(r.stdout)):
                by_build = [0.0] * k
                for pos, i in enumerate(order):
                    by_build[i] = ts[pos]
                for i in range(k):
                    got[i][c].append(by_build[i])
                    ratios[i][c].append(by_build[i] / by_build[0])
            for name in os.listdir(into):
                if name.endswith(".idx"):
                    os.unlink(os.path.join(into, name))
    print(f"{'kind':18} {'keys':>5}  " + "  ".join(f"{os.path.basename(d.rstrip('/'))[:22]:>22}" for d in a.dirs))
    for c in cases:
        kind, n = c.split(":")
        cells = []
        for i in range(k):
            us = statistics.median(got[i][c]) * 1e6
            cells.append(f"{us:9.1f} us" + (f" {statistics.median(ratios[i][c]):6.3f}x" if i else " " * 8))
        print(f"{kind:18} {n:>5}  " + "  ".join(f"{cell:>22}" for cell in cells))


if __name__ == "__main__":
    main()
