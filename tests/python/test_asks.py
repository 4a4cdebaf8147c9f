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

    @functools.cached_property
    def deep_key(self):
        return self.deep(DEEP_KEY, True)

    @functools.cached_property
    def nowhere(self):
        return self.deep(DEEP, False)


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


# (name, prepare(core, shapes)): every long call, over shapes its work does
# not count. prepare makes what the call needs and gives the call.
CALLS = [
    # Builds that take their keys as they go; the FST's take of one long key.
    ("StringIndex(huge)", lambda c, s: partial(c.StringIndex, s.huge)),
    ("StringIndex(short)", lambda c, s: partial(c.StringIndex, s.short)),
    ("StringIndex.from_sorted(huge)", lambda c, s: partial(c.StringIndex.from_sorted, s.huge)),
    ("StringIndex.from_sorted(short)", lambda c, s: partial(c.StringIndex.from_sorted, sorted(s.short))),
    ("StringIndex.build_sorted_to_file(huge)",
     lambda c, s: partial(c.StringIndex.build_sorted_to_file, s.huge, s.path("out"))),
    ("StringIndex.build_to_file(huge)", lambda c, s: partial(c.StringIndex.build_to_file, s.huge, s.path("out"))),
    ("StringIndex.build_to_file(short)", lambda c, s: partial(c.StringIndex.build_to_file, s.short, s.path("out"))),
    ("plan(huge)", lambda c, s: partial(c.plan, s.huge)),
    ("plan(short)", lambda c, s: partial(c.plan, s.short)),
    # The dictionary: its character code, its wide blocks.
    ("DictIndex(wide)", lambda c, s: partial(c.DictIndex, s.wide)),
    ("DictIndex(wide, block=1024)", lambda c, s: partial(c.DictIndex, s.wide, block=1024)),
    ("DictIndex(long, block=1024)", lambda c, s: partial(c.DictIndex, s.long, block=1024)),
    ("DictIndex(short)", lambda c, s: partial(c.DictIndex, s.short)),
    ("DictIndex.build_to_file(wide)", lambda c, s: partial(c.DictIndex.build_to_file, s.wide, s.path("out"))),
    # The hash kinds, whose keys go in by batches.
    ("PerfectHashIndex(long)", lambda c, s: partial(c.PerfectHashIndex, s.long)),
    ("PerfectHashIndex.build_to_file(middling)",
     lambda c, s: partial(c.PerfectHashIndex.build_to_file, s.middling, s.path("out"))),
    ("CompactHashIndex(fresh long)", lambda c, s: partial(c.CompactHashIndex, s.fresh_long(128))),
    ("ClosedHashIndex(fresh long)", lambda c, s: partial(c.ClosedHashIndex, s.fresh_long(128))),
    ("CompactHashIndex.build_to_file(fresh long)",
     lambda c, s: partial(c.CompactHashIndex.build_to_file, s.fresh_long(128), s.path("out"))),
    ("HashedDictIndex.from_dict(short)", lambda c, s: partial(c.HashedDictIndex.from_dict, c.DictIndex(s.short), 16)),
    # Compactions, saves and opens: walks of every key, checksums, reads.
    ("Overlay.compact(huge)", lambda c, s: overlay_over(c, c.StringIndex(["b"]), s.huge[:1]).compact),
    ("Overlay.compact(short)", lambda c, s: overlay_over(c, s.strings, ["one more"]).compact),
    ("Overlay.compact(nowhere)", lambda c, s: raising(overlay_over(c, s.nowhere, ["b"]).compact, ValueError)),
    ("Overlay.compact_to_file(short)",
     lambda c, s: partial(overlay_over(c, s.strings, ["one more"]).compact_to_file, s.path("out"))),
    ("PerfectHashIndex.save(long)", lambda c, s: partial(s.perfect_long.save, s.path("out"))),
    ("PerfectHashIndex.save(320 MiB)", lambda c, s: partial(c.PerfectHashIndex(s.many_mib(320)).save, s.path("out"))),
    ("Overlay.save(long)", lambda c, s: partial(overlay_over(c, s.perfect_long, ["one more"]).save, s.path("out"))),
    ("PerfectHashIndex.load(long)",
     lambda c, s: partial(c.PerfectHashIndex.load, saved(s.perfect_long, s.path("saved")))),
    ("StringIndex.load(400 MiB)", lambda c, s: raising(partial(c.StringIndex.load, s.big_file(400)), ValueError)),
    ("StringIndex.load_untrusted(short)",
     lambda c, s: partial(c.StringIndex.load_untrusted, saved(s.strings, s.path("saved")))),
    # Batches: long keys in a list and in an Arrow chunk.
    ("PerfectHashIndex.ids_of(long)", lambda c, s: partial(s.perfect_long.ids_of, s.long)),
    ("StringIndex.ids_of_arrow(1 GiB)", lambda c, s: partial(c.StringIndex(["x"]).ids_of_arrow, s.chunk(1024))),
    ("PerfectHashIndex.ids_into_arrow(1 GiB)",
     lambda c, s: partial(c.PerfectHashIndex(["x"]).ids_into_arrow, s.chunk(1024), array.array("I", bytes(4 * 1024)))),
    ("StringIndex.keys_of(short)", lambda c, s: partial(s.strings.keys_of, range(len(s.short)))),
    # Walks of one path of tens of millions of transitions.
    ("StringIndex.key(deep)", lambda c, s: partial(s.deep_key.key, 0)),
    ("StringIndex.keys_of(deep)", lambda c, s: partial(s.deep_key.keys_of, [0])),
    ("StringIndex.predecessor(deep)", lambda c, s: partial(s.deep_key.predecessor, "b")),
    ("StringIndex.successor(deep)", lambda c, s: partial(s.deep_key.successor, "a")),
    ("StringIndex.key(nowhere)", lambda c, s: partial(s.nowhere.key, 0)),
    ("StringIndex.predecessor(nowhere)", lambda c, s: partial(s.nowhere.predecessor, "b")),
    ("StringIndex.successor(nowhere)", lambda c, s: partial(s.nowhere.successor, "a")),
    ("iter(StringIndex(nowhere))", lambda c, s: raising(partial(list, s.nowhere), ValueError)),
    ("StringIndex.prefix(nowhere)", lambda c, s: partial(s.nowhere.prefix, "a")),
    ("StringIndex.subsequence(nowhere)", lambda c, s: partial(s.nowhere.subsequence, "b")),
    ("Overlay.key(nowhere)", lambda c, s: partial(c.Overlay(s.nowhere).key, 0)),
]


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


@pytest.mark.parametrize("name,prepare", CALLS, ids=[name for name, _ in CALLS])
def test_no_call_works_long_between_two_asks(asks, shapes, name, prepare):
    stretches = []
    for _ in range(RUNS):
        call = prepare(asks, shapes)
        asks.reset()
        call()
        stretches.append(asks.longest())
        del call  # what it holds goes before the next run's is made
        if stretches[-1] < MOST_BETWEEN_ASKS:
            break
    longest = min(stretches)
    assert longest < MOST_BETWEEN_ASKS, (
        f"{name} worked {longest:.3f} s of CPU between two asks "
        f"(the least of {len(stretches)} runs: {', '.join('%.3f' % s for s in stretches)})")
