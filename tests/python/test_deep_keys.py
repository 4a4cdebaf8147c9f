"""Walks down deep keys: memory in proportion to the key's bytes, and Ctrl-C
stops them wherever they are."""

import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import references

pytestmark = pytest.mark.interpreter

HWM = """
def hwm():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
"""


def test_a_deep_key_costs_memory_of_its_bytes(tmp_path):
    """One key of 3,000,000 bytes. Its build holds under 6 bytes a key byte
    (it held 94, then 27 while each level of its path took 24 bytes), and a
    load plus every walk that goes down it stays within 8x the blob + 50 MB
    (each level of depth cost a walk over 100 bytes)."""
    n = 3_000_000
    path = tmp_path / "deep.bix"
    build = HWM + textwrap.dedent(f"""
        from quorvale._core import StringIndex
        key = "x" * {n}
        before = hwm()
        StringIndex([key]).save({str(path)!r})
        print(hwm() - before)
    """)
    out = subprocess.run([sys.executable, "-c", build], capture_output=True, text=True, check=True).stdout
    assert int(out) < 6 * n
    size = path.stat().st_size
    walks = HWM + textwrap.dedent(f"""
        from quorvale._core import Overlay, StringIndex
        key = "x" * {n}
        x = StringIndex.load_untrusted({str(path)!r})
        assert next(iter(x)) == (key, 0)
        assert x.prefix("", limit=1) == x.range("", "y", limit=1) == x.subsequence("x", limit=1) == [(key, 0)]
        assert x.successor("") == x.predecessor("y") == (key, 0)
        assert Overlay(x).keys() == [key]
        print(hwm())
    """)
    out = subprocess.run([sys.executable, "-c", walks], capture_output=True, text=True, check=True).stdout
    assert int(out) <= 8 * size + 50 * 10**6


LONG_KEYS = {"StringIndex": "StringIndex.from_sorted(keys())", "DictIndex": "DictIndex(keys())"}


@pytest.mark.parametrize("kind", LONG_KEYS)
def test_an_iterator_reads_ahead_by_bytes(kind, tmp_path):
    """1,100 keys of 100,000 characters sharing a prefix (a blob of about
    100 KB): the first item costs a refill of about 1 MiB of keys, not of
    1,024 keys (+98 MiB), and the pairs stay those of the index."""
    path = tmp_path / "long.bin"
    keys = 'def keys():\n    return ("p" * 99_996 + "%04d" % i for i in range(1100))\n'
    build = keys + f"from quorvale._core import DictIndex, StringIndex\n{LONG_KEYS[kind]}.save({str(path)!r})"
    subprocess.run([sys.executable, "-c", build], check=True)
    # Measured in a fresh interpreter: the build's peak is not the first item's.
    code = HWM + keys + textwrap.dedent(f"""
        from quorvale._core import {kind}
        x = {kind}.load({str(path)!r})
        before = hwm()
        assert next(iter(x)) == ("p" * 99_996 + "0000", 0)
        print(hwm() - before)
        assert list(x) == [(k, i) for i, k in enumerate(keys())]
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert int(out) < 8 * path.stat().st_size + 16 * 2**20


def dead_end_blob(depth):
    """A "BIX4" blob of `depth` nodes of two transitions (a and b, both to the
    node below) over a node that is not final and has no transition: 2^depth
    paths, and none spells a key (only a trusted open takes it)."""
    nodes = bytearray([0, 0, 0])  # pack byte, count byte 0, state byte: no transition
    below = 16 + 2
    for _ in range(depth):
        delta = 16 + len(nodes) - below
        # Outputs of b then a, their deltas, the inputs, the pack byte, the
        # state byte (two transitions).
        nodes += struct.pack("<QQBB", 0, 0, delta, delta) + b"ba" + bytes([0x18, 0x02])
        below = 16 + len(nodes) - 1
    return b"BIX4" + references.load("fst_crc32c").fst(bytes(nodes), 1, below)


WALKS = {
    "successor": "x.successor('')",
    "predecessor": "x.predecessor('b')",
}


@pytest.mark.parametrize("walk", WALKS)
def test_ctrl_c_stops_an_attached_walk_that_finds_no_key(walk, tmp_path):
    """The neighbours run attached: their walks run the signal handlers as
    they go, however long they go without a key."""
    path = tmp_path / "x.bin"
    path.write_bytes(dead_end_blob(40))
    code = textwrap.dedent(f"""
        from quorvale._core import StringIndex
        x = StringIndex.load_mmap({str(path)!r})
        print("walking", flush=True)
        try:
            {WALKS[walk]}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert p.stdout.readline() == "walking\n", p.stderr.read()
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # A deadline only a hang misses: a loaded machine may be slow to
        # answer, and bench/crafted_loads_bench.py measures how slow.
        assert p.wait(timeout=30) == 0, p.stderr.read()
        assert p.stdout.read() == "interrupted\n"
    finally:
        p.kill()
        p.wait()


def test_iteration_ends_at_a_path_that_spells_no_key(tmp_path):
    """The iterator walks keys, not paths: the first dead end ends it."""
    path = tmp_path / "x.bin"
    path.write_bytes(dead_end_blob(40))
    code = textwrap.dedent(f"""
        from quorvale._core import StringIndex
        x = StringIndex.load_mmap({str(path)!r})
        for _ in range(2):
            try:
                next(iter(x))
            except ValueError as e:
                print(e)
    """)
    # A deadline only a walk through the 2^40 paths misses.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout == "format error: fst node leads to no key\n" * 2
