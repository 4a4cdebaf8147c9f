"""How soon a build over a list answers SIGINT.

Usage: .venv/bin/python bench/interrupt_bench.py [--keys N] [--file-keys N] [--after S] [--only NAMES] [--cli] [--long]

Each build runs in a fresh process over a list of N distinct generated keys
(10^7 for the constructors, 5*10^6 for `build_to_file`; the double array
takes 10^6: more of these keys need more slots than it has), and this
process sends it SIGINT S seconds (0.3) into the call. Printed per build:
how long the call took, how long it went on after the signal (the
response), and whether the old file is still byte for byte what it was
with nothing beside it. A build that ends before the signal is reported as
such (raise N), and one that went on to its end after the signal as "not
answered".

`--long`: the constructors over 32,767 and 32,768 keys of 8 KiB (256 MiB),
fewer keys than a build is watched from by count.

`--cli`: the command line's in-memory road (`--stream never`) of every kind
and auto over a keys file of N lines, signalled once the file has been read
through (the build under way): the time from the signal to the exit, and
the exit status.

No peer: the figure is absolute. Other work on the machine lengthens every
figure; the load is printed beside them.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import os, signal, sys, time
import quorvale._core as core

signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's children inherit it ignored
name, n, after, out, length = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5])
if length:
    keys = ["%08x" % (i * 0x9E3779B1 & 0xFFFFFFFF) + "x" * (length - 8) for i in range(n)]
else:
    keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range(n)]
with open(out, "wb") as f:
    f.write(b"old")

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
# The parent sends the signal: a thread of this process would wait for the
# interpreter while a C loop holds it.
print("go", time.monotonic(), flush=True)
try:
    BUILDS[name]()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
end = time.monotonic()
try:
    time.sleep(after + 1)  # a signal still to come after a finished build
except KeyboardInterrupt:
    pass
kept = open(out, "rb").read() == b"old" and os.listdir(os.path.dirname(out)) == [os.path.basename(out)]
print(outcome, end, kept, flush=True)
"""

NAMES = ["PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "DictIndex", "StringIndex", "DoubleArrayIndex",
         "PerfectHashIndex.build_to_file", "CompactHashIndex.build_to_file", "DictIndex.build_to_file",
         "StringIndex.build_to_file"]


def load():
    return os.getloadavg()[0]


def python_builds(args):
    print(f"{'build':34} {'keys':>9} {'outcome':>12} {'call s':>8} {'response s':>11} {'old file kept':>14} {'load':>6}")
    cases = []
    for name in args.only or NAMES:
        n = args.file_keys if name.endswith("build_to_file") else args.keys
        if name == "DoubleArrayIndex":
            n = min(n, 1_000_000)
        cases.append((name, n, 0))
    if args.long:
        cases = [(name, n, 8192) for name in args.only or ["StringIndex", "DictIndex", "PerfectHashIndex"]
                 for n in (32_767, 32_768)]
    for name, n, length in cases:
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "o.idx")
            p = subprocess.Popen([sys.executable, "-c", CHILD, name, str(n), str(args.after), out, str(length)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = p.stdout.readline().split()
            if line and line[0] == "go":
                time.sleep(args.after)
                sent = time.monotonic()
                p.send_signal(signal.SIGINT)
            out_text, err = p.communicate(timeout=600)
            if p.returncode != 0 or not line:
                print(f"{name:34} failed: {err.strip()[-300:]}")
                continue
            outcome, end, kept = out_text.split()
            start = float(line[1])
            if outcome == "finished" and float(end) > sent:
                outcome = "not answered"
            if length:
                name = f"{name}, keys of {length} B"
            print(f"{name:34} {n:>9} {outcome:>12} {float(end) - start:>8.3f} {float(end) - sent:>11.3f} {kept:>14} "
                  f"{load():>6.1f}")


def read_through(pid, path):
    """Whether process `pid` holds `path` open (its keys are being read)."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def default_sigint():
    # A background job's children inherit SIGINT ignored, and the command
    # keeps a signal its caller ignores.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def cli_builds(args):
    quorvale = os.path.join(os.path.dirname(sys.executable), "quorvale")
    with tempfile.TemporaryDirectory() as d:
        keys = os.path.join(d, "keys.txt")
        with open(keys, "wb") as f:
            step = 1 << 20
            for start in range(0, args.keys, step):
                f.write(b"".join(b"%x\n" % (i * 0x9E3779B97F & 0xFFFFFFFFFF)
                                 for i in range(start, min(args.keys, start + step))))
        print(f"{'command line, --stream never':34} {'lines':>9} {'status':>7} {'exit after signal s':>20} {'load':>6}")
        for kind in ["compact", "closed", "perfect", "string", "dict", "auto"]:
            extra = [] if kind == "auto" else ["--index", kind]
            out = os.path.join(d, "o.idx")
            p = subprocess.Popen([quorvale, "build", keys, out, "--stream", "never", *extra],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=default_sigint)
            seen = False
            while p.poll() is None:
                held = read_through(p.pid, keys)
                if seen and not held:
                    break
                seen |= held
                time.sleep(0.005)
            if p.poll() is not None:
                print(f"{kind:34} finished before the signal")
                continue
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=600)
            print(f"{kind:34} {args.keys:>9} {p.returncode:>7} {time.monotonic() - sent:>20.3f} {load():>6.1f}")
            if os.path.exists(out):
                os.unlink(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keys", type=int, default=10_000_000)
    ap.add_argument("--file-keys", type=int, default=5_000_000)
    ap.add_argument("--after", type=float, default=0.3)
    ap.add_argument("--only", type=lambda s: s.split(","))
    ap.add_argument("--cli", action="store_true")
    ap.add_argument("--long", action="store_true")
    args = ap.parse_args()
    if args.cli:
        cli_builds(args)
    else:
        python_builds(args)


if __name__ == "__main__":
    main()
