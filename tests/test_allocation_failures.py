"""Heap allocations of velmora and libcurl failing one at a time, in the manner of curl's own
torture tests: every step ends in success or a documented exception, and nothing crashes."""
import json

import pytest

from conftest import run_allocation_walk

pytestmark = pytest.mark.slow

# The module's own failure paths, each reached by some allocation failing.
MODULE_OUTCOMES = [
    "create: MemoryError: Failed to allocate memory",
    "create: RuntimeError: Failed to initialize CURL",
    "create: MemoryError: Failed to allocate memory for URL",
    "set: RuntimeError: Out of memory",
    "perform: RuntimeError: Out of memory",
]


def test_every_allocation_of_one_path_failing_in_turn(rogue, fail_nth_alloc, tmp_path, figures):
    result, summary = run_allocation_walk(fail_nth_alloc, rogue.url("/echo"), "fork", tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    figures(f"allocation failures: one path (create, 3 methods, perform, method, perform, "
            f"clean-up) makes {summary['allocations']} allocations in velmora and libcurl; "
            f"each failed in turn in its own fork: {len(summary['faults'])} faults")
    assert summary["allocations"] >= 20, "the shim did not see velmora's and libcurl's calls"
    assert not summary["faults"], json.dumps(summary["faults"], indent=1)[:3000]
    for outcome in MODULE_OUTCOMES:
        assert summary["outcomes"].get(outcome), (outcome, summary["outcomes"])

