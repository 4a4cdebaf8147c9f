"""What a build or a save replaces: only a regular file, and through a
symbolic link the file it leads to. A path no write could replace fails
before the work, with the error the write would meet; every file name the
system takes works on the command line; a full disk is the write's own
error, whichever kind is built."""
import errno
import os
import random
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quorvale._core import (
    ClosedHashIndex,
    CompactHashIndex,
    DictIndex,
    DoubleArrayIndex,
    HashedDictIndex,
    Overlay,
    PerfectHashIndex,
    StringIndex,
)
from test_cli import QUORVALE, both, in_process, usage_failure

KEYS = sorted(f"key-{i:05d}-\u00e9" for i in range(3000))
# Keys whose last line is no UTF-8: a command that read them would fail on it.
BAD_KEYS = "".join(k + "\n" for k in KEYS).encode() + b"\xff\n"
CLI_ROADS = [["--index", "dict"], ["--index", "string", "--stream", "always"], []]


def overlay(base):
    o = Overlay(base)
    o.add("added")
    o.remove(KEYS[0])
    return o


# Every writer of the library: how it writes a path from an iterator over
# KEYS (which a build must not touch before it knows the path will do), and
# the blob it writes.
WRITERS = {
    "StringIndex.save": (lambda it, p: StringIndex(KEYS).save(p), StringIndex(KEYS)),
    "StringIndex.build_to_file": (StringIndex.build_to_file, StringIndex(KEYS)),
    "StringIndex.build_sorted_to_file": (StringIndex.build_sorted_to_file, StringIndex(KEYS)),
    "PerfectHashIndex.save": (lambda it, p: PerfectHashIndex(KEYS).save(p), PerfectHashIndex(KEYS)),
    "PerfectHashIndex.build_to_file": (lambda it, p: PerfectHashIndex.build_to_file(lambda: it, p),
                                       PerfectHashIndex(KEYS)),
    "CompactHashIndex.save": (lambda it, p: CompactHashIndex(KEYS).save(p), CompactHashIndex(KEYS)),
    "CompactHashIndex.build_to_file": (CompactHashIndex.build_to_file, CompactHashIndex(KEYS)),
    "ClosedHashIndex.save": (lambda it, p: ClosedHashIndex(KEYS).save(p), ClosedHashIndex(KEYS)),
    "DictIndex.save": (lambda it, p: DictIndex(KEYS).save(p), DictIndex(KEYS)),
    "DictIndex.build_to_file": (DictIndex.build_to_file, DictIndex(KEYS)),
    "HashedDictIndex.save": (lambda it, p: HashedDictIndex.from_dict(DictIndex(KEYS), 8).save(p),
                             HashedDictIndex.from_dict(DictIndex(KEYS), 8)),
    "DoubleArrayIndex.save": (lambda it, p: DoubleArrayIndex(KEYS).save(p), DoubleArrayIndex(KEYS)),
    "Overlay.save": (lambda it, p: overlay(StringIndex(KEYS)).save(p), overlay(StringIndex(KEYS))),
    "Overlay.compact_to_file": (lambda it, p: overlay(PerfectHashIndex(KEYS)).compact_to_file(p),
                                overlay(PerfectHashIndex(KEYS)).compact().base()),
}
BLOBS = {name: index.to_bytes() for name, (_, index) in WRITERS.items()}


class Watched:
    """KEYS, as often as asked, noting whether anyone took one."""

    def __init__(self):
        self.taken = False

    def __iter__(self):
        for key in KEYS:
            self.taken = True
            yield key


def kind_of(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


def os_error(code):
    return f"{os.strerror(code)} (os error {code})"


# ---- only a regular file is replaced -----------------------------------------------------


def make_fifo(d):
    os.mkfifo(d / "x")
    return "x", "a FIFO"


def make_device(d):
    try:
        os.mknod(d / "x", stat.S_IFCHR | 0o666, os.makedev(1, 3))  # a copy of /dev/null
    except PermissionError:
        pytest.skip("no device can be made here")
    return "x", "a character device"


def make_socket(d, held=[]):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "x"))
    held.append(s)
    return "x", "a socket"


