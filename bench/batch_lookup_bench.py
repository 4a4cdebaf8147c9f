#!/usr/bin/env python3
"""Batched lookups of every kind against another build, by hand:

    .venv/bin/python bench/batch_lookup_bench.py --base PYTHON [--runs 9] [--keys 200000] [--reps 5]
                                                 [--kinds K,...] [--ext DIR]

Each kind is built over --keys words of Debian's wamerican-huge, and its
`ids_of` (and, for the hash kinds, `ids_of_bytes`) is asked the same members
in a shuffled order. Fresh processes, the two builds in turn (the order
alternating from run to run), --runs of each; a process builds every kind
untimed, asks each batch once untimed, then times --reps batches of each
(CPU time, time.process_time) and keeps the least (a loaded machine only
ever adds). Printed: the medians over the processes in ns a key, and the
ratio this/base.

--base is the interpreter of another build's virtual environment, or the
directory of its _core*.so (then run under this interpreter); --ext DIR
imports this side's `_core` from DIR (a build's pyext/) instead of the
installed package.
"""
import argparse
import os
import statistics
import subprocess
import sys

WORDS = "/usr/share/dict/american-english-huge"
HASH = ("ClosedHashIndex", "CompactHashIndex", "PerfectHashIndex", "HashedDictIndex")
ORDERED = ("DictIndex", "DoubleArrayIndex", "StringIndex")

CHILD = r"""
import glob, importlib, os, random, statistics, sys, time
words_path, n, reps, seed, calls, ext = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].split(","), sys.argv[6]
if ext:
    sys.path.insert(0, os.path.abspath(ext))
    q = importlib.import_module("_core")
else:
    import quorvale as q
with open(words_path, encoding="utf-8") as f:
    words = sorted({w.strip() for w in f if w.strip()})
rng = random.Random(seed)
keys = rng.sample(words, min(n, len(words)))
queries = keys[:]
rng.shuffle(queries)
built = {}
def index(kind):
    if kind not in built:
        if kind == "HashedDictIndex":
            built[kind] = q.HashedDictIndex.from_dict(q.DictIndex(keys), 8)
        else:
            built[kind] = getattr(q, kind)(keys)
    return built[kind]
out = []
for call in calls:
    kind, method = call.split(".")
    f = getattr(index(kind), method)
    f(queries)
    times = []
    for _ in range(reps):
        t0 = time.process_time()
        f(queries)
        times.append(time.process_time() - t0)
    out.append(min(times) / len(queries))
print(" ".join(repr(t) for t in out))
"""


def one_process(side, n, reps, seed, calls):
    python, ext = side
    r = subprocess.run([python, "-c", CHILD, WORDS, str(n), str(reps), str(seed), ",".join(calls), ext or ""],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{python}: {r.stderr.strip()[-400:]}")
    return [float(t) for t in r.stdout.split()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True, help="the interpreter of another build's venv, or its _core*.so directory")
    ap.add_argument("--ext", help="import this side's _core from DIR instead of the installed package")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--keys", type=int, default=200_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--kinds", help="comma-separated kinds (default: all)")
    a = ap.parse_args()
    only = set(a.kinds.split(",")) if a.kinds else None
    calls = [f"{k}.ids_of" for k in HASH + ORDERED] + [f"{k}.ids_of_bytes" for k in HASH]
    if only:
        calls = [c for c in calls if c.split(".")[0] in only]
    sides = {"base": (sys.executable, a.base) if os.path.isdir(a.base) else (a.base, None),
             "this": (sys.executable, a.ext)}
    print(f"load {os.getloadavg()[0]:.1f}; CPU ns a key, medians of {a.runs} processes a build, this/base",
          flush=True)
    got = {name: {c: [] for c in calls} for name in sides}
    for run in range(a.runs):
        order = list(sides.items())
        if run % 2:
            order.reverse()
        turn = calls[run % len(calls):] + calls[:run % len(calls)]
        for name, side in order:
            for c, t in zip(turn, one_process(side, a.keys, a.reps, run, turn)):
                got[name][c].append(t)
    for c in calls:
        b = statistics.median(got["base"][c]) * 1e9
        t = statistics.median(got["this"][c]) * 1e9
        print(f"{c:<32} base {b:7.1f} ns  this {t:7.1f} ns  {t / b:6.3f}x", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
