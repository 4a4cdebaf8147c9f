#!/usr/bin/env python3
"""Batched lookups of short words, several builds loaded side by side in one
process, by hand:

    .venv/bin/python bench/batch_lookup_together.py DIR [DIR ...] [--runs 15] [--reps 15]
        [--sizes 200000] [--lists huge,hex] [--kinds K,...] [--calls M,...] [--from-dict N]

Each DIR holds a build's _core*.so (a build/<wheel tag> directory, say); the
first is the one measured (the first --measured ones, each on its own
line), every other one a reference. Word lists:
"huge", Debian's wamerican-huge (348,000 words: a larger size takes them all
and asks for them again, in another order, up to the size), and "hex",
seeded random hexadecimal words of 6 to 14 characters. For each list and
--sizes, each fresh process loads every build's module, builds each kind of
--kinds over the words with each build and times the calls of --calls on
the same shuffled members, fresh str objects (`ids_of`, `ids_into` into a
numpy array of the kind's ID_DTYPE, `ids_of_bytes`, `ids_of_arrow` over a
pyarrow string column when pyarrow is there, and the perfect hash's
`keys_of` over every id), with the builds' calls interleaved (CPU time,
time.process_time; each time a loop of enough calls to take about 20 ms;
the order reversed every other time), keeping each call's median. With
--from-dict N one more row times `HashedDictIndex.from_dict` over a
`DictIndex` of N hexadecimal words. --runs processes, the builds' order
rotated from one to the next. Printed: the measured build's median over the
processes in ns a key (ms a call for from_dict), and for each reference the
median of the per-process ratios measured / reference, then against the best
reference of each process ("best"). Interleaving in one process takes the
heap's layout and the machine's load out of the comparison, which separate
processes leave in at a few percent.
"""
import argparse
import ast
import os
import statistics
import subprocess
import sys

from side_by_side import PRELUDE

