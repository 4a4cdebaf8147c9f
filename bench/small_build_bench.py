#!/usr/bin/env python3
"""Small in-memory builds against marisa-trie, by hand:

    .venv/bin/python bench/small_build_bench.py [--ext DIR] [--sizes 100,1000,30000] [--rounds 7] [--new-keys]
    .venv/bin/python bench/small_build_bench.py --ext DIR --digest   # SHA-256 of many small blobs

Keys: words drawn (seeded) from /usr/share/dict/american-english. For each
size, each kind's constructor and marisa-trie's `Trie(keys)` run in
alternating batches of the same keys, in one process; a batch's CPU time
(time.process_time, so worker threads count and a loaded machine does not
inflate it) is divided by its builds, and the median over the rounds is
printed with the ratio ours/marisa. HashedDictIndex is timed as the whole
road from the keys: DictIndex(keys) and then from_dict; the row
"HashedDictIndex.from_dict" times its constructor alone, over dictionaries
of the same keys built beforehand.

--new-keys gives every build of a batch its own draw of keys instead of
the same keys again: a build repeated over identical keys lets the
processor learn its data-dependent branches from one build to the next,
which flatters every builder (marisa-trie's most), while a user building a
vocabulary per document or per field never builds the same keys twice.

--ext DIR imports `_core` from DIR (a build's pyext/ or the directory of
_core*.so) instead of the installed package, so that two builds can be
compared. --digest prints one SHA-256 over the blobs of every kind built on
200 seeds at sizes 1..2000: it must not change when only speed does.

marisa-trie is installed with pip when missing.
"""
import argparse
import glob
import hashlib
import importlib
import os
import random
import statistics
import sys
import time

from fst_peers import peer  # beside this file

WORDS = "/usr/share/dict/american-english"


def load_core(ext):
    if ext is None:
        import quorvale
        return quorvale._core
    if not glob.glob(os.path.join(ext, "_core*.so")):
        sys.exit(f"no _core*.so in {ext}")
    # The extension answers to the name _core as well: its folder first on the
    # path, it is found before any installed package.
    sys.path.insert(0, os.path.abspath(ext))
    return importlib.import_module("_core")


def words():
    with open(WORDS, encoding="utf-8") as f:
        return sorted({w.strip() for w in f if w.strip()})


def builders(q):
    return {
        "PerfectHashIndex": lambda k: q.PerfectHashIndex(k),
        "CompactHashIndex": lambda k: q.CompactHashIndex(k),
        "ClosedHashIndex": lambda k: q.ClosedHashIndex(k),
        "HashedDictIndex": lambda k: q.HashedDictIndex.from_dict(q.DictIndex(k), 8),
        "DoubleArrayIndex": lambda k: q.DoubleArrayIndex(k),
        "StringIndex": lambda k: q.StringIndex(k),
        "DictIndex": lambda k: q.DictIndex(k),
    }


def cpu_per_build(build, key_sets):
    t0 = time.process_time()
    for keys in key_sets:
        build(keys)
    return (time.process_time() - t0) / len(key_sets)


def bench(q, marisa, sizes, rounds, new_keys):
    pool = words()
    rng = random.Random(56)
    for n in sizes:
        reps = max(3, 20000 // n)
        keys = rng.sample(pool, n)
        key_sets = [rng.sample(pool, n) for _ in range(reps)] if new_keys else [keys] * reps
        kinds = builders(q)
        dicts = {id(k): q.DictIndex(k) for k in key_sets}  # untimed
        kinds["HashedDictIndex.from_dict"] = lambda k: q.HashedDictIndex.from_dict(dicts[id(k)], 8)
        trie_build = (lambda k: marisa.Trie(k)) if marisa else None
        ours = {name: [] for name in kinds}
        theirs = []
        for _ in range(rounds):
            for name, build in kinds.items():
                if trie_build:
                    theirs.append(cpu_per_build(trie_build, key_sets))
                ours[name].append(cpu_per_build(build, key_sets))
        peer_us = statistics.median(theirs) * 1e6 if trie_build else None
        line = f"{n:>7} keys  marisa {peer_us:8.1f} us" if trie_build else f"{n:>7} keys"
        print(line, flush=True)
        for name, t in ours.items():
            us = statistics.median(t) * 1e6
            ratio = f"  {us / peer_us:5.2f}x" if trie_build else ""
            print(f"    {name:<26}{us:10.1f} us{ratio}", flush=True)


def digest(q):
    pool = words()
    h = hashlib.sha256()
    sizes = list(range(1, 40)) + [50, 64, 100, 128, 200, 256, 300, 500, 700, 1000, 1500, 2000]
    kinds = builders(q)
    for seed in range(200):
        rng = random.Random(seed)
        for n in sizes:
            keys = rng.sample(pool, n)
            for name, build in kinds.items():
                h.update(name.encode())
                h.update(build(keys).to_bytes())
    print(h.hexdigest())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ext")
    ap.add_argument("--sizes", default="100,1000,30000")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--digest", action="store_true")
    ap.add_argument("--new-keys", action="store_true")
    args = ap.parse_args()
    q = load_core(args.ext)
    if args.digest:
        digest(q)
        return
    bench(q, peer("marisa_trie", "marisa-trie"), [int(s) for s in args.sizes.split(",")], args.rounds,
          args.new_keys)


if __name__ == "__main__":
    main()
