import importlib
import os
import pathlib
import shutil
import sys
import tempfile

import pytest


def load_test_extension(name):
    """A test-only extension built beside the C++ tests (pyext in the
    package's build directory, build/<wheel tag>)."""
    ext_dir = os.environ.get("QUORVALE_TEST_EXT")
    if not ext_dir:
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        sys.path.insert(0, os.path.join(root, "scripts"))
        from wheel_build_dir import build_dir

        ext_dir = os.path.join(build_dir(root), "pyext")
    if ext_dir not in sys.path:
        sys.path.insert(0, ext_dir)
    return importlib.import_module(name)


@pytest.fixture(scope="session")
def frametest():
    """The frame's internals (tests/python/ext/frametest.cpp)."""
    return load_test_extension("_frametest")


@pytest.fixture(scope="session")
def asks():
    """Every class and function of the module over the binding that records
    the longest stretch of work between two asks (tests/python/ext/asks.cpp)."""
    return load_test_extension("_asks")


@pytest.fixture
def in_memory(tmp_path):
    """A directory in memory when the machine has one, else tmp_path: a
    save's time on a disk is the device's more than the call's."""
    if not os.path.isdir("/dev/shm"):
        yield tmp_path
        return
    d = tempfile.mkdtemp(dir="/dev/shm")
    try:
        yield pathlib.Path(d)
    finally:
        shutil.rmtree(d)
