"""Keys-file lines as every command reads them: the plan counts the keys the
build holds, a key past a streamed build's budget is refused by its line
before the rest of it is read, and running out of memory is one line."""
import os
import random
import re
import resource
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_cli import cli, in_process

STREAMED = {
    "compact": "compact-hash",
    "closed": "closed-hash",
    "perfect": "perfect-hash",
    "string": "string-index",
    "dict": "dict",
}
KEPT_KEYS = ("string", "dict", "perfect")
PLANNED = re.compile(rb"^(\d+) keys, ")
WROTE = re.compile(rb"wrote [^:]+: (\w+) over (\d+) keys, ")

# (name, bytes, keys, empty lines): the keys counted by hand.
ENDINGS = [
    ("LF", b"b\na\nc\na\n", 3, 0),
    ("CRLF", b"b\r\na\r\nc\r\n", 3, 0),
    ("lone CR at the end", b"abc\nabc\r", 1, 0),
    ("CR inside a line", b"x\ry\nx\n", 2, 0),
    ("no final newline", b"b\na", 2, 0),
    ("lines of only CR", b"a\n\r\n\r", 1, 2),
    ("empty lines", b"\n\na\n\n\nb\n\n", 2, 5),
]


def wrote(stderr):
    m = WROTE.search(stderr)
    assert m, stderr
    return m.group(1).decode(), int(m.group(2))


@pytest.mark.parametrize("name, content, keys, empty", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_plan_and_build_read_the_same_keys(tmp_path, capfdbinary, name, content, keys, empty):
    (tmp_path / "k.txt").write_bytes(content)
    skipped = f"k.txt: {empty} empty lines skipped\n".encode() if empty else b""

    status, out, err = in_process(capfdbinary, tmp_path, "plan", "k.txt")
    assert status == 0, err
    assert int(PLANNED.match(out).group(1)) == keys
    piped = cli("plan", "-", stdin=content, cwd=tmp_path, via_module=False)
    assert piped.returncode == 0 and piped.stdout == out

    # The plan the build prints names the count of what it builds.
    status, _, err = in_process(capfdbinary, tmp_path, "build", "k.txt", "auto.idx")
    assert status == 0, err
    assert int(PLANNED.match(err).group(1)) == wrote(err)[1] == keys

    for index in STREAMED:
        blobs = set()
        for stream in ("never", "always"):
            status, _, err = in_process(capfdbinary, tmp_path, "build", "k.txt", f"{stream}.idx", "--index", index,
                                      "--stream", stream)
            assert status == 0, err
            assert err.startswith(skipped + b"wrote ") and wrote(err)[1] == keys, (index, stream)
            blobs.add((tmp_path / f"{stream}.idx").read_bytes())
        piped = cli("build", "-", "stdin.idx", "--index", index, stdin=content, cwd=tmp_path, via_module=False)
        assert piped.returncode == 0, piped.stderr
        blobs.add((tmp_path / "stdin.idx").read_bytes())
        assert len(blobs) == 1, index
        if index not in KEPT_KEYS:
            continue
        # What dump writes is a keys file that builds the same blob.
        dumped = cli("dump", "never.idx", cwd=tmp_path, via_module=False)
        if name == "CR inside a line":
            # dump refuses every carriage return, even one a keys file keeps.
            assert dumped.returncode == 1 and b"holds a line break" in dumped.stderr
            continue
        assert dumped.returncode == 0, dumped.stderr
        again = cli("build", "-", "again.idx", "--index", index, stdin=dumped.stdout, cwd=tmp_path, via_module=False)
        assert again.returncode == 0, again.stderr
        assert (tmp_path / "again.idx").read_bytes() == blobs.pop(), index


# The child's own peak resident size in KiB. Not ru_maxrss: a child started
# by fork (or vfork) and exec carries into it the peak of the parent's memory
# at the fork, so under a large pytest process every child would seem large.
PEAK_SOURCE = (
    "def hwm():\n"
    "    with open('/proc/self/status') as f:\n"
    "        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM:'))\n"
)


def peak_run(tmp_path, *args, limit=None, stdin=subprocess.DEVNULL, **kw):
    """The command in a fresh interpreter that reports its own peak RSS (KiB);
    under `limit` bytes of address space above what it holds at the start,
    when given."""
    driver = (
        "import resource, sys\n"
        "import quorvale._core as core\n"
        + PEAK_SOURCE +
        "if sys.argv[2] != '-':\n"
        "    with open('/proc/self/status') as f:\n"
        "        size = next(int(l.split()[1]) for l in f if l.startswith('VmSize:')) * 1024\n"
        "    room = size + int(sys.argv[2])\n"
        "    resource.setrlimit(resource.RLIMIT_AS, (room, room))\n"
        "status = core._cli(sys.argv[3:])\n"
        "with open(sys.argv[1], 'w') as f:\n"
        "    f.write(str(hwm()))\n"
        "sys.exit(status)\n"
    )
    peak = tmp_path / "peak"
    r = subprocess.run([sys.executable, "-c", driver, str(peak), "-" if limit is None else str(limit), *args],
                       stdin=stdin, capture_output=True, cwd=tmp_path, **kw)
    return r, int(peak.read_text()) * 1024 if peak.exists() else None


BUDGET = 1 << 28  # the run budget of every streamed build and of the planner


def test_a_key_past_the_budget_is_refused_by_its_line(tmp_path):
    """A second line of 384 MiB without an end, the file sparse: every road
    that keeps to a budget stops at it, holding less than the line."""
    with open(tmp_path / "k.txt", "wb") as f:
        f.write(b"a\n")
        f.truncate(BUDGET + BUDGET // 2)
    runs = [(["build", "k.txt", "o.idx", "--index", index, "--stream", "always"],
             f"k.txt:2: format error: {prefix}: a key longer than the run budget") for index, prefix in STREAMED.items()]
    runs += [(args, "format error: k.txt:2: plan: a key longer than the run budget")
             for args in (["plan", "k.txt"], ["build", "k.txt", "o.idx"])]
    for args, line in runs:
        r, peak = peak_run(tmp_path, *args)
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"quorvale: {line}\n".encode()), args
        assert peak < BUDGET + BUDGET // 4, (args, peak)
        assert sorted(os.listdir(tmp_path)) == ["k.txt", "peak"]


def test_running_out_of_memory_is_one_line(tmp_path):
    """The in-memory roads keep a key whatever its length: an endless line
    runs them out of memory, which ends the command with one line naming
    the keys."""
    room = 1 << 27
    for args, name in [(["build", "/dev/zero", "z.idx", "--index", "dict", "--stream", "always"], "/dev/zero"),
                       (["build", "/dev/zero", "z.idx"], "/dev/zero"),
                       (["plan", "/dev/zero"], "/dev/zero")]:
        r, _ = peak_run(tmp_path, *args, limit=room)
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"quorvale: {name}: out of memory\n".encode()), args
    with open("/dev/zero", "rb") as zero:
        for args in (["plan", "-"], ["build", "-", "z.idx", "--index", "string"]):
            r, _ = peak_run(tmp_path, *args, limit=room, stdin=zero)
            assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"quorvale: -: out of memory\n"), args
    assert sorted(os.listdir(tmp_path)) == ["peak"]


