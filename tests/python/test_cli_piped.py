"""Keys that arrive once (standard input, a pipe) take the road a file of the
same bytes takes under the same --stream: the same blob and report, the
line budget where that road has one, and nothing left behind, also when a
signal stops them."""
import os
import signal
import stat
import subprocess
import time

import pytest

from test_cli import QUORVALE, cli
from test_cli_build import KINDS, random_keys
from test_cli_lines import BUDGET, STREAMED, peak_run

PLAN_BUDGET = "format error: -:1: plan: a key longer than the run budget"


def piped_content():
    """CRLF and LF endings, empty lines, repeats and a last line without a
    feed: every reading rule goes through the copy as through a file."""
    keys = random_keys(3000, 48)
    lines = [k + ("\r\n" if i % 3 == 0 else "\n") + ("\n" if i % 11 == 0 else "") for i, k in enumerate(keys)]
    lines += [k + "\n" for k in keys[::13]]
    return "".join(lines).encode() + "ünd".encode()


@pytest.mark.parametrize("args", [["--index", k] for k in KINDS] + [[]], ids=[*KINDS, "auto"])
def test_piped_keys_build_what_the_file_builds(tmp_path, args):
    content = piped_content()
    (tmp_path / "k.txt").write_bytes(content)
    # Above, at and below the threshold, and both fixed roads.
    for stream in ("always", "never", str(len(content)), str(len(content) + 1)):
        runs = {}
        for keys, out, stdin in (("k.txt", "f.idx", b""), ("-", "p.idx", content)):
            # Replacing a 0600 file: every road keeps the mode.
            (tmp_path / out).write_bytes(b"old")
            os.chmod(tmp_path / out, 0o600)
            r = cli("build", keys, out, *args, "--stream", stream, stdin=stdin, cwd=tmp_path)
            assert r.returncode == 0, (stream, r.stderr)
            report = sorted(r.stderr.replace(keys.encode() + b":", b"KEYS:").replace(out.encode(), b"OUT").splitlines())
            runs[keys] = ((tmp_path / out).read_bytes(), stat.S_IMODE(os.stat(tmp_path / out).st_mode), report)
        assert runs["-"] == runs["k.txt"], stream
        assert sorted(os.listdir(tmp_path)) == ["f.idx", "k.txt", "p.idx"]


@pytest.mark.parametrize("args, message", [
    (["--index", "perfect", "--stream", "always"], "-:2: stream did not contain valid UTF-8"),
    (["--stream", "always"], "io error: -:2: not UTF-8"),
    ([], "-:2: stream did not contain valid UTF-8"),
    (["--index", "dict", "--stream", str(1 << 40)], "-:2: stream did not contain valid UTF-8"),
], ids=["perfect-copied", "auto-copied", "auto-read-ahead", "dict-read-ahead"])
def test_a_bad_line_stops_the_reading_of_a_pipe(tmp_path, args, message):
    """Line 2 of a pipe is not UTF-8 and far more would follow: the copy and
    the read-ahead stop at that line with its message, having taken a small
    share of what was offered."""
    p = subprocess.Popen([QUORVALE, "build", "-", "o.idx", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp_path, bufsize=0)
    block, offered, written = b"key\n" * (1 << 18), 256 << 20, 0
    try:
        p.stdin.write(b"a\n\xff\n")
        while written < offered:
            written += p.stdin.write(block)
    except BrokenPipeError:
        pass
    finally:
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        p.stdin = None
    out, err = p.communicate(timeout=120)
    assert (p.returncode, out, err) == (1, b"", f"quorvale: {message}\n".encode())
    assert written < 32 << 20
    assert os.listdir(tmp_path) == []


def test_an_endless_line_on_a_pipe_meets_the_budget(tmp_path):
    """Under a 4 GiB address space, every road with a line budget refuses an
    endless line by its message, holding less than the line."""
    runs = [(["build", "-", "o.idx", "--index", index, "--stream", "always"],
             f"-:1: format error: {prefix}: a key longer than the run budget") for index, prefix in STREAMED.items()]
    runs += [(["build", "-", "o.idx", "--stream", "always"], PLAN_BUDGET), (["plan", "-"], PLAN_BUDGET)]
    for args, line in runs:
        zero = subprocess.Popen(["cat", "/dev/zero"], stdout=subprocess.PIPE)
        try:
            r, peak = peak_run(tmp_path, *args, limit=4 << 30, stdin=zero.stdout)
        finally:
            zero.stdout.close()
            zero.kill()
            zero.wait()
        assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"quorvale: {line}\n".encode()), args
        assert peak < BUDGET + BUDGET // 4, (args, peak)
        assert sorted(os.listdir(tmp_path)) == ["peak"]


@pytest.mark.parametrize("args", [
    ["plan", "-"],
    ["build", "-", "o.idx", "--stream", "always"],
    ["build", "-", "o.idx", "--stream", "always", "--index", "perfect"],
    ["build", "-", "o.idx", "--stream", "always", "--index", "string"],
], ids=["plan", "build-auto", "build-perfect", "build-string"])
def test_a_signal_stops_endless_piped_keys(tmp_path, args):
    """`yes` never ends: SIGINT stops the command with one line, and neither
    its copy of the keys nor its runs stay behind."""
    work, scratch = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    scratch.mkdir()
    yes = subprocess.Popen(["yes", "https://example.org/a/b/item"], stdout=subprocess.PIPE)
    p = subprocess.Popen([QUORVALE, *args], stdin=yes.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         cwd=work, env={**os.environ, "TMPDIR": str(scratch)},
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    yes.stdout.close()
    try:
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        yes.kill()
        yes.wait()
    assert (p.returncode, out, err) == (128 + signal.SIGINT, b"", b"quorvale: interrupted\n")
    assert os.listdir(work) == [] and os.listdir(scratch) == []
