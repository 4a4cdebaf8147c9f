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
interpreter within its call."""

import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

CHILD = r"""
import os, signal, sys, threading, time, zlib
import quorvale._core as core

call, shape, scratch = sys.argv[1:4]
signal.signal(signal.SIGINT, signal.default_int_handler)
keys = ["%016x" % (i * 0x9E3779B97F4A7C15 & (1 << 64) - 1) for i in range(200_000)]
ordered = sorted(keys)
path = os.path.join(scratch, "index")
noise = os.urandom(1 << 16) * 64
if call in ("ids_of", "iterate", "walk", "save", "load"):
    index = core.StringIndex(keys)
    index.save(path)

CALLS = {
    "zlib": lambda: zlib.compress(noise, 9),
    # watched: the work runs on a thread of its own while this one looks
    "build": lambda: core.StringIndex(keys),
    # keys taken from a generator, attached, then watched steps
    "build_to_file": lambda: core.PerfectHashIndex.build_to_file(lambda: (k for k in keys), path),
    # attached throughout, asking the signal handlers as it goes, its keys
    # from a generator (whose code gives the interpreter up now and then)
    "from_sorted": lambda: core.StringIndex.from_sorted(k for k in ordered),
    "ids_of": lambda: index.ids_of(keys),
    "iterate": lambda: list(index),
    "walk": lambda: index.prefix(""),
    "save": lambda: index.save(path + ".saved"),
    "load": lambda: core.StringIndex.load(path),
}

class SlowShutdown:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

slow_shutdown = SlowShutdown()
inside = threading.Event()

def work(f=CALLS[call]):
    while True:
        inside.set()
        f()

worker = threading.Thread(target=work, daemon=shape != "join")
worker.start()
inside.wait()
time.sleep(0.2)
if shape == "interrupt":
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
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


def run_child(tmp_path, call, shape):
    here = tmp_path / f"{call}-{shape}"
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
