"""The CPython 3 interpreters on this machine: Debian's, then each of pyenv's, by version.

As a script, prints a tab-separated line per interpreter: its path, its label (3.14.7, or
3.14.7t for a free-threaded build, as pyenv names them) and "stable-abi" (a regular CPython
3.8+, which loads velmora.abi3.so), "free-threaded" (which loads only a module built for it)
"too old", or "experimental" (free-threaded before 3.14); then "-", the version and "missing" for each of EXPECTED that no pyenv
interpreter provides. Whatever a folder is called (3.15.0rc1, 3.14t, 3.15-dev), each
interpreter says what it is.
"""
import glob
import os
import subprocess
import sys

OLDEST = (3, 8)  # the stable ABI version that the module is built for
# What users run, and pyenv provides: every regular CPython from 3.8, and the free-threaded
# ones from 3.14, where they are supported (PEP 779).
EXPECTED = [*(f"3.{minor}" for minor in range(8, 16)), "3.14t", "3.15t"]

PROBE = """
import platform, sys, sysconfig
print(platform.python_implementation(), *sys.version_info[:3], sys.version_info.releaselevel,
      sys.version_info.serial, int(bool(sysconfig.get_config_var("Py_GIL_DISABLED"))))
"""


class Interpreter:
    def __init__(self, path, version, level, serial, free_threaded):
        self.path = path
        self.version = version  # (3, 14, 7)
        self.free_threaded = free_threaded
        pre = "" if level == "final" else {"alpha": "a", "beta": "b", "candidate": "rc"}[level]
        self.label = ".".join(map(str, version)) + (f"{pre}{serial}" if pre else "") + (
            "t" if free_threaded else "")
        self.order = (version, level != "final", free_threaded)
        self.verdict = ("too old" if version[:2] < OLDEST
                        else "experimental" if free_threaded and version[:2] < (3, 14)
                        else "free-threaded" if free_threaded else "stable-abi")

    @property
    def minor(self):
        return f"{self.version[0]}.{self.version[1]}" + ("t" if self.free_threaded else "")


def candidates():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    return sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))


def probe(path):
    if not os.access(path, os.X_OK):
        return None
    try:
        out = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=30,
                             check=True).stdout.split()
    except (OSError, subprocess.SubprocessError):
        return None
    implementation, major, minor, micro, level, serial, free_threaded = out
    if implementation != "CPython" or major != "3":
        return None
    return Interpreter(path, (3, int(minor), int(micro)), level, int(serial), free_threaded == "1")


def found():
    """Every CPython 3 that runs here: Debian's first, then pyenv's by version."""
    debian = probe("/usr/bin/python3")
    pyenv = sorted(filter(None, map(probe, candidates())), key=lambda i: i.order)
    return [i for i in [debian, *pyenv] if i is not None]


def stable_abi():
    """The interpreters that load velmora.abi3.so."""
    return [i for i in found() if i.verdict == "stable-abi"]


if __name__ == "__main__":
    present = found()
    for i in present:
        print(i.path, i.label, i.verdict, sep="\t")
    have = {i.minor for i in present if i.path != "/usr/bin/python3"}
    for minor in EXPECTED:
        if minor not in have:
            print("-", minor, "missing", sep="\t")
    sys.exit(0)
