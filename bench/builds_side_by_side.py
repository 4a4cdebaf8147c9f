#!/usr/bin/env python3
"""Whole-file loads, batches of long keys and overlay compaction, several
builds loaded side by side in one process, by hand:

    .venv/bin/python bench/builds_side_by_side.py NAME=DIR [NAME=DIR ...]
        [--runs 5] [--reps 9] [--only load,batch,compact] [--dir DIR]

Each DIR holds a build's _core*.so (a build/<wheel tag> directory, an
extension build directory); the first is the one measured, and every other
one is its reference: each row prints the first build's CPU time and, for
each reference, the median over the processes of the per-process ratio
first / reference (above 1: the first is slower), with the least and the
greatest of those ratios.

Rows:
- load: `load`, `load_mmap` and `load_mmap_verified` (where the kind has
  them) of every kind, over a small file of 10^4 keys and a large one of
  10^6 (generated words of 4-20 characters, a few of them not ASCII; the
  double-array index over 2 * 10^5, its slot bound permitting). Each build
  saves its own files (whether the builds' bytes agree is printed); a build
  whose bytes are the first build's loads the first build's file, so that
  every build reads the same pages of the page cache; a call is timed in a
  loop of enough calls to take about 20 ms.
- batch: `ids_of`, `ids_into`, `ids_of_bytes` and `ids_of_arrow` of the hash
  kinds over 10^4 file paths of this machine (`/usr`, sampled by a seed),
  asked for members in a shuffled order, fresh str objects.
- compact: `Overlay.compact()` over a base of 10^6 random keys of 8-24
  letters and digits (a string index and a perfect-hash one, each build
  its own) after 10^5 additions and 10^4 retirements (as
  bench/overlay_bench.py does).

--runs fresh processes, the builds' order rotated from one to the next; in
each, every row times each build --reps times (CPU time, time.process_time),
the builds' calls interleaved and their order reversed every other time, and
keeps each build's median. Interleaving in one process takes the heap's
layout and the machine's load out of the comparison, which separate
processes leave in at a few percent. A build that lacks a method is skipped
for that row and the row says so. pyarrow's rows are skipped when pyarrow is
missing.
"""
import argparse
import ast
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from side_by_side import PRELUDE

KINDS = ("StringIndex", "PerfectHashIndex", "DictIndex", "DoubleArrayIndex", "HashedDictIndex", "CompactHashIndex",
         "ClosedHashIndex", "Overlay")
HASH_KINDS = ("ClosedHashIndex", "CompactHashIndex", "PerfectHashIndex", "HashedDictIndex")
SIZES = {"small": 10_000, "large": 1_000_000}
DOUBLE_ARRAY_LARGE = 200_000

COMMON = PRELUDE + r"""
import os, random, statistics, time

# Each build's call (None: the build lacks it) timed reps times, the calls
# interleaved and their order reversed every other time, each time a loop of
# about 20 ms of calls: the median CPU time of one call, per build (None
# where it lacks the call).
def interleaved(fs, reps):
    live = [f for f in fs if f is not None]
    if not live:
        return [None for _ in fs]
    for f in live:
        f(); f()
    t0 = time.process_time()
    live[0]()
    one = max(time.process_time() - t0, 1e-6)
    loops = max(1, int(0.02 / one))
    ts = [[] for _ in fs]
    for r in range(reps):
        for j in (range(len(fs)) if r % 2 == 0 else reversed(range(len(fs)))):
            f = fs[j]
            if f is None:
                continue
            t0 = time.process_time()
            for _ in range(loops):
                f()
            ts[j].append((time.process_time() - t0) / loops)
    return [statistics.median(t) if t else None for t in ts]

def words(n, seed=19):
    rng = random.Random(seed)
    alphabet = "abcdefghijklmnopqrstuvwxyz" * 4 + "éü東京ß"
    out = set()
    while len(out) < n:
        out.add("".join(rng.choice(alphabet) for _ in range(rng.randint(4, 20))))
    return sorted(out)

def build(m, kind, keys):
    if kind == "HashedDictIndex":
        return m.HashedDictIndex.from_dict(m.DictIndex(keys), 8)
    if kind == "Overlay":
        o = m.Overlay(m.StringIndex(keys))
        for i in range(len(keys) // 100):
            o.add("added-%d" % i)
        for i in range(0, len(keys), 997):
            o.retire_id(i)
        return o
    return getattr(m, kind)(keys)
"""

PREPARE = COMMON + r"""
d, out, sizes, da_large = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
m = load_module(d)
sizes = dict(x.split("=") for x in sizes.split(","))
big = words(max(int(v) for v in sizes.values()))
for name, n in sizes.items():
    n = int(n)
    keys = big if n == len(big) else sorted(random.Random(n).sample(big, n))
    for kind in KINDS_HERE:
        k = keys if not (kind == "DoubleArrayIndex" and n > da_large) else sorted(random.Random(7).sample(keys, da_large))
        build(m, kind, k).save(os.path.join(out, "%s.%s" % (kind, name)))
"""

