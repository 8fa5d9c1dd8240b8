"""Python code that runs in the middle of a transfer (signal handlers, everything they call, and
the finalizers that the collector runs) and calls back into the module, forks, or meets a write
that a signal cut short: the transfer, its log and its report stay whole, and nothing crashes.

Every case runs in a child interpreter with a hard deadline, against servers in their own
processes.
"""
import contextlib
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import (DOC_FILES, DUAL_STACK_HOSTS, DUAL_STACK_NAME, REPORT, USER_STDIO, finish,
                      hits, needs_ptrace, next_line, run_child, start, wait_for,
                      with_files_bound)
from loopback.launch import start_stalled_listener
from loopback.rogue_server import DRIP_BODY
from loopback.trace import traced_calls

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

ALREADY_RUNNING = "RuntimeError: A transfer is already running on this thread"

# A class that owns a handle and releases it in its finalizer, left in a reference cycle: only
# the collector frees a page, at whatever moment it runs, mid-transfer included. On 3.13
# PyErr_CheckSignals() itself runs a scheduled collection; any handler that allocates may run
# one; this handler runs one at every tick of a 1 ms timer.
PAGES = """
import gc, json, signal, sys, velmora

url, timer, count = sys.argv[1], sys.argv[2] != "no-timer", int(sys.argv[3])
running = None
freed_mid_transfer = {"running": 0, "other": 0}
performed = 0

class Page:
    def __init__(self, url):
        self.h = velmora.create_rizazaz_href(url)
        self.me = self

    def __del__(self):
        if running is not None:
            freed_mid_transfer["running" if self.h is running else "other"] += 1
        velmora.cleanup_rizazaz_href(self.h)

collecting = False

def collect(signum, frame):
    global collecting
    if not collecting:  # a collection that outlasts a tick is not entered again
        collecting = True
        gc.collect()
        collecting = False

if timer:
    signal.signal(signal.SIGALRM, collect)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    for _ in range(count):
        running = Page(url).h
        try:
            velmora.perform_request(running)
            performed += 1
        except ValueError:  # the collector freed the page before the call began
            pass
        running = None
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
print(performed, json.dumps(freed_mid_transfer), file=sys.stderr)
"""


@pytest.mark.parametrize("timer", ["no-timer", "1-ms-timer"])
def test_finalizers_that_clean_up_during_transfers(child, nginx, figures, timer):
    transfers = 300  # with the timer, nearly every one frees a page mid-transfer
    result = child(PAGES, argv=[nginx.url("/hello.txt"), timer, str(transfers)], **USER_STDIO)
    assert result.returncode == 0, result.stderr[-3000:]
    *warnings, last = result.stderr.decode().splitlines()
    assert warnings == [], "no finalizer failed"
    performed, freed = last.split(" ", 1)
    freed = json.loads(freed)
    assert int(performed) > transfers // 2
    assert result.stdout == REPORT * int(performed), "every transfer completes and reports"
    figures(f"{timer}, {transfers} transfers, Python {sys.version_info[0]}."
            f"{sys.version_info[1]}: finalizers that ran mid-transfer: {freed}")
    if timer != "no-timer":
        assert freed["running"] > 0, "the case under test: the running handle's clean-up"


# A handler that, at every tick of a repeating timer, runs `sys.argv[3]` during a transfer of a
# slow body (h); `other` is a second handle. What it raised, the log after the transfer, and
# then the outcome of a second transfer on h go to outcome.json.
CALLS_BACK = """
import json, signal, sys, velmora

h = velmora.create_rizazaz_href(sys.argv[1])
other = velmora.create_rizazaz_href(sys.argv[2])
ticks, raised = 0, []

def call_back(signum, frame):
    global ticks
    ticks += 1
    try:
        exec(sys.argv[3])
    except Exception as exc:
        raised.append(f"{type(exc).__name__}: {exc}")

signal.signal(signal.SIGALRM, call_back)
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
velmora.perform_request(h)
signal.setitimer(signal.ITIMER_REAL, 0)
with open("href.log", "rb") as f:
    outcome = {"ticks": ticks, "raised": sorted(set(raised)), "log": f.read().decode()}
try:
    velmora.perform_request(h)
    with open("href.log", "rb") as f:
        outcome["next"] = f"{len(f.read())} bytes"
except Exception as exc:
    outcome["next"] = f"{type(exc).__name__}: {exc}"
with open("outcome.json", "w") as f:
    json.dump(outcome, f)
"""

