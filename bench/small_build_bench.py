#!/usr/bin/env python3
"""Small in-memory builds against marisa-trie or against another build, by hand:

    .venv/bin/python bench/small_build_bench.py [--ext DIR] [--sizes 100,1000,30000] [--rounds 7] [--new-keys]
                                                [--corpus american,japanese,...] [--kinds K,...]
                                                [--builds N] [--best]
    .venv/bin/python bench/small_build_bench.py --base PYTHON [--runs 9] [--reps R] [--corpus ...] [--sizes ...]
    .venv/bin/python bench/small_build_bench.py [--ext DIR] --digest [--corpus ...]   # SHA-256 of many small blobs

Keys: drawn (seeded) from a pool, by default the words of
/usr/share/dict/american-english ("american"). --corpus names one or more
pools: "american"; "huge", Debian's wamerican-huge; "wordlists", "japanese", "chinese", "jieba", "phrases" and
"paths" from bench/multilingual_corpora.py (made, and their Debian and pip
packages installed, in /tmp/quorvale-corpora when missing; never kept in the
repository): every Debian word list merged, unidic-mecab's Japanese surface
forms, Rime's Chinese words and phrases, jieba's dictionary, jieba's and
OpenCC's merged, and the file paths of the installed Debian packages (long
keys); and "random30", keys of 30 random lowercase letters, which share
little but their first letters.

Against marisa-trie (the default): for each size, each kind's constructor and
marisa-trie's `Trie(keys)` run in alternating batches of the same keys, in one
process; a batch's CPU time (time.process_time, so worker threads count and a
loaded machine does not inflate it) is divided by its builds, and the median
over the rounds is printed with the ratio ours/marisa (--best: the least
of the rounds' figures instead; --builds N: N builds a batch, instead of
about 20,000 keys' worth). HashedDictIndex is
timed as the whole road from the keys: DictIndex(keys) and then from_dict; the
row "HashedDictIndex.from_dict" times its constructor alone, over dictionaries
of the same keys built beforehand.

--new-keys gives every build of a batch its own draw of keys instead of
the same keys again: a build repeated over identical keys lets the
processor learn its data-dependent branches from one build to the next,
which flatters every builder (marisa-trie's most), while a user building a
vocabulary per document or per field never builds the same keys twice.

--base PYTHON compares this interpreter's package (or the build under --ext)
with another build's (the interpreter of its virtual environment, or the
directory of its _core*.so) instead: fresh processes, the two
builds in turn (the order alternating from run to run), --runs of each. A
process draws --reps key sets (new keys for every build, the same draws for
both builds in one run), builds each kind once untimed on keys of its own,
then times each kind over the key sets (CPU per build). Printed: the medians
over the processes and the ratio this/base.

--ext DIR imports `_core` from DIR (a build's pyext/ or the directory of
_core*.so) instead of the installed package. --digest prints one SHA-256 over
the blobs of every kind built on 200 seeds at sizes 1..2000 (over each named
corpus, 40 seeds for the corpora other than "american"): it must not change
when only speed does.

marisa-trie is installed with pip when missing.
"""
import argparse
import glob
import hashlib
import importlib
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fst_peers import peer  # noqa: E402  (beside this file)

WORDS = "/usr/share/dict/american-english"
HUGE = "/usr/share/dict/american-english-huge"
CORPORA_DIR = "/tmp/quorvale-corpora"
MULTILINGUAL = ("wordlists", "japanese", "chinese", "jieba", "phrases", "paths")
POOLS = ("american", "huge") + MULTILINGUAL + ("random30",)
SAMPLE = 1_000_000  # keys a pool keeps of a larger corpus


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


def words(path=WORDS):
    with open(path, encoding="utf-8") as f:
        return sorted({w.strip() for w in f if w.strip()})


def pool_of(name):
    """A function (rng, n) -> n distinct keys of the named pool."""
    if name == "random30":
        letters = "abcdefghijklmnopqrstuvwxyz"

        def draw(rng, n):
            keys = set()
            while len(keys) < n:
                keys.add("".join(rng.choices(letters, k=30)))
            return sorted(keys)
        return draw
    if name == "american":
        keys = words()
    elif name == "huge":
        keys = words(HUGE)
    elif name in MULTILINGUAL:
        from multilingual_corpora import corpora
        path = corpora(CORPORA_DIR, names=(name,))[name]
        sample = path + f".sample{SAMPLE}"
        if not os.path.exists(sample):
            # A large corpus is drawn from through a seeded sample of it, made
            # once: every process of --base would read it whole otherwise.
            with open(path, encoding="utf-8") as f:
                keys = f.read().split("\n")[:-1]
            if len(keys) > SAMPLE:
                keys = random.Random(SAMPLE).sample(keys, SAMPLE)
            with open(sample + ".tmp", "w", encoding="utf-8") as f:
                f.write("".join(k + "\n" for k in keys))
            os.replace(sample + ".tmp", sample)
        with open(sample, encoding="utf-8") as f:
            keys = f.read().split("\n")[:-1]
        if not keys:
            sys.exit(f"the {name} corpus is empty")
    else:
        sys.exit(f"unknown corpus {name}: one of {', '.join(POOLS)}")
    return lambda rng, n: rng.sample(keys, min(n, len(keys)))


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


