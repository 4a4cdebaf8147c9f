"""Ctrl-C during a Python build over a list: the call raises
KeyboardInterrupt while the build runs, the file a `build_to_file` was
writing is still the old one byte for byte, and nothing is left beside it.

Each build runs in a child process that the test signals 0.3 s into the call
(a thread of the child could not: the key loops hold the interpreter). How
soon the call answers is measured by bench/interrupt_bench.py; here only a
deadline that nothing but a hang misses is asserted."""

import os
import signal
import subprocess
import sys
import time

import pytest

# Enough keys that every build still runs 0.3 s in on a slow machine; a
# build that finishes first is tried again with twice as many, up to the
# most (the double array holds fewer of these keys: each takes slots of
# its own).
KEYS = 2_000_000
MOST_KEYS = 16_000_000
MOST_KEYS_OF = {"DoubleArrayIndex": 1_000_000}
# Nothing but a build that ignores the signal takes this long to answer it.
ANSWERS_WITHIN = 30.0

CHILD = r"""
import sys, time
import quorvale._core as core

name, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(n)]
BUILDS = {
    "PerfectHashIndex": lambda: core.PerfectHashIndex(keys),
    "ClosedHashIndex": lambda: core.ClosedHashIndex(keys),
    "CompactHashIndex": lambda: core.CompactHashIndex(keys),
    "DictIndex": lambda: core.DictIndex(keys),
    "StringIndex": lambda: core.StringIndex(keys),
    "DoubleArrayIndex": lambda: core.DoubleArrayIndex(keys),
    "PerfectHashIndex.build_to_file": lambda: core.PerfectHashIndex.build_to_file(lambda: keys, out),
    "CompactHashIndex.build_to_file": lambda: core.CompactHashIndex.build_to_file(keys, out),
    "DictIndex.build_to_file": lambda: core.DictIndex.build_to_file(keys, out),
    "StringIndex.build_to_file": lambda: core.StringIndex.build_to_file(keys, out),
}
print("go", flush=True)
returned = None
try:
    BUILDS[name]()
    returned = time.monotonic()
    time.sleep(60)  # the signal is on its way
except KeyboardInterrupt:
    pass
# A signal that lands after the build's last look at it, as the file is
# renamed into place, lets the call succeed and comes at a later bytecode:
# "late", not a build that ignored it.
if returned is not None:
    print("finished", returned, flush=True)
else:
    with open(out, "rb") as f:
        print("interrupted" if f.read() == b"old index" else "late", flush=True)
"""

BUILDS = ["PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "DictIndex", "StringIndex", "DoubleArrayIndex",
          "PerfectHashIndex.build_to_file", "CompactHashIndex.build_to_file", "DictIndex.build_to_file",
          "StringIndex.build_to_file"]


def interrupted(tmp_path, name, keys):
    """Runs the build over `keys` keys in a child and signals it 0.3 s into
    the call: "interrupted", "finished" (before the signal) or "late" (the
    signal met the build's last step, or the build ignored it: tried again
    with more keys, a build that ignores signals is late at every size), and
    the seconds from the signal to the child's exit."""
    p = subprocess.Popen([sys.executable, "-c", CHILD, name, str(keys), str(tmp_path / "o.idx")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "go\n", p.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=ANSWERS_WITHIN + 60)
        assert p.returncode == 0, err
        said = out.split()
        if said[0] == "finished" and float(said[1]) >= sent:
            return "late", time.monotonic() - sent
        return said[0], time.monotonic() - sent
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.parametrize("name", BUILDS)
def test_sigint_stops_a_build_and_keeps_the_old_file(tmp_path, name):
    most = MOST_KEYS_OF.get(name, MOST_KEYS)
    keys = min(KEYS, most)
    while True:
        (tmp_path / "o.idx").write_bytes(b"old index")
        said, took = interrupted(tmp_path, name, keys)
        if said not in ("finished", "late") or keys >= most:
            break
        keys = min(2 * keys, most)
    if said == "finished":
        pytest.skip(f"{keys} keys are built before the signal")
    assert said == "interrupted"
    assert took < ANSWERS_WITHIN
    assert os.listdir(tmp_path) == ["o.idx"]
    assert (tmp_path / "o.idx").read_bytes() == b"old index"
