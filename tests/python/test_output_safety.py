"""Only our own files, against another local user: a link at the output is
followed only where the kernel's protected_symlinks rule would follow it for
us (whatever the sysctl says), resolved once, so that one planted later is
replaced, never followed; what a build makes is reached by descriptor, so a
user who may write the output's directory and swaps its names for links
leads it nowhere; a rebuilt file keeps its access ACL; and once the new file
is in place no interrupt comes out of the call."""
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from quorvale._core import (
    CompactHashIndex,
    DictIndex,
    Overlay,
    PerfectHashIndex,
    StringIndex,
)
from test_cli import QUORVALE, usage_failure
from test_output_targets import WRITERS, Watched

KEYS = sorted(f"key-{i:05d}" for i in range(3000))
NOBODY = 65534
REFUSED_LINK = ("is reached through another user's link in a sticky directory that anyone may write: the system "
                "would not follow it, and neither does an index")
REFUSED_DIR = ("lies in a directory reached through another user's link in a sticky directory that anyone may write: "
               "the system would not follow it, and neither does an index")


def as_nobody():
    """The prefix that runs a command as another user, or None where that
    cannot be had (not root, no setpriv)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    if subprocess.run(prefix + ["true"], capture_output=True).returncode != 0:
        return None
    return prefix


@pytest.fixture
def nobody():
    prefix = as_nobody()
    if prefix is None:
        pytest.skip("needs root and setpriv to act as another user")
    return prefix


@pytest.fixture
def open_dir():
    """A directory every user may search (pytest's own are root's alone)."""
    d = tempfile.mkdtemp(dir="/tmp")
    os.chmod(d, 0o755)
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d)


def listing(d):
    return {name: (os.lstat(d / name).st_mode, (d / name).read_bytes() if (d / name).is_file() else None)
            for name in sorted(os.listdir(d))}


# ---- links under the kernel's rule ---------------------------------------------------------


def private_and_shared(d, name):
    """A root-only directory holding a root-only file `name`, and a sticky
    directory that anyone may write."""
    private = d / "private"
    private.mkdir(mode=0o700)
    (private / name).write_bytes(b"root only")
    os.chmod(private / name, 0o600)
    shared = d / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    return private, shared


def test_another_users_link_in_a_sticky_directory_is_refused(open_dir, nobody):
    tmp_path = open_dir
    """Root's build or save through another user's link in a sticky directory
    that anyone may write is refused, naming the path, and writes nothing:
    neither the root-only file it points at nor, for a dangling one, a file
    where it points. Root's own link there, and the other user's link in a
    directory that is not sticky, are followed as before."""
    private, shared = private_and_shared(tmp_path, "secret.idx")
    for name, to in (("out.idx", private / "secret.idx"), ("dangling.idx", private / "new.idx")):
        subprocess.run(nobody + ["ln", "-s", str(to), str(shared / name)], check=True)
    (tmp_path / "k.txt").write_text("".join(k + "\n" for k in KEYS))
    before = listing(private)
    for name in ("out.idx", "dangling.idx"):
        out = str(shared / name)
        for road in ("never", "always"):
            r = subprocess.run([QUORVALE, "build", str(tmp_path / "k.txt"), out, "--index", "string", "--stream", road],
                               capture_output=True)
            assert (r.returncode, r.stdout) == (2, b"")
            assert r.stderr == usage_failure(f"the output `{out}` {REFUSED_LINK}")
        writers = [lambda p: StringIndex(KEYS).save(p), lambda p: StringIndex.build_to_file(iter(KEYS), p),
                   lambda p: PerfectHashIndex.build_to_file(lambda: iter(KEYS), p)]
        for write in writers:
            with pytest.raises(OSError) as e:
                write(out)
            assert str(e.value) == f"io error: the output `{out}` {REFUSED_LINK}"
    assert listing(private) == before
    assert sorted(os.listdir(shared)) == ["dangling.idx", "out.idx"]
    # Followed: root's own link in the sticky directory, and the other user's
    # link in a directory that is not sticky.
    os.symlink(private / "secret.idx", shared / "mine.idx")
    StringIndex(KEYS).save(shared / "mine.idx")
    assert (private / "secret.idx").read_bytes() == StringIndex(KEYS).to_bytes()
    plain = tmp_path / "plain"
    plain.mkdir()
    os.chmod(plain, 0o777)
    subprocess.run(nobody + ["ln", "-s", str(private / "other.idx"), str(plain / "out.idx")], check=True)
    StringIndex(KEYS).save(plain / "out.idx")
    assert (private / "other.idx").read_bytes() == StringIndex(KEYS).to_bytes()


@pytest.fixture
def system_follows_links():
    """fs.protected_symlinks at 0 while the test runs, where it may be set:
    the system then follows every link for root itself, and only the
    library's own rule keeps it from another user's. Where it cannot be set,
    the test still holds: that rule applies whatever the setting."""
    setting = pathlib.Path("/proc/sys/fs/protected_symlinks")
    try:
        before = setting.read_text().strip()
        if before != "0":
            setting.write_text("0")
    except OSError:
        yield
        return
    try:
        yield
    finally:
        if before != "0":
            setting.write_text(before)


# The command line's roads: in memory, streamed, from standard input, with the planner.
CLI_ROADS = {
    "memory": (["--index", "string", "--stream", "never"], False),
    "streamed": (["--index", "dict", "--stream", "always"], False),
    "standard input": (["--index", "perfect", "--stream", "always"], True),
    "planner": ([], False),
}


def test_another_users_directory_link_on_the_way_is_refused(open_dir, nobody, system_follows_links):
    tmp_path = open_dir
    """Another user's link to a root-only directory in a sticky directory
    that anyone may write, met as a directory on the way to the output (in
    the path, in the text of root's own link at the output, in the text of
    root's own link on the way): every writer and every road of the command
    line refuses it before it takes a key, naming the path, and nothing is
    written where the link leads. Root's own link to that directory, and the
    other user's in a directory that is not sticky, are followed."""
    private, shared = private_and_shared(tmp_path, "victim")
    subprocess.run(nobody + ["ln", "-s", str(private), str(shared / "d")], check=True)
    os.symlink("shared/d/victim", tmp_path / "out")
    os.symlink(shared / "d", tmp_path / "via")
    keys = tmp_path / "k.txt"
    keys.write_text("".join(k + "\n" for k in KEYS))
    before = listing(private)
    for out in (shared / "d/victim", shared / "d/new", tmp_path / "out", tmp_path / "via/victim"):
        for road, (args, from_input) in CLI_ROADS.items():
            r = subprocess.run([QUORVALE, "build", "-" if from_input else str(keys), str(out), *args],
                               input=keys.read_bytes() if from_input else None, capture_output=True)
            assert (r.returncode, r.stdout) == (2, b""), (out, road)
            assert r.stderr == usage_failure(f"the output `{out}` {REFUSED_DIR}"), (out, road)
        for writer, (write, _) in WRITERS.items():
            taken = Watched()
            with pytest.raises(OSError) as e:
                write(taken, str(out))
            assert str(e.value) == f"io error: the output `{out}` {REFUSED_DIR}", (out, writer)
            assert not taken.taken, (out, writer)
    assert listing(private) == before
    assert os.listdir(shared) == ["d"]
    # Followed: root's own link in the sticky directory, the other user's in
    # a plain one.
    os.symlink(private, shared / "mine")
    plain = tmp_path / "plain"
    plain.mkdir()
    os.chmod(plain, 0o777)
    subprocess.run(nobody + ["ln", "-s", str(private), str(plain / "d")], check=True)
    for out in (shared / "mine/victim", plain / "d/victim"):
        (private / "victim").write_bytes(b"root only")
        r = subprocess.run([QUORVALE, "build", str(keys), str(out), "--index", "string"], capture_output=True)
        assert r.returncode == 0, r.stderr
        assert (private / "victim").read_bytes() == StringIndex(KEYS).to_bytes()
        (private / "victim").write_bytes(b"root only")
        StringIndex(KEYS).save(out)
        assert (private / "victim").read_bytes() == StringIndex(KEYS).to_bytes()
    assert os.listdir(private) == ["victim"]


def test_a_link_planted_while_a_build_runs_is_replaced(open_dir, nobody):
    tmp_path = open_dir
    """The output is resolved once, before the keys are read: a link another
    user plants at a new output's name while the build runs is replaced by
    the index, never followed (root's index never becomes their file)."""
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    os.chown(theirs, NOBODY, NOBODY)
    subprocess.run(nobody + ["sh", "-c", f"umask 0; : > {theirs / 'bait'}"], check=True)
    builds = {
        "StringIndex.build_to_file": lambda keys, p: StringIndex.build_to_file(keys, p),
        "DictIndex.build_to_file": lambda keys, p: DictIndex.build_to_file(keys, p),
        "CompactHashIndex.build_to_file": lambda keys, p: CompactHashIndex.build_to_file(keys, p),
        "StringIndex.build_sorted_to_file": lambda keys, p: StringIndex.build_sorted_to_file(keys, p),
    }
    for name, build in builds.items():
        out = shared / f"{name}.idx"

        def keys():
            for i, k in enumerate(KEYS):
                if i == 100:
                    subprocess.run(nobody + ["ln", "-s", str(theirs / "bait"), str(out)], check=True)
                yield k

        build(keys(), str(out))
        st = os.lstat(out)
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0, name
        assert (theirs / "bait").read_bytes() == b"", name
        assert os.lstat(theirs / "bait").st_uid == NOBODY
    assert os.listdir(theirs) == ["bait"]


# ---- names swapped for links -------------------------------------------------------------------

RACER = r"""
import ctypes, os, struct, sys
watched, victim_dir, victim_file = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_CREATE, IN_MOVED_TO = 0x100, 0x80
if fd < 0 or libc.inotify_add_watch(fd, watched.encode(), IN_CREATE | IN_MOVED_TO) < 0:
    sys.exit(1)
print("ready", flush=True)
ours = set()
swaps = 0
while True:
    buf = os.read(fd, 65536)
    at = 0
    while at < len(buf):
        _, _, _, length = struct.unpack_from("iIII", buf, at)
        name = buf[at + 16:at + 16 + length].split(b"\0", 1)[0].decode()
        at += 16 + length
        if name in ours or name == "out.idx" or name == "stop":
            if name == "stop":
                print(swaps, flush=True)
                sys.exit(0)
            continue
        path = os.path.join(watched, name)
        try:
            is_dir = os.path.isdir(path) and not os.path.islink(path)
            aside = path + ".aside"
            os.rename(path, aside)
            ours.add(name + ".aside")
            os.symlink(victim_dir if is_dir else victim_file, path)
            ours.add(name)
            swaps += 1
        except OSError:
            pass
"""


def test_names_swapped_for_links_after_they_are_made_lead_nowhere(open_dir, nobody):
    tmp_path = open_dir
    """The owner of the output's directory swaps every name a build makes
    there for a link as soon as it appears: to a root-only directory for a
    directory, to a root-only file for a file. Root's build, reading keys
    that arrive once (copied aside) and spilling runs, writes nothing into
    the root-only directory, indexes none of the root-only file's lines, and
    gives the index of its own keys."""
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    (private / "secret").write_text("password\nhunter2\n")
    os.chmod(private / "secret", 0o600)
    team = tmp_path / "team"
    team.mkdir(mode=0o755)
    os.chown(team, NOBODY, NOBODY)
    before = listing(private)
    keys = [f"word-{i:06d}" for i in range(20000)]
    text = "".join(k + "\n" for k in keys + keys[:50])  # repeats: the perfect-hash road sorts them apart
    # Another user's interpreter: ours may lie where they cannot reach it.
    python = shutil.which("python3", path="/usr/bin:/bin") or pytest.skip("no system python3 for another user")
    racer = subprocess.Popen(nobody + [python, "-c", RACER, str(team), str(private), str(private / "secret")],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert racer.stdout.readline() == "ready\n"
        for index in ("perfect", "string", "dict"):
            r = subprocess.run([QUORVALE, "build", "-", str(team / "out.idx"), "--index", index, "--stream", "always"],
                               input=text.encode(), capture_output=True)
            assert r.returncode == 0, r.stderr
            dumped = subprocess.run([QUORVALE, "dump", str(team / "out.idx")], capture_output=True, check=True)
            assert sorted(dumped.stdout.decode().splitlines()) == sorted(keys), index
    finally:
        subprocess.run(nobody + ["touch", str(team / "stop")])
        out, _ = racer.communicate(timeout=30)
    assert int(out) > 0  # names were swapped
    assert listing(private) == before


# ---- ACLs ------------------------------------------------------------------------------------------


def acl_dirs(tmp_path, in_memory):
    """Directories on the file systems at hand that take an access ACL."""
    if not shutil.which("setfacl"):
        pytest.skip("setfacl is not installed (Debian's acl)")
    found = []
    for d in {tmp_path, in_memory}:
        probe = d / "probe"
        probe.write_bytes(b"")
        if subprocess.run(["setfacl", "-m", "u:nobody:rw", str(probe)], capture_output=True).returncode == 0:
            found.append(d)
        probe.unlink()
    if not found:
        pytest.skip("no file system here takes an ACL")
    return found


def getfacl(path):
    return subprocess.run(["getfacl", "-cp", str(path)], capture_output=True, text=True, check=True).stdout


def test_a_rebuilt_file_keeps_its_acl(tmp_path, in_memory):
    """A file with an access ACL (a named user, a mask wider than the owning
    group's entry) keeps it whole through every writer: the named user keeps
    access and the owning group gains none. A file without one gets none,
    even in a directory whose default ACL would give one."""
    for d in acl_dirs(tmp_path, in_memory):
        out = d / "o.idx"
        (d / "k.txt").write_text("".join(k + "\n" for k in KEYS))
        writes = [
            lambda: StringIndex(KEYS).save(out),
            lambda: StringIndex.build_to_file(iter(KEYS), out),
            lambda: PerfectHashIndex.build_to_file(lambda: iter(KEYS), out),
            lambda: Overlay(StringIndex(KEYS)).save(out),
            lambda: subprocess.run([QUORVALE, "build", str(d / "k.txt"), str(out), "--index", "string"], check=True,
                                   capture_output=True),
            lambda: subprocess.run([QUORVALE, "build", str(d / "k.txt"), str(out), "--index", "dict", "--stream",
                                    "always"], check=True, capture_output=True),
        ]
        out.write_bytes(b"old")
        os.chmod(out, 0o640)
        subprocess.run(["setfacl", "-m", "u:nobody:rw,g::r,m::rw", str(out)], check=True)
        acl = getfacl(out)
        assert "user:nobody:rw-" in acl and "group::r--" in acl and "mask::rw-" in acl
        mode = stat.S_IMODE(os.stat(out).st_mode)
        for write in writes:
            write()
            assert getfacl(out) == acl
            assert stat.S_IMODE(os.stat(out).st_mode) == mode
        # Without an ACL, in a directory with a default one: none comes.
        sub = d / "sub"
        sub.mkdir()
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rwx", str(sub)], check=True)
        (sub / "o.idx").write_bytes(b"old")
        subprocess.run(["setfacl", "-b", str(sub / "o.idx")], check=True)
        os.chmod(sub / "o.idx", 0o600)
        StringIndex(KEYS).save(sub / "o.idx")
        assert "nobody" not in getfacl(sub / "o.idx")
        assert stat.S_IMODE(os.stat(sub / "o.idx").st_mode) == 0o600
        shutil.rmtree(sub)
        assert sorted(os.listdir(d)) == ["k.txt", "o.idx"]
        for name in ("k.txt", "o.idx"):
            (d / name).unlink()


# ---- no interrupt once the new file is in place ------------------------------------------------------

WRITE_CALLS = {
    "DictIndex.build_to_file": lambda p: DictIndex.build_to_file(iter(KEYS), p),
    "PerfectHashIndex.save": lambda p: PerfectHashIndex(KEYS).save(p),
    "Overlay.save": lambda p: Overlay(StringIndex(KEYS)).save(p),
    "CompactHashIndex.build_to_file": lambda p: CompactHashIndex.build_to_file(iter(KEYS), p),
    "StringIndex.save": lambda p: StringIndex(KEYS).save(p),
    "DictIndex.save": lambda p: DictIndex(KEYS).save(p),
    "StringIndex.build_to_file": lambda p: StringIndex.build_to_file(iter(KEYS), p),
    "PerfectHashIndex.build_to_file": lambda p: PerfectHashIndex.build_to_file(lambda: iter(KEYS), p),
}

LATE_SIGNAL = textwrap.dedent(r"""
    import os, signal, sys, threading
    sys.path[:0] = {path!r}
    from test_output_safety import WRITE_CALLS
    call = WRITE_CALLS[sys.argv[1]]
    out = sys.argv[2]
    trials, late = 0, 0
    for trial in range(int(sys.argv[3])):
        with open(out, "wb") as f:
            f.write(b"old")
        old = os.stat(out).st_ino
        returned = []
        seen = []
        def profile(frame, event, arg):
            # The writer's own return, seen before any other bytecode after it
            # runs: a signal pending then is handled in this function's frame.
            if event == "c_return" and getattr(arg, "__name__", "") in ("save", "build_to_file"):
                returned.append(True)
        def handler(signum, frame):
            # Run inside the call (neither in the profile function, where the
            # interpreter takes a signal left pending at the call's return, nor
            # after it) with its new file in place: the interrupt would come out
            # of the call after the rename.
            seen.append(not returned and frame.f_code is not profile.__code__ and os.stat(out).st_ino != old)
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        sys.setprofile(profile)
        stop = []
        def racer():
            # A signal as soon as the new file is in place.
            while os.stat(out).st_ino == old:
                if stop:
                    return
            os.kill(os.getpid(), signal.SIGINT)
        t = threading.Thread(target=racer)
        t.start()
        try:
            try:
                call(out)
            except KeyboardInterrupt:
                assert open(out, "rb").read() == b"old" or not seen or not seen[-1], "interrupted with the new file in place"
            stop.append(True)
            t.join()
            # A signal left pending is raised by the interpreter after the call.
            for _ in range(100000):
                pass
        except KeyboardInterrupt:
            stop.append(True)
            t.join()
        sys.setprofile(None)
        trials += 1
        late += any(seen)
    print(trials, late)
""")


@pytest.mark.parametrize("writer", WRITE_CALLS)
def test_no_interrupt_comes_out_of_a_write_after_its_file_is_in_place(tmp_path, writer):
    """SIGINT sent the moment the new file replaces the old: the handler never
    runs inside the call once the rename is done (the call returns normally
    and the interpreter raises the signal after it); the old file is kept
    whenever the call raises."""
    path = [os.path.dirname(os.path.abspath(__file__)), *sys.path]
    code = LATE_SIGNAL.format(path=path)
    r = subprocess.run([sys.executable, "-c", code, writer, str(tmp_path / "o.idx"), "40"], capture_output=True,
                       text=True, timeout=600, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert r.returncode == 0, r.stderr
    trials, late = map(int, r.stdout.split())
    assert (trials, late) == (40, 0)
