"""The CPython 3 interpreters on this machine: Debian's, then each of pyenv's.

As a script, prints a tab-separated line per interpreter: its path, its version and
"supported" or "too old"; then "-", "3.N" and "missing" for each version from 3.8 to
3.13 that no pyenv interpreter provides.
"""
import glob
import os
import subprocess
import sys

OLDEST = (3, 8)  # the stable ABI version that the module is built for
EXPECTED = [(3, minor) for minor in range(8, 14)]  # what users run, and pyenv provides


def candidates():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    pyenv = sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")),
                   key=lambda p: [int(x) if x.isdigit() else x
                                  for x in p.split(os.sep)[-3].replace("-", ".").split(".")])
    return ["/usr/bin/python3", *pyenv]


def version(path):
    try:
        out = subprocess.run([path, "-c", "import sys, platform; "
                              "print(platform.python_implementation(), *sys.version_info[:3])"],
                             capture_output=True, text=True, timeout=30, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    implementation, *numbers = out.split()
    return tuple(map(int, numbers)) if implementation == "CPython" else None


def found():
    """[(path, version tuple)] of every CPython 3 that runs here, Debian's first."""
    out = []
    for path in candidates():
        v = version(path) if os.access(path, os.X_OK) else None
        if v and v[0] == 3:
            out.append((path, v))
    return out


def supported():
    return [(path, v) for path, v in found() if v[:2] >= OLDEST]


if __name__ == "__main__":
    present = found()
    for path, v in present:
        print(path, ".".join(map(str, v)), "supported" if v[:2] >= OLDEST else "too old",
              sep="\t")
    pyenv = {v[:2] for path, v in present if path != "/usr/bin/python3"}
    for v in EXPECTED:
        if v not in pyenv:
            print("-", ".".join(map(str, v)), "missing", sep="\t")
    sys.exit(0)
