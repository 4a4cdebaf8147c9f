"""Every long call asks whether to stop often, whatever the shape of its
work: no thread of the call spends more than MOST_BETWEEN_ASKS of CPU time
between two asks (a look at the signals, a stop probe asked while a
watching thread runs the handlers, a pause).

Measured in the module _asks, every class over the binding built again to
record its asks (src/python/asks.hpp): the stretch from a thread's start
(or a pooled thread's new task) to its first ask, between two asks, and
from its last ask to its end. A loop that leaves its ask out shows as a
stretch as long as the loop, whether or not it counts its work. The shapes
are those a count of keys does not see: many short keys, few long ones,
one key of tens of megabytes, characters of two and three bytes, a path of
10^8 transitions (to a key, and to none), a gibibyte in one Arrow chunk,
and hundreds of megabytes in one batch of keys or one file.

The table is checked against the module's own surface: every public
callable (and attribute) of every class and every module function has a
row, a shape that makes it long, or a stated reason it cannot run long.
The shapes of a query add one key of 10^8 bytes walked along a path as
long, the making of result lists of millions of items, and the double
array's pass over texts whose walks are deep or whose matches are many.

CPU time, not wall time: a loaded machine hardly moves the figures. An
output file is removed before each call: replacing a file frees the old
one's pages inside the rename, after the call has succeeded."""

import array
import functools
import os
import shutil
import struct
import tempfile
from functools import partial

import pytest

import quorvale._core
from test_crafted_blobs import mph2_wide, with_image

pytestmark = pytest.mark.interpreter

# What a call may spend between two asks. The calls answer within some tens
# of milliseconds; without its ask, a loop over these shapes runs for
# hundreds.
MOST_BETWEEN_ASKS = 0.1

# The one long key of the builds (a second's work), and the paths of the
# walks: to a key, whose str is made at the end, and to none.
HUGE_KEY = 20_000_000
DEEP_KEY = 40_000_000
DEEP = 100_000_000
MIB = 1 << 20


