"""The package's own Python modules reach no file: every file a call reads,
makes or replaces goes through the compiled output unit. Read from the
modules' syntax trees, so that no spelling passes: an import under another
name, a name imported from a module, the builtin `open` however it is reached."""

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "quorvale"

# Modules that open, list, rename or remove files (or run what may).
FILE_MODULES = {"os", "posix", "nt", "io", "_io", "shutil", "pathlib", "tempfile", "glob", "fileinput",
                "mmap", "subprocess", "builtins", "importlib"}
# Names that open a file or reach one of the modules above by a back door.
FILE_NAMES = {"open", "__import__", "exec", "eval", "compile", "__builtins__"}


def reaches_files(source: str) -> list[str]:
    found = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found += [a.name for a in node.names if a.name.split(".")[0] in FILE_MODULES]
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0 and (node.module or "").split(".")[0] in FILE_MODULES:
                found.append(node.module)
        elif isinstance(node, ast.Name) and node.id in FILE_NAMES:
            found.append(node.id)
        elif isinstance(node, ast.Attribute) and node.attr in FILE_NAMES:
            found.append(node.attr)
    return found


@pytest.mark.parametrize("source, reached", [
    ("import os\nos.unlink('x')", ["os"]),
    ("import os.path as p", ["os.path"]),
    ("from os import unlink as u", ["os"]),
    ("import shutil as s", ["shutil"]),
    ("from pathlib import Path", ["pathlib"]),
    ("import io\nio.open('x')", ["io", "open"]),
    ("f = open\nf('x')", ["open"]),
    ("with open('x', 'w') as f: pass", ["open"]),
    ("__import__('o' + 's')", ["__import__"]),
    ("import builtins", ["builtins"]),
    ("from . import _core\nfrom ._core import *", []),
    ("import sys\nfrom quorvale._core import _cli\nsys.exit(_cli(sys.argv[1:]))", []),
])
def test_the_walk_finds_every_spelling(source, reached):
    assert reaches_files(source) == reached


def test_the_package_modules_reach_no_file():
    modules = sorted(PACKAGE.glob("*.py"))
    assert modules, PACKAGE
    found = {m.name: reaches_files(m.read_text()) for m in modules}
    assert {name: names for name, names in found.items() if names} == {}
