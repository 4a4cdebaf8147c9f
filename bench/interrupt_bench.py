"""How soon a build over a list answers SIGINT.

Usage: .venv/bin/python bench/interrupt_bench.py [--keys N] [--file-keys N] [--after S] [--only NAMES] [--cli [--stream always] | --long | --calls | --dumps]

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
fewer keys than a build is watched from by count; the dictionary also at
block 1,024; and the two sorted roads (`StringIndex.from_sorted`,
`StringIndex.build_sorted_to_file`) over those keys and over 300 keys of
1 MiB. Beside the response, the CPU time (every thread's) the child spent
from the signal to the end of the call.

`--calls`: long calls that are not builds, each in a fresh process signalled
S seconds in (or as the case says), beside the same call run to its end in
that process first: bulk lookups (ids_of, ids_of_bytes, ids_into,
ids_of_arrow) on every kind and keys_of over N keys (4*10^6 by default), a
PerfectHashIndex save (keys of 60 bytes, N/2 of them; whether the old file
is still there alone), CompactHashIndex.load_mmap of 10^7 crafted side
records (200 MB) in organ-pipe order, ascending with the first moved to the
end, and at random, and PerfectHashIndex.load_mmap of an "MPH2" image of
2^30 further slots (143 MB). A call that ends after the signal without
raising is reported as not answered.

`--cli`: the command line's in-memory road (`--stream never`) of every kind
and auto over a keys file of N lines, signalled once the file has been read
through (the build under way) and, with `--after`, that many seconds later:
the time from the signal to the exit, the CPU time (every thread's) the
command spent after the signal, and the exit status. `--stream always`: the
streamed road instead (for the compact and closed kinds, the signal meets
the pair sort, the hash or the table's writing).

`--dumps`: `quorvale dump` of a 373-byte string index that passes the
verified open and holds, after its one key, 2^40 paths that spell no key
(signalled S seconds in, unless it ended first), and of a string index
whose second key is 10^8 bytes deep (signalled 0.2 s after the file was
read through, on the walk down to that key): the status, the time from the
signal to the exit and the CPU time the command spent after the signal. A
dump still running 10 s after the signal is killed and reported as not
answered.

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
    if name.startswith("StringIndex.") and "sorted" in name:
        keys.sort()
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
    "DictIndex block=1024": lambda: core.DictIndex(keys, block=1024),
    "StringIndex.from_sorted": lambda: core.StringIndex.from_sorted(keys),
    "StringIndex.build_sorted_to_file": lambda: core.StringIndex.build_sorted_to_file(keys, out),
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
cpu = time.process_time()
try:
    time.sleep(after + 1)  # a signal still to come after a finished build
except KeyboardInterrupt:
    pass
kept = open(out, "rb").read() == b"old" and os.listdir(os.path.dirname(out)) == [os.path.basename(out)]
print(outcome, end, kept, cpu, flush=True)
"""

NAMES = ["PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "DictIndex", "StringIndex", "DoubleArrayIndex",
         "PerfectHashIndex.build_to_file", "CompactHashIndex.build_to_file", "DictIndex.build_to_file",
         "StringIndex.build_to_file"]


def load():
    return os.getloadavg()[0]