def make_link_to_fifo(d):
    os.mkfifo(d / "fifo")
    os.symlink("fifo", d / "x")
    return "x", "a FIFO"


SPECIAL = {"fifo": make_fifo, "device": make_device, "socket": make_socket, "link to a fifo": make_link_to_fifo}


@pytest.mark.parametrize("special", SPECIAL)
def test_special_files_are_refused_before_the_work(tmp_path, capfdbinary, special):
    name, what = SPECIAL[special](tmp_path)
    (tmp_path / "k.txt").write_bytes(BAD_KEYS)
    before = {p: kind_of(tmp_path / p) for p in os.listdir(tmp_path)}
    message = f"the output `{name}` is {what}: an index replaces only a regular file"
    for args in CLI_ROADS:
        for result in both(capfdbinary, tmp_path, "build", "k.txt", name, *args):
            assert result == (2, b"", usage_failure(message)), args
    for writer, (write, _) in WRITERS.items():
        keys = Watched()
        path = str(tmp_path / name)
        with pytest.raises(OSError) as e:
            write(keys, path)
        assert str(e.value) == f"io error: the output `{path}` is {what}: an index replaces only a regular file"
        assert not keys.taken, writer
    assert {p: kind_of(tmp_path / p) for p in os.listdir(tmp_path)} == before


@pytest.mark.parametrize("road", ["never", "always"])
def test_standard_output_is_never_replaced(tmp_path, road):
    """/dev/stdout on a pipe is refused as a FIFO; redirected to a file, it is
    one of the command's own descriptors, refused as well: the file keeps what
    the shell wrote to it before and after, and nothing of the index."""
    (tmp_path / "k.txt").write_text("a\nb\n")
    args = [QUORVALE, "build", "k.txt", "/dev/stdout", "--index", "string", "--stream", road]
    r = subprocess.run(args, cwd=tmp_path, capture_output=True)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == usage_failure("the output `/dev/stdout` is a FIFO: an index replaces only a regular file")
    refused = "is descriptor 1 of this process: an index replaces a file, never an open descriptor"
    for out in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
        script = f"echo before; {shlex.quote(QUORVALE)} build k.txt {out} --index string --stream {road}; echo after"
        with open(tmp_path / "cap.txt", "wb") as cap:
            r = subprocess.run(["sh", "-c", script], cwd=tmp_path, stdout=cap, stderr=subprocess.PIPE)
        assert (tmp_path / "cap.txt").read_bytes() == b"before\nafter\n", out
        assert r.stderr == usage_failure(f"the output `{out}` {refused}"), out
    assert sorted(os.listdir(tmp_path)) == ["cap.txt", "k.txt"]
    # From Python too, whatever standard output is.
    fd = os.open(tmp_path / "cap.txt", os.O_WRONLY)
    try:
        with pytest.raises(OSError) as e:
            StringIndex(["a"]).save(f"/proc/self/fd/{fd}")
        assert str(e.value) == f"io error: the output `/proc/self/fd/{fd}` is descriptor {fd} of this process: " \
                               "an index replaces a file, never an open descriptor"
    finally:
        os.close(fd)
    assert (tmp_path / "cap.txt").read_bytes() == b"before\nafter\n"


# ---- through a symbolic link -----------------------------------------------------------------


def links(d):
    """real/idx (old bytes) behind a chain of two links, one of them relative
    from another directory, and a dangling link to real/new."""
    (d / "real").mkdir()
    (d / "links").mkdir()
    (d / "real/idx").write_bytes(b"old")
    os.symlink("../real/idx", d / "links/one")
    os.symlink(d / "links/one", d / "two")
    os.symlink("real/new", d / "dangling")


