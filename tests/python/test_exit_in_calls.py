"""The interpreter ends while another thread is inside a long call: the
process exits with the interpreter's own status, as it does when that thread
is inside zlib.compress, and never aborts or crashes.

CPython ends a thread that takes the interpreter back once the shutdown has
begun (pthread_exit, a forced unwind through every frame of the call), and
it may do so at any of the call's returns to the interpreter: the end of
detached work, a look at the signals in a long walk or build, a key taken
from a Python iterable. Each case runs in a child whose worker thread calls
one long call over and over: a daemon thread when the main thread returns,
or after Ctrl-C ends the main thread, and a non-daemon thread when Ctrl-C
cuts the main thread's join and then the interpreter's own wait for that
thread (Ctrl-C pressed again and again). An object of the main module sleeps as the shutdown clears it,
keeping the shutdown open long enough for the worker to come back to the
interpreter within its call.

Without that object the shutdown runs its last collection while the worker
may still be inside the call: a daemon thread whose call runs a Python
generator (the keys of a build) when the main thread ends by sys.exit, an
uncaught Ctrl-C or a return. CPython ends that thread inside the generator's
code, and the frames of the call that it unwinds release nothing: the
thread does not hold the interpreter (on 3.11 the interpreter's current
state is whichever thread's holds it, not this one's). Each such shape runs
many times, for the end races a collection on the main thread, and every run
must end as the standard library's C code eating a generator ends."""

import os
import signal
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

pytestmark = pytest.mark.interpreter

CHILD = r"""
import os, signal, sys, threading, time, zlib
import quorvale._core as core

# The shapes of the first kind keep the shutdown open (see SlowShutdown).
OPEN = ("end", "interrupt", "join")

call, shape, scratch = sys.argv[1:4]
signal.signal(signal.SIGINT, signal.default_int_handler)
keys = ["%016x" % (i * 0x9E3779B97F4A7C15 & (1 << 64) - 1) for i in range(200_000 if shape in OPEN else 50_000)]
ordered = sorted(keys)
path = os.path.join(scratch, "index")
noise = os.urandom(1 << 16) * 64
if call in ("ids_of", "iterate", "walk", "save", "load"):
    index = core.StringIndex(keys)
    index.save(path)

CALLS = {
    "zlib": lambda: zlib.compress(noise, 9),
    # the standard library's C code eating a generator
    "zlib_generator": lambda: zlib.compress(b"".join(k.encode() for k in taken(keys))),
    # watched: the work runs on a thread of its own while this one looks
    "build": lambda: core.StringIndex(keys),
    # keys taken from a generator, attached, then watched steps
    "build_to_file": lambda: core.PerfectHashIndex.build_to_file(lambda: taken(keys), path),
    # attached throughout, asking the signal handlers as it goes, its keys
    # from a generator (whose code gives the interpreter up now and then)
    "from_sorted": lambda: core.StringIndex.from_sorted(taken(ordered)),
    "compact_build_to_file": lambda: core.CompactHashIndex.build_to_file(taken(keys), path),
    "build_from_generator": lambda: core.StringIndex(taken(keys)),
    "ids_of": lambda: index.ids_of(keys),
    "iterate": lambda: list(index),
    "walk": lambda: index.prefix(""),
    "save": lambda: index.save(path + ".saved"),
    "load": lambda: core.StringIndex.load(path),
}

class SlowShutdown:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

if shape in OPEN:
    slow_shutdown = SlowShutdown()
inside = threading.Event()

def taken(keys):
    # Where nothing keeps the shutdown open, the main thread ends as soon as
    # the worker is inside the call, in the generator's code.
    for i, key in enumerate(keys):
        if i == 1000:
            inside.set()
        yield key

def work(f=CALLS[call]):
    while True:
        if shape in OPEN:
            inside.set()
        f()

worker = threading.Thread(target=work, daemon=shape != "join")
worker.start()
inside.wait()
if shape in OPEN:
    time.sleep(0.2)
if shape in ("interrupt", "ctrl-c"):
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
elif shape == "sys.exit":
    sys.exit(3)
elif shape == "join":
    def press():  # again and again, as a user does: the join below, then the shutdown's wait
        while True:
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=press, daemon=True).start()
    worker.join()
"""

CALLS = ["build", "build_to_file", "from_sorted", "ids_of", "iterate", "walk", "save", "load"]
SHAPES = ["end", "interrupt", "join"]
FATAL = ("FATAL", "terminate called", "Fatal Python error")


def run_child(tmp_path, call, shape, run=0):
    here = tmp_path / f"{call}-{shape}-{run}"
    here.mkdir()
    p = subprocess.run([sys.executable, "-c", CHILD, call, shape, str(here)], capture_output=True, text=True,
                       timeout=120, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    return p.returncode, p.stderr


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The exit of each shape with zlib.compress in the thread."""
    tmp = tmp_path_factory.mktemp("zlib")
    return {shape: run_child(tmp, "zlib", shape)[0] for shape in SHAPES}


@pytest.mark.parametrize("call", CALLS)
def test_the_interpreter_ends_during_a_call(tmp_path, reference, call):
    with ThreadPoolExecutor(len(SHAPES)) as pool:
        ran = dict(zip(SHAPES, pool.map(lambda shape: run_child(tmp_path, call, shape), SHAPES)))
    wrong = [(shape, status, err[-2000:]) for shape, (status, err) in ran.items()
             if status != reference[shape] or any(fatal in err for fatal in FATAL)]
    assert not wrong


# The ends of the main thread with nothing keeping the shutdown open, and the
# calls whose work runs a Python generator's code (their keys'): each pair
# many times over, for the thread's end races the shutdown's last collection.
ENDS = ["sys.exit", "ctrl-c", "return"]
GENERATOR_CALLS = ["build_to_file", "compact_build_to_file", "from_sorted", "build_from_generator"]
RUNS = 20


def run_many(tmp_path, call):
    """The statuses and the fatal errors of RUNS runs of each end."""
    runs = [(shape, run) for shape in ENDS for run in range(RUNS)]
    with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        ran = pool.map(lambda r: (r[0], run_child(tmp_path, call, *r)), runs)
    statuses = {shape: [] for shape in ENDS}
    fatal = []
    for shape, (status, err) in ran:
        statuses[shape].append(status)
        if any(f in err for f in FATAL):
            fatal.append((shape, err[-2000:]))
    return statuses, fatal


@pytest.fixture(scope="module")
def generator_reference(tmp_path_factory):
    """The one exit of each end with the standard library's C code eating a
    generator in the thread."""
    statuses, fatal = run_many(tmp_path_factory.mktemp("zlib"), "zlib_generator")
    assert not fatal
    assert all(len(set(s)) == 1 for s in statuses.values()), statuses
    return {shape: s[0] for shape, s in statuses.items()}


@pytest.mark.parametrize("call", GENERATOR_CALLS)
def test_the_interpreter_ends_while_a_call_runs_a_generator(tmp_path, generator_reference, call):
    statuses, fatal = run_many(tmp_path, call)
    wrong = {shape: dict(Counter(s for s in ss if s != generator_reference[shape])) for shape, ss in statuses.items()}
    assert not any(wrong.values()) and not fatal, (
        f"of {RUNS} runs of each end, these exits (status: runs) differ from {generator_reference}: {wrong}; "
        f"{fatal[:2]}")
