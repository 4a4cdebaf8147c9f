"""Signalling a child once it has spent a share of a call's CPU time, so that
a test judges the call by the work it did after the signal, not by a clock."""

import os
import select
import signal
import subprocess
import sys
import time


def cpu_seconds(pid):
    """The CPU time process `pid` has spent so far, every thread's."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def signal_after(p, whole, share, poll=0.005):
    """Sends SIGINT to the child `p` once it has spent `share` of `whole` CPU
    seconds from now. Returns its CPU seconds at the start and at the signal
    and the monotonic time of the signal, or None when the child wrote to its
    stdout (an unbuffered pipe: the call ended) before."""
    start = cpu_seconds(p.pid)
    deadline = time.monotonic() + 600
    while cpu_seconds(p.pid) - start < share * whole:
        assert time.monotonic() < deadline
        if select.select([p.stdout], [], [], poll)[0]:
            return None
    at = cpu_seconds(p.pid)
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    return start, at, sent


def run_signalled(child, args, share, timeout, poll=0.005, go=False):
    """Runs the Python source `child` with `args`: it prints "whole <CPU
    seconds>" after a first, uninterrupted call (and "go", when `go`, before
    the second), and its second call is signalled once it has spent `share`
    of that. Returns None when the second call ended before the signal, else
    (whole, CPU seconds it had spent before the signal, CPU seconds at the
    signal, wall seconds from the signal to its exit, its last line split)."""
    # Unbuffered: a line read leaves the next in the pipe, where select sees it.
    p = subprocess.Popen([sys.executable, "-c", child, *map(str, args)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    try:
        said = p.stdout.readline().decode().split()
        assert said[:1] == ["whole"], p.stderr.read().decode()
        whole = float(said[1])
        if go:
            assert p.stdout.readline().decode().split() == ["go"]
        signalled = signal_after(p, whole, share, poll)
        if signalled is None:
            return None
        start, at, sent = signalled
        out, err = p.communicate(timeout=timeout)
        took = time.monotonic() - sent
        assert p.returncode == 0, err.decode()
        return whole, at - start, at, took, out.decode().split()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
