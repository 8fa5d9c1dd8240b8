"""Threads that share the module: transfers on their own handles run one at a time and stay
whole while other threads drop handles and collect; a handle whose transfer runs is cleaned
up or given a method by another thread, and performed by a thread that waits its turn. On a free-threaded build (no interpreter
lock, the module's own lock instead) the import keeps the GIL off, and other threads run and
collect during a transfer, fork, and finish while the interpreter exits.

Every case runs in a child interpreter with a hard deadline, against servers in their own
processes; scripts/test runs them under the free-threaded CPythons too, and under
ThreadSanitizer.
"""
import urllib.request
import uuid

import pytest

from conftest import FREE_THREADED, REPORT, STREAM_BLOCK
from servers.rogue_server import DRIP_BODY

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

free_threaded_only = pytest.mark.skipif(not FREE_THREADED, reason="a free-threaded build's case")


def most_at_once(rogue, key):
    """The most bodies of `key` that the rogue server has sent at once."""
    return int(urllib.request.urlopen(rogue.url("/most-at-once/" + key), timeout=10).read())


@free_threaded_only
def test_the_import_keeps_the_gil_off(child):
    result = child("""
        import sys, warnings
        warnings.simplefilter("error")
        import velmora
        print(sys._is_gil_enabled(), file=sys.stderr)
        """)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"False\n"


# argv[2] threads make argv[3] transfers each of argv[1] on handles of their own, while
# another thread makes and drops handles and collects; the log is read after each round.
THREADS_FETCH = """
    import gc, sys, threading, velmora
    url, threads, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    failures = []
    done = threading.Event()
    def fetch():
        h = velmora.create_rizazaz_href(url)
        try:
            for _ in range(rounds):
                velmora.perform_request(h)
        except BaseException as exc:
            failures.append(repr(exc))
        velmora.cleanup_rizazaz_href(h)
    def churn():
        while not done.is_set():
            for _ in range(50):
                velmora.create_rizazaz_href(url)  # dropped at once: its destructor frees it
            velmora.cleanup_rizazaz_href(velmora.create_rizazaz_href(url))
            gc.collect()
    workers = [threading.Thread(target=fetch) for _ in range(threads)]
    churner = threading.Thread(target=churn)
    churner.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done.set()
    churner.join()
    print(failures, file=sys.stderr)
    """


def test_threads_fetch_one_at_a_time_and_whole(child, rogue):
    key = uuid.uuid4().hex
    result = child(THREADS_FETCH, argv=[rogue.url(f"/paced/{key}/1"), "4", "5"],
                   PYTHONUNBUFFERED=None)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"[]\n"
    assert result.stdout == REPORT * 20
    assert most_at_once(rogue, key) == 1
    assert (child.cwd / "href.log").read_bytes() == STREAM_BLOCK * 16