LOAD = COMMON + r"""
dirs, files, reps = sys.argv[1].split(","), sys.argv[2].split(","), int(sys.argv[3])
rows = sys.argv[4].split(";")
mods = [load_module(d) for d in dirs]
out = {}
for row in rows:
    kind, size, method = row.split(".")
    fs = []
    for m, f in zip(mods, files):
        cls = getattr(m, kind)
        path = os.path.join(f, "%s.%s" % (kind, size))
        if not hasattr(cls, method):
            fs.append(None)
            continue
        g = getattr(cls, method)
        fs.append((lambda g=g, path=path, base=m.StringIndex: g(path, base)) if kind == "Overlay"
                  else (lambda g=g, path=path: g(path)))
    out[row] = interleaved(fs, reps)
print(repr(out))
"""

BATCH = COMMON + r"""
dirs, reps, seed, n, arrow = sys.argv[1].split(","), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
rows = sys.argv[6].split(";")
mods = [load_module(d) for d in dirs]
with open(sys.argv[7], encoding="utf-8") as fh:
    paths = fh.read().split("\n")
rng = random.Random(seed)
keys = sorted(rng.sample(paths, n))
queries = [k.encode().decode() for k in keys]
rng.shuffle(queries)
if arrow:
    import pyarrow
    column = pyarrow.array(queries, type=pyarrow.string())
import array
out = {}
built = {}
for row in rows:
    kind, method = row.split(".")
    fs = []
    for i, m in enumerate(mods):
        if (kind, i) not in built:
            built[kind, i] = build(m, kind, keys)
        x = built[kind, i]
        if not hasattr(x, method):
            fs.append(None)
            continue
        g = getattr(x, method)
        if method == "ids_into":
            width = len(x.ids_of_bytes(queries[:1]))
            buf = array.array("I" if width == 4 else "Q", bytes(width * len(queries)))
            fs.append(lambda g=g, buf=buf: g(queries, buf))
        elif method == "ids_of_arrow":
            fs.append(lambda g=g: g(column))
        else:
            fs.append(lambda g=g: g(queries))
    out[row] = [t / n if t is not None else None for t in interleaved(fs, reps)]
print(repr(out))
"""

COMPACT = COMMON + r"""
dirs, reps = sys.argv[1].split(","), int(sys.argv[2])
rows = sys.argv[3].split(";")
mods = [load_module(d) for d in dirs]

def random_keys(n, rng, prefix=""):
    out = set()
    while len(out) < n:
        out.add(prefix + "".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789", k=rng.randint(8, 24))))
    return list(out)

rng = random.Random(2026)
base_keys = random_keys(1_000_000, rng)
added = random_keys(100_000, rng, "added-")
retired = rng.sample(range(len(base_keys) + len(added)), 10_000)
out = {}
for row in rows:
    base = row.split(".")[0]
    overlays = []
    for m in mods:
        o = m.Overlay(getattr(m, base)(base_keys))
        for k in added:
            o.add(k)
        for i in retired:
            o.retire_id(i)
        overlays.append(o)
    ts = [[] for _ in overlays]
    for r in range(reps):
        for j in (range(len(overlays)) if r % 2 == 0 else reversed(range(len(overlays)))):
            t0 = time.process_time()
            c = overlays[j].compact()
            ts[j].append(time.process_time() - t0)
            del c
    out[row] = [statistics.median(t) for t in ts]
    del overlays
print(repr(out))
"""


def child(code, args):
    r = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(r.stderr.strip()[-2000:])
    return r.stdout


def usr_paths(path, seed=5):
    """Distinct file paths of this machine, in a fixed order."""
    found = []
    for top, dirs, files in os.walk("/usr"):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(top, f)
            if "\n" not in p and p.isprintable():
                found.append(p)
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as fh:
        fh.write("\n".join(sorted(set(found))))


def fmt(t, unit):
    return f"{t * 1e3:9.3f} ms" if unit == "ms" else f"{t * 1e9:8.2f} ns"


