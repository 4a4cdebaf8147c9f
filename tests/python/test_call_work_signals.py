"""Ctrl-C during long calls whose work one ask alone cuts short: a save
past its first 16 MiB, an overlay's compactions, a load of a large file,
the attached loops of bulk lookups and of the hash builds that take their
keys in as they go, over long non-ASCII keys (taking the keys in), plan(),
HashedDictIndex.from_dict and the double array's placement.

Each case runs in a child that makes the call twice through to its end, then
again, signalled once the third call has spent a fifth of the second one's
CPU time (every thread's; the first warms the memory up). A call that left its ask out would spend the
rest too; the test asserts it spent less than half of that. CPU time, not
wall time: a save's flush to the disk waits for the device, and a call
deaf until its flush would pass a wall-clock test. For the same reason the
saves write into a memory file system where there is one: there the flush
costs nothing, and the writing is the whole call."""

import os

import pytest

from work_signals import run_signalled

pytestmark = pytest.mark.interpreter

SIGNAL_AT = 0.2
ANSWERS_WITHIN = 60.0

CHILD = r"""
import os, signal, sys, time
import quorvale._core as core

signal.signal(signal.SIGINT, signal.default_int_handler)
name, out = sys.argv[1], sys.argv[2]
# Long keys, one byte in four non-ASCII: making a str of one decodes it,
# taking one in encodes it, both far dearer than a lookup.
def long_keys(count, length):
    return ["%06d" % i + ("\u0436abc" * (length // 4)) for i in range(count)]
def fresh(keys):
    return [k[:3] + k[3:] for k in keys]  # new str objects: no UTF-8 form cached yet

if name.endswith(".save") or name.endswith(".load"):
    big = core.PerfectHashIndex(long_keys(256, 1 << 20))
    if name.startswith("Overlay"):
        big = core.Overlay(big)
        big.add("one more")
    if name.endswith(".load"):
        big.save(out + ".kept")
        call = lambda: core.PerfectHashIndex.load(out + ".kept")
    else:
        call = lambda: big.save(out)
elif name.startswith("Overlay.compact"):
    big = core.Overlay(core.PerfectHashIndex(long_keys(256, 1 << 20)))
    big.add("one more")
    call = (lambda: big.compact()) if name == "Overlay.compact" else (lambda: big.compact_to_file(out))
elif name.startswith("long keys: "):
    # Few long keys, one byte in four non-ASCII, into builds that take them
    # in as they go (encoding and hashing each a MiB).
    keys = long_keys(256, 1 << 20)
    build = name[len("long keys: "):]
    batches = [fresh(keys), fresh(keys), fresh(keys)]
    call = {
        "CompactHashIndex": lambda: core.CompactHashIndex(batches.pop()),
        "ClosedHashIndex": lambda: core.ClosedHashIndex(batches.pop()),
        "CompactHashIndex.build_to_file": lambda: core.CompactHashIndex.build_to_file(batches.pop(), out),
        "PerfectHashIndex.build_to_file": lambda: core.PerfectHashIndex.build_to_file(lambda: iter(batches[-1]), out),
    }[build]
elif name == "ids_of":
    keys = long_keys(4000, 1 << 16)
    x = core.PerfectHashIndex(keys)
    batches = [fresh(keys), fresh(keys), fresh(keys)]
    call = lambda: x.ids_of(batches.pop())
elif name == "plan":
    keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(2_000_000)]
    call = lambda: core.plan(keys)
elif name == "DoubleArrayIndex":
    # Fewer inner nodes than a count of nodes would ask at, each with a
    # hundred children over an alphabet of 3,000: the placement searches far.
    import random
    rng = random.Random(5)
    keys = [chr(0x4E00 + a) + chr(0x4E00 + b) for a in range(3000) for b in rng.sample(range(3000), 100)]
    call = lambda: core.DoubleArrayIndex(keys)
elif name == "HashedDictIndex.from_dict":
    d = core.DictIndex(["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(4_000_000)])
    call = lambda: core.HashedDictIndex.from_dict(d, 16)
def old_index():  # every call replaces the same small file
    with open(out, "wb") as f:
        f.write(b"old index")
# The first call also pays for memory the process has not touched yet (on a
# fresh machine, many times its work): the second one is timed.
old_index()
call()
old_index()
cpu = time.process_time()
call()
print("whole", time.process_time() - cpu, flush=True)
old_index()
ended = "returned"
try:
    print("go", flush=True)
    call()
    print("returned", flush=True)
    time.sleep(60)
except KeyboardInterrupt:
    ended = "raised"
    cpu = time.process_time()
if os.path.exists(out + ".kept"):
    os.unlink(out + ".kept")
with open(out, "rb") as f:
    print(ended, cpu, f.read() == b"old index", flush=True)
os._exit(0)
"""

CASES = ["PerfectHashIndex.save", "Overlay.save", "PerfectHashIndex.load", "ids_of", "plan",
         "HashedDictIndex.from_dict", "DoubleArrayIndex", "Overlay.compact", "Overlay.compact_to_file"]
CASES += ["long keys: " + build for build in ("CompactHashIndex", "ClosedHashIndex", "CompactHashIndex.build_to_file",
                                              "PerfectHashIndex.build_to_file")]


@pytest.mark.parametrize("name", CASES)
def test_sigint_cuts_the_work_of_a_call_short(in_memory, name):
    out = in_memory / "o.idx"
    got = run_signalled(CHILD, [name, out], SIGNAL_AT, ANSWERS_WITHIN + 60, poll=0.002, go=True)
    assert got is not None, "the call ended before the signal"
    whole, before, at, _, (ended, cpu, kept) = got
    assert ended == "raised"
    after = float(cpu) - at
    assert after < (whole - before) / 2, f"{after:.2f} s of CPU after the signal, the whole call {whole:.2f} s"
    if name.endswith((".save", "_to_file")):
        assert kept == "True" and os.listdir(in_memory) == ["o.idx"]
