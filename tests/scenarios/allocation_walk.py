"""Walks one full path of velmora failing each heap allocation of velmora and libcurl in turn.

usage: allocation_walk.py ECHO_URL fork|in-process SUMMARY_FILE   (fail_nth_alloc.so preloaded)

The path: create a handle, choose three methods, perform, choose again, perform, clean up;
then a later handle must work. Run N fails the Nth allocation counted from the path's start,
for N = 1 up to the number that a path without failures makes.
  fork:       each run in a process forked from this one, which never touched libcurl, so
              every run starts cold (libcurl's global set-up included) and a crash is one run's
  in-process: every run in this process, after one warm-up path (for a memory checker, which
              reports once, at exit)
Writes a JSON summary to SUMMARY_FILE.
"""
import ctypes
import json
import os
import sys

import velmora

echo_url, mode, summary_file = sys.argv[1:4]
shim = ctypes.CDLL(None)
shim.alloc_fail_arm.argtypes = [ctypes.c_char_p, ctypes.c_long]
shim.alloc_fail_disarm.restype = ctypes.c_long

# The outcomes each step may have besides success.
strerror = ctypes.CDLL("libcurl.so.4").curl_easy_strerror
strerror.restype = ctypes.c_char_p
# every text but "URL using bad/illegal format", which would blame a good URL
CURL_TEXTS = {strerror(code).decode() for code in range(1, 101) if code != 3}
ALLOWED = {
    "create": {("MemoryError", "Failed to allocate memory"),
               ("RuntimeError", "Failed to initialize CURL"),
               ("MemoryError", "Failed to allocate memory for URL")},
    "set": {("RuntimeError", "Out of memory")},
    "perform": {("RuntimeError", "Failed to open file for writing"),
                *(("RuntimeError", text) for text in CURL_TEXTS)},
    "cleanup": set(),
}
PATH = [("create",), ("set", "HEAD"), ("set", "POST"), ("set", "PUT"), ("perform",),
        ("set", "GET"), ("perform",), ("cleanup",)]


def received_method():
    with open("href.log", "rb") as f:
        body = f.read()
    return json.loads(body)["method"] if body else "HEAD"


def walk():
    """Runs the path; returns (outcomes, faults): one outcome per step, faults found."""
    outcomes, faults = [], []
    handle, method = None, None  # method: the one in force, None when unknown
    for step, *args in PATH:
        if step != "create" and handle is None:
            outcomes.append("skipped")
            continue
        try:
            if step == "create":
                handle = velmora.create_rizazaz_href(echo_url)
            elif step == "set":
                velmora.set_http_method(handle, args[0])
                method = args[0]
            elif step == "perform":
                velmora.perform_request(handle)
                if method is not None and received_method() != method:
                    faults.append(f"sent {received_method()} after choosing {method}")
            else:
                velmora.cleanup_rizazaz_href(handle)
                handle = None
            outcomes.append("ok")
        except Exception as e:  # noqa: BLE001 - every kind is checked against the table
            outcome = (type(e).__name__, str(e))
            outcomes.append(": ".join(outcome))
            if outcome not in ALLOWED[step]:
                faults.append(f"{step}: {outcome}")
            if step == "set":
                method = None
    return outcomes, faults


def later_handle_works():
    h = velmora.create_rizazaz_href(echo_url)
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    return received_method() == "GET"


def run(nth):
    """One walk failing the nth allocation (none for 0): (allocations counted, outcomes, faults)."""
    ranges = shim.alloc_fail_arm(velmora.__file__.encode(), nth)
    try:
        outcomes, faults = walk()
    finally:
        counted = shim.alloc_fail_disarm()
    if ranges < 2:
        faults.append(f"found {ranges} code ranges of velmora and libcurl")
    if not later_handle_works():
        faults.append("a later handle did not work")
    return counted, outcomes, faults


def in_fork(nth):
    """run(nth) in a forked process: its result, or the way it died."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            result = run(nth)
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            result = (0, [], [f"walker raised {e!r}"])
        os.write(write_end, json.dumps(result).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    if not data or status != 0:
        return 0, [], [f"the process died: wait status {status}"]
    return tuple(json.loads(data))


one = in_fork if mode == "fork" else run
if mode != "fork":
    run(0)  # warm-up: libcurl's global set-up happens once per process
total, outcomes, faults = one(0)
summary = {"allocations": total, "faults": {0: faults} if faults else {}, "outcomes": {}}
for nth in range(1, total + 1):
    _, outcomes, faults = one(nth)
    if faults:
        summary["faults"][nth] = faults
    for (step, *_), outcome in zip(PATH, outcomes):
        key = f"{step}: {outcome}"
        summary["outcomes"][key] = summary["outcomes"].get(key, 0) + 1
with open(summary_file, "w") as f:
    json.dump(summary, f)