def still_links(d):
    for link, to in (("links/one", "../real/idx"), ("two", str(d / "links/one")), ("dangling", "real/new")):
        assert os.readlink(d / link) == to
    assert sorted(os.listdir(d)) == ["dangling", "links", "real", "two"]
    assert sorted(os.listdir(d / "real")) == ["idx", "new"]


@pytest.mark.parametrize("road", [["--stream", "never"], ["--stream", "always"]], ids=["memory", "streamed"])
@pytest.mark.parametrize("kind", ["perfect", "string", "dict"])
def test_the_command_line_writes_through_a_link(tmp_path, capfdbinary, kind, road):
    keys = tmp_path / "keys"
    keys.mkdir()
    (keys / "k.txt").write_text("".join(k + "\n" for k in KEYS))
    d = tmp_path / "out"
    d.mkdir()
    links(d)
    plain = tmp_path / "plain.idx"
    r = subprocess.run([QUORVALE, "build", str(keys / "k.txt"), str(plain), "--index", kind, *road], capture_output=True)
    assert r.returncode == 0, r.stderr
    blob = plain.read_bytes()
    for link in ("two", "dangling"):
        for status, out, err in both(capfdbinary, d, "build", str(keys / "k.txt"), link, "--index", kind, *road):
            assert (status, out) == (0, b""), err
            assert err.startswith(f"wrote {link}: ".encode())
    assert (d / "real/idx").read_bytes() == (d / "real/new").read_bytes() == blob
    still_links(d)


@pytest.mark.parametrize("writer", WRITERS)
def test_every_writer_writes_through_a_link(tmp_path, writer):
    write, _ = WRITERS[writer]
    links(tmp_path)
    write(Watched(), tmp_path / "two")
    write(Watched(), str(tmp_path / "dangling"))
    assert (tmp_path / "real/idx").read_bytes() == (tmp_path / "real/new").read_bytes() == BLOBS[writer]
    still_links(tmp_path)


# A process id above any the system gives: a build that no longer runs.
GONE = 4194305


def look_alikes(d, stem):
    """Names of the shapes a user may give files, which no clean-up takes: the
    older generations' scratch names, names near our mark (another word of
    its length in its place too), a file bearing it."""
    made = []
    for n, ext in enumerate((".tmp", ".spill", ".keys")):
        made.append(f"{stem}.{GONE}.{n}{ext}")
        (d / made[-1]).write_bytes(b"notes")
    for name in (f"{stem}.2023.7.tmp", f"{stem}.1.0.keys", f"{stem}.2.0.keys"):
        made.append(name)
        (d / name).write_bytes(b"notes")
    for name in (f"{stem}.2024.1.runs", f"{stem}.quorvale-0123456789abcde", f"{stem}.quorvale-0123456789ABCDEF",
                 f"{stem}.quorvale_0123456789abcdef", f"{stem}.quorvale-0123456789abcdef0",
                 f"{stem}.snapshot-0123456789abcdef"):
        made.append(name)
        (d / name).mkdir()
        (d / name / "notes.txt").write_bytes(b"notes")
    made.append(f"{stem}.quorvale-00000000000000ff")  # a FIFO under our very mark
    os.mkfifo(d / made[-1])
    return made


def dead_scratch(d, stem, n):
    """What a killed build leaves, no lock held: its scratch directory, or a
    new file it had named for its rename."""
    name = f"{stem}.quorvale-{n:016x}"
    if n % 2:
        (d / name).write_bytes(b"left")
        return name
    (d / name).mkdir(mode=0o700)
    (d / name / "keys").write_bytes(b"left")
    (d / name / "runs.0").mkdir(mode=0o700)
    (d / name / "runs.0" / "0").write_bytes(b"run")
    return name


