#!/usr/bin/env python3
"""The calls that size their lists by what a walk finds, several builds
loaded side by side in one process, by hand:

    .venv/bin/python bench/key_lists_together.py DIR [DIR ...] [--runs 7] [--reps 7] [--keys 1000000] [--only TEXT]

Each DIR holds a build's _core*.so (a build/<wheel tag> directory, say); the
first is the reference. Each fresh process loads every build's module and,
with each, makes the same bases: a StringIndex and a PerfectHashIndex over
--keys random strings, a StringIndex over as many decimal numbers (a dense
index of a few hundred bytes, whose key lists outgrow the room its bytes
give), and a DictIndex over the random strings. It times, with the builds'
calls interleaved (CPU time, the order reversed every other call), an
overlay's keys() and compact() over each base after 1% additions and
removals, the verified opens of the string index's blob, and
HashedDictIndex.from_dict. Printed: the median over the processes of each
call's median in ms, and the median of the per-process ratios to the
reference. --only keeps the calls whose names hold TEXT.
"""
import argparse
import ast
import statistics
import subprocess
import sys

from side_by_side import PRELUDE

CHILD = PRELUDE + r"""
import os, random, statistics, sys, tempfile, time
dirs, reps, seed, n, only = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
mods = [load_module(d) for d in dirs]
rng = random.Random(seed)
alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_/."
words = set()
while len(words) < n:
    words.add("".join(rng.choice(alphabet) for _ in range(rng.randrange(6, 24))))
words = sorted(words)
numbers = [str(i) for i in range(n)]
added = ["added-%d" % i for i in range(n // 100)]
removed = rng.sample(words, n // 100)
tmp = tempfile.mkdtemp()

def edited(q, base):
    o = q.Overlay(base)
    for k in added:
        o.add(k)
    for k in removed:
        o.remove(k)
    return o

calls = {}
for j, q in enumerate(mods):
    bases = {"string": q.StringIndex(words), "perfect": q.PerfectHashIndex(words), "numbers": q.StringIndex(numbers)}
    path = os.path.join(tmp, "%d.bix" % j)
    bases["string"].save(path)
    blob = bases["string"].to_bytes()
    d = q.DictIndex(words)
    for name, base in bases.items():
        o = edited(q, base)
        calls.setdefault(name + " keys", []).append(o.keys)
        calls.setdefault(name + " compact", []).append(o.compact)
    calls.setdefault("StringIndex.from_bytes", []).append(lambda q=q, b=blob: q.StringIndex.from_bytes(b))
    calls.setdefault("StringIndex.load_mmap_verified", []).append(lambda q=q, p=path: q.StringIndex.load_mmap_verified(p))
    calls.setdefault("HashedDictIndex.from_dict", []).append(lambda q=q, d=d: q.HashedDictIndex.from_dict(d, 8))
out = {}
for name, fs in calls.items():
    if only not in name:
        continue
    for f in fs:
        f()
    ts = [[] for _ in fs]
    for r in range(reps):
        for j in (range(len(fs)) if r % 2 == 0 else reversed(range(len(fs)))):
            t0 = time.process_time()
            f = fs[j]()
            ts[j].append(time.process_time() - t0)
            del f
    out[name] = [statistics.median(t) * 1e3 for t in ts]
print(repr(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--keys", type=int, default=1_000_000)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    per_run = []
    for run in range(a.runs):
        order = a.dirs[run % len(a.dirs):] + a.dirs[:run % len(a.dirs)]
        got = subprocess.run([sys.executable, "-c", CHILD, ",".join(order), str(a.reps), str(run), str(a.keys), a.only],
                             capture_output=True, text=True, check=True).stdout
        measured = ast.literal_eval(got)
        # Back in the command line's order.
        per_run.append({k: [v[order.index(d)] for d in a.dirs] for k, v in measured.items()})
    print(f"{a.runs} processes x {a.reps} calls, {a.keys} keys; ms (median), ratio to {a.dirs[0]}")
    for name in per_run[0]:
        ms = [statistics.median(r[name][i] for r in per_run) for i in range(len(a.dirs))]
        ratios = [statistics.median(r[name][i] / r[name][0] for r in per_run) for i in range(1, len(a.dirs))]
        print(f"  {name:34s} " + "  ".join(f"{m:9.2f}" for m in ms) + "  " + "  ".join(f"x{x:.3f}" for x in ratios))


if __name__ == "__main__":
    main()
