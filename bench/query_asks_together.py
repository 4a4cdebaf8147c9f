#!/usr/bin/env python3
"""What asking costs the queries of short keys and the making of result
lists, several builds loaded side by side in one process, by hand:

    .venv/bin/python bench/query_asks_together.py DIR [DIR ...] [--runs 9] [--reps 9] [--keys 1000000]

Each DIR holds a build's _core*.so (a build/<wheel tag> directory, say); the
first is the reference. Each fresh process loads every build's module and,
with each build, times over --keys words of Debian's wamerican-huge (fewer
when the list is shorter; drawn again with a suffix up to the count):

    lookups   a Python loop of `id` (and of `in`) over every word, and
              `ids_of` of them all, on StringIndex, DictIndex,
              DoubleArrayIndex and an Overlay over a StringIndex;
    lists     `prefix('')` and `range` over every key of a StringIndex and a
              DictIndex, `occurrences` of a text with millions of matches
              on StringIndex and DoubleArrayIndex.

The builds' calls interleaved (CPU time, time.process_time, the order
reversed every other call), each call's median kept; --runs processes, the
builds' order rotated from one to the next. Printed: the median over the
processes, in ns an item, and the median of the per-process ratios to the
reference. For a peer beside our own figures see bench/lookup_peers.py and
bench/match_peers.py: this one weighs builds of our own against each other.
"""
import argparse
import ast
import statistics
import subprocess
import sys

from side_by_side import PRELUDE

WORDS = "/usr/share/dict/american-english-huge"

CALLS = [
    "StringIndex.id loop", "StringIndex.in loop", "StringIndex.ids_of",
    "DictIndex.id loop", "DictIndex.ids_of",
    "DoubleArrayIndex.id loop", "DoubleArrayIndex.ids_of",
    "Overlay.id loop",
    "StringIndex.prefix('')", "StringIndex.range", "DictIndex.prefix('')", "DictIndex.range",
    "StringIndex.occurrences", "DoubleArrayIndex.occurrences",
]

CHILD = PRELUDE + r"""
import random, statistics, sys, time
dirs, reps, seed, n, words_path = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
calls = sys.argv[6].split("|")
mods = [load_module(d) for d in dirs]
with open(words_path, encoding="utf-8") as f:
    words = sorted({w.strip() for w in f if w.strip()})
rng = random.Random(seed)
keys = list(words)
while len(keys) < n:
    keys += [w + "~" + str(len(keys)) for w in words[: n - len(keys)]]
keys = keys[:n]
queries = keys[:]
rng.shuffle(queries)
text = "xabc" * 1_000_000
out = []
for call in calls:
    kind, what = call.split(".", 1)
    fs, items = [], len(queries)
    for q in mods:
        if kind == "Overlay":
            x = q.Overlay(q.StringIndex(keys))
            x.add("one more")
        elif what == "occurrences":
            x = getattr(q, kind)(["ab", "bca", "cx"])
        elif kind == "DoubleArrayIndex":
            x = q.DoubleArrayIndex(keys[:200_000])
        else:
            x = getattr(q, kind)(keys)
        if what == "id loop":
            f = (lambda x: lambda: [x.id(k) for k in queries])(x)
        elif what == "in loop":
            f = (lambda x: lambda: [k in x for k in queries])(x)
        elif what == "ids_of":
            f = (lambda x: lambda: x.ids_of(queries))(x)
        elif what == "prefix('')":
            f = (lambda x: lambda: x.prefix(""))(x)
        elif what == "range":
            f = (lambda x: lambda: x.range("", "\U0010ffff"))(x)
        else:
            f = (lambda x: lambda: x.occurrences(text))(x)
            items = len(f())
        f()
        fs.append(f)
    ts = [[] for _ in mods]
    for r in range(reps):
        for j in (range(len(mods)) if r % 2 == 0 else reversed(range(len(mods)))):
            t0 = time.process_time()
            result = fs[j]()
            ts[j].append(time.process_time() - t0)
            del result
    out.append([statistics.median(t) / items for t in ts])
    del fs
print(repr(out))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--keys", type=int, default=1_000_000)
    ap.add_argument("--calls", default="|".join(CALLS), help="'|'-separated calls (default: all)")
    a = ap.parse_args()
    calls = a.calls.split("|")
    per_run = []  # [run][call][build] ns an item
    for run in range(a.runs):
        shift = run % len(a.dirs)
        order = a.dirs[shift:] + a.dirs[:shift]
        out = subprocess.run([sys.executable, "-c", CHILD, ",".join(order), str(a.reps), str(run), str(a.keys), WORDS,
                              "|".join(calls)], check=True, capture_output=True, text=True).stdout
        got = ast.literal_eval(out.strip().splitlines()[-1])
        per_run.append([[row[(i - shift) % len(a.dirs)] for i in range(len(a.dirs))] for row in got])
        print(f"run {run + 1}/{a.runs} done", file=sys.stderr)
    print(f"{'call':32s}" + "".join(f"{'build %d ns' % i:>14s}" for i in range(len(a.dirs)))
          + "".join(f"{'ratio %d/0' % i:>12s}" for i in range(1, len(a.dirs))))
    for c, call in enumerate(calls):
        med = [statistics.median(r[c][i] for r in per_run) * 1e9 for i in range(len(a.dirs))]
        ratios = [statistics.median(r[c][i] / r[c][0] for r in per_run) for i in range(1, len(a.dirs))]
        print(f"{call:32s}" + "".join(f"{m:14.1f}" for m in med) + "".join(f"{x:12.3f}" for x in ratios))


if __name__ == "__main__":
    main()
