"""SIGINT and SIGTERM stop a long command: one line "quorvale: interrupted",
status 130 or 143, the command cut short, and nothing left on disk.

Cut short: after the signal the command spends less than half the CPU time
(every thread's) that the same command, run to its end, spends beyond what
this one had spent when signalled. The only deadline is one that nothing but
a hang misses."""

import os
import resource
import signal
import subprocess
import sys
import time

import pytest

from work_signals import cpu_seconds

import quorvale._core as core

from test_cli import QUORVALE

LINES = 10_000_000
# Nothing but a command that ignores the signal takes this long to stop.
STOPS_WITHIN = 60.0

pytestmark = [pytest.mark.big, pytest.mark.interpreter]


@pytest.fixture(scope="module")
def big_keys(tmp_path_factory):
    """10^7 distinct keys in a scrambled order (i times an odd constant
    modulo 2^40, in hex)."""
    path = tmp_path_factory.mktemp("big") / "keys.txt"
    with open(path, "wb") as f:
        step = 1 << 20
        for start in range(0, LINES, step):
            f.write(b"".join(b"%x\n" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(start, min(LINES, start + step))))
    return path


def read_positions(pid, path):
    """The offsets of process `pid`'s descriptors open on the file at
    `path`."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return []
    out = []
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != str(path):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                out.append(int(f.readline().split()[1]))
        except (OSError, ValueError, IndexError):
            continue
    return out


def reading(pid, path):
    """Whether process `pid` has read into the file at `path`."""
    return any(at > 0 for at in read_positions(pid, path))


def read_through(path):
    """A progress test that turns true once a process has read `path` to its
    end, or read into it and let that reader go (the command may hold the
    file open for a later pass): the keys are in, the work on them under
    way."""
    size = os.path.getsize(path)
    seen = []

    def progress(p):
        at = read_positions(p.pid, path)
        if any(a > 0 for a in at):
            seen.append(True)
            return max(at) >= size
        return bool(seen)
    return progress


def open_files(pid):
    out = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                out.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return out


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def defaults():
    # A background job's children inherit SIGINT ignored, and the command
    # keeps a signal its caller ignores.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


WHOLE = {}


def whole_cpu(args, tmp_path_factory):
    """The CPU time of the command run to its end (once for each command)."""
    key = tuple(args)
    if key not in WHOLE:
        cwd = tmp_path_factory.mktemp("whole")
        before = children_cpu()
        r = subprocess.run([QUORVALE] + args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=600)
        assert r.returncode == 0, r.stderr
        WHOLE[key] = children_cpu() - before
    return WHOLE[key]


def stopped(args, cwd, sig, progress):
    """Runs the installed command, sends `sig` once progress(process) says
    the work is under way, and waits: (status, seconds to exit, stderr, CPU
    seconds spent before the signal, and after it)."""
    before = children_cpu()
    p = subprocess.Popen([QUORVALE] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=defaults)
    try:
        deadline = time.monotonic() + 60
        while p.poll() is None and not progress(p) and time.monotonic() < deadline:
            time.sleep(0.005)
        assert p.poll() is None, "finished before the signal"
        at = cpu_seconds(p.pid)
        sent = time.monotonic()
        p.send_signal(sig)
        _, err = p.communicate(timeout=STOPS_WITHIN + 60)
        return p.returncode, time.monotonic() - sent, err, at, children_cpu() - before - at
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def cut_short(args, at, after, tmp_path_factory):
    """Whether a command signalled at `at` CPU seconds spent `after` more
    than half what the same command run to its end spends beyond `at`."""
    whole = whole_cpu(args, tmp_path_factory)
    assert after < (whole - at) / 2, f"{after:.2f} s of CPU after the signal at {at:.2f} s, of {whole:.2f} s in all"


STREAMED = [
    (["--index", "compact"], signal.SIGINT),
    (["--index", "closed"], signal.SIGTERM),
    (["--index", "perfect"], signal.SIGINT),
    (["--index", "string"], signal.SIGTERM),
    (["--index", "dict"], signal.SIGINT),
    ([], signal.SIGINT),  # auto: the plan reads the keys, then the build
]
# (arguments, signal, when): builds stopped while they read the keys and
# once the keys are in (sorting, hashing, building), over an old output,
# streamed and in memory.
BUILDS = [(args + ["--stream", "always"], sig, when) for args, sig in STREAMED for when in ("reading", "read through")]
BUILDS += [(args + ["--stream", "never"], sig, "read through") for args, sig in STREAMED]
BUILDS += [(["--index", "string", "--stream", "never"], signal.SIGINT, "reading"),
           (["--index", "perfect", "--stream", "never"], signal.SIGTERM, "reading"),
           (["--stream", "never"], signal.SIGTERM, "reading")]  # auto: one read for the plan and the build


@pytest.mark.parametrize("args, sig, when", BUILDS,
                         ids=lambda c: "-".join(c) if isinstance(c, list) else getattr(c, "name", c))
def test_a_signal_stops_a_build(tmp_path, tmp_path_factory, big_keys, args, sig, when):
    old_output = when == "read through"
    if old_output:
        (tmp_path / "o.idx").write_bytes(b"old")
    before = sorted(os.listdir(tmp_path))
    progress = read_through(big_keys) if when == "read through" else lambda p: reading(p.pid, big_keys)
    command = ["build", str(big_keys), "o.idx", *args]
    status, took, err, at, after = stopped(command, tmp_path, sig, progress)
    assert (status, err) == (128 + sig, b"quorvale: interrupted\n")
    assert took < STOPS_WITHIN
    cut_short(command, at, after, tmp_path_factory)
    assert sorted(os.listdir(tmp_path)) == before
    if old_output:
        assert (tmp_path / "o.idx").read_bytes() == b"old"


def test_a_signal_stops_plan_and_dump(tmp_path, tmp_path_factory, big_keys):
    command = ["plan", str(big_keys)]
    status, took, err, at, after = stopped(command, tmp_path, signal.SIGINT, lambda p: reading(p.pid, big_keys))
    assert (status, err) == (130, b"quorvale: interrupted\n") and took < STOPS_WITHIN
    cut_short(command, at, after, tmp_path_factory)
    assert os.listdir(tmp_path) == [] and sorted(os.listdir(big_keys.parent)) == ["keys.txt"]

    # The dump blocks on a pipe nobody reads after the first line; the
    # signal ends the blocked write and the dump.
    core.StringIndex([f"key-{i:08}" for i in range(1_000_000)]).save(str(tmp_path / "x.idx"))
    status, took, err, _, _ = stopped(["dump", "x.idx"], tmp_path, signal.SIGTERM, lambda p: p.stdout.readline())
    assert (status, err) == (143, b"quorvale: interrupted\n") and took < STOPS_WITHIN


def test_a_signal_stops_the_dump_between_keys(tmp_path, tmp_path_factory):
    """The dump's walk down to a key 10^8 bytes deep gives no key for about a
    second: it asks as it goes, not only at the keys it writes. (Not the
    last key: the verified open walks down to that one.)"""
    path = tmp_path_factory.mktemp("deep") / "deep.idx"
    core.StringIndex(["a", "b" + "t" * 100_000_000, "c"]).save(str(path))
    read = read_through(path)

    def walking(p):
        if not read(p):
            return False
        time.sleep(0.2)  # past the checksum, down the path
        return True

    command = ["dump", str(path)]
    status, took, err, at, after = stopped(command, tmp_path, signal.SIGINT, walking)
    assert (status, err) == (130, b"quorvale: interrupted\n") and took < STOPS_WITHIN
    cut_short(command, at, after, tmp_path_factory)


PROGRAM = r"""
import os, signal, sys, threading, time
import quorvale._core as core
sys.path.insert(0, sys.argv[3])
from test_cli_signals import reading

keys, out = sys.argv[1], sys.argv[2]
seen = []
if sys.argv[4] == "own":
    signal.signal(signal.SIGINT, lambda s, f: seen.append(s))
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's children inherit it ignored

def interrupt():
    while not reading(os.getpid(), keys):
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt).start()
status = core._cli(["build", keys, out, "--index", "dict", "--stream", "always"])
print(status, seen, os.path.exists(out), flush=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(1)
except KeyboardInterrupt:
    seen.append("KeyboardInterrupt")
print(seen, flush=True)
"""


@pytest.mark.parametrize("handler", ["own", "default"])
def test_the_callers_handler_is_back_after_the_call(tmp_path, big_keys, handler):
    """From a Python program: the signal stops `_cli` (status 130, no
    exception), and the program's own SIGINT handler is back afterwards."""
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, "-c", PROGRAM, str(big_keys), str(tmp_path / "o.idx"), here, handler],
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    after = [2] if handler == "own" else ["KeyboardInterrupt"]
    assert r.stdout.decode().splitlines() == ["130 [] False", str(after)]
    assert r.stderr == b"quorvale: interrupted\n"
    assert os.listdir(tmp_path) == []