@pytest.mark.parametrize("writer", WRITERS)
def test_every_writer_removes_what_killed_writers_left(tmp_path, writer):
    """What killed writers of the output left beside it (their scratch
    directories, whose lock no process holds) goes before the write; names of
    every other shape stay, old leftovers included, and so does a link
    bearing our mark and what it leads to."""
    write, _ = WRITERS[writer]
    (tmp_path / "real").mkdir()
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept/0").write_bytes(b"mine")
    os.symlink("real/idx", tmp_path / "link")
    dead_scratch(tmp_path / "real", "idx", 1)
    dead_scratch(tmp_path / "real", "idx", 2)
    stays_real = look_alikes(tmp_path / "real", "idx")
    stays_top = look_alikes(tmp_path, "link")
    os.symlink(tmp_path / "kept", tmp_path / "real/idx.quorvale-0000000000000003")
    write(Watched(), tmp_path / "link")
    assert (tmp_path / "real/idx").read_bytes() == BLOBS[writer]
    assert sorted(os.listdir(tmp_path)) == sorted(["kept", "link", "real", *stays_top])
    assert sorted(os.listdir(tmp_path / "real")) == sorted(["idx", "idx.quorvale-0000000000000003", *stays_real])
    assert os.listdir(tmp_path / "kept") == ["0"]
    for d, names in ((tmp_path / "real", stays_real), (tmp_path, stays_top)):
        for name in names:
            p = d / name
            if stat.S_ISFIFO(os.lstat(p).st_mode):
                continue
            assert (p / "notes.txt" if p.is_dir() else p).read_bytes() == b"notes", name


