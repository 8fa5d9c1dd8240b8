"""The module's own memory under valgrind: no leaks and no invalid accesses through its frames."""
import os
import shutil
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import BUILD_DIR, SANITIZED, needs_c_allocator, run_allocation_walk, run_child

SCENARIO = os.path.join(os.path.dirname(__file__), "scenarios", "every_path.py")

pytestmark = [
    pytest.mark.slow,
    needs_c_allocator,
    pytest.mark.skipif(SANITIZED, reason="valgrind cannot run a sanitized build"),
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed"),
]


def valgrind(reports):
    """valgrind's command line, with one report per process (forked ones too) in `reports`."""
    reports.mkdir()
    # Allocation functions are intercepted in the system's libraries only, so that a
    # preloaded allocator shim keeps its own and forwards to libc's, which valgrind tracks.
    return ["valgrind", "--tool=memcheck", "--leak-check=full",
            "--show-leak-kinds=definite,indirect", "--num-callers=50",
            "--soname-synonyms=somalloc=nouserintercepts", "--xml=yes",
            f"--xml-file={reports}/memcheck.%p.xml"]


def module_frames(error):
    """The module's frames in each of the report's stacks, innermost first, up to the first
    frame of the interpreter's eval loop: what Python code that a signal handler runs during a
    transfer does is the interpreter's own, though the transfer's frames lie below it."""
    frames = []
    for stack in error.findall("stack"):
        for frame in stack.iter("frame"):
            if (frame.findtext("fn") or "").startswith("_PyEval_EvalFrameDefault"):
                break
            obj = frame.findtext("obj") or ""
            if BUILD_DIR.name in obj and "velmora" in obj:
                frames.append(frame)
    return frames


def reports_through_the_module(reports, what, figures):
    errors = [error for report in sorted(reports.iterdir())
              for error in ET.parse(report).getroot().findall("error")]
    ours = [e for e in errors if module_frames(e)]
    leaked = sum(int(e.findtext("xwhat/leakedbytes") or 0) for e in ours)
    figures(f"valgrind, {what}: {len(errors)} reports in all, {len(ours)} through the module "
            f"({leaked} bytes leaked)")
    return "\n\n".join(
        f"{e.findtext('kind')}: " + " <- ".join(
            f.findtext("fn") or "?" for f in e.iter("frame"))[:1500] for e in ours)


def test_every_path_is_leak_free_and_memory_clean(nginx, rogue, tmp_path, figures):
    reports = tmp_path / "memcheck"
    result = run_child([*valgrind(reports), sys.executable, SCENARIO, nginx.url(""),
                        rogue.url("")], tmp_path, env={"PYTHONMALLOC": "malloc"})
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stderr.decode().endswith("every path walked\n")
    found = reports_through_the_module(reports, "every path", figures)
    assert not found, found


def test_allocation_failures_are_leak_free_and_memory_clean(rogue, fail_nth_alloc, tmp_path,
                                                            figures):
    """The allocation walk in one process (valgrind checks leaks once, at exit)."""
    reports = tmp_path / "memcheck"
    result, summary = run_allocation_walk(fail_nth_alloc, rogue.url("/echo"), "in-process",
                                          tmp_path, prefix=valgrind(reports),
                                          PYTHONMALLOC="malloc")
    assert result.returncode == 0, result.stderr[-3000:]
    assert summary["allocations"] >= 20 and not summary["faults"], summary
    found = reports_through_the_module(reports, f"{summary['allocations']} allocation failures",
                                       figures)
    assert not found, found