CALL_BACKS = [
    # id, what the handler runs at every tick, what it raises, the next transfer on h
    ("perform-the-running-handle", "velmora.perform_request(h)", [ALREADY_RUNNING],
     f"{len(DRIP_BODY)} bytes"),
    ("perform-another-handle", "velmora.perform_request(other)", [ALREADY_RUNNING],
     f"{len(DRIP_BODY)} bytes"),
    # libcurl reads the method when it builds a request: the running one stays a GET
    ("set-method-of-the-running-handle", "velmora.set_http_method(h, 'HEAD')", [], "0 bytes"),
    ("clean-up-the-running-handle", "velmora.cleanup_rizazaz_href(h)",
     ["ValueError: Handle has already been cleaned up"],
     "ValueError: Handle has already been cleaned up"),
    ("create-and-clean-up-another", "velmora.cleanup_rizazaz_href("
     "velmora.create_rizazaz_href(sys.argv[2]))", [], f"{len(DRIP_BODY)} bytes"),
]


@needs_ptrace
@pytest.mark.parametrize("call, raised, next_transfer", [c[1:] for c in CALL_BACKS],
                         ids=[c[0] for c in CALL_BACKS])
def test_a_handler_that_calls_back_leaves_the_transfer_whole(rogue, nginx, tmp_path, call,
                                                             raised, next_transfer):
    (tmp_path / "calls_back.py").write_text(CALLS_BACK)
    argv = [sys.executable, "calls_back.py", rogue.url("/drip/" + uuid.uuid4().hex),
            nginx.url("/hello.txt"), call]
    result, calls = traced_calls(argv, ["openat"], run=run_child, cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    assert outcome["ticks"] >= 10
    assert outcome["raised"] == raised
    assert outcome["log"] == DRIP_BODY.decode(), "the running transfer's log is whole"
    assert outcome["next"] == next_transfer
    transfers = 1 + next_transfer.endswith("bytes")
    assert result.stdout == REPORT * transfers
    opened = [c for c, _ in calls if c.startswith('openat(AT_FDCWD, "href.log", O_WRONLY')]
    assert len(opened) == transfers, "a refused call opens nothing"


def test_a_sigterm_handler_that_cleans_up_and_exits(rogue, tmp_path):
    """The common shutdown idiom: release the handle, then sys.exit."""
    key = uuid.uuid4().hex
    proc = start([sys.executable, "-c", """if True:
        import signal, sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        def shut_down(signum, frame):
            velmora.cleanup_rizazaz_href(h)
            sys.exit(3)
        signal.signal(signal.SIGTERM, shut_down)
        print("ready", file=sys.stderr, flush=True)
        try:
            velmora.perform_request(h)
        except SystemExit:
            try:
                velmora.perform_request(h)
            except ValueError as exc:
                print(exc, file=sys.stderr)
            raise
        """, rogue.url("/drip/" + key)], tmp_path)
    assert next_line(proc) == b"ready\n"
    wait_for(lambda: hits(rogue, key) == 1, "the request")
    time.sleep(0.3)
    proc.send_signal(signal.SIGTERM)
    out, err = finish(proc)
    assert proc.returncode == 3, err.decode()[-3000:]
    assert err == b"Handle has already been cleaned up\n"
    assert out == b""
    assert DRIP_BODY.startswith((tmp_path / "href.log").read_bytes())


# A slow reader drains href.log, a FIFO, while a 1 ms timer's handler returns: Python installs
# handlers without SA_RESTART, so blocked writes keep failing with EINTR.
SLOW_READER = """
import sys, time
with open(sys.argv[1], "rb", buffering=0) as pipe, open(sys.argv[2], "wb") as out:
    while block := pipe.read(16384):
        out.write(block)
        time.sleep(0.0005)
"""

TICKING = """
import signal, sys, velmora
signal.signal(signal.SIGALRM, lambda signum, frame: None)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
h = velmora.create_rizazaz_href(sys.argv[1])
velmora.perform_request(h)
signal.setitimer(signal.ITIMER_REAL, 0)
velmora.cleanup_rizazaz_href(h)
"""


@pytest.mark.parametrize("log", ["fifo", "symlink-to-fifo"])
def test_log_writes_survive_a_handler_that_returns(nginx, tmp_path, log):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    work = tmp_path / "work"
    work.mkdir()
    if log == "fifo":
        fifo = work / "href.log"
        os.mkfifo(fifo)
    else:
        (work / "href.log").symlink_to(fifo)
    received = tmp_path / "received"
    reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, fifo, received],
                              stdin=subprocess.DEVNULL)
    try:
        result = run_child([sys.executable, "-c", TICKING, nginx.url("/big.bin")], work)
        reader.wait(10)
    finally:
        reader.kill()
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stdout == REPORT
    assert received.read_bytes() == DOC_FILES["big.bin"]