def report(title, rows, names, got, unit):
    print(f"\n== {title}")
    print(f"{'row':<42} {names[0]:>12} " + " ".join(f"{'/' + n:>23}" for n in names[1:]))
    for row in rows:
        mine = got[0][row]
        if not any(t is not None for t in mine):
            print(f"{row:<42} {'(missing)':>12}")
            continue
        cells = [f"{fmt(statistics.median(t for t in mine if t is not None), unit):>12}"]
        for g in got[1:]:
            pairs = [(a, b) for a, b in zip(mine, g[row]) if a is not None and b is not None]
            if not pairs:
                cells.append(f"{'(no method)':>23}")
                continue
            ratios = [a / b for a, b in pairs]
            ratio = statistics.median(ratios)
            flag = " <-" if ratio > 1.02 else ""
            cells.append(f"{ratio:>7.3f}x ({min(ratios):.2f}-{max(ratios):.2f}){flag:3}")
        print(f"{row:<42} " + " ".join(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="NAME=DIR of each build's _core*.so; the first is measured")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--only", default="load,batch,compact")
    ap.add_argument("--kinds", default=",".join(KINDS), help="the kinds of the load rows")
    ap.add_argument("--sizes", default=",".join(SIZES), help="the file sizes of the load rows (small, large)")
    ap.add_argument("--bases", default="StringIndex,PerfectHashIndex", help="the overlay bases of the compact rows")
    ap.add_argument("--dir", help="keep the saved files here (reused when present)")
    a = ap.parse_args()
    names = [b.split("=", 1)[0] for b in a.builds]
    dirs = [os.path.abspath(b.split("=", 1)[1]) for b in a.builds]
    only = set(a.only.split(","))
    kinds = a.kinds.split(",")
    work = a.dir or tempfile.mkdtemp(prefix="side_by_side.")
    os.makedirs(work, exist_ok=True)
    k = len(dirs)
    try:
        files = [os.path.join(work, n) for n in names]
        if "load" in only:
            for d, f in zip(dirs, files):
                if not os.path.exists(os.path.join(f, "Overlay.large")):
                    os.makedirs(f, exist_ok=True)
                    child(PREPARE.replace("KINDS_HERE", repr(KINDS)), [d, f, ",".join(f"{s}={n}" for s, n in SIZES.items()),
                                                       DOUBLE_ARRAY_LARGE])
            # A build whose blob is the first build's bytes loads the first
            # build's file: the same pages of the page cache, whose placement
            # (large folios or not) would otherwise tell two copies apart.
            loads = [os.path.join(work, "load-" + n) for n in names]
            for kind in kinds:
                for s in SIZES:
                    blobs = [open(os.path.join(f, f"{kind}.{s}"), "rb").read() for f in files]
                    same = [n for n, b in zip(names[1:], blobs[1:]) if b == blobs[0]]
                    print(f"{kind}.{s}: {len(blobs[0]):,} bytes; the same bytes as {names[0]}: {', '.join(same) or 'none'}")
                    for f, b, d in zip(files, blobs, loads):
                        os.makedirs(d, exist_ok=True)
                        link = os.path.join(d, f"{kind}.{s}")
                        if os.path.lexists(link):
                            os.unlink(link)
                        os.symlink(os.path.join(files[0] if b == blobs[0] else f, f"{kind}.{s}"), link)
        if "load" in only:
            rows = [f"{kind}.{s}.{m}" for kind in kinds for s in a.sizes.split(",") for m in ("load", "load_mmap", "load_mmap_verified")
                    if not (kind in ("ClosedHashIndex", "Overlay") and m != "load")]
            got = [{r: [] for r in rows} for _ in dirs]
            for run in range(a.runs):
                order = [(run + i) % k for i in range(k)]
                res = ast.literal_eval(child(LOAD, [",".join(dirs[i] for i in order), ",".join(loads[i] for i in order),
                                                    a.reps, ";".join(rows)]))
                for r, ts in res.items():
                    for i, t in zip(order, ts):
                        got[i][r].append(t)
            report(f"load, CPU ms a call, medians of {a.runs} processes; ratio {names[0]} / reference", rows, names,
                   got, "ms")
        if "batch" in only:
            listing = os.path.join(work, "usr_paths.txt")
            if not os.path.exists(listing):
                usr_paths(listing)
            try:
                import pyarrow  # noqa: F401
                arrow = True
            except ImportError:
                print("pyarrow is missing: no Arrow rows (pip install pyarrow)")
                arrow = False
            methods = ("ids_of", "ids_into", "ids_of_bytes") + (("ids_of_arrow",) if arrow else ())
            rows = [f"{kind}.{m}" for kind in HASH_KINDS for m in methods]
            got = [{r: [] for r in rows} for _ in dirs]
            n = 10_000
            with open(listing, encoding="utf-8") as fh:
                sample = fh.read().split("\n")
            import random
            avg = statistics.mean(len(p.encode()) for p in random.Random(a.runs).sample(sample, n))
            for run in range(a.runs):
                order = [(run + i) % k for i in range(k)]
                res = ast.literal_eval(child(BATCH, [",".join(dirs[i] for i in order), a.reps, 1, n, int(arrow),
                                                     ";".join(rows), listing]))
                for r, ts in res.items():
                    for i, t in zip(order, ts):
                        got[i][r].append(t)
            report(f"batches of {n:,} file paths (about {avg:.0f} bytes), CPU ns a key, medians of {a.runs} processes;"
                   f" ratio {names[0]} / reference", rows, names, got, "ns")
        if "compact" in only:
            rows = [f"{b}.compact" for b in a.bases.split(",")]
            got = [{r: [] for r in rows} for _ in dirs]
            for run in range(a.runs):
                order = [(run + i) % k for i in range(k)]
                res = ast.literal_eval(child(COMPACT, [",".join(dirs[i] for i in order), max(3, a.reps // 2),
                                                       ";".join(rows)]))
                for r, ts in res.items():
                    for i, t in zip(order, ts):
                        got[i][r].append(t)
            report(f"Overlay.compact() over 10^6 random base keys, 10^5 added, 10^4 retired, CPU ms, medians of {a.runs}"
                   f" processes; ratio {names[0]} / reference", rows, names, got, "ms")
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
