"""Ctrl-C during a Python build over a list: the call raises
KeyboardInterrupt while the build runs, cut short, the file a
`build_to_file` was writing is still the old one byte for byte, and nothing
is left beside it; a handler runs once a signal.

Each build runs in a child process (a thread of the child could not signal
it: the key loops hold the interpreter) that first makes the whole call
uninterrupted, then again, signalled once it has spent a fifth of the whole
call's CPU time. A call that ignored the signal (which then raises at the
next bytecode) would spend the rest too: the test asserts it spent less than
half of that. How soon the call answers is measured by
bench/interrupt_bench.py; here the only deadline is one that nothing but a
hang misses."""

import os
import subprocess
import sys

import pytest

from work_signals import run_signalled

pytestmark = pytest.mark.interpreter

# Enough keys that the whole call takes seconds of CPU time, beside which an
# answer is short; fewer are tried again with twice as many, up to the most
# (the double array holds fewer of these keys: each takes slots of its own).
KEYS = 2_000_000
MOST_KEYS = 16_000_000
MOST_KEYS_OF = {"DoubleArrayIndex": 1_000_000}
WHOLE_CPU = 2.0
# The signal comes once the call has spent this share of the whole call's
# CPU time.
SIGNAL_AT = 0.2
# Nothing but a build that ignores the signal takes this long to answer it.
ANSWERS_WITHIN = 30.0

CHILD = r"""
import os, signal, sys, time
import quorvale._core as core

signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's children inherit it ignored
name, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(n)]
BUILDS = {
    "PerfectHashIndex": lambda out: core.PerfectHashIndex(keys),
    "ClosedHashIndex": lambda out: core.ClosedHashIndex(keys),
    "CompactHashIndex": lambda out: core.CompactHashIndex(keys),
    "DictIndex": lambda out: core.DictIndex(keys),
    "StringIndex": lambda out: core.StringIndex(keys),
    "DoubleArrayIndex": lambda out: core.DoubleArrayIndex(keys),
    "PerfectHashIndex.build_to_file": lambda out: core.PerfectHashIndex.build_to_file(lambda: keys, out),
    "CompactHashIndex.build_to_file": lambda out: core.CompactHashIndex.build_to_file(keys, out),
    "DictIndex.build_to_file": lambda out: core.DictIndex.build_to_file(keys, out),
    "StringIndex.build_to_file": lambda out: core.StringIndex.build_to_file(keys, out),
}
whole = out + ".whole"
cpu = time.process_time()
BUILDS[name](whole)
print("whole", time.process_time() - cpu, flush=True)
if os.path.exists(whole):
    os.unlink(whole)
ended = "returned"
try:
    BUILDS[name](out)
    print("returned", flush=True)  # before the signal
    time.sleep(60)
except KeyboardInterrupt:
    ended = "raised"
    cpu = time.process_time()
with open(out, "rb") as f:
    print(ended, cpu, f.read() == b"old index", flush=True)
os._exit(0)
"""

BUILDS = ["PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "DictIndex", "StringIndex", "DoubleArrayIndex",
          "PerfectHashIndex.build_to_file", "CompactHashIndex.build_to_file", "DictIndex.build_to_file",
          "StringIndex.build_to_file"]


def interrupted(tmp_path, name, keys):
    """Runs the build over `keys` keys in a child, uninterrupted and then
    signalled (above): None when the second call ended before the signal,
    else (how the call ended, whether the old file is intact, the whole
    call's CPU seconds, those the call spent before the signal and after
    it, the wall seconds from the signal to the child's exit)."""
    got = run_signalled(CHILD, [name, keys, tmp_path / "o.idx"], SIGNAL_AT, ANSWERS_WITHIN + 60)
    if got is None:
        return None
    whole, before, at, took, (ended, cpu, kept) = got
    return ended, kept == "True", whole, before, float(cpu) - at, took


@pytest.mark.parametrize("name", BUILDS)
def test_sigint_cuts_a_build_short_and_keeps_the_old_file(tmp_path, name):
    most = MOST_KEYS_OF.get(name, MOST_KEYS)
    keys = min(KEYS, most)
    while True:
        (tmp_path / "o.idx").write_bytes(b"old index")
        got = interrupted(tmp_path, name, keys)
        if keys >= most or (got is not None and got[2] >= WHOLE_CPU):
            break
        keys = min(2 * keys, most)
    if got is None:
        pytest.skip(f"{keys} keys are built before the signal")
    ended, kept, whole, before, after, took = got
    assert ended == "raised"
    assert after < (whole - before) / 2, f"{after:.2f} s of CPU after the signal, the whole call {whole:.2f} s"
    assert took < ANSWERS_WITHIN
    assert kept and os.listdir(tmp_path) == ["o.idx"]


ONCE_CHILD = r"""
import os, random, signal, sys, threading, time
import quorvale._core as core

n, trials = int(sys.argv[1]), int(sys.argv[2])
keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(n)]
calls = []


def handler(signum, frame):
    # Raises once a trial, so a second run is counted and raises nothing.
    calls.append(signum)
    if len(calls) == 1:
        raise KeyboardInterrupt


lengths = []
for _ in range(3):
    start = time.monotonic()
    core.PerfectHashIndex(keys)
    lengths.append(time.monotonic() - start)
took = sorted(lengths)[1]
signal.signal(signal.SIGINT, handler)
rng = random.Random(54)
counts = []
for _ in range(trials):
    calls.clear()
    # From half the build's length to a little past its end: some signals
    # meet the build after its last look at them.
    killer = threading.Timer(took * rng.uniform(0.5, 1.1), os.kill, (os.getpid(), signal.SIGINT))
    try:
        killer.start()
        core.PerfectHashIndex(keys)
        killer.join()
        time.sleep(0.03)
    except KeyboardInterrupt:
        pass
    killer.join()
    time.sleep(0.03)
    counts.append(len(calls))
print(counts)
"""