# Standard output is a pipe filled to the brim, so the report's write blocks until the test
# reads, a second later; meanwhile a 1 ms timer ticks, and its handler returns or raises.
BLOCKED_REPORT = """
import fcntl, os, signal, sys, velmora
fcntl.fcntl(1, 1031, 4096)  # F_SETPIPE_SZ: one page
os.set_blocking(1, False)
filled = 0
try:
    while True:
        filled += os.write(1, b"f" * 4096)
except BlockingIOError:
    os.set_blocking(1, True)
ticks = 0
def tick(signum, frame):
    global ticks
    ticks += 1
    if sys.argv[2] == "raises" and ticks == 300:  # the report has waited 0.3 s by now
        raise TimeoutError("time is up")
h = velmora.create_rizazaz_href(sys.argv[1])
print(filled, file=sys.stderr, flush=True)
signal.signal(signal.SIGALRM, tick)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    velmora.perform_request(h)
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
"""


@pytest.mark.parametrize("handler, status, report", [("returns", 0, REPORT),
                                                     ("raises", 1, b"")])
def test_report_write_and_a_handler(nginx, tmp_path, handler, status, report):
    proc = start([sys.executable, "-c", BLOCKED_REPORT, nginx.url("/hello.txt"), handler],
                 tmp_path, **USER_STDIO)
    filled = int(next_line(proc))
    time.sleep(1)
    out, err = finish(proc)
    assert proc.returncode == status, err.decode()[-3000:]
    assert out == b"f" * filled + report
    if handler == "raises":
        assert err.decode().endswith("TimeoutError: time is up\n")
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"


# A handler sets DELETE on the running handle, whose transfer waits (argv[2]) for a reader of
# href.log, a FIFO, or to connect (argv[1]'s name resolves to ::1, where nothing answers for
# libcurl's 200 ms, then to 127.0.0.1). The echo route answers with the method it received; the
# handle's next transfer, into a plain file, shows the method kept for it.
METHOD_SET_WHILE_WAITING = """
import json, os, signal, sys, velmora
h = velmora.create_rizazaz_href(sys.argv[1])
signal.signal(signal.SIGALRM, lambda signum, frame: velmora.set_http_method(h, "DELETE"))
signal.setitimer(signal.ITIMER_REAL, 0.05)
print("ready", file=sys.stderr, flush=True)
velmora.perform_request(h)
if sys.argv[2] == "opening-the-log":
    os.remove("href.log")
else:
    with open("href.log") as f:
        print(json.load(f)["method"], file=sys.stderr, flush=True)
velmora.perform_request(h)
with open("href.log") as f:
    print(json.load(f)["method"], file=sys.stderr, flush=True)
"""


@pytest.mark.parametrize("waits", ["opening-the-log", "connecting"])
def test_a_method_set_during_the_transfer_is_kept_for_the_next(rogue, tmp_path, mount_namespaces,
                                                               waits):
    argv = [sys.executable, "-c", METHOD_SET_WHILE_WAITING, None, waits]
    if waits == "opening-the-log":
        os.mkfifo(tmp_path / "href.log")
        argv[3] = rogue.url("/echo")
        stalled = contextlib.nullcontext()
    else:
        (tmp_path / "hosts").write_text(DUAL_STACK_HOSTS)
        argv[3] = f"http://{DUAL_STACK_NAME}:{rogue.port}/echo"
        argv = with_files_bound([(tmp_path / "hosts", "/etc/hosts")], argv)
        stalled = start_stalled_listener("::1", rogue.port)
    with stalled:
        proc = start(argv, tmp_path)
        assert next_line(proc) == b"ready\n"
        if waits == "opening-the-log":
            time.sleep(0.3)
            with open(tmp_path / "href.log", "rb") as fifo:
                assert json.loads(fifo.read())["method"] == "GET"
        else:
            assert next_line(proc) == b"GET\n"
        out, err = finish(proc)
    assert proc.returncode == 0, err.decode()[-3000:]
    assert err == b"DELETE\n"


def test_methods_set_every_millisecond_never_reach_the_running_transfer(child, nginx):
    """Each transfer of a 5 MiB body runs while a 1 ms timer's handler sets other methods on
    its handle; it stays a GET, byte for byte."""
    result = child("""
        import hashlib, itertools, signal, sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        methods = itertools.cycle(["DELETE", "HEAD", "POST", "PUT", "OPTIONS", "PATCH"])
        signal.signal(signal.SIGALRM, lambda signum, frame: velmora.set_http_method(h, next(methods)))
        digests = set()
        for _ in range(10):
            signal.setitimer(signal.ITIMER_REAL, 0.02, 0.001)
            velmora.perform_request(h)
            signal.setitimer(signal.ITIMER_REAL, 0)
            velmora.set_http_method(h, "GET")
            with open("href.log", "rb") as f:
                digests.add(hashlib.sha256(f.read()).hexdigest())
        print(*digests, file=sys.stderr)
        """, argv=[nginx.url("/big.bin")])
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr.decode().split() == [hashlib.sha256(DOC_FILES["big.bin"]).hexdigest()]