def test_an_endless_line_held_in_memory_stops_on_sigint(tmp_path):
    """/dev/zero on the in-memory road is one line without an end: SIGINT
    stops its reading at once, the peak memory no more than it held when the
    signal came (reading on would fill the 3 GiB of address space)."""
    driver = (
        "import resource, signal, sys\n"
        "import quorvale._core as core\n"
        + PEAK_SOURCE +
        "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
        "with open('/proc/self/status') as f:\n"
        "    size = next(int(l.split()[1]) for l in f if l.startswith('VmSize:')) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 30),) * 2)\n"
        "status = core._cli(sys.argv[2:])\n"
        "with open(sys.argv[1], 'w') as f:\n"
        "    f.write(str(hwm()))\n"
        "sys.exit(status)\n"
    )

    def rss():
        try:
            with open(f"/proc/{p.pid}/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
        except (OSError, StopIteration):
            return None

    peak = tmp_path / "peak"
    p = subprocess.Popen([sys.executable, "-c", driver, str(peak), "build", "/dev/zero", "o.idx", "--index", "dict",
                          "--stream", "never"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        while (held := rss()) is not None and held < 256 << 20:
            time.sleep(0.002)
        p.send_signal(signal.SIGINT)
        held = rss()
        out, err = p.communicate(timeout=120)
    finally:
        p.kill()
    assert (p.returncode, out, err) == (128 + signal.SIGINT, b"", b"quorvale: interrupted\n")
    assert held is not None and int(peak.read_text()) * 1024 < held + (64 << 20)
    assert os.listdir(tmp_path) == ["peak"]


def stacks_past_any_cap():
    """In the child: every thread it starts asks for a 4 GiB stack."""
    resource.setrlimit(resource.RLIMIT_STACK, (4 << 30, resource.getrlimit(resource.RLIMIT_STACK)[1]))


def test_want_of_memory_never_aborts(tmp_path):
    """Caps on the address space over the range where workers start and
    fail: plan and build succeed or end with the one out-of-memory line,
    never with the dynamic loader's abort (status 127) or a failure named
    otherwise. Then no thread can start at all (a stack above the cap): the
    work goes on without them, or is out of memory."""
    rng = random.Random(5)
    keys = tmp_path / "k.txt"
    keys.write_text("".join("".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(4, 14))) + "\n"
                            for _ in range(200_000)))
    out_of_memory = f"quorvale: {keys}: out of memory\n".encode()
    commands = [["plan", str(keys), "--reverse"], ["plan", str(keys)], ["build", str(keys), "o.idx"]]
    runs = [(mib << 20, args, {}) for mib in range(20, 200, 10) for args in commands]
    unthreaded = [(2 << 30, args, {"preexec_fn": stacks_past_any_cap})
                  for args in commands[1:] + [["build", str(keys), "o.idx", "--index", "string"]]]

    def run(numbered):
        i, (room, args, kw) = numbered
        (tmp_path / str(i)).mkdir()
        r, _ = peak_run(tmp_path / str(i), *args, limit=room, **kw)
        return r.returncode, r.stdout if r.returncode else b"", r.stderr if r.returncode else b""

    with ThreadPoolExecutor(3) as pool:
        ends = list(pool.map(run, enumerate(runs)))
    # A pre-exec function in a child forked beside other threads may hang: one at a time.
    ends += [run(numbered) for numbered in enumerate(unthreaded, len(runs))]
    runs += unthreaded
    wrong = [(room >> 20, args[0], args[2:], end) for (room, args, _), end in zip(runs, ends)
             if end not in ((0, b"", b""), (1, b"", out_of_memory))]
    assert not wrong
    # Without threads, plan and the automatic build still finish.
    assert [end[0] for end in ends[-3:-1]] == [0, 0]
