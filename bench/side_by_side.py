"""What the benches that time several builds of the module in one process
share: each build's _core loaded beside the others, by the child programs
those benches run (`PRELUDE` makes `load_module` theirs)."""
import glob
import importlib.machinery
import importlib.util
import os


def load_module(d):
    """The _core module of the build whose _core*.so lies in directory `d`,
    loaded as a module of its own beside any other build's."""
    so = glob.glob(os.path.join(d, "_core*.so"))[0]
    loader = importlib.machinery.ExtensionFileLoader("_core", so)
    m = importlib.util.module_from_spec(importlib.util.spec_from_file_location("_core", so, loader=loader))
    loader.exec_module(m)
    return m


# The first lines of a child program (run as `python -c`): load_module, from
# this file.
PRELUDE = (f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
           "from side_by_side import load_module\n")
