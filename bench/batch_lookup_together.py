#!/usr/bin/env python3
"""Batched lookups of the hash kinds, several builds loaded side by side in
one process, by hand:

    .venv/bin/python bench/batch_lookup_together.py DIR [DIR ...] [--runs 15] [--reps 15] [--keys 200000]

Each DIR holds a build's _core*.so (a build/<wheel tag> directory, say); the first
is the reference. Each fresh process loads every build's module, builds each
hash kind over --keys words of Debian's wamerican-huge with each build, and
times their `ids_of` and `ids_of_bytes` on the same shuffled members with the
builds' calls interleaved (CPU time, time.process_time, the order reversed
every other call), keeping each call's median. --runs processes, the builds'
order rotated from one to the next. Printed: the medians over the processes
in ns a key, and the median of the per-process ratios to the reference.
Interleaving in one process takes the heap's layout and the machine's load
out of the comparison, which separate processes leave in at a few percent.
"""
import argparse
import ast
import statistics
import subprocess
import sys

from side_by_side import PRELUDE

WORDS = "/usr/share/dict/american-english-huge"
KINDS = ("ClosedHashIndex", "CompactHashIndex", "PerfectHashIndex", "HashedDictIndex")
CALLS = [f"{k}.{m}" for k in KINDS for m in ("ids_of", "ids_of_bytes")]

CHILD = PRELUDE + r"""
import random, statistics, sys, time
dirs, reps, seed, n, words_path = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
calls = sys.argv[6].split(",")
mods = [load_module(d) for d in dirs]
with open(words_path, encoding="utf-8") as f:
    words = sorted({w.strip() for w in f if w.strip()})
rng = random.Random(seed)
keys = rng.sample(words, min(n, len(words)))
queries = keys[:]
rng.shuffle(queries)
out = []
for call in calls:
    kind, method = call.split(".")
    fs = []
    for q in mods:
        x = q.HashedDictIndex.from_dict(q.DictIndex(keys), 8) if kind == "HashedDictIndex" else getattr(q, kind)(keys)
        fs.append(getattr(x, method))
        fs[-1](queries)
    ts = [[] for _ in mods]
    for r in range(reps):
        for j in (range(len(mods)) if r % 2 == 0 else reversed(range(len(mods)))):
            t0 = time.process_time()
            fs[j](queries)
            ts[j].append(time.process_time() - t0)
    out.append([statistics.median(t) / len(queries) for t in ts])
    del fs
print(repr(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+", help="directories of the builds' _core*.so; the first is the reference")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--keys", type=int, default=200_000)
    a = ap.parse_args()
    k = len(a.dirs)
    got = [{c: [] for c in CALLS} for _ in a.dirs]
    for run in range(a.runs):
        order = [(run + i) % k for i in range(k)]
        r = subprocess.run([sys.executable, "-c", CHILD, ",".join(a.dirs[i] for i in order), str(a.reps), str(run),
                            str(a.keys), WORDS, ",".join(CALLS)], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(r.stderr.strip()[-400:])
        for c, ts in zip(CALLS, ast.literal_eval(r.stdout)):
            for i, t in zip(order, ts):
                got[i][c].append(t)
    print(f"CPU ns a key, medians of {a.runs} processes; ratio: median of the per-process ratios to {a.dirs[0]}")
    for c in CALLS:
        ref = got[0][c]
        cells = [f"{statistics.median(got[0][c]) * 1e9:7.2f}"]
        for g in got[1:]:
            ratio = statistics.median(t / b for t, b in zip(g[c], ref))
            cells.append(f"{statistics.median(g[c]) * 1e9:7.2f} ({ratio:.3f}x)")
        print(f"{c:<30} " + "  ".join(cells))


if __name__ == "__main__":
    main()