def signalled(argv, after, cpu_at=None):
    """Runs a child that prints "go ..." as its call starts and sends it SIGINT
    `after` seconds later; the child starts with SIGINT at its default (a
    background job inherits it ignored). Gives the process, the go line's
    words, when the signal went (None if never) and the child's output.
    `cpu_at`, a list, is given the child's CPU seconds as the signal went."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    line = p.stdout.readline().split()
    sent = None
    if line and line[0] == "go":
        time.sleep(after)
        if cpu_at is not None:
            cpu_at.append(cpu_seconds(p.pid))
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
    out_text, err = p.communicate(timeout=600)
    return p, line, sent, out_text, err


def python_builds(args):
    print(f"{'build':52} {'keys':>9} {'outcome':>12} {'call s':>8} {'response s':>11} {'CPU s':>7} "
          f"{'old file kept':>14} {'load':>6}")
    cases = []
    for name in args.only or NAMES:
        n = args.file_keys if name.endswith("build_to_file") else args.keys
        if name == "DoubleArrayIndex":
            n = min(n, 1_000_000)
        cases.append((name, n, 0))
    if args.long:
        long_names = ["StringIndex", "DictIndex", "DictIndex block=1024", "PerfectHashIndex",
                      "StringIndex.from_sorted", "StringIndex.build_sorted_to_file"]
        cases = [(name, n, 8192) for name in args.only or long_names for n in (32_767, 32_768)]
        cases += [(name, 300, 1 << 20) for name in args.only or long_names if "sorted" in name]
    for name, n, length in cases:
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "o.idx")
            cpu_at = []
            p, line, sent, out_text, err = signalled(
                [sys.executable, "-c", CHILD, name, str(n), str(args.after), out, str(length)], args.after, cpu_at)
            if p.returncode != 0 or not line:
                print(f"{name:52} failed: {err.strip()[-300:]}")
                continue
            outcome, end, kept, cpu = out_text.split()
            start = float(line[1])
            if outcome == "finished" and float(end) > sent:
                outcome = "not answered"
            if length:
                name = f"{name}, keys of {length} B"
            print(f"{name:52} {n:>9} {outcome:>12} {float(end) - start:>8.3f} {float(end) - sent:>11.3f} "
                  f"{float(cpu) - cpu_at[0]:>7.3f} {kept:>14} {load():>6.1f}", flush=True)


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


def cpu_seconds(pid):
    """The CPU time process `pid` has spent so far, every thread's."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cli_builds(args):
    quorvale = os.path.join(os.path.dirname(sys.executable), "quorvale")
    with tempfile.TemporaryDirectory() as d:
        keys = os.path.join(d, "keys.txt")
        with open(keys, "wb") as f:
            step = 1 << 20
            for start in range(0, args.keys, step):
                f.write(b"".join(b"%x\n" % (i * 0x9E3779B97F & 0xFFFFFFFFFF)
                                 for i in range(start, min(args.keys, start + step))))
        print(f"{'command line, --stream ' + args.stream:34} {'lines':>9} {'status':>7} {'exit after signal s':>20} "
              f"{'CPU after s':>12} {'load':>6}")
        cli_after = args.after if args.after != 0.3 else 0.0
        for kind in args.only or ["compact", "closed", "perfect", "string", "dict", "auto"]:
            extra = [] if kind == "auto" else ["--index", kind]
            out = os.path.join(d, "o.idx")
            p = subprocess.Popen([quorvale, "build", keys, out, "--stream", args.stream, *extra],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=default_sigint)
            seen = False
            while p.poll() is None:
                held = read_through(p.pid, keys)
                if seen and not held:
                    break
                seen |= held
                time.sleep(0.005)
            time.sleep(cli_after)
            if p.poll() is not None:
                print(f"{kind:34} finished before the signal")
                continue
            at = cpu_seconds(p.pid)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            _, status, usage = os.wait4(p.pid, 0)
            took = time.monotonic() - sent
            p.returncode = os.waitstatus_to_exitcode(status)
            p.stderr.close()
            cpu_after = usage.ru_utime + usage.ru_stime - at
            print(f"{kind:34} {args.keys:>9} {p.returncode:>7} {took:>20.3f} {cpu_after:>12.3f} {load():>6.1f}")
            if os.path.exists(out):
                os.unlink(out)


CALL_CHILD = r"""
import os, sys, time
import numpy as np
import pyarrow as pa
import quorvale._core as core

path, setup, step = sys.argv[1], sys.argv[2], sys.argv[3]
exec(setup)
# Compiled first: a KeyboardInterrupt out of exec() of a string would mark
# the interpreter's exit as an unhandled interrupt.
step = compile(step, "<step>", "exec")
start = time.monotonic()
exec(step)
whole = time.monotonic() - start
if os.path.exists(path + ".out"):
    os.unlink(path + ".out")
with open(path + ".old", "wb") as f:
    f.write(b"old")
os.replace(path + ".old", path + ".out")
print("go", whole, flush=True)
start = time.monotonic()
try:
    exec(step)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
end = time.monotonic()
cpu = time.process_time()
try:
    time.sleep(5)  # a signal still to come after a finished call
except KeyboardInterrupt:
    pass
kept = open(path + ".out", "rb").read() == b"old" and not [n for n in os.listdir(os.path.dirname(path)) if ".tmp" in n]
print(outcome, start, end, kept, flush=True)
"""

