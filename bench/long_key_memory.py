#!/usr/bin/env python3
"""The memory a build takes over one long key, every kind, from the command
line and from Python, each in a fresh process, by hand:

    .venv/bin/python bench/long_key_memory.py [--mb 50,200] [--only NAMES] [--baseline PYTHON]

The key is --mb megabytes (10^6 bytes) of random letters, digits, '+' and
'/' (6 bits a byte: no codec shrinks it much), one line of a keys file.

Command-line rows run `quorvale build KEYS OUT --index KIND` (and `plan`)
and print the process's peak resident size (the kernel's own count for the
finished child, as `/usr/bin/time -v` prints it), the keys file's copy in
memory included, and that peak over the key's bytes. Python rows build
over the key as a `str` held before the call: the peak is counted from the
call on (/proc/self/clear_refs resets it, Linux 4.0 and later) and printed
above what the process held before the call, and over the key's bytes.

--baseline PYTHON runs every row a second time under another interpreter (a
virtual environment holding an earlier build of the package), alternating
with this one, and prints both side by side. --only keeps the rows whose
name contains one of the comma-separated words.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ALPHABET = bytes(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64] for i in range(256))

CLI_KINDS = ("string", "dict", "perfect", "compact", "closed", "auto")

# Python rows: (name, the call over `key`).
PY_CALLS = [
    ("StringIndex", "q.StringIndex([key])"),
    ("DictIndex", "q.DictIndex([key])"),
    ("PerfectHashIndex", "q.PerfectHashIndex([key])"),
    ("CompactHashIndex", "q.CompactHashIndex([key])"),
    ("ClosedHashIndex", "q.ClosedHashIndex([key])"),
    ("HashedDictIndex.from_dict", "q.HashedDictIndex.from_dict(q.DictIndex([key]), 8)"),
    ("plan", "q.plan([key])"),
    ("StringIndex.build_to_file", "q.StringIndex.build_to_file([key], OUT)"),
    ("DictIndex.build_to_file", "q.DictIndex.build_to_file([key], OUT)"),
    ("CompactHashIndex.build_to_file", "q.CompactHashIndex.build_to_file([key], OUT)"),
    ("PerfectHashIndex.build_to_file", "q.PerfectHashIndex.build_to_file(lambda: [key], OUT)"),
]

PY_CHILD = """
import sys
KEYS, OUT = sys.argv[1], sys.argv[2]
import quorvale._core as q
with open(KEYS, "rb") as f:
    key = f.read().rstrip(b"\\n").decode("ascii")

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

held = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
{call}
print(status("VmHWM") - held)
"""


def run(argv):
    """(peak bytes of the process, its output, its exit status): the peak from
    the kernel's count for the finished child."""
    pid = os.fork()
    if pid == 0:  # the child execs the command, its output dropped
        try:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    return usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status)


def py_row(python, call, keys, out):
    """The growth of the peak over what the process held before the call."""
    done = subprocess.run([python, "-c", PY_CHILD.format(call=call), keys, out], capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}"
    return int(done.stdout.split()[-1]), ""


def cli_row(python, argv_tail):
    peak, code = run([python, "-m", "quorvale", *argv_tail])
    return peak, code


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", default="50,200")
    ap.add_argument("--only", default="")
    ap.add_argument("--baseline", default="")
    args = ap.parse_args()
    words = [w for w in args.only.split(",") if w]
    keep = lambda name: not words or any(w in name for w in words)
    pythons = [("this", sys.executable)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp()
    try:
        for mb in (int(m) for m in args.mb.split(",")):
            n = mb * 1000 * 1000
            keys = os.path.join(work, f"key{mb}.txt")
            with open(keys, "wb") as f:
                f.write(os.urandom(n).translate(ALPHABET) + b"\n")
            print(f"== one key of {mb} MB; peak MB and peak / key bytes" +
                  ("" if len(pythons) == 1 else f" ({' | '.join(p for p, _ in pythons)})"))
            rows = [(f"quorvale build --index {k}", ["build", keys, os.path.join(work, "out"), "--index", k])
                    for k in CLI_KINDS] + [("quorvale plan", ["plan", keys])]
            for name, tail in rows:
                if not keep(name):
                    continue
                cells = []
                for _, python in pythons:
                    peak, code = cli_row(python, tail)
                    cells.append(f"{peak / 1e6:7.0f} MB {peak / n:5.2f}x" + ("" if code == 0 else f" exit {code}"))
                print(f"  {name:40s} " + " | ".join(cells), flush=True)
            for name, call in PY_CALLS:
                if not keep(name):
                    continue
                cells = []
                for _, python in pythons:
                    grown, err = py_row(python, call, keys, os.path.join(work, "out"))
                    cells.append(err if grown is None else f"{grown / 1e6:7.0f} MB {grown / n:5.2f}x above the key")
                print(f"  {name:40s} " + " | ".join(cells), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