def test_a_build_removes_what_a_killed_build_left(tmp_path):
    """A build killed with SIGKILL while it spills (the command line copying
    keys that arrive once) leaves its scratch directory; the next build of
    the output, from Python as from the command line, removes it, while a
    build still running keeps its own and ends whole."""
    out = tmp_path / "o.idx"
    args = [QUORVALE, "build", "-", str(out), "--index", "perfect", "--stream", "always"]
    writers = [subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
               for _ in range(2)]
    try:
        for w in writers:
            w.stdin.write("".join(k + "\n" for k in KEYS[:100]).encode())
            w.stdin.flush()
        deadline = time.monotonic() + 60
        while len(os.listdir(tmp_path)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        left = sorted(os.listdir(tmp_path))
        assert len(left) == 2 and all(name.startswith("o.idx.quorvale-") for name in left)
        # The running writer's own: the directory it holds open.
        held = {os.path.basename(os.readlink(f"/proc/{writers[1].pid}/fd/{fd}"))
                for fd in os.listdir(f"/proc/{writers[1].pid}/fd")}
        running = [name for name in left if name in held]
        assert len(running) == 1
        writers[0].kill()
        writers[0].wait()
        PerfectHashIndex.build_to_file(lambda: iter(KEYS), str(out))
        assert sorted(os.listdir(tmp_path)) == ["o.idx", *running]
        writers[1].stdin.write("".join(k + "\n" for k in KEYS[100:]).encode())
        writers[1].stdin.close()
        assert writers[1].wait() == 0
    finally:
        for w in writers:
            w.kill()
            w.wait()
            for stream in (w.stdin, w.stdout, w.stderr):
                if not stream.closed:
                    stream.close()
    assert os.listdir(tmp_path) == ["o.idx"]
    assert out.read_bytes() == PerfectHashIndex(KEYS).to_bytes()
    PerfectHashIndex.build_to_file(lambda: iter(KEYS), str(out))
    assert os.listdir(tmp_path) == ["o.idx"]


def test_writers_racing_through_one_link_each_write_a_whole_file(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink("real/idx", tmp_path / "link")
    indexes = [StringIndex(KEYS), StringIndex(KEYS[::2])]
    blobs = {i.to_bytes() for i in indexes}
    failures = []

    def save(index):
        try:
            for _ in range(20):
                index.save(tmp_path / "link")
                assert (tmp_path / "link").read_bytes() in blobs
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=save, args=(indexes[t % 2],)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    # Two command lines at once, both roads.
    for i, keys in enumerate((KEYS, KEYS[::2])):
        (tmp_path / f"k{i}.txt").write_text("".join(k + "\n" for k in keys))
    for road in ("never", "always"):
        runs = [subprocess.Popen([QUORVALE, "build", f"k{i}.txt", "link", "--index", "string", "--stream", road],
                                 cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in (0, 1)]
        assert [r.wait() for r in runs] == [0, 0]
        for r in runs:
            r.stdout.close()
            r.stderr.close()
        assert (tmp_path / "real/idx").read_bytes() in blobs
    assert os.readlink(tmp_path / "link") == "real/idx"
    assert sorted(os.listdir(tmp_path)) == ["k0.txt", "k1.txt", "link", "real"]
    assert os.listdir(tmp_path / "real") == ["idx"]


# ---- a path no write could replace ------------------------------------------------------------


def without_fowner():
    """A prefix that runs a command without the capability to replace other
    users' files in a sticky directory, or None where that cannot be had."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    prefix = ["setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        return None
    return prefix


def proc_error():
    """What making a file in /proc gives this process."""
    try:
        os.close(os.open("/proc/x.idx", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except OSError as e:
        return e.errno
    os.unlink("/proc/x.idx")
    return None


def test_a_path_that_cannot_be_replaced_fails_before_the_work(tmp_path, capfdbinary):
    """The command fails as the write would, on either road, before a key is
    read (the keys' bad last line is never met): a directory at the output,
    a path that cannot be made, another user's file in a sticky directory."""
    (tmp_path / "k.txt").write_bytes(BAD_KEYS)
    (tmp_path / "adir").mkdir()
    # (prefix, output, step, error): a creation failure reads alike on both
    # roads; a failing rename as each road's last step reports it, but a
    # directory however it is named says it is one.
    cases = [([], "adir", "replace", errno.EISDIR), ([], "adir/", "replace", errno.EISDIR),
             ([], ".", "replace", errno.EISDIR), ([], "adir/.", "replace", errno.EISDIR)]
    if proc_error() is not None:
        cases.append(([], "/proc/x.idx", "create", proc_error()))
    prefix = without_fowner()
    if prefix is not None:
        sticky = tmp_path / "sticky"
        sticky.mkdir()
        os.chmod(sticky, 0o1777)
        os.chown(sticky, 65534, 65534)
        (sticky / "theirs.idx").write_bytes(b"theirs")
        os.chown(sticky / "theirs.idx", 65534, 65534)
        cases.append((prefix, "sticky/theirs.idx", "replace", errno.EPERM))
    for prefix, out, step, code in cases:
        for args in CLI_ROADS:
            streamed = "always" in args
            line = f"{out}: {'' if step == 'replace' and streamed else 'io error: '}{os_error(code)}"
            r = subprocess.run(prefix + [QUORVALE, "build", "k.txt", out, *args], capture_output=True, cwd=tmp_path)
            assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"quorvale: {line}\n".encode()), (out, args)
    if prefix is not None:
        assert (tmp_path / "sticky/theirs.idx").read_bytes() == b"theirs"
        assert os.listdir(tmp_path / "sticky") == ["theirs.idx"]
    assert sorted(os.listdir(tmp_path)) == sorted(["k.txt", "adir"] + (["sticky"] if prefix else []))
    assert os.listdir(tmp_path / "adir") == []


@pytest.mark.parametrize("writer", WRITERS)
def test_a_writer_fails_before_the_work_where_it_could_not_replace(tmp_path, writer):
    write, _ = WRITERS[writer]
    (tmp_path / "adir").mkdir()
    for path, code in ((tmp_path / "adir", errno.EISDIR), (tmp_path / "absent" / "x", errno.ENOENT)):
        keys = Watched()
        with pytest.raises(OSError) as e:
            write(keys, path)
        assert str(e.value) == f"io error: {os_error(code)}"
        assert not keys.taken
    assert os.listdir(tmp_path) == ["adir"] and os.listdir(tmp_path / "adir") == []


def test_a_writer_is_refused_another_users_file_in_a_sticky_directory(tmp_path):
    prefix = without_fowner()
    if prefix is None:
        pytest.skip("needs root and setpriv to drop the capability")
    sticky = tmp_path / "sticky"
    sticky.mkdir()
    os.chmod(sticky, 0o1777)
    os.chown(sticky, 65534, 65534)
    (sticky / "theirs.idx").write_bytes(b"theirs")
    os.chown(sticky / "theirs.idx", 65534, 65534)
    code = f"""
import os
from quorvale._core import DictIndex, StringIndex
taken = []
def keys():
    taken.append(1)
    yield "a"
for call in (lambda p: StringIndex.build_to_file(keys(), p), lambda p: DictIndex.build_to_file(keys(), p),
             lambda p: StringIndex(["a"]).save(p)):
    try:
        call({str(sticky / "theirs.idx")!r})
        print("no error")
    except OSError as e:
        print(e)
print(taken)
"""
    r = subprocess.run(prefix + [sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert r.stdout.splitlines() == [f"io error: {os_error(errno.EPERM)}"] * 3 + ["[]"]
    assert os.listdir(sticky) == ["theirs.idx"] and (sticky / "theirs.idx").read_bytes() == b"theirs"


# ---- every file name ---------------------------------------------------------------------------------


def test_names_that_are_not_utf8(tmp_path, capfdbinary):
    """Keys file and output named with bytes that decode to nothing: every
    command takes them as they are, and messages show them escaped."""
    keys_name, out_name = b"k\xff.txt", b"o\xfe\xc3.idx"
    (tmp_path / os.fsdecode(keys_name)).write_text("b\na\n\nc\n")
    ways = [
        lambda *a: subprocess.run([QUORVALE, *a], capture_output=True, cwd=tmp_path),
        lambda *a: subprocess.run([sys.executable, "-m", "quorvale", *a], capture_output=True, cwd=tmp_path),
        lambda *a: subprocess.CompletedProcess(a, *in_process(capfdbinary, tmp_path, *map(os.fsdecode, a))),
    ]
    blob = StringIndex(["a", "b", "c"]).to_bytes()
    wrote = f"wrote o\\xfe\\xc3.idx: StringIndex over 3 keys, {len(blob)} bytes ({len(blob) / 3:.2f} B/key)\n"
    for run in ways:
        for road in ("never", "always"):
            r = run(b"build", keys_name, out_name, b"--index", b"string", b"--stream", road.encode())
            assert r.returncode == 0, r.stderr
            assert r.stderr == b"k\\xff.txt: 1 empty lines skipped\n" + wrote.encode()
            assert (tmp_path / os.fsdecode(out_name)).read_bytes() == blob
        r = run(b"plan", keys_name, b"--closed-vocabulary")
        assert (r.returncode, r.stderr) == (0, b"") and b"StringIndex" in r.stdout
        r = run(b"plan", b"x\xff")
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr == f"quorvale: io error: x\\xff: {os_error(errno.ENOENT)}\n".encode()
        r = run(b"inspect", out_name)
        assert (r.returncode, r.stderr) == (0, b"") and r.stdout.startswith(b"kind: StringIndex\n")
        r = run(b"dump", out_name)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"a\nb\nc\n", b"")
        r = run(b"dump", b"x\xff")
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr == f"quorvale: x\\xff: io error: {os_error(errno.ENOENT)}\n".encode()
    assert sorted(os.listdir(tmp_path)) == sorted(map(os.fsdecode, (keys_name, out_name)))


# ---- a full disk ------------------------------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 64 KiB tmpfs, where the process may mount one."""
    d = tmp_path / "disk"
    d.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(d)],
                                           capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield d
    finally:
        subprocess.run(["umount", str(d)], check=True)


def random_keys(n):
    rng = random.Random(48)
    return sorted({"".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(14)) for _ in range(n)})


def test_a_full_disk_is_the_writes_own_error(small_disk, capfdbinary):
    """Every writer and the command line's string builds on a disk too
    small: OSError / status 1 with the system's text naming the output, the
    old file kept and nothing beside it."""
    keys = random_keys(30000)
    old = small_disk / "o.idx"
    old.write_bytes(b"old")
    # One page left: room for the temporary file, none for any of the blobs.
    (small_disk / "filler").write_bytes(bytes(56 * 1024))
    left = ["filler", "o.idx"]
    no_space = f"io error: {os_error(errno.ENOSPC)}"
    calls = {
        "StringIndex.build_to_file": lambda p: StringIndex.build_to_file(iter(keys), p),
        "StringIndex.build_sorted_to_file": lambda p: StringIndex.build_sorted_to_file(iter(keys), p),
        "StringIndex.save": lambda p: StringIndex(keys).save(p),
        "PerfectHashIndex.build_to_file": lambda p: PerfectHashIndex.build_to_file(lambda: iter(keys), p),
        "PerfectHashIndex.save": lambda p: PerfectHashIndex(keys).save(p),
        "CompactHashIndex.build_to_file": lambda p: CompactHashIndex.build_to_file(iter(keys), p),
        "CompactHashIndex.save": lambda p: CompactHashIndex(keys).save(p),
        "ClosedHashIndex.save": lambda p: ClosedHashIndex(keys).save(p),
        "DictIndex.build_to_file": lambda p: DictIndex.build_to_file(iter(keys), p),
        "DictIndex.save": lambda p: DictIndex(keys).save(p),
        "HashedDictIndex.save": lambda p: HashedDictIndex.from_dict(DictIndex(keys), 8).save(p),
        "DoubleArrayIndex.save": lambda p: DoubleArrayIndex(keys).save(p),
        "Overlay.save": lambda p: Overlay(StringIndex(keys)).save(p),
        "Overlay.compact_to_file": lambda p: overlay(StringIndex(keys)).compact_to_file(p),
    }
    for name, call in calls.items():
        with pytest.raises(OSError) as e:
            call(old)
        assert str(e.value) == no_space, name
        assert old.read_bytes() == b"old" and sorted(os.listdir(small_disk)) == left, name
    keys_file = small_disk.parent / "k.txt"
    keys_file.write_text("".join(k + "\n" for k in keys))
    for road in ("never", "always"):
        for result in both(capfdbinary, small_disk, "build", str(keys_file), "o.idx", "--index", "string",
                           "--stream", road):
            assert result == (1, b"", f"quorvale: o.idx: {no_space}\n".encode()), road
            assert old.read_bytes() == b"old" and sorted(os.listdir(small_disk)) == left



MARKED = "out.quorvale-0123456789abcdef"  # a name shaped like a scratch entry of "out"


def leftover(d):
    """A killed writer's new file of "out", which the clean-up must still take."""
    (d / "out.quorvale-00000000000000ff").write_bytes(b"left")


def kept_and_cleared(d, name, content):
    assert (d / name).read_bytes() == content
    assert not (d / "out.quorvale-00000000000000ff").exists()


KINDS = {
    "StringIndex": lambda: StringIndex(KEYS),
    "DictIndex": lambda: DictIndex(KEYS),
    "HashedDictIndex": lambda: HashedDictIndex.from_dict(DictIndex(KEYS), 8),
    "PerfectHashIndex": lambda: PerfectHashIndex(KEYS),
    "CompactHashIndex": lambda: CompactHashIndex(KEYS),
    "ClosedHashIndex": lambda: ClosedHashIndex(KEYS),
    "DoubleArrayIndex": lambda: DoubleArrayIndex(KEYS),
}
LOADS = [(kind, load) for kind, make in KINDS.items()
         for load in ("load", "load_mmap", "load_mmap_verified", "load_untrusted", "load_mmap_untrusted")
         if hasattr(type(make()), load)]


@pytest.mark.parametrize("kind, load", LOADS)
def test_a_save_keeps_the_file_its_index_came_from(tmp_path, kind, load):
    """A loaded or mapped index keeps its file from the clean-up of the save
    over it, whatever its name: here one shaped like the output's scratch."""
    blob = KINDS[kind]().to_bytes()
    (tmp_path / MARKED).write_bytes(blob)
    leftover(tmp_path)
    index = getattr(globals()[kind], load)(str(tmp_path / MARKED))
    index.save(str(tmp_path / "out"))
    kept_and_cleared(tmp_path, MARKED, blob)
    assert (tmp_path / "out").read_bytes() == blob


def test_the_overlays_writers_keep_the_files_they_read(tmp_path):
    base = StringIndex(KEYS).to_bytes()
    (tmp_path / MARKED).write_bytes(base)
    leftover(tmp_path)
    o = overlay(StringIndex.load_mmap(str(tmp_path / MARKED)))
    o.compact_to_file(str(tmp_path / "out"))
    kept_and_cleared(tmp_path, MARKED, base)
    saved = overlay(StringIndex(KEYS)).to_bytes()
    (tmp_path / MARKED).write_bytes(saved)
    leftover(tmp_path)
    Overlay.load(str(tmp_path / MARKED), StringIndex).save(str(tmp_path / "out"))
    kept_and_cleared(tmp_path, MARKED, saved)


def test_a_file_the_process_has_open_or_mapped_is_kept(tmp_path):
    """Files the library never saw (Python's own open, a map): the clean-up
    asks the process's table of descriptors and of maps."""
    keys = "".join(k + "\n" for k in KEYS).encode()
    (tmp_path / MARKED).write_bytes(keys)
    leftover(tmp_path)
    # Keys a factory opens when the build asks for them, after the output
    # is checked.
    n = PerfectHashIndex.build_to_file(lambda: (line.rstrip("\n") for line in open(tmp_path / MARKED)),
                                       str(tmp_path / "out"))
    assert n == len(KEYS)
    kept_and_cleared(tmp_path, MARKED, keys)
    with open(tmp_path / MARKED, "rb"):
        leftover(tmp_path)
        StringIndex(KEYS).save(str(tmp_path / "out"))
        kept_and_cleared(tmp_path, MARKED, keys)
    import mmap
    with open(tmp_path / MARKED, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    leftover(tmp_path)
    StringIndex(KEYS).save(str(tmp_path / "out"))
    kept_and_cleared(tmp_path, MARKED, keys)
    mapped.close()
    # Once nothing holds it, it is a leftover like any other.
    StringIndex(KEYS).save(str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path)) == ["out"]


@pytest.mark.parametrize("read", [
    lambda d: StringIndex.load(d), lambda d: StringIndex.load_mmap(d), lambda d: DictIndex.load_mmap_verified(d),
    lambda d: ClosedHashIndex.load(d), lambda d: DoubleArrayIndex.load_mmap(d), lambda d: Overlay.load(d, StringIndex),
])
def test_a_directory_read_as_a_blob_says_so(tmp_path, read):
    with pytest.raises(OSError) as e:
        read(str(tmp_path))
    assert e.value.errno == errno.EISDIR or str(e.value) == f"io error: {os_error(errno.EISDIR)}"


def test_the_command_line_names_a_directory_where_a_file_is_expected(tmp_path):
    """Each road prints a directory as it prints a missing file, with the
    system's own words; the exit status stays."""
    (tmp_path / "k.txt").write_text("a\nb\n")
    d = str(tmp_path)
    for args, line in ((["inspect", d], f"{d}: io error: "), (["dump", d], f"{d}: io error: "),
                       (["build", "k.txt", "."], ".: io error: "), (["build", d, "o", "--index", "dict"], f"{d}: "),
                       (["plan", d], f"io error: {d}: ")):
        r = subprocess.run([QUORVALE, *args], capture_output=True, cwd=tmp_path)
        assert (r.returncode, r.stderr) == (1, f"quorvale: {line}{os_error(errno.EISDIR)}\n".encode()), args