KEYS = 'keys = ["%x" % (i * 0x9E3779B97F & 0xFFFFFFFFFF) for i in range({n})]\n'
KIND = {"HashedDictIndex": "core.HashedDictIndex.from_dict(core.DictIndex(keys), 16)"}
KEYS_OF = ["PerfectHashIndex", "DictIndex", "StringIndex"]


def side_blob(records, order):
    """A CompactHashIndex of 300 keys and `records` side records (ids 300 ..
    300 + records - 1) whose counts all hold, the records in `order`:
    "organ" (ascending, then descending), "rotated" (ascending, the first
    moved to the end) or "random"; the header checksum right, the payload's
    left out (load_mmap does not compute it)."""
    import struct

    import numpy as np
    from quorvale._core import CompactHashIndex
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference"))
    from mphf_reference import header_checksum
    rng = np.random.default_rng(11)
    small = CompactHashIndex([f"key{i}" for i in range(300)]).to_bytes()
    side = np.zeros(records, dtype=[("a", "<u8"), ("b", "<u8"), ("id", "<u4")])
    side["a"] = np.sort(rng.integers(0, 2**63, records, dtype=np.uint64))
    side["b"] = rng.integers(0, 2**63, records, dtype=np.uint64)
    side["id"] = np.arange(300, 300 + records)
    if order == "organ":
        side = np.concatenate([side[0::2], side[1::2][::-1]])
    elif order == "rotated":
        side = np.concatenate([side[1:], side[:1]])
    else:
        side = side[rng.permutation(records)]
    b = bytearray(small) + side.tobytes()
    struct.pack_into("<Q", b, 4, 300 + records)
    struct.pack_into("<I", b, 24, records)
    struct.pack_into("<I", b, 36, header_checksum(bytes(b[:36])))
    return bytes(b)


def mph2_blob(slots):
    """A PerfectHashIndex of one key over an "MPH2" image of `slots` further
    slots (crafted_loads_bench's), the payload checksum left out."""
    import struct
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from crafted_loads_bench import header_checksum, mph2_wide
    from quorvale._core import PerfectHashIndex
    image = mph2_wide(slots)
    blob = PerfectHashIndex(["a"]).to_bytes()
    old = struct.unpack_from("<Q", blob, 12)[0]
    b = bytearray(blob[:36]) + image + blob[36 + old:]
    struct.pack_into("<Q", b, 12, len(image))
    struct.pack_into("<I", b, 32, header_checksum(bytes(b[:32])))
    return bytes(b)