class Shapes:
    """The keys, indexes and files the calls run over; the small ones made
    once, at first need."""

    def __init__(self, core, out_dir):
        self.core = core
        self.out_dir = out_dir

    def path(self, name):
        """A path to write, its old file removed."""
        p = os.path.join(self.out_dir, name)
        if os.path.exists(p):
            os.unlink(p)
        return p

    @functools.cached_property
    def short(self):
        return ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(1_000_000)]

    @functools.cached_property
    def long(self):
        # One character in four of two bytes.
        return ["%06d" % i + "\u0436abc" * (MIB // 4) for i in range(64)]

    @functools.cached_property
    def huge(self):
        return ["a" * HUGE_KEY, "b"]

    @functools.cached_property
    def wide(self):
        """8,192 keys of some 8 KiB of Cyrillic and CJK characters: the
        dictionary spells them in a character code."""
        pieces = ["".join(chr(0x430 + (i * 7 + j) % 32) + chr(0x4E00 + (i * 13 + j * 5) % 64) for j in range(128))
                  for i in range(61)]
        return ["%06d" % i + "".join(pieces[(i + 3 * j) % 61] for j in range(16)) for i in range(8192)]

    @functools.cached_property
    def strings(self):
        return self.core.StringIndex(self.short)

    @functools.cached_property
    def perfect_long(self):
        return self.core.PerfectHashIndex(self.long)

    def many_mib(self, count):
        """`count` distinct keys of a MiB."""
        tail = "x" * MIB
        return ["%06d" % i + tail for i in range(count)]

    def fresh_long(self, count):
        """`count` new keys of a MiB, one character in four of two bytes,
        none of them encoded yet: taking one in encodes it."""
        return ["%06d" % i + "\u0436abc" * (MIB // 4) for i in range(count)]

    def middling(self):
        """65,536 distinct keys of 8 KiB, made as they are taken."""
        tail = "x" * 8186
        return ("%06d" % i + tail for i in range(65_536))

    def chunk(self, mib):
        """One Arrow chunk of `mib` keys of a MiB. The copy of half a GiB onto
        huge pages takes some 70 ms, less than the bound: the calls' chunk
        is a GiB, whose copy left whole is over it on any pages."""
        pa = pytest.importorskip("pyarrow")
        return pa.chunked_array([pa.array(["x" * MIB] * mib, type=pa.large_string())])

    def big_file(self, mib):
        """A file of `mib` MiB that a load reads whole before it refuses it
        (sparse: made for nothing)."""
        p = self.path("big")
        with open(p, "wb") as f:
            f.write(b"BIX4")
            f.truncate(mib * MIB)
        return p

    def deep(self, length, leads_to_key):
        """A "BIX4" file whose one path is `length` transitions on "a", to
        the key "a" * length or to a node that is neither final nor has a
        transition (crafted: only an unverified open takes it). Made from
        the builder's own blob of "a" * 8: its header, the node that leads
        to the final one, a byte for each node above it, the count, the
        root and a checksum left unchecked."""
        small = self.core.StringIndex(["a" * 8]).to_bytes()
        head, bottom, chain, footer = small[:20], small[20:23], small[23:30], small[30:]
        assert bottom == b"\x00\x10\x85" and chain == b"\xc5" * 7
        assert struct.unpack("<QQ", footer[:16]) == (1, 16 + 3 + 8 - 2)
        if not leads_to_key:
            bottom = b"\x00\x00\x00"
        p = self.path("deep-%s" % ("key" if leads_to_key else "none"))
        with open(p, "wb") as f:
            f.write(head + bottom + b"\xc5" * (length - 1) + struct.pack("<QQI", 1, 16 + 3 + length - 2, 0))
        return self.core.StringIndex.load_mmap(p)

    def damaged(self, mib):
        """A perfect hash blob drawn out to `mib` MiB with zeros (sparse): its
        header holds, so a verified open hashes every byte before it refuses
        the payload. Each page is first touched in the hash."""
        p = self.path("damaged")
        with open(p, "wb") as f:
            f.write(self.core.PerfectHashIndex(["a"]).to_bytes())
            f.truncate(mib * MIB)
        return p

    @functools.cached_property
    def deep_key(self):
        return self.deep(DEEP_KEY, True)

    @functools.cached_property
    def nowhere(self):
        return self.deep(DEEP, False)

    @functools.cached_property
    def query(self):
        """One query key of DEEP bytes: along `nowhere` its walk is DEEP
        transitions long."""
        return "a" * DEEP

    @functools.cached_property
    def dicts(self):
        return self.core.DictIndex(self.short)

    @functools.cached_property
    def coded(self):
        """A dictionary that spells its keys in a character code."""
        return self.core.DictIndex(self.wide)

    @functools.cached_property
    def coded_query(self):
        """A query of DEEP characters all in `coded`'s code: its code is
        made character by character."""
        return "0" * DEEP

    @functools.cached_property
    def extended(self):
        """A dictionary with a key that extends `query`: each of the query's
        prefixes lies below it."""
        return self.core.DictIndex(["0", self.query + "a"])

    @functools.cached_property
    def perfect(self):
        return self.core.PerfectHashIndex(self.short)

    @functools.cached_property
    def compact(self):
        return self.core.CompactHashIndex(self.short)

    @functools.cached_property
    def closed(self):
        return self.core.ClosedHashIndex(self.short)

    @functools.cached_property
    def hashed(self):
        return self.core.HashedDictIndex.from_dict(self.dicts, 16)

    @functools.cached_property
    def doubles(self):
        return self.core.DoubleArrayIndex(self.short[:100_000])

    @functools.cached_property
    def perfect_big(self):
        """An index whose blob is 320 MiB."""
        return self.core.PerfectHashIndex(self.many_mib(320))

    @functools.cached_property
    def arrow_short(self):
        pa = pytest.importorskip("pyarrow")
        return pa.array(self.short)

    @functools.cached_property
    def ids(self):
        return list(range(len(self.short)))

    def saved(self, index, name):
        """The path of `index` saved (once) under `name`."""
        p = os.path.join(self.out_dir, "saved-" + name)
        if not os.path.exists(p):
            index.save(p)
        return p

    def blob(self, index, name):
        with open(self.saved(index, name), "rb") as f:
            return f.read()


def overlay_over(core, base, added):
    o = core.Overlay(base)
    for key in added:
        o.add(key)
    return o


def raising(call, error):
    """The call, which raises `error`: what it spends before it does counts."""
    def run():
        with pytest.raises(error):
            call()
    return run


def saved(index, path):
    index.save(path)
    return path


def ids_out(n, size=8):
    return array.array("Q" if size == 8 else "I", bytes(size * n))


def long_key_rows(cls, index, methods, shape="long key", query=lambda s: s.query):
    """Rows of `cls`'s lookups of one long query key (`query(s)`, the one
    of DEEP bytes unless named) over `index(s)`."""
    calls = {
        "id": lambda x, q: partial(x.id, q),
        "contains": lambda x, q: partial(x.contains, q),
        "get": lambda x, q: partial(x.get, q),
        "id_unchecked": lambda x, q: partial(x.id_unchecked, q),
        "__contains__": lambda x, q: partial(x.__contains__, q),
        "__getitem__": lambda x, q: raising(partial(x.__getitem__, q), KeyError),
        "ids_of": lambda x, q: partial(x.ids_of, [q]),
        "ids_of_bytes": lambda x, q: partial(x.ids_of_bytes, [q]),
        "ids_into": lambda x, q: partial(x.ids_into, [q], ids_out(1, 4 if x.ID_DTYPE == "uint32" else 8)),
        "lower_bound": lambda x, q: partial(x.lower_bound, q),
        "range_count": lambda x, q: partial(x.range_count, q, q + "b"),
        "prefix_count": lambda x, q: partial(x.prefix_count, q),
        "prefix_id_range": lambda x, q: partial(x.prefix_id_range, q),
        "common_prefix": lambda x, q: partial(x.common_prefix, q),
        "longest_prefix": lambda x, q: partial(x.longest_prefix, q),
        "add": lambda x, q: partial(x.add, q),
        "remove": lambda x, q: partial(x.remove, q),
        # The walks and neighbours that seek along the key as a bound.
        "successor": lambda x, q: partial(x.successor, q),
        "predecessor": lambda x, q: partial(x.predecessor, q),
        "prefix": lambda x, q: partial(x.prefix, q),
        "range": lambda x, q: partial(x.range, q, q + "b"),
    }
    return [(f"{cls}.{m}({shape})", lambda c, s, m=m: calls[m](index(s), query(s))) for m in methods]


def batch_rows(cls, index, ids=False, arrow=True):
    """Rows of `cls`'s batches of a million short keys (and ids)."""
    rows = [
        (f"{cls}.ids_of(short)", lambda c, s: partial(index(s).ids_of, s.short)),
        (f"{cls}.ids_of_bytes(short)", lambda c, s: partial(index(s).ids_of_bytes, s.short)),
        (f"{cls}.ids_into(short)",
         lambda c, s: partial(index(s).ids_into, s.short,
                              ids_out(len(s.short), 4 if index(s).ID_DTYPE == "uint32" else 8))),
    ]
    if arrow:
        rows += [
            (f"{cls}.ids_of_arrow(short)", lambda c, s: partial(index(s).ids_of_arrow, s.arrow_short)),
            (f"{cls}.ids_into_arrow(short)",
             lambda c, s: partial(index(s).ids_into_arrow, s.arrow_short,
                                  ids_out(len(s.short), 4 if index(s).ID_DTYPE == "uint32" else 8))),
        ]
    if ids:
        rows.append((f"{cls}.keys_of(short)", lambda c, s: partial(index(s).keys_of, s.ids)))
    return rows


def blob_rows(cls, index, name, maps=(), untrusted=()):
    """Rows of `cls`'s writers and loaders over `index(s)`."""
    rows = [
        (f"{cls}.to_bytes({name})", lambda c, s: index(s).to_bytes),
        (f"{cls}.__reduce__({name})", lambda c, s: index(s).__reduce__),
        (f"{cls}.save({name})", lambda c, s: partial(index(s).save, s.path("out"))),
        (f"{cls}.from_bytes({name})", lambda c, s: partial(getattr(c, cls).from_bytes, s.blob(index(s), cls + name))),
        (f"{cls}.load({name})", lambda c, s: partial(getattr(c, cls).load, s.saved(index(s), cls + name))),
    ]
    for m in maps:
        rows.append((f"{cls}.{m}({name})", lambda c, s, m=m: partial(getattr(getattr(c, cls), m),
                                                                       s.saved(index(s), cls + name))))
    for m in untrusted:
        rows.append((f"{cls}.{m}({name})", lambda c, s, m=m: partial(getattr(getattr(c, cls), m),
                                                                       s.blob(index(s), cls + name)
                                                                       if m.endswith("bytes") else
                                                                       s.saved(index(s), cls + name))))
    return rows


# (name, prepare(core, shapes)): every long call, over shapes its work does
# not count. prepare makes what the call needs and gives the call. A name is
# the call's own on the module's surface ("Class.method", "Class.__new__"
# for a constructor, "function"), the shape in brackets.
CALLS = [
    # Builds that take their keys as they go; the FST's take of one long key.
    ("StringIndex.__new__(huge)", lambda c, s: partial(c.StringIndex, s.huge)),
    ("StringIndex.__new__(short)", lambda c, s: partial(c.StringIndex, s.short)),
    ("StringIndex.from_sorted(huge)", lambda c, s: partial(c.StringIndex.from_sorted, s.huge)),
    ("StringIndex.from_sorted(short)", lambda c, s: partial(c.StringIndex.from_sorted, sorted(s.short))),
    ("StringIndex.build_sorted_to_file(huge)",
     lambda c, s: partial(c.StringIndex.build_sorted_to_file, s.huge, s.path("out"))),
    ("StringIndex.build_to_file(huge)", lambda c, s: partial(c.StringIndex.build_to_file, s.huge, s.path("out"))),
    ("StringIndex.build_to_file(short)", lambda c, s: partial(c.StringIndex.build_to_file, s.short, s.path("out"))),
    ("plan(huge)", lambda c, s: partial(c.plan, s.huge)),
    ("plan(short)", lambda c, s: partial(c.plan, s.short)),
    # The dictionary: its character code, its wide blocks.
    ("DictIndex.__new__(wide)", lambda c, s: partial(c.DictIndex, s.wide)),
    ("DictIndex.__new__(wide, block=1024)", lambda c, s: partial(c.DictIndex, s.wide, block=1024)),
    ("DictIndex.__new__(long, block=1024)", lambda c, s: partial(c.DictIndex, s.long, block=1024)),
    ("DictIndex.__new__(short)", lambda c, s: partial(c.DictIndex, s.short)),
    ("DictIndex.build_to_file(wide)", lambda c, s: partial(c.DictIndex.build_to_file, s.wide, s.path("out"))),
    ("DictIndex.route_microblocks(short)", lambda c, s: c.DictIndex(s.short).route_microblocks),
    # The hash kinds, whose keys go in by batches.
    ("PerfectHashIndex.__new__(long)", lambda c, s: partial(c.PerfectHashIndex, s.long)),
    ("PerfectHashIndex.build_to_file(middling)",
     lambda c, s: partial(c.PerfectHashIndex.build_to_file, s.middling, s.path("out"))),
    ("CompactHashIndex.__new__(fresh long)", lambda c, s: partial(c.CompactHashIndex, s.fresh_long(128))),
    ("ClosedHashIndex.__new__(fresh long)", lambda c, s: partial(c.ClosedHashIndex, s.fresh_long(128))),
    ("CompactHashIndex.build_to_file(fresh long)",
     lambda c, s: partial(c.CompactHashIndex.build_to_file, s.fresh_long(128), s.path("out"))),
    ("HashedDictIndex.from_dict(short)", lambda c, s: partial(c.HashedDictIndex.from_dict, c.DictIndex(s.short), 16)),
    ("HashedDictIndex.from_dict(wide)", lambda c, s: partial(c.HashedDictIndex.from_dict, c.DictIndex(s.wide), 16)),
    ("DoubleArrayIndex.__new__(short)", lambda c, s: partial(c.DoubleArrayIndex, s.short)),
    # Compactions, saves and opens: walks of every key, checksums, reads.
    ("Overlay.compact(huge)", lambda c, s: overlay_over(c, c.StringIndex(["b"]), s.huge[:1]).compact),
    ("Overlay.compact(short)", lambda c, s: overlay_over(c, s.strings, ["one more"]).compact),
    ("Overlay.compact(nowhere)", lambda c, s: raising(overlay_over(c, s.nowhere, ["b"]).compact, ValueError)),
    ("Overlay.compact_with_remap(short)", lambda c, s: overlay_over(c, s.strings, ["one more"]).compact_with_remap),
    ("Overlay.compact_to_file(short)",
     lambda c, s: partial(overlay_over(c, s.strings, ["one more"]).compact_to_file, s.path("out"))),
    ("PerfectHashIndex.save(long)", lambda c, s: partial(s.perfect_long.save, s.path("out"))),
    ("PerfectHashIndex.save(320 MiB)", lambda c, s: partial(c.PerfectHashIndex(s.many_mib(320)).save, s.path("out"))),
    ("PerfectHashIndex.to_bytes(320 MiB)", lambda c, s: s.perfect_big.to_bytes),
    ("PerfectHashIndex.__reduce__(320 MiB)", lambda c, s: s.perfect_big.__reduce__),
    ("Overlay.save(long)", lambda c, s: partial(overlay_over(c, s.perfect_long, ["one more"]).save, s.path("out"))),
    ("Overlay.to_bytes(long)", lambda c, s: overlay_over(c, s.perfect_long, ["one more"]).to_bytes),
    ("Overlay.__reduce__(long)", lambda c, s: overlay_over(c, s.perfect_long, ["one more"]).__reduce__),
    ("Overlay.from_bytes(long)",
     lambda c, s: partial(c.Overlay.from_bytes, overlay_over(c, s.perfect_long, ["one more"]).to_bytes(),
                          c.PerfectHashIndex)),
    ("Overlay.from_untrusted_bytes(short)",
     lambda c, s: partial(c.Overlay.from_untrusted_bytes, overlay_over(c, s.strings, ["one more"]).to_bytes(),
                          c.StringIndex)),
    ("Overlay.load(long)",
     lambda c, s: partial(c.Overlay.load, saved(overlay_over(c, s.perfect_long, ["one more"]), s.path("saved")),
                          c.PerfectHashIndex)),
    ("Overlay.load_untrusted(short)",
     lambda c, s: partial(c.Overlay.load_untrusted, saved(overlay_over(c, s.strings, ["one more"]), s.path("saved")),
                          c.StringIndex)),
    ("PerfectHashIndex.load(long)",
     lambda c, s: partial(c.PerfectHashIndex.load, saved(s.perfect_long, s.path("saved")))),
    ("StringIndex.load(400 MiB)", lambda c, s: raising(partial(c.StringIndex.load, s.big_file(400)), ValueError)),
    ("DictIndex.load(long, block=1024)",
     lambda c, s: partial(c.DictIndex.load, saved(c.DictIndex(s.long, block=1024), s.path("saved")))),
    ("PerfectHashIndex.load(320 MiB)", lambda c, s: partial(c.PerfectHashIndex.load, s.saved(s.perfect_big, "big"))),
    ("PerfectHashIndex.load_mmap_verified(320 MiB)",
     lambda c, s: partial(c.PerfectHashIndex.load_mmap_verified, s.saved(s.perfect_big, "big"))),
    ("PerfectHashIndex.load_mmap_verified(512 MiB damaged)",
     lambda c, s: raising(partial(c.PerfectHashIndex.load_mmap_verified, s.damaged(512)), ValueError)),
    # An older hash image, converted as it is taken in: 2^26 further slots.
    ("PerfectHashIndex.from_bytes(older image)",
     lambda c, s: partial(c.PerfectHashIndex.from_bytes, with_image(c.PerfectHashIndex(["a"]).to_bytes(),
                                                                    mph2_wide(1 << 26)))),
    ("inspect(400 MiB)", lambda c, s: partial(c.inspect, s.big_file(400))),
    # Batches: long keys in a list and in an Arrow chunk.
    ("PerfectHashIndex.ids_of(long)", lambda c, s: partial(s.perfect_long.ids_of, s.long)),
    ("StringIndex.ids_of(fresh long)", lambda c, s: partial(c.StringIndex(["x"]).ids_of, s.fresh_long(128))),
    ("StringIndex.ids_of_arrow(1 GiB)", lambda c, s: partial(c.StringIndex(["x"]).ids_of_arrow, s.chunk(1024))),
    ("PerfectHashIndex.ids_into_arrow(1 GiB)",
     lambda c, s: partial(c.PerfectHashIndex(["x"]).ids_into_arrow, s.chunk(1024), array.array("I", bytes(4 * 1024)))),
    # Walks of one path of tens of millions of transitions.
    ("StringIndex.key(deep)", lambda c, s: partial(s.deep_key.key, 0)),
    ("StringIndex.keys_of(deep)", lambda c, s: partial(s.deep_key.keys_of, [0])),
    ("StringIndex.predecessor(deep)", lambda c, s: partial(s.deep_key.predecessor, "b")),
    ("StringIndex.successor(deep)", lambda c, s: partial(s.deep_key.successor, "a")),
    ("StringIndex.key(nowhere)", lambda c, s: partial(s.nowhere.key, 0)),
    ("StringIndex.predecessor(nowhere)", lambda c, s: partial(s.nowhere.predecessor, "b")),
    ("StringIndex.successor(nowhere)", lambda c, s: partial(s.nowhere.successor, "a")),
    ("StringIndexIterator.__next__(nowhere)", lambda c, s: raising(partial(list, s.nowhere), ValueError)),
    ("StringIndex.prefix(nowhere)", lambda c, s: partial(s.nowhere.prefix, "a")),
    ("StringIndex.subsequence(nowhere)", lambda c, s: partial(s.nowhere.subsequence, "b")),
    ("Overlay.key(nowhere)", lambda c, s: partial(c.Overlay(s.nowhere).key, 0)),
    # Result lists of a million items: the walk asks, and so must the
    # making of the list after it.
    ("StringIndex.prefix(short)", lambda c, s: partial(s.strings.prefix, "")),
    ("StringIndex.range(short)", lambda c, s: partial(s.strings.range, "", "\U0010ffff")),
    ("StringIndex.subsequence(short)", lambda c, s: partial(s.strings.subsequence, "")),
    ("StringIndex.fuzzy(short)", lambda c, s: partial(c.StringIndex(s.short[:1000] + ["a" * 8]).fuzzy, "a" * 8, 8)),
    ("StringIndexIterator.__next__(short)", lambda c, s: partial(list, s.strings)),
    ("StringIndex.occurrences(deep)",
     lambda c, s: partial(c.StringIndex(["a" * 200 + "b"]).occurrences, "a" * 1_000_000)),
    ("StringIndex.occurrences(many)",
     lambda c, s: partial(c.StringIndex(["ab", "bca", "cx"]).occurrences, "xabc" * 2_000_000)),
    ("DictIndex.prefix(short)", lambda c, s: partial(s.dicts.prefix, "")),
    ("DictIndex.range(short)", lambda c, s: partial(s.dicts.range, "", "\U0010ffff")),
    ("DictIndexIterator.__next__(short)", lambda c, s: partial(list, s.dicts)),
    ("Overlay.keys(short)", lambda c, s: overlay_over(c, s.strings, ["one more"]).keys),
    ("DoubleArrayIndex.occurrences(many)",
     lambda c, s: partial(c.DoubleArrayIndex(["a", "aa"]).occurrences, "a" * 2_000_000)),
    # The double array's pass over a text: walks of 200 characters at every
    # character, and a text with no start at all.
    ("DoubleArrayIndex.occurrences(deep)",
     lambda c, s: partial(c.DoubleArrayIndex(["a" * 200 + "b"]).occurrences, "a" * 1_000_000)),
    ("DoubleArrayIndex.occurrences(none)",
     lambda c, s: partial(c.DoubleArrayIndex(["b"]).occurrences, s.query)),
    # The neighbours and prefix queries of a long key, and dictionary matching.
    ("DictIndex.successor(long key)", lambda c, s: partial(s.dicts.successor, s.query)),
    ("DictIndex.predecessor(long key)", lambda c, s: partial(s.dicts.predecessor, s.query)),
    ("DictIndex.key(short)", lambda c, s: partial(s.dicts.key, 0)),
    ("PerfectHashIndex.key(short)", lambda c, s: partial(s.perfect.key, 0)),
]
# One long query key's walk, in every kind that looks one up.
CALLS += long_key_rows("StringIndex", lambda s: s.nowhere,
                       ["id", "contains", "get", "__contains__", "__getitem__", "ids_of", "ids_of_bytes", "ids_into",
                        "lower_bound", "range_count", "prefix_count", "prefix_id_range", "common_prefix",
                        "longest_prefix"])
CALLS += long_key_rows("Overlay", lambda s: s.core.Overlay(s.nowhere),
                       ["id", "contains", "get", "__contains__", "__getitem__", "add", "remove"])
CALLS += long_key_rows("StringIndex", lambda s: s.nowhere, ["successor", "predecessor", "prefix", "range"])
CALLS += long_key_rows("DictIndex", lambda s: s.dicts,
                       ["id", "contains", "get", "__contains__", "__getitem__", "ids_of", "ids_of_bytes", "ids_into",
                        "lower_bound", "range_count", "prefix_count", "prefix_id_range", "common_prefix",
                        "longest_prefix"])
CALLS += long_key_rows("DictIndex", lambda s: s.coded,
                       ["id", "contains", "get", "__contains__", "__getitem__", "lower_bound", "range_count",
                        "prefix_count", "prefix_id_range", "common_prefix", "longest_prefix", "successor",
                        "predecessor", "prefix", "range"], "long coded key", lambda s: s.coded_query)
CALLS += long_key_rows("DictIndex", lambda s: s.extended, ["common_prefix", "longest_prefix"], "extended long key")
CALLS += long_key_rows("DoubleArrayIndex", lambda s: s.doubles,
                       ["id", "contains", "get", "__contains__", "__getitem__", "ids_of", "common_prefix",
                        "longest_prefix"])
for _cls, _index in (("PerfectHashIndex", lambda s: s.perfect), ("CompactHashIndex", lambda s: s.compact),
                     ("HashedDictIndex", lambda s: s.hashed)):
    CALLS += long_key_rows(_cls, _index, ["id", "contains", "get", "__contains__", "__getitem__", "id_unchecked"])
CALLS += long_key_rows("ClosedHashIndex", lambda s: s.closed, ["id"])
# Batches of a million short keys, in every kind.
CALLS += batch_rows("StringIndex", lambda s: s.strings)
CALLS += batch_rows("DictIndex", lambda s: s.dicts, ids=True)
CALLS += batch_rows("PerfectHashIndex", lambda s: s.perfect, ids=True)
CALLS += batch_rows("CompactHashIndex", lambda s: s.compact)
CALLS += batch_rows("ClosedHashIndex", lambda s: s.closed)
CALLS += batch_rows("HashedDictIndex", lambda s: s.hashed)
CALLS += [("DoubleArrayIndex.ids_of(short)", lambda c, s: partial(s.doubles.ids_of, s.short))]
CALLS += [("StringIndex.keys_of(short)", lambda c, s: partial(s.strings.keys_of, s.ids))]
# Every writer and loader, over a million short keys.
CALLS += blob_rows("StringIndex", lambda s: s.strings, "short", maps=("load_mmap", "load_mmap_verified"),
                   untrusted=("from_untrusted_bytes", "load_untrusted", "load_mmap_untrusted"))
CALLS += blob_rows("DictIndex", lambda s: s.dicts, "short", maps=("load_mmap", "load_mmap_verified"))
CALLS += blob_rows("PerfectHashIndex", lambda s: s.perfect, "short", maps=("load_mmap", "load_mmap_verified"))
CALLS += blob_rows("CompactHashIndex", lambda s: s.compact, "short", maps=("load_mmap", "load_mmap_verified"))
CALLS += blob_rows("ClosedHashIndex", lambda s: s.closed, "short")
CALLS += blob_rows("HashedDictIndex", lambda s: s.hashed, "short", maps=("load_mmap", "load_mmap_verified"))
CALLS += blob_rows("DoubleArrayIndex", lambda s: s.doubles, "short", maps=("load_mmap",))

# What cannot run long, and why.
SHORT = "reads a count or a flag the index keeps"
REASONS = {
    **{f"{cls}.{m}": SHORT for cls in ("ClosedHashIndex", "CompactHashIndex", "DictIndex", "DoubleArrayIndex",
                                       "HashedDictIndex", "Overlay", "PerfectHashIndex", "StringIndex")
       for m in ("__len__", "is_empty", "serialized_len") if not (cls == "Overlay" and m == "serialized_len")},
    "CompactHashIndex.fingerprint_bits": SHORT,
    "HashedDictIndex.fingerprint_bits": SHORT,
    "PerfectHashIndex.has_fingerprints": SHORT,
    "DictIndex.block": SHORT,
    "Overlay.id_space": SHORT,
    "Overlay.retire_id": "clears one bit",
    "Overlay.base": "hands back the object of the index it lays over",
    "HashedDictIndex.dict": "hands back an object over the dictionary it holds",
    "Overlay.__new__": "lays an empty overlay over an index: nothing is walked",
    "StringIndex.__iter__": "makes a cursor; the walk is __next__'s",
    "DictIndex.__iter__": "makes a cursor; the walk is __next__'s",
    "StringIndexIterator.__iter__": "hands back the iterator itself",
    "DictIndexIterator.__iter__": "hands back the iterator itself",
    "_cli": "runs the command line detached, its own SIGINT and SIGTERM handlers in place of the interpreter's "
            "(tests/python/test_cli_signals.py)",
}

# The dunder methods that do work: a call of the class, its operators and
# its protocols.
WORKING_DUNDERS = {"__new__", "__init__", "__call__", "__contains__", "__getitem__", "__iter__", "__next__",
                   "__reduce__", "__reduce_ex__", "__len__"}


def surface(module):
    """Every public callable and attribute of every class of the module, as
    "Class.name", and every module function."""
    names = []
    for name in dir(module):
        if name.startswith("_") and name != "_cli":
            continue
        obj = getattr(module, name)
        if isinstance(obj, type):
            for attr, value in vars(obj).items():
                if attr.startswith("__") and attr not in WORKING_DUNDERS:
                    continue
                if attr in ("ID_DTYPE", "MISSING_ID"):
                    continue  # class constants
                names.append(f"{name}.{attr}")
        elif callable(obj):
            names.append(name)
    return names


def test_every_call_has_a_row_or_a_reason():
    rows = {name.split("(")[0] for name, _ in CALLS}
    assert len(rows) > 150
    missing = [name for name in surface(quorvale._core) if name not in rows and name not in REASONS]
    assert not missing, f"calls with neither a row in CALLS nor a reason in REASONS: {missing}"
    stale = [name for name in set(rows) | set(REASONS) if name not in surface(quorvale._core)]
    assert not stale, f"rows or reasons of no call on the module's surface: {stale}"
    both = sorted(rows & set(REASONS))
    assert not both, f"calls with a row and a reason: {both}"
    assert set(LEFT) <= {name for name, _ in CALLS}


@pytest.fixture(scope="module")
def shapes(asks, tmp_path_factory):
    # Written in memory where the machine has it: the writing is then the
    # call's own work, not the device's.
    if os.path.isdir("/dev/shm"):
        out_dir = tempfile.mkdtemp(dir="/dev/shm")
    else:
        out_dir = str(tmp_path_factory.mktemp("asks"))
    yield Shapes(asks, out_dir)
    shutil.rmtree(out_dir)


# Runs of a call over the bound before it fails. A stretch that holds the
# first touch of much fresh memory can cost a virtual machine several times
# its usual CPU time (the host backs each page as the guest first writes
# it), and a run of the call again touches memory already backed; a loop
# that leaves its ask out is as long in every run.
RUNS = 3


# Rows that still work long between two asks, each with what does: a
# strict mark, so that the row must pass once the call asks.
LEFT = {}


@pytest.mark.parametrize("name,prepare", [
    pytest.param(name, prepare, id=name,
                 marks=[pytest.mark.xfail(strict=True, reason=LEFT[name])] if name in LEFT else [])
    for name, prepare in CALLS])
def test_no_call_works_long_between_two_asks(asks, shapes, name, prepare):
    stretches = []
    for _ in range(RUNS):
        call = prepare(asks, shapes)
        asks.reset()
        result = call()
        stretches.append(asks.longest())
        del call, result  # what they hold goes before the next run's is made (its freeing is not the call's)
        if stretches[-1] < MOST_BETWEEN_ASKS:
            break
    longest = min(stretches)
    assert longest < MOST_BETWEEN_ASKS, (
        f"{name} worked {longest:.3f} s of CPU between two asks "
        f"(the least of {len(stretches)} runs: {', '.join('%.3f' % s for s in stretches)})")
