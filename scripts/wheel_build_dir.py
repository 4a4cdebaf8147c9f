"""Prints the package's build directory for the running interpreter:
build/<wheel tag>, as pyproject.toml's build-dir names it. Each interpreter
and wheel tag builds in a directory of its own, so that two builds of one
checkout at once (CPython 3.12 and 3.13, say) share nothing."""
import os
import sys

from packaging import tags


def build_dir(root):
    # The first tag of this interpreter whose platform is the plain one, as
    # the build backend picks it.
    tag = next(t for t in tags.sys_tags() if "manylinux" not in t.platform and "musllinux" not in t.platform)
    return os.path.join(root, "build", f"{tag.interpreter}-{tag.abi}-{tag.platform}")


if __name__ == "__main__":
    print(build_dir(sys.argv[1] if len(sys.argv) > 1 else "."))
