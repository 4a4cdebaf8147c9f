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
# A signal that meets the build after its last look at it, as the file is
# renamed into place, raises with the new file in place: "late", not a
# build that ignored it.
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
