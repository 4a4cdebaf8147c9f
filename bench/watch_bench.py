"""What watching a build for Ctrl-C costs, at and around the sizes where a
build over a list starts to be watched.

Usage: .venv/bin/python bench/watch_bench.py [--base PYTHON] [--runs R] [--reps K] [--only KINDS]

A build over fewer than 32,768 keys and fewer than 2^18 key bytes runs in
place; a larger one runs on a thread of its own while the caller runs the
signal handlers. Each case builds one kind over one list K times (10) in a
fresh process, R processes (9) in turn with the interpreter of another build
under --base (the comparison): printed are the medians over the processes of
the first build's wall and CPU time (every thread's) and of the median of the
later ones, and with --base the ratios this / base. The sizes sit on both
sides of each threshold: 32,767 and 32,768 keys of 8 bytes (262,136 and
262,144 bytes), and 31 and 32 keys of 8 KiB (the bytes alone; an older build
watched neither). The perfect hash over 32 long keys takes about 0.1 ms: its
figure beside 31 keys' is the watch's own cost.

No peer: the figures compare two builds of this package. Other work on the
machine lengthens them (the wall time most); the load is printed beside them.
"""
import argparse
import os
import statistics
import subprocess
import sys

CHILD = r"""
import sys, time
import quorvale._core as core

kind, n, length, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
keys = ["%08x" % (i * 0x9E3779B1 & 0xFFFFFFFF) + "x" * (length - 8) for i in range(n)]
build = getattr(core, kind)
for _ in range(reps):
    w, c = time.perf_counter(), time.process_time()
    build(keys)
    print(time.perf_counter() - w, time.process_time() - c, flush=True)
"""

KINDS = ["StringIndex", "DictIndex", "PerfectHashIndex", "DoubleArrayIndex", "CompactHashIndex"]
SIZES = [(32_767, 8), (32_768, 8), (31, 8192), (32, 8192)]


def one_process(python, kind, n, length, reps):
    r = subprocess.run([python, "-c", CHILD, kind, str(n), str(length), str(reps)], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{python} {kind}: {r.stderr.strip()[-300:]}")
    times = [tuple(map(float, line.split())) for line in r.stdout.splitlines()]
    later = times[1:] or times
    return times[0][0], times[0][1], statistics.median(t[0] for t in later), statistics.median(t[1] for t in later)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", help="the interpreter of the build to compare with")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--reps", type=int, default=10)
    ap.add_argument("--only", type=lambda s: s.split(","))
    a = ap.parse_args()
    pythons = {"this": sys.executable}
    if a.base:
        pythons = {"base": a.base, "this": sys.executable}
    print(f"{'kind':17} {'keys':>6} {'bytes':>8} {'build':>5}  {'first: wall ms':>14} {'cpu ms':>7}  "
          f"{'later: wall ms':>14} {'cpu ms':>7}  {'load':>5}")
    for kind in a.only or KINDS:
        for n, length in SIZES:
            got = {name: [] for name in pythons}
            for _ in range(a.runs):
                for name, python in pythons.items():
                    got[name].append(one_process(python, kind, n, length, a.reps))
            med = {name: [statistics.median(r[i] for r in runs) * 1e3 for i in range(4)] for name, runs in got.items()}
            for name, m in med.items():
                print(f"{kind:17} {n:>6} {n * length:>8} {name:>5}  {m[0]:>14.2f} {m[1]:>7.2f}  {m[2]:>14.2f} "
                      f"{m[3]:>7.2f}  {os.getloadavg()[0]:>5.1f}")
            if a.base:
                b, t = med["base"], med["this"]
                print(f"{'':17} {'':>6} {'':>8} {'ratio':>5}  {t[0] / b[0]:>14.3f} {t[1] / b[1]:>7.3f}  "
                      f"{t[2] / b[2]:>14.3f} {t[3] / b[3]:>7.3f}")


if __name__ == "__main__":
    main()