WORDS = "/usr/share/dict/american-english-huge"
KINDS = ("PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "StringIndex", "DictIndex")
CALLS = ("ids_of", "ids_into", "ids_of_bytes", "ids_of_arrow", "keys_of")

CHILD = PRELUDE + r"""
import random, statistics, sys, time
dirs, reps, seed, n, list_name = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
kinds, calls, from_dict = sys.argv[6].split(","), sys.argv[7].split(","), int(sys.argv[8])
mods = [load_module(d) for d in dirs]

def hex_words(count, rng):
    out = set()
    while len(out) < count:
        out.add("%x" % rng.getrandbits(4 * rng.randint(6, 14)))
    return sorted(out)

rng = random.Random(seed)
if list_name == "huge":
    with open(sys.argv[9], encoding="utf-8") as f:
        pool = sorted({w.strip() for w in f if w.strip()})
    keys = sorted(rng.sample(pool, min(n, len(pool))))
else:
    keys = hex_words(n, rng)
queries = []
while len(queries) < n:
    more = keys[:]
    rng.shuffle(more)
    queries += more[:n - len(queries)]
queries = [q.encode().decode() for q in queries]  # fresh str objects
try:
    import pyarrow
    column = pyarrow.array(queries, type=pyarrow.string())
except ImportError:
    column = None
import numpy

def interleaved(fs):
    live = [f for f in fs if f is not None]
    if not live:
        return [None] * len(fs)
    for f in live:
        f()
    t0 = time.process_time()
    live[0]()
    loops = max(1, int(0.02 / max(time.process_time() - t0, 1e-6)))
    ts = [[] for _ in fs]
    for r in range(reps):
        for j in (range(len(fs)) if r % 2 == 0 else reversed(range(len(fs)))):
            if fs[j] is None:
                continue
            t0 = time.process_time()
            for _ in range(loops):
                fs[j]()
            ts[j].append((time.process_time() - t0) / loops)
    return [statistics.median(t) if t else None for t in ts]

def call_of(x, method):
    if not hasattr(x, method):
        return None
    g = getattr(x, method)
    if method == "ids_into":
        buf = numpy.zeros(len(queries), dtype=x.ID_DTYPE)
        return lambda: g(queries, buf)
    if method == "ids_of_arrow":
        return None if column is None else (lambda: g(column))
    if method == "keys_of":
        ids = list(range(len(x)))
        return lambda: g(ids)
    return lambda: g(queries)

out = {}
for kind in kinds:
    built = [getattr(m, kind)(keys) for m in mods]
    for method in calls:
        if method == "keys_of" and kind != "PerfectHashIndex":
            continue
        per = len(keys) if method == "keys_of" else len(queries)
        out[kind + "." + method] = [None if t is None else t / per
                                    for t in interleaved([call_of(x, method) for x in built])]
    del built
if from_dict:
    words = hex_words(from_dict, random.Random(seed + 1))
    dicts = [m.DictIndex(words) for m in mods]
    out["HashedDictIndex.from_dict"] = interleaved(
        [(lambda m=m, d=d: m.HashedDictIndex.from_dict(d, 8)) for m, d in zip(mods, dicts)])
print(repr(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dirs", nargs="+", help="directories of the builds' _core*.so; the first is the one measured")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--sizes", default="200000", help="comma-separated key counts")
    ap.add_argument("--keys", type=int, help="one size (as --sizes N)")
    ap.add_argument("--lists", default="huge,hex")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--calls", default=",".join(CALLS))
    ap.add_argument("--from-dict", type=int, default=0, help="time HashedDictIndex.from_dict over N words too")
    ap.add_argument("--measured", type=int, default=1, help="the first N builds are measured against the rest")
    a = ap.parse_args()
    sizes = [a.keys] if a.keys else [int(s) for s in a.sizes.split(",")]
    k = len(a.dirs)
    mine = max(1, min(a.measured, k - 1))
    names = [[p for p in d.rstrip("/").split("/") if p and p != "build"][-1] for d in a.dirs]
    print(f"load {os.getloadavg()[0]:.1f}; CPU per key (from_dict: per call), medians of {a.runs} processes; "
          f"ratio: median of the per-process ratios measured / reference")
    print(f"{'':<40} {'measured':>17}  " + "  ".join(f"{name[-16:]:>16}" for name in names[mine:]) + "      best")
    for list_name in a.lists.split(","):
        for i, n in enumerate(sizes):
            from_dict = a.from_dict if list_name == a.lists.split(",")[0] and i == 0 else 0
            got = [{} for _ in a.dirs]
            for run in range(a.runs):
                order = [(run + j) % k for j in range(k)]
                r = subprocess.run([sys.executable, "-c", CHILD, ",".join(a.dirs[j] for j in order), str(a.reps),
                                    str(run), str(n), list_name, a.kinds, a.calls, str(from_dict), WORDS],
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    sys.exit(r.stderr.strip()[-800:])
                for row, ts in ast.literal_eval(r.stdout).items():
                    for j, t in zip(order, ts):
                        got[j].setdefault(row, []).append(t)
            for row in got[0]:
                unit, scale = ("ms", 1e3) if row.endswith("from_dict") else ("ns", 1e9)
                for m in range(mine):
                    times = got[m][row]
                    if any(t is None for t in times):
                        continue
                    cells = []
                    bests = [float("inf")] * len(times)
                    for g in got[mine:]:
                        refs = g[row]
                        if any(t is None for t in refs):
                            cells.append(f"{'-':>16}")
                            continue
                        bests = [min(b, t) for b, t in zip(bests, refs)]
                        ratio = statistics.median(x / t for x, t in zip(times, refs))
                        cells.append(f"{statistics.median(refs) * scale:8.2f} {ratio:6.3f}x")
                    best = statistics.median(x / b for x, b in zip(times, bests)) if bests[0] != float("inf") else None
                    label = f"{list_name} {n} {row}"
                    print(f"{label:<40} {names[m][-8:]:>8} {statistics.median(times) * scale:7.2f}{unit}  "
                          + "  ".join(cells) + (f"  {best:6.3f}x" if best else ""), flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
