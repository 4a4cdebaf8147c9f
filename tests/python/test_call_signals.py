"""Ctrl-C during a long call that is not a build: batch lookups (a list, a
few very long keys, and an Arrow column), keys_of and save raise
KeyboardInterrupt while they run, and an interrupted save leaves the old file
as it was with nothing beside it (and an overlay's lock free for the next
call); so does loading an overlay.

Each call runs in a child, first through to its end (taking T the second
time: the first also warms its memory up) and then signalled by this process
T/5 into the call: it must raise within T/2 of its
start, where a call that ignores the signal would raise only as it returns,
after about T. A call over in less than 0.4 s is tried on twice the work.
The timing is tried up to three times, each in a fresh child: the storage or
a loaded machine can stretch one run apart from its work, while a call that
ignores the signal misses every time. What an interrupted save leaves must
hold on every try. Saves and loads use a memory file system where there is
one: on a disk, a save's time is the device's more than the call's."""

import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.interpreter

pytest.importorskip("pyarrow")

# A call's work doubles until it takes this long uninterrupted.
LONG_ENOUGH = 0.4

CHILD = r"""
import os, sys, time
import pyarrow as pa
import quorvale._core as core

name, call, out = sys.argv[1], sys.argv[2], sys.argv[3]
# Keys of 64 bytes (a key's bytes, not only its count, weigh on a lookup)
# and of 8: an Arrow column's are copied in before any lookup, a step that
# only short keys keep short beside the lookups.
keys = ["%064x" % (i * 0x9E3779B97F4A7C15 & (1 << 256) - 1) for i in range(20_000)]
short = ["%08x" % (i * 0x9E3779B1 & 0xFFFFFFFF) for i in range(20_000)]
every = keys + short
if name == "HashedDictIndex":
    x = core.HashedDictIndex.from_dict(core.DictIndex(every), 16)
elif name != "Overlay":
    x = getattr(core, name)(every)
say = lambda *words: print(*words, flush=True)
block = pa.array(short * 64)

def run(reps):
    if call == "ids_of":
        batch = keys * reps
        return lambda: x.ids_of(batch)
    if call == "ids_of_long":
        # Fewer keys than any stretch counted by keys alone: only a lookup
        # that charges a key's bytes looks at the signals between them.
        long_key = "q" * (4096 * reps)
        batch = [long_key] * 2000
        return lambda: x.ids_of(batch)
    if call == "ids_of_arrow":
        # Few chunks: taking each one in runs Python code, which would look
        # at the signals in the lookup's stead.
        column = pa.chunked_array([block] * max(1, reps // 64))
        return lambda: x.ids_of_arrow(column)
    if call == "keys_of":
        ids = list(range(len(keys))) * reps
        return lambda: x.keys_of(ids)
    global big, long_keys
    long_keys = [k * (16 * reps) + str(i) for i, k in enumerate(keys)]
    if name == "Overlay":
        big = core.Overlay(core.PerfectHashIndex(long_keys))
        big.add(long_keys[0] + "x")
        big.remove(long_keys[1])
    else:
        big = getattr(core, name)(long_keys)
    if call == "save":
        return lambda: big.save(out)
    if call == "load":
        big.save(out + ".kept")
        return lambda: core.Overlay.load(out + ".kept", core.PerfectHashIndex)

def timed(f):
    # Every call replaces the same small file (replacing a large one costs
    # the file system its freeing).
    with open(out, "wb") as w:
        w.write(b"old index")
    start = time.monotonic()
    f()
    return time.monotonic() - start

# A first call also pays for memory the process has not touched yet, on a
# fresh machine several times its work: a call long enough is timed again,
# and that second time is the one signalled against.
reps = 4
while True:
    f = run(reps)
    took = timed(f)
    if took >= float(sys.argv[4]):
        took = timed(f)
    if took >= float(sys.argv[4]) or reps >= 4096:
        break
    reps *= 2
with open(out, "wb") as w:
    w.write(b"old index")
say("go", took)
start = time.monotonic()
try:
    f()
    ended = time.monotonic() - start
    try:
        time.sleep(60)  # the signal of a call that returned first is on its way
    except KeyboardInterrupt:
        pass
    said = "returned"
except KeyboardInterrupt:
    ended = time.monotonic() - start
    said = "interrupted"
    if name == "Overlay":
        assert big.id(long_keys[0] + "x") is not None  # the lock was let go
say(said, ended)
"""

CASES = [(name, call) for name in ("PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "HashedDictIndex",
                                   "DictIndex", "StringIndex") for call in ("ids_of", "ids_of_arrow")]
CASES += [("DoubleArrayIndex", "ids_of")]
CASES += [(name, "ids_of_long") for name in ("PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex",
                                             "HashedDictIndex")]
CASES += [(name, "keys_of") for name in ("PerfectHashIndex", "DictIndex", "StringIndex")]
CASES += [("PerfectHashIndex", "save"), ("Overlay", "save"), ("Overlay", "load")]


TRIES = 3


def cut_short(tmp_path, name, call):
    """One try: None when the call was cut short in time, else what happened."""
    out = tmp_path / "o.idx"
    p = subprocess.Popen([sys.executable, "-c", CHILD, name, call, str(out), str(LONG_ENOUGH)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        line = p.stdout.readline().split()
        assert line and line[0] == "go", p.stderr.read()
        took = float(line[1])
        time.sleep(took / 5)
        p.send_signal(signal.SIGINT)
        said, ended = p.communicate(timeout=took + 120)[0].split()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0
    if call == "save" and said == "interrupted":
        assert os.listdir(tmp_path) == ["o.idx"]
        assert out.read_bytes() == b"old index"
    if said != "interrupted":
        return f"{said} after {ended} s, {took} s through to its end"
    if float(ended) >= took / 2:
        return f"{ended} s interrupted, {took} s through to its end"
    return None


@pytest.mark.parametrize("name,call", CASES)
def test_sigint_cuts_a_long_call_short(tmp_path, in_memory, name, call):
    missed = []
    for n in range(TRIES):
        here = (in_memory if call in ("save", "load") else tmp_path) / str(n)
        here.mkdir()
        miss = cut_short(here, name, call)
        if miss is None:
            return
        missed.append(miss)
    pytest.fail("; ".join(missed))
