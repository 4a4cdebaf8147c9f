"""README.md's examples run as written and print what the README says.

Every ```python block runs, in the order the README gives them, in a fresh
interpreter whose working directory is one temporary directory holding a
copy of `examples/` (files one block writes are there for the next). A
```text block right after it is what the block prints; without one it
prints nothing. In a ```console
block, each `$ ` line is a shell command run in that same directory with the
package's `quorvale` first on PATH; the lines up to the next `$ ` are what it
writes to its standard output and error together.
"""

import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def readme_blocks():
    """(language, body, the expected output, line number) of every python and
    console block, in order."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    fences = list(FENCE.finditer(text))
    blocks = []
    for i, m in enumerate(fences):
        lang, body = m.group(1), m.group(2)
        line = text.count("\n", 0, m.start()) + 1
        if lang == "python":
            expected = ""
            if i + 1 < len(fences):
                nxt = fences[i + 1]
                if nxt.group(1) == "text" and not text[m.end():nxt.start()].strip():
                    expected = nxt.group(2)
            blocks.append(("python", body, expected, line))
        elif lang == "console":
            blocks.append(("console", body, None, line))
    return blocks


def console_steps(body):
    """(command, expected output) for each `$ ` line of a console block."""
    steps = []
    for line in body.splitlines(keepends=True):
        if line.startswith("$ "):
            steps.append([line[2:].rstrip("\n"), ""])
        else:
            assert steps, "a console block starts with a `$ ` line"
            steps[-1][1] += line
    return steps


def test_readme_examples(tmp_path):
    blocks = readme_blocks()
    assert any(b[0] == "python" for b in blocks) and any(b[0] == "console" for b in blocks)
    shutil.copytree(os.path.join(ROOT, "examples"), tmp_path / "examples")
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    for lang, body, expected, line in blocks:
        if lang == "python":
            run = subprocess.run([sys.executable, "-c", body], cwd=tmp_path, env=env, capture_output=True, text=True)
            assert run.returncode == 0, f"README.md:{line}: the block failed\n{run.stderr}"
            assert run.stdout == expected, f"README.md:{line}: the block printed\n{run.stdout}"
            continue
        for command, shown in console_steps(body):
            run = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=tmp_path, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            assert run.returncode == 0, f"README.md:{line}: `{command}` failed\n{run.stdout}"
            assert run.stdout == shown, f"README.md:{line}: `{command}` wrote\n{run.stdout}"