def test_a_signal_at_the_end_of_a_build_runs_the_handler_once():
    """A handler that raises KeyboardInterrupt, signalled around the end of
    a build again and again: it runs once a signal, whether the build
    stopped, stood past its last look at the signal, or ended first."""
    r = subprocess.run([sys.executable, "-c", ONCE_CHILD, "400000", "150"], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    counts = eval(r.stdout)
    assert counts == [1] * len(counts)


WATCHED_CHILD = r"""
import os, signal, sys, threading, time
import quorvale._core as core

build = getattr(core, sys.argv[1])
keys = ["%08x" % (i * 0x9E3779B1 & 0xFFFFFFFF) + "x" * 8184 for i in range(int(sys.argv[2]))]
start = time.monotonic()
build(keys)
took = time.monotonic() - start
ran = []
signal.signal(signal.SIGINT, lambda signum, frame: ran.append(time.monotonic()))
killer = threading.Timer(took / 5, os.kill, (os.getpid(), signal.SIGINT))
start = time.monotonic()
killer.start()
build(keys)
returned = time.monotonic()
killer.join()
time.sleep(0.05)
print(ran[0] - start, returned - start)
"""


@pytest.mark.parametrize("name", ["StringIndex", "DictIndex"])
def test_a_build_over_few_long_keys_runs_the_handlers_while_it_works(name):
    """2,000 keys of 8 KiB (16 MB), far fewer keys than a build is watched
    from by count: a handler that does not raise runs while the build works,
    not once it has returned."""
    r = subprocess.run([sys.executable, "-c", WATCHED_CHILD, name, "2000"], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    ran, returned = map(float, r.stdout.split())
    assert ran < returned / 2


THREADS_CHILD = r"""
import os, sys
import quorvale._core as core

n, length = int(sys.argv[1]), int(sys.argv[2])
keys = ["%0*x" % (length, i * 0x9E3779B97F4A7C15 & (1 << 4 * length) - 1) for i in range(n)]
before = len(os.listdir("/proc/self/task"))
core.StringIndex(keys)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.parametrize("n,length,watched", [(30_000, 10, False), (1_000, 300, True)])
def test_a_build_is_watched_by_its_count_and_its_long_keys(n, length, watched):
    """A build that ends in milliseconds runs in place, however many bytes
    its short keys add up to (300 kB of 10-byte keys here): a thread of its
    own would cost it more than it takes. Fewer but long keys, as many bytes
    beyond their first few, get the thread that watches for signals (which
    stays, parked, for the next build)."""
    r = subprocess.run([sys.executable, "-c", THREADS_CHILD, str(n), str(length)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == (1 if watched else 0)


FORK_CHILD = r"""
import os, warnings
import quorvale._core as core

warnings.simplefilter("ignore", DeprecationWarning)  # forking a process that has threads
keys = ["k%d" % i for i in range(40_000)]
core.StringIndex(keys)  # the parent's watch thread, parked
pid = os.fork()
if pid == 0:
    os._exit(len(core.StringIndex(keys)) == len(keys))
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), len(core.StringIndex(keys)))
"""


def test_a_forked_child_builds_watched():
    """The threads that wait to run watched builds are not in a forked child:
    its builds start their own."""
    r = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout.split(), r.stderr) == (0, ["1", "40000"], "")


SORTED_CHILD = r"""
import os, signal, sys, time
import quorvale._core as core

signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's children inherit it ignored
name, count, length, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
# Unrelated bytes after a distinct head: no key shares a suffix with another.
keys = sorted("%08d" % i + os.urandom(length // 2 - 4).hex() for i in range(count))
BUILDS = {
    "from_sorted": lambda out: core.StringIndex.from_sorted(iter(keys)),
    "build_sorted_to_file": lambda out: core.StringIndex.build_sorted_to_file(iter(keys), out),
}
cpu = time.process_time()
BUILDS[name](out + ".whole")
print("whole", time.process_time() - cpu, flush=True)
if os.path.exists(out + ".whole"):
    os.unlink(out + ".whole")
ended = "returned"
try:
    BUILDS[name](out)
    print("returned", flush=True)
    time.sleep(60)
except KeyboardInterrupt:
    ended = "raised"
    cpu = time.process_time()
with open(out, "rb") as f:
    print(ended, cpu, f.read() == b"old index", flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("name", ["from_sorted", "build_sorted_to_file"])
@pytest.mark.parametrize("count,length", [(24, 1 << 20), (3000, 8192)])
def test_sigint_cuts_a_sorted_build_of_few_long_keys_short(tmp_path, name, count, length):
    """Fewer keys than the key loops look at the signals by count, each
    long: the build is charged by their bytes and answers while it works,
    and an interrupted file build leaves the old file alone."""
    out = tmp_path / "o.idx"
    out.write_bytes(b"old index")
    got = run_signalled(SORTED_CHILD, [name, count, length, out], SIGNAL_AT, ANSWERS_WITHIN + 60)
    assert got is not None, "the build ended before the signal"
    whole, before, at, _, (ended, cpu, kept) = got
    assert ended == "raised"
    assert float(cpu) - at < (whole - before) / 2, f"{float(cpu) - at:.2f} s of CPU after the signal, the whole call {whole:.2f} s"
    assert kept == "True" and os.listdir(tmp_path) == ["o.idx"]
