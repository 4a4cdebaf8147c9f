"""Ctrl-C during a query: the double array's pass over a text, the making
of a long result list, the walk of one very long query key (a lookup's, a
seek's along it as a bound, the dictionary's prefixes along a key that
extends it and its character code). Each runs
in a child that makes the call twice through to its end, then again,
signalled once the third call has spent `share` of the second one's CPU
time; the child's handler notes the process's CPU time as it runs and
raises KeyboardInterrupt. A call that answers only at its end runs the
handler after the rest of its work: the test asserts the handler ran within
half of it. A result list's signal lands late, in the making of the list
(the walk before it asks already); what was made is freed after the
handler, which is not timed."""

import pytest

from work_signals import run_signalled

CHILD = r"""
import os, signal, struct, sys, time
import quorvale._core as core

name, scratch = sys.argv[1], sys.argv[2]
handled = None
def handler(*_):
    global handled
    handled = time.process_time()
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)

def deep(length):
    # A "BIX4" file whose one path spells "a" * length to a key: the
    # builder's own blob of "a" * 8 with its chain of nodes drawn out.
    small = core.StringIndex(["a" * 8]).to_bytes()
    head, bottom = small[:20], small[20:23]
    with open(scratch, "wb") as f:
        f.write(head + bottom + b"\xc5" * (length - 1) + struct.pack("<QQI", 1, 16 + 3 + length - 2, 0))
    return core.StringIndex.load_mmap(scratch)

if name.startswith("DoubleArrayIndex.occurrences"):
    keys = ["a" * 200 + "b"] if name.endswith("deep") else ["a", "aa"]
    x = core.DoubleArrayIndex(keys)
    text = "a" * (1_500_000 if name.endswith("deep") else 3_000_000)
    call = lambda: x.occurrences(text)
elif name == "StringIndex.occurrences":
    x = core.StringIndex(["ab", "bca", "cx"])
    text = "xabc" * 2_000_000
    call = lambda: x.occurrences(text)
elif name.endswith(".prefix"):
    keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(2_000_000)]
    x = getattr(core, name.split(".")[0])(keys)
    call = lambda: x.prefix("")
elif name.startswith("DictIndex.") and name.endswith("prefix extended"):
    # Every prefix of the query lies below a key that extends it.
    key = "a" * 100_000_000
    x = core.DictIndex(["0", key + "a"])
    call = lambda: getattr(x, name.split()[0].split(".")[1])(key)
elif name.startswith("DictIndex.") and name.endswith("coded"):
    # A query all in the dictionary's character code, coded character by
    # character.
    x = core.DictIndex(["%06d" % i + "\u0436\u4e00" * 8 for i in range(1000)])
    key = "0" * 250_000_000
    call = lambda: getattr(x, name.split()[0].split(".")[1])(key)
else:
    length = 150_000_000
    x, key = deep(length), "a" * length
    call = {
        "id": lambda: x.id(key),
        "in": lambda: key in x,
        "ids_of": lambda: x.ids_of([key]),
        "lower_bound": lambda: x.lower_bound(key),
        "common_prefix": lambda: x.common_prefix(key),
        "longest_prefix": lambda: x.longest_prefix(key),
        "Overlay.get": lambda: core.Overlay(x).get(key),
        # Seeks along the key as a bound: to the key, and past it.
        "successor": lambda: x.successor(key),
        "predecessor": lambda: x.predecessor(key + "b"),
        "prefix": lambda: x.prefix(key),
        "range": lambda: x.range(key, key + "b"),
    }[name]
# Each result is kept until the next call's clock has stopped: its freeing
# is no part of the call.
r = call()
del r
cpu = time.process_time()
r = call()
print("whole", time.process_time() - cpu, flush=True)
del r
try:
    print("go", flush=True)
    r = call()
    print("returned", flush=True)
    time.sleep(60)
except KeyboardInterrupt:
    pass
print("handled", handled, flush=True)
os._exit(0)
"""

# (name, the share of the call's CPU time spent before the signal)
CASES = [("DoubleArrayIndex.occurrences deep", 0.2), ("DoubleArrayIndex.occurrences many", 0.2)]
CASES += [(name, 0.75) for name in ("DoubleArrayIndex.occurrences many", "StringIndex.occurrences",
                                    "StringIndex.prefix", "DictIndex.prefix")]
CASES += [(name, 0.2) for name in ("id", "in", "ids_of", "lower_bound", "common_prefix", "longest_prefix",
                                   "Overlay.get", "successor", "predecessor", "prefix", "range",
                                   "DictIndex.common_prefix extended", "DictIndex.longest_prefix extended",
                                   "DictIndex.id coded", "DictIndex.prefix_count coded",
                                   "DictIndex.successor coded")]


@pytest.mark.parametrize("name,share", CASES)
def test_sigint_runs_the_handler_soon_in_a_query(in_memory, name, share):
    got = run_signalled(CHILD, [name, in_memory / "deep"], share, 120, poll=0.002, go=True)
    assert got is not None, "the call ended before the signal"
    whole, before, at, _, (said, handled) = got
    assert said == "handled" and handled != "None", "the handler never ran"
    after = float(handled) - at
    assert after < (whole - before) / 2, f"{after:.2f} s of CPU to the handler, the whole call {whole:.2f} s"
