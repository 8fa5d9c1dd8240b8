"""The CPython 3 interpreters on this machine: Debian's, then each of pyenv's.

As a script, prints one line per interpreter: its path, its version and whether velmora
supports it (yes, or the reason why not).
"""
import glob
import os
import subprocess
import sys

OLDEST = (3, 8)  # the stable ABI version that the module is built for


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
    for path, v in found():
        support = "yes" if v[:2] >= OLDEST else f"no (velmora needs {OLDEST[0]}.{OLDEST[1]}+)"
        print(path, ".".join(map(str, v)), support)
    sys.exit(0)
