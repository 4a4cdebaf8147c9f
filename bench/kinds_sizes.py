"""Bytes a key of every index kind over one word list, beside a Python dict
of str to int holding the same keys, and the time each build takes.

    .venv/bin/python bench/kinds_sizes.py [keys file]

The default list is Debian's wamerican-huge (/usr/share/dict/american-english-huge,
installed by scripts/setup.sh --tests). The dict's figure is what tracemalloc sees it
and its keys take once the file's lines are gone: the table, the str objects
and the int objects above the small cached ones.
"""

import gc
import os
import sys
import time
import tracemalloc

import quorvale as q

DEFAULT = "/usr/share/dict/american-english-huge"


def read_keys(path):
    with open(path, encoding="utf-8") as f:
        return [line for line in f.read().splitlines() if line]


def dict_bytes(path):
    gc.collect()
    tracemalloc.start()
    keys = read_keys(path)
    d = {k: i for i, k in enumerate(keys)}
    del keys
    gc.collect()
    size = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return size, len(d)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: scripts/setup.sh --tests installs wamerican-huge, or name a keys file")
    keys = read_keys(path)
    distinct = len(set(keys))
    print(f"{path}: {len(keys)} keys, {distinct} distinct, {sum(len(k.encode()) for k in keys)} key bytes")
    print(f"load: {os.getloadavg()[0]:.1f}")

    rows = []

    def row(name, build):
        t = time.perf_counter()
        index = build()
        seconds = time.perf_counter() - t
        size = len(index.to_bytes())
        rows.append((name, size, seconds))
        return index

    row("PerfectHashIndex", lambda: q.PerfectHashIndex(keys))
    row("PerfectHashIndex, fingerprints=True", lambda: q.PerfectHashIndex(keys, fingerprints=True))
    row("CompactHashIndex (8-bit fingerprints)", lambda: q.CompactHashIndex(keys))
    row("ClosedHashIndex", lambda: q.ClosedHashIndex(keys))
    for block in (32, 256, 1024):
        row(f"DictIndex, block={block}", lambda: q.DictIndex(keys, block))
    d = q.DictIndex(keys)
    row("HashedDictIndex (8 bits, its DictIndex inside)", lambda: q.HashedDictIndex.from_dict(d, 8))
    row("StringIndex", lambda: q.StringIndex(keys))
    row("DoubleArrayIndex", lambda: q.DoubleArrayIndex(keys))

    del keys
    plain, n = dict_bytes(path)
    print(f"{'kind':48} {'bytes':>11} {'B/key':>7} {'build s':>8} {'dict / it':>9}")
    for name, size, seconds in rows:
        print(f"{name:48} {size:11d} {size / distinct:7.2f} {seconds:8.2f} {plain / size:9.1f}")
    print(f"{'dict of str to int (tracemalloc)':48} {plain:11d} {plain / n:7.2f}")


if __name__ == "__main__":
    main()
