"""Signalling a child once it has spent a share of a call's CPU time, so that
a test judges the call by the work it did after the signal, not by a clock."""

import os
import select
import signal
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