def bench(q, marisa, draw, sizes, rounds, new_keys, only, builds=None, best=False):
    pick = min if best else statistics.median
    rng = random.Random(56)
    for n in sizes:
        reps = builds or max(3, 20000 // n)
        keys = draw(rng, n)
        key_sets = [draw(rng, n) for _ in range(reps)] if new_keys else [keys] * reps
        kinds = builders(q)
        dicts = {id(k): q.DictIndex(k) for k in key_sets}  # untimed
        kinds["HashedDictIndex.from_dict"] = lambda k: q.HashedDictIndex.from_dict(dicts[id(k)], 8)
        if only:
            kinds = {name: b for name, b in kinds.items() if name in only}
        trie_build = (lambda k: marisa.Trie(k)) if marisa else None
        ours = {name: [] for name in kinds}
        theirs = []
        for _ in range(rounds):
            for name, build in kinds.items():
                if trie_build:
                    theirs.append(cpu_per_build(trie_build, key_sets))
                ours[name].append(cpu_per_build(build, key_sets))
        peer_us = pick(theirs) * 1e6 if trie_build else None
        line = f"{n:>7} keys  marisa {peer_us:8.1f} us" if trie_build else f"{n:>7} keys"
        print(line, flush=True)
        for name, t in ours.items():
            us = pick(t) * 1e6
            ratio = f"  {us / peer_us:5.2f}x" if trie_build else ""
            print(f"    {name:<26}{us:10.1f} us{ratio}", flush=True)


# One process of --base: CPU per build of each kind over the same draws.
CHILD = r"""
import random, sys, time
sys.path.insert(0, sys.argv[1])
import small_build_bench as b
corpus, n, reps, seed, kinds = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6].split(",")
q = b.load_core(sys.argv[7] or None)
draw = b.pool_of(corpus)
rng = random.Random(seed)
warm = draw(rng, n)
key_sets = [draw(rng, n) for _ in range(reps)]
every = b.builders(q)
out = []
for name in kinds:
    every[name](warm)
    out.append(b.cpu_per_build(every[name], key_sets))
print(" ".join(repr(t) for t in out))
"""


def one_process(side, corpus, n, reps, seed, kinds):
    python, ext = side
    r = subprocess.run([python, "-c", CHILD, HERE, corpus, str(n), str(reps), str(seed), ",".join(kinds), ext or ""],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{python}: {r.stderr.strip()[-400:]}")
    return [float(t) for t in r.stdout.split()]


def compare(base, ext, corpora, sizes, runs, reps, only):
    kinds = [k for k in builders(None) if not only or k in only]
    # A directory is another build's _core, under this interpreter.
    pythons = {"base": (sys.executable, base) if os.path.isdir(base) else (base, None), "this": (sys.executable, ext)}
    print(f"load {os.getloadavg()[0]:.1f}; CPU per build, medians of {runs} processes a build, this/base")
    for corpus in corpora:
        pool_of(corpus)  # made once here, not in every process
        for n in sizes:
            r_n = reps or max(5, min(200, 20000 // n))
            got = {name: [] for name in pythons}
            for run in range(runs):
                order = list(pythons.items())
                if run % 2:
                    order.reverse()
                # The kinds in turn too, so that none always runs first.
                turn = kinds[run % len(kinds):] + kinds[:run % len(kinds)]
                for name, python in order:
                    t = one_process(python, corpus, n, r_n, 1000 * run + n, turn)
                    got[name].append(dict(zip(turn, t)))
            for kind in kinds:
                b = statistics.median(r[kind] for r in got["base"]) * 1e6
                t = statistics.median(r[kind] for r in got["this"]) * 1e6
                print(f"{corpus:>9} {n:>7} {kind:<18} base {b:10.1f} us  this {t:10.1f} us  {t / b:6.3f}x",
                      flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


def digest(q, corpora, only):
    h = hashlib.sha256()
    sizes = list(range(1, 40)) + [50, 64, 100, 128, 200, 256, 300, 500, 700, 1000, 1500, 2000]
    kinds = builders(q)
    if only:
        kinds = {name: b for name, b in kinds.items() if name in only}
    for corpus in corpora:
        draw = pool_of(corpus)
        for seed in range(200 if corpus == "american" else 40):
            rng = random.Random(seed)
            for n in sizes:
                keys = draw(rng, n)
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
    ap.add_argument("--builds", type=int, help="builds a timed batch (default about 20,000 keys' worth)")
    ap.add_argument("--best", action="store_true", help="the least of the rounds' figures, not their median")
    ap.add_argument("--corpus", default="american", help=f"comma-separated, of {', '.join(POOLS)}")
    ap.add_argument("--kinds", help="comma-separated constructors to time (default: every one)")
    ap.add_argument("--base", help="another build to compare with in fresh processes: the interpreter of its "
                    "environment, or the directory of its _core*.so")
    ap.add_argument("--runs", type=int, default=9, help="processes of each build (--base)")
    ap.add_argument("--reps", type=int, help="builds a process times (--base; default about 20,000 keys' worth)")
    args = ap.parse_args()
    corpora = args.corpus.split(",")
    only = set(args.kinds.split(",")) if args.kinds else None
    sizes = [int(s) for s in args.sizes.split(",")]
    if args.base:
        compare(args.base, args.ext, corpora, sizes, args.runs, args.reps, only)
        return
    q = load_core(args.ext)
    if args.digest:
        digest(q, corpora, only)
        return
    marisa = peer("marisa_trie", "marisa-trie")
    for corpus in corpora:
        if len(corpora) > 1:
            print(f"== {corpus}", flush=True)
        bench(q, marisa, pool_of(corpus), sizes, args.rounds, args.new_keys, only, args.builds, args.best)


if __name__ == "__main__":
    main()