@free_threaded_only
def test_other_threads_run_and_collect_during_a_transfer(child, rogue):
    """A transfer runs detached from the interpreter: it holds up neither other threads nor
    the collections that stop them all."""
    result = child("""
        import gc, sys, threading, time, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        worker = threading.Thread(target=velmora.perform_request, args=(h,))
        worker.start()
        time.sleep(0.3)
        counted, longest = 0, 0.0
        while worker.is_alive():
            started = time.monotonic()
            gc.collect()
            longest = max(longest, time.monotonic() - started)
            counted += 1
        worker.join()
        print(counted, f"{longest:.3f}", file=sys.stderr)
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex)])
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    counted, longest = result.stderr.split()
    assert int(counted) > 10 and float(longest) < 0.5
    assert (child.cwd / "href.log").read_bytes() == DRIP_BODY


# A worker thread runs a transfer of argv[1], the echo route, on h (href.log, a FIFO, holds it
# in its open until a reader comes); meanwhile the main thread does argv[2] to h. Then it
# prints what the worker's transfer did, the method the route saw (from argv[3]), and what
# follows on h.
ON_THE_RUNNING_HANDLE = """
    import json, os, sys, threading, time, urllib.request, velmora
    h = velmora.create_rizazaz_href(sys.argv[1])
    def method_seen():
        return json.loads(urllib.request.urlopen(sys.argv[3]).read())["method"]
    os.mkfifo("href.log")
    outcome = []
    def transfer():
        try:
            velmora.perform_request(h)
            outcome.append("done")
        except BaseException as exc:
            outcome.append(repr(exc))
    worker = threading.Thread(target=transfer)
    worker.start()
    while open(f"/proc/self/task/{worker.native_id}/wchan").read() != "wait_for_partner":
        time.sleep(0.01)
    action = sys.argv[2]
    if action == "cleanup":
        velmora.cleanup_rizazaz_href(h)
    elif action == "set-method":
        velmora.set_http_method(h, "DELETE")
    with open("href.log", "rb") as log:
        body = log.read()
    worker.join()
    print(outcome[0], method_seen(), body[:1] == b"{", file=sys.stderr)
    os.remove("href.log")
    try:
        velmora.perform_request(h)
        print("next", method_seen(), file=sys.stderr)
    except ValueError as exc:
        print(exc, file=sys.stderr)
    """


@free_threaded_only
@pytest.mark.parametrize("action, says", [
    ("cleanup", ["done GET True", "Handle has already been cleaned up"]),
    ("set-method", ["done GET True", "next DELETE"]),
])
def test_another_thread_acts_on_the_handle_whose_transfer_runs(child, rogue, action, says):
    key = uuid.uuid4().hex
    result = child(ON_THE_RUNNING_HANDLE, argv=[rogue.url("/echo/" + key), action,
                                                rogue.url("/last/" + key)], timeout=60)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr.decode().splitlines() == says


def test_another_thread_performing_the_running_handle_waits_its_turn(child, rogue):
    """A thread that waits its turn sleeps until the running transfer ends (on a regular
    build, the transfer's handlers let it in), then runs its own."""
    result = child("""
        import signal, sys, threading, time, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        def second():
            started = time.monotonic()
            velmora.perform_request(h)
            print("second", round(time.monotonic() - started, 1) >= 1.0, file=sys.stderr)
        waiting = []
        def start(signum, frame):  # runs during the first transfer, on either build
            waiting.append(threading.Thread(target=second))
            waiting[0].start()
        signal.signal(signal.SIGALRM, start)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        started = time.monotonic()
        velmora.perform_request(h)
        print("first", file=sys.stderr)
        waiting[0].join()
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex)], timeout=60)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"first\nsecond True\n"
    assert (child.cwd / "href.log").read_bytes() == DRIP_BODY


@free_threaded_only
def test_a_fork_from_another_thread_during_a_transfer_leaves_the_child_free_to_fetch(
        child, rogue, nginx):
    key = uuid.uuid4().hex
    result = child("""
        import os, sys, threading, time, urllib.request, velmora
        paced, key, hello = sys.argv[1], sys.argv[2], sys.argv[3]
        h = velmora.create_rizazaz_href(paced)
        worker = threading.Thread(target=velmora.perform_request, args=(h,))
        worker.start()
        while urllib.request.urlopen(key).read() == b"0":
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            os.mkdir("child")
            os.chdir("child")
            mine = velmora.create_rizazaz_href(hello)
            velmora.perform_request(mine)
            velmora.cleanup_rizazaz_href(mine)
            os._exit(0 if open("href.log", "rb").read() == b"hello\\n" else 1)
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), worker.is_alive(), file=sys.stderr)
        """, argv=[rogue.url(f"/paced/{key}/8"), rogue.url("/hits/" + key), nginx.url("/hello.txt")],
        PYTHONWARNINGS="ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"0 False\n"
    assert (child.cwd / "href.log").read_bytes() == STREAM_BLOCK * 128
    assert (child.cwd / "child/href.log").read_bytes() == b"hello\n"


@free_threaded_only
def test_a_finalizer_that_fetches_at_exit_is_refused_while_a_daemon_thread_transfers(
        child, rogue, nginx):
    """The daemon thread cannot attach again to end its transfer while the interpreter exits:
    the finalizer's call says so instead of waiting for ever."""
    result = child("""
        import sys, threading, time, velmora
        class FetchesWhenFreed:
            def __init__(self, url):  # what it needs, kept: the interpreter clears modules
                self.url, self.velmora = url, velmora
            def __del__(self):
                self.velmora.perform_request(self.velmora.create_rizazaz_href(self.url))
        keeper = FetchesWhenFreed(sys.argv[2])
        h = velmora.create_rizazaz_href(sys.argv[1])
        threading.Thread(target=velmora.perform_request, args=(h,), daemon=True).start()
        time.sleep(0.3)
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex), nginx.url("/hello.txt")], timeout=60)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert (b"RuntimeError: Another thread's transfer cannot end while the interpreter exits"
            in result.stderr)
