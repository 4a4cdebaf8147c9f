"""A dictionary's answers depend on its bytes and the query alone: not on the
searches before them, on route_microblocks() or on the thread that asks,
damaged blobs included (a wrong answer is allowed there, a changing one is
not)."""

import base64
import random
import threading

import pytest

from quorvale._core import DictIndex as D
from test_crafted_blobs import reseal_dict

# A damaged "BDX3" that load_mmap takes (heads out of order, a tie among
# them): its first searches and its later ones once went different ways.
TIED_DAMAGE = base64.b64decode(
    "QkRYMywBAAAAAAAAIAAAACUAAAAAAAAAOgEAAAAAAAASAAAAccON9q9nJPMGCQYFEAAACBkAAAALAAQAAAAAAAAAAAAgH4LtdzB3MAE2"
    "dzI5MnczODl3NDg5dzU4OHc2OHc3NzV3ODcydzk2MgIAAAAAAAAAAIEwEXVt3wgAAAAAAAAAABZCRAIABAAAAAAAAAABAAAACAAAAAAA"
    "AAAAAAAAAAAAAAYAAAA5gD5dZel5vgMABgABAP//DgAAAAEABAAAAAAACAAAAK6swatrMGsxazNrMgAAAgAAAAAA8OgAAAAAAAAAAAIA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABAAAAAAAAAAAAAABNUEgzAwACAAQAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAEAAAAAAAAA"
    "BQAAAAAAAACDALiDKiqFsAAAAAAAAAAA4T7HCQQA1QAAAMUYx9UOCAEIGBICexRxBg/juFgDTx8ZMuCIEgHPkz1XRAEEj40jOK52QghA"
    "SJYQiB5FnHFcR4+LA1cuyIDBBBIBe56Il3jZKK50QghAgJAI7R5ElMEZx3UAiDJAuACJ53hAexkHDgAAAAEDBgMzMTQ1NzIwNjg5AQMH"
    "AAEDAgMCAgMCAQIDAQIBAAECAQACAAAAAAAAAAAAAAAAAABCCCFj6BQydA1dAgAAAAAAAAAAQw4p5g5DkDnksEMCAAAAAAAAAAA="
)

# Enough searches to warm every lazily built route (64 each) several times.
WARM = 200


def answer(call):
    try:
        return call()
    except ValueError as e:  # damaged bytes may be refused, the same way each time
        return ("ValueError", str(e))


def answers(d, queries, order=None):
    """Every query family's answer to every query, asked in `order`."""
    out = {}
    for q in order or queries:
        out[q] = tuple(
            answer(c)
            for c in (
                lambda: d.id(q),
                lambda: d.contains(q),
                lambda: d.lower_bound(q),
                lambda: d.successor(q),
                lambda: d.predecessor(q),
                lambda: d.prefix_count(q),
                lambda: d.prefix_id_range(q),
                lambda: d.range_count(q, q + "~"),
                lambda: d.prefix(q, limit=3),
                lambda: d.range(q, q + "~", limit=3),
                lambda: d.common_prefix(q + "x"),
                lambda: d.longest_prefix(q + "x"),
            )
        )
    out[None] = answer(lambda: d.ids_of(queries))
    return out


def warm(d, queries):
    """Traffic that meets every route the queries take, many times over."""
    for q in queries * (WARM // max(1, len(queries)) + 1):
        d.id(q)
        d.longest_prefix(q)


def from_threads(load, queries, want, threads=4):
    """One fresh index asked by several threads at once, each in its own order."""
    d = load()
    got = [None] * threads

    def run(i):
        order = list(queries)
        random.Random(i).shuffle(order)
        got[i] = answers(d, queries, order)

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for g in got:
        assert g == want


def check_repeatable(load, queries):
    """Answers of a fresh index, after warm-up traffic, after routing, and
    from several threads agree."""
    want = answers(load(), queries)
    d = load()
    warm(d, queries)
    assert answers(d, queries) == want, "after warm-up traffic"
    d.route_microblocks()
    assert answers(d, queries) == want, "after route_microblocks()"
    routed = load()
    routed.route_microblocks()
    assert answers(routed, queries) == want, "routed first"
    from_threads(load, queries, want)


def test_a_damaged_tie_answers_alike_before_and_after_warm_up(tmp_path):
    path = tmp_path / "tied.bdx"
    path.write_bytes(TIED_DAMAGE)
    fresh = D.load_mmap(path)
    first = (fresh.longest_prefix("w0x"), fresh.common_prefix("w0x"), fresh.id("w0"), fresh.lower_bound("w0"))
    d = D.load_mmap(path)
    for _ in range(64):
        d.id("w033")
    assert (d.longest_prefix("w0x"), d.common_prefix("w0x"), d.id("w0"), d.lower_bound("w0")) == first
    check_repeatable(lambda: D.load_mmap(path), ["w0", "w0x", "w033", "w2", "w5", "w9", "", "x"])


def corpora():
    rng = random.Random(62)
    stems = ["https://example.com/static/assets/", "https://example.com/user/", "w0", "w"]
    tied = sorted({rng.choice(stems) + str(rng.randrange(10 ** rng.randrange(1, 5))) for _ in range(400)})
    cyrillic = sorted(
        {"".join(rng.choice("абвгдежзиклмнопрст-") for _ in range(rng.randrange(1, 9))) for _ in range(600)}
    )
    words = sorted({"".join(rng.choice("abcde") for _ in range(rng.randrange(1, 8))) for _ in range(500)})
    return {"tied": tied, "cyrillic": cyrillic, "words": words}


def queries_of(keys, rng):
    out = {"", "~", keys[0], keys[-1] + "z"}
    for k in rng.sample(keys, 12):
        out |= {k, k[:-1], k[: len(k) // 2], k + "0", k[:-1] + "я"}
    return sorted(out)


def mutants(blob, rng, count):
    """Bit flips and byte rewrites of blob (1 to 3 each, payload and header),
    their checksums recomputed so that the verified loaders take them too."""
    for _ in range(count):
        b = bytearray(blob)
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(4, len(b)) if rng.random() < 0.1 else rng.randrange(72, len(b))
            if rng.random() < 0.5:
                b[at] ^= 1 << rng.randrange(8)
            else:
                b[at] = rng.randrange(256)
        reseal_dict(b)
        yield bytes(b)


@pytest.mark.parametrize("corpus", ["tied", "cyrillic", "words"])
def test_damaged_dictionaries_answer_by_their_bytes_alone(corpus, tmp_path):
    keys = corpora()[corpus]
    rng = random.Random(corpus)
    queries = queries_of(keys, rng)
    loaded = 0
    for block in (1, 2, 8, 64):
        blob = D(keys, block).to_bytes()
        for i, b in enumerate(mutants(blob, rng, 40)):
            path = tmp_path / f"{block}-{i}.bdx"
            path.write_bytes(b)
            for load in (lambda: D.load_mmap(path), lambda: D.from_bytes(b)):
                try:
                    load()
                except ValueError:
                    continue
                loaded += 1
                check_repeatable(load, queries)
    assert loaded > 100