def calls(args):
    n = args.keys if args.keys != 10_000_000 else 4_000_000
    cases = []
    for kind in ["PerfectHashIndex", "ClosedHashIndex", "CompactHashIndex", "HashedDictIndex", "DictIndex",
                 "StringIndex", "DoubleArrayIndex"]:
        m = min(n, 1_000_000) if kind == "DoubleArrayIndex" else n
        made = KIND.get(kind, f"core.{kind}(keys)")
        setup = KEYS.format(n=m) + f"x = {made}\n"
        steps = ["x.ids_of(keys)"]
        if kind != "DoubleArrayIndex":
            steps += ["x.ids_of_bytes(keys)", "x.ids_into(keys, out)", "x.ids_of_arrow(col)"]
            setup += "out = np.zeros(len(keys), dtype=x.ID_DTYPE)\ncol = pa.array(keys)\n"
        if kind in KEYS_OF:
            steps.append("x.keys_of(ids)")
            setup += "ids = list(range(len(keys)))\n"
        cases += [(f"{kind}.{step[2:step.index('(')]}", m, setup, step, args.after, None) for step in steps]
    setup = KEYS.format(n=n // 2) + "x = core.PerfectHashIndex([k * 6 for k in keys])\n"
    cases.append(("PerfectHashIndex.save", n // 2, setup, "x.save(path + '.out')", 0.1, None))
    for order in ("organ", "rotated", "random"):
        cases.append((f"side records, {order}", 10_000_000, "", "core.CompactHashIndex.load_mmap(path)", args.after,
                      lambda order=order: side_blob(10_000_000, order)))
    for after in (0.02, 0.1):
        cases.append(("MPH2 image of 2^30 slots", 1 << 30, "", "core.PerfectHashIndex.load_mmap(path)", after,
                      lambda: mph2_blob(1 << 30)))
    print(f"{'call':34} {'keys':>10} {'whole s':>8} {'signal s':>9} {'outcome':>14} {'response s':>11} {'old kept':>9} "
          f"{'load':>6}")
    for name, count, setup, step, after, blob in cases:
        if args.only and not any(o in name for o in args.only):
            continue
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.bin")
            if blob:
                with open(path, "wb") as f:
                    f.write(blob())
            p, line, sent, out_text, err = signalled([sys.executable, "-c", CALL_CHILD, path, setup, step], after)
            if p.returncode != 0 or not line:
                print(f"{name:34} failed: {err.strip()[-300:]}")
                continue
            outcome, start, end, kept = out_text.split()
            start, end = float(start), float(end)
            if outcome == "finished":
                outcome = "ended first" if end < sent else "not answered"
            kept = kept if "save" in name else ""
            print(f"{name:34} {count:>10} {float(line[1]):>8.3f} {after:>9.2f} {outcome:>14} {end - sent:>11.3f} "
                  f"{kept:>9} {load():>6.1f}", flush=True)


DEAD_PATHS = (
    "QklYNAMAAAAAAAAAAAAAAAAAAAARAAAAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEB"
    "YmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmER"
    "AgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAA"
    "AQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgAAAQFi"
    "YRECAAABAWJhEQIAAAEBYmERAgAAAQFiYRECAAABAWJhEQIAAAEBYmERAgEAAQAAAGJhIQIBAAAAAAAAAFwBAAAAAAAAVnx9Qg==")


def dumps(args):
    import base64
    quorvale = os.path.join(os.path.dirname(sys.executable), "quorvale")
    with tempfile.TemporaryDirectory() as d:
        dead = os.path.join(d, "dead.idx")
        with open(dead, "wb") as f:
            f.write(base64.b64decode(DEAD_PATHS))
        deep = os.path.join(d, "deep.idx")
        subprocess.run([sys.executable, "-c", "import sys, quorvale._core as core\n"
                        "core.StringIndex(['a', 'b' + 't' * 100_000_000, 'c']).save(sys.argv[1])", deep], check=True)
        print(f"{'dump':34} {'status':>7} {'exit after signal s':>20} {'CPU after s':>12} {'load':>6}")
        for name, path, after in [("2^40 paths after one key", dead, args.after),
                                  ("a key 10^8 bytes deep", deep, 0.2)]:
            p = subprocess.Popen([quorvale, "dump", path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 preexec_fn=default_sigint)
            start, seen = time.monotonic(), False
            while p.poll() is None and time.monotonic() < start + 1:
                held = read_through(p.pid, path)
                if seen and not held:
                    break
                seen |= held
                time.sleep(0.001)
            time.sleep(after)
            if p.poll() is not None:
                print(f"{name:34} {p.returncode:>7} {'ended before the signal':>33} {load():>6.1f}")
                continue
            at = cpu_seconds(p.pid)
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            pid = 0
            while not pid and time.monotonic() < sent + 10:
                time.sleep(0.001)
                pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if not pid:
                cpu = cpu_seconds(p.pid) - at
                p.kill()
                p.wait()
                print(f"{name:34} {'-':>7} {'not answered':>20} {cpu:>12.3f} {load():>6.1f}")
                continue
            took = time.monotonic() - sent
            p.returncode = os.waitstatus_to_exitcode(status)
            cpu_after = usage.ru_utime + usage.ru_stime - at
            print(f"{name:34} {p.returncode:>7} {took:>20.3f} {cpu_after:>12.3f} {load():>6.1f}", flush=True)
            p.stderr.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keys", type=int, default=10_000_000)
    ap.add_argument("--file-keys", type=int, default=5_000_000)
    ap.add_argument("--after", type=float, default=0.3)
    ap.add_argument("--only", type=lambda s: s.split(","))
    ap.add_argument("--cli", action="store_true")
    ap.add_argument("--stream", choices=["never", "always"], default="never")
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--calls", action="store_true")
    ap.add_argument("--dumps", action="store_true")
    args = ap.parse_args()
    if args.dumps:
        dumps(args)
    elif args.cli:
        cli_builds(args)
    elif args.calls:
        calls(args)
    else:
        python_builds(args)


if __name__ == "__main__":
    main()
