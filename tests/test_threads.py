"""Threads and interpreters that share the module. On every build: transfers on handles of
their own run one at a time and stay whole while other threads drop handles and collect; a
thread that performs a running handle waits its turn; the process ends as the script says
while daemon threads fetch or wait. On a regular build the transfer holds the interpreter lock
(a join with a time-out, and the main thread's handlers, wait for it), and a legacy
sub-interpreter may fetch. On a free-threaded build (the module's own lock instead) the import
keeps the GIL off, other threads run and collect during a transfer and may clean up or set the
method of its handle, and a finalizer at exit is refused rather than left waiting.

Every case runs in a child interpreter with a hard deadline, against servers in their own
processes; scripts/test runs them under the free-threaded CPythons too, and under
ThreadSanitizer (scripts/tsan).
"""
import pathlib
import select
import signal
import subprocess
import sys
import time
import urllib.request
import uuid

import pytest

from conftest import (REPORT, SANITIZED, STREAM_BLOCK, USER_STDIO, finish, free_threaded_only,
                      needs_cc, needs_ptrace, next_line, paced_url, regular_build_only,
                      run_child, start)
from loopback.launch import start_slow_quit_ftp
from loopback.rogue_server import DRIP_BODY, DRIP_EVERY
from loopback.trace import traced_calls

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems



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
                                                rogue.url("/last/" + key)])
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
            ended.append(f"second {round(time.monotonic() - started, 1) >= 1.0}")
        waiting, ended = [], []  # printed at the end: two threads' prints can interleave
        def start(signum, frame):  # runs during the first transfer, on either build
            waiting.append(threading.Thread(target=second))
            waiting[0].start()
        signal.signal(signal.SIGALRM, start)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        started = time.monotonic()
        velmora.perform_request(h)
        ended.append("first")
        waiting[0].join()
        print(*ended, sep="\\n", file=sys.stderr)
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex)])
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"first\nsecond True\n"
    assert (child.cwd / "href.log").read_bytes() == DRIP_BODY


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
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex), nginx.url("/hello.txt")])
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert (b"RuntimeError: Another thread's transfer cannot end while the interpreter exits"
            in result.stderr)


# On a regular build

@regular_build_only
def test_join_with_a_timeout_waits_for_the_whole_transfer(child, rogue):
    """No other thread runs while a transfer holds the lock, not even to time a join out."""
    result = child("""
        import sys, threading, time, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        worker = threading.Thread(target=velmora.perform_request, args=(h,))
        started = time.monotonic()
        worker.start()
        worker.join(timeout=0.2)
        print(f"{time.monotonic() - started:.3f} {worker.is_alive()}", file=sys.stderr)
        worker.join()
        velmora.cleanup_rizazaz_href(h)
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex)])
    assert result.returncode == 0, result.stderr
    waited, alive = result.stderr.decode().split()
    assert float(waited) >= 0.75 * len(DRIP_BODY) * DRIP_EVERY and alive == "False"
    assert (child.cwd / "href.log").read_bytes() == DRIP_BODY


@needs_ptrace
def test_another_threads_transfer_waits_for_the_running_one(rogue, nginx, tmp_path):
    """A handler that sleeps lets a waiting thread run mid-transfer; its perform_request must
    wait, not truncate href.log under the running transfer."""
    code = """if True:
        import signal, sys, threading, time, velmora
        running = velmora.create_rizazaz_href(sys.argv[1])
        other = velmora.create_rizazaz_href(sys.argv[2])
        go = threading.Event()
        times = {}
        def fetch_other():
            go.wait()
            times["other asked"] = time.monotonic()
            velmora.perform_request(other)
        def let_others_run(signum, frame):
            go.set()
            time.sleep(0.005)
        worker = threading.Thread(target=fetch_other)
        worker.start()
        signal.signal(signal.SIGALRM, let_others_run)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        velmora.perform_request(running)
        times["running done"] = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
        worker.join()
        print(times["other asked"] < times["running done"], file=sys.stderr)
        """
    result, calls = traced_calls(
        [sys.executable, "-c", code, rogue.url("/drip/" + uuid.uuid4().hex),
         nginx.url("/hello.txt")], ["openat", "close"], run=run_child, cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"True\n", "the other thread asked while the transfer ran"
    assert result.stdout == REPORT * 2
    # the log's opens and closes alternate: the second transfer opened it after the first closed
    events, log_fd = [], None
    for call, returned in calls:
        if call.startswith('openat(AT_FDCWD, "href.log"'):
            events.append("open")
            log_fd = returned
        elif log_fd is not None and call.startswith(f"close({log_fd})"):
            events.append("close")
            log_fd = None
    assert events == ["open", "close", "open", "close"]
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"


@regular_build_only
def test_a_transfer_on_another_thread_delays_the_main_threads_handler(rogue, tmp_path):
    """Handlers run on the main thread, which needs the lock that the transfer holds."""
    proc = start([sys.executable, "-c", """if True:
        import sys, threading, velmora
        def fetch():
            h = velmora.create_rizazaz_href(sys.argv[1])
            print("ready", file=sys.stderr, flush=True)
            velmora.perform_request(h)
            velmora.cleanup_rizazaz_href(h)
        worker = threading.Thread(target=fetch)
        try:
            worker.start()
            worker.join()
        except KeyboardInterrupt:
            with open("href.log", "rb") as f:  # closed, and whole, when the handler ran
                print(len(f.read()), file=sys.stderr)
            worker.join()
        """, rogue.url("/drip/" + uuid.uuid4().hex)], tmp_path)
    assert next_line(proc) == b"ready\n"
    time.sleep(3.5 * DRIP_EVERY)
    proc.send_signal(signal.SIGINT)
    out, err = finish(proc)
    assert proc.returncode == 0, err.decode()[-3000:]
    assert err == b"%d\n" % len(DRIP_BODY), "the handler ran only after the transfer had ended"
    assert out == REPORT
    assert (tmp_path / "href.log").read_bytes() == DRIP_BODY


@regular_build_only
def test_sub_interpreters(child, nginx):
    """A legacy sub-interpreter may import velmora; an isolated one (3.12+) refuses it."""
    result = child("""
        import sys, _testcapi
        code = (
            "import velmora\\n"
            "h = velmora.create_rizazaz_href(%r)\\n"
            "velmora.perform_request(h)\\n"
            "velmora.cleanup_rizazaz_href(h)\\n" % sys.argv[1])
        assert _testcapi.run_in_subinterp(code) == 0
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        try:  # 3.13 returns what was raised, earlier versions raise it
            failure = interpreters.run_string(interpreters.create(), "import velmora")
            failure = failure and failure.formatted
        except interpreters.RunFailedError as exc:
            failure = str(exc)
        print(failure, file=sys.stderr)
        """, argv=[nginx.url("/hello.txt")], **USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT
    assert (child.cwd / "href.log").read_bytes() == b"hello\n"
    refusal = result.stderr.decode().strip()
    if sys.version_info >= (3, 12):
        assert "ImportError" in refusal
        assert "module velmora does not support loading in subinterpreters" in refusal
    else:
        assert refusal == "None", "before 3.12 no sub-interpreter is isolated"


# Four daemon threads that a handler starts wait for the running transfer of argv[1], then
# fetch argv[3]; the handler exits (argv[2] == "handler-exits"), or the transfer ends and the
# script returns while they wait or fetch.
WAITING_THREADS = """
    import signal, sys, threading, velmora
    def fetch():
        velmora.perform_request(velmora.create_rizazaz_href(sys.argv[3]))
    def start(signum, frame):
        for _ in range(4):
            threading.Thread(target=fetch, daemon=True).start()
        if sys.argv[2] == "handler-exits":
            sys.exit(3)
    signal.signal(signal.SIGALRM, start)
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    velmora.perform_request(velmora.create_rizazaz_href(sys.argv[1]))
    """

# The interpreter ends a daemon thread that takes its lock back at exit (up to 3.13, with
# pthread_exit); that thread may be waiting for its turn to fetch, or running Python code in
# the middle of its own transfer. The process must still end as the script says.
EXITS_WHILE_THREADS_FETCH = {
    # scenario: the script, what it is told, the exit status it asks for
    "waiting-threads-handler-exits": (WAITING_THREADS, "handler-exits", 3),
    "waiting-threads-script-returns": (WAITING_THREADS, "script-returns", 0),
    # Every allocation collects, and each collection runs a finalizer that lets the main
    # thread run, inside the daemon thread's transfers (and their error paths).
    "finalizer-in-a-daemon-threads-transfer": ("""
        import gc, sys, threading, time, velmora
        class Slow:
            def __init__(self):
                self.me = self
            def __del__(self):
                time.sleep(0.002)
        def fetch():
            h = velmora.create_rizazaz_href("http://127.0.0.1:1/")
            while True:
                Slow()
                try:
                    velmora.perform_request(h)
                except RuntimeError:
                    pass
        gc.set_threshold(1)
        threading.Thread(target=fetch, daemon=True).start()
        time.sleep(0.3)
        """, "", 0),
}


@pytest.mark.parametrize("scenario", [
    pytest.param(scenario, marks=pytest.mark.skipif(
        SANITIZED and scenario == "finalizer-in-a-daemon-threads-transfer",
        reason="a thread ended at exit unwinds unseen by AddressSanitizer, which then reports "
        "its stale redzones (tests/test_exit.py)"))
    for scenario in EXITS_WHILE_THREADS_FETCH])
def test_the_process_ends_as_asked_while_daemon_threads_fetch(child, rogue, scenario):
    code, told, status = EXITS_WHILE_THREADS_FETCH[scenario]
    for _ in range(3):  # the interpreter's exit races the threads
        # a transfer long enough for the threads to start waiting, and quick ones for them
        result = child(code, argv=[paced_url(rogue, 2), told, rogue.url("/hit/x")])
        assert result.returncode == status, result.stderr.decode()[-3000:]
        assert b"terminate called" not in result.stderr


# Turns, blocking calls and signal dispositions, with other threads at work

def test_a_thread_waits_only_for_the_transfers_ahead_of_it(child, rogue, nginx):
    """Turns go in arrival order: a thread that asks while another fetches back to back runs
    right after the transfer that was running (a free-threaded build once let the looping
    thread take every turn)."""
    result = child("""
        import sys, threading, time, velmora
        looped, quick = sys.argv[1], sys.argv[2]
        done, finished = [], threading.Event()
        def loop():
            h = velmora.create_rizazaz_href(looped)
            while not finished.is_set() and len(done) < 8:
                velmora.perform_request(h)
                done.append(1)
        looper = threading.Thread(target=loop)
        looper.start()
        while not done:
            time.sleep(0.01)
        time.sleep(0.1)  # into the looping thread's next transfer
        asked = len(done)
        velmora.perform_request(velmora.create_rizazaz_href(quick))
        print(len(done) - asked, file=sys.stderr)
        finished.set()
        looper.join()
        """, argv=[rogue.url("/drip/" + uuid.uuid4().hex), nginx.url("/hello.txt")])
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert int(result.stderr) <= 1


# argv: a URL, what blocks on a thread of its own, what the main thread times meanwhile.
BLOCKED_BESIDE = """
import fcntl, gc, os, sys, threading, time, velmora, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside threads, on purpose
url, blocker, other = sys.argv[1:4]
h = velmora.create_rizazaz_href(url)
if blocker == "report-to-a-full-pipe":
    # stdout is a pipe that the test drains only at the end: filled, the report's write waits
    flags = fcntl.fcntl(1, fcntl.F_GETFL)
    fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(1, b"x" * 65536)
    except BlockingIOError:
        pass
    fcntl.fcntl(1, fcntl.F_SETFL, flags)
    worker = threading.Thread(target=velmora.perform_request, args=(h,))
    blocked_in = "pipe_write"
else:
    velmora.perform_request(h)  # the connection stays open: clean-up says QUIT
    worker = threading.Thread(target=velmora.cleanup_rizazaz_href, args=(h,))
    blocked_in = None
worker.start()
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    wchan = open(f"/proc/self/task/{worker.native_id}/wchan").read()
    if wchan == blocked_in or (blocked_in is None and wchan not in ("0", "")):
        break
    time.sleep(0.01)
time.sleep(0.2)
started = time.monotonic()
if other == "gc.collect":
    gc.collect()
else:
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
took = time.monotonic() - started
print(f"{took:.3f} {worker.is_alive()}", file=sys.stderr, flush=True)
worker.join()
"""


@pytest.fixture(scope="module")
def slow_quit_ftp(docroot):
    with start_slow_quit_ftp(docroot) as server:
        yield server


@free_threaded_only
@pytest.mark.parametrize("other", ["gc.collect", "os.fork"])
@pytest.mark.parametrize("blocker", ["report-to-a-full-pipe", "ftp-clean-up-with-a-slow-quit"])
def test_a_blocked_call_holds_up_no_other_thread(nginx, slow_quit_ftp, tmp_path, blocker, other):
    """What can block (the report's write, libcurl's goodbye to a server) runs detached: the
    collector and fork, which stop every attached thread, go on meanwhile."""
    url = (nginx.url("/hello.txt") if blocker == "report-to-a-full-pipe"
           else slow_quit_ftp.url("/hello.txt"))
    proc = start([sys.executable, "-c", BLOCKED_BESIDE, url, blocker, other], tmp_path)
    ready, _, _ = select.select([proc.stderr], [], [], 20)
    said = proc.stderr.readline() if ready else b"nothing within 20 s"
    out, err = finish(proc)  # drains stdout: the report goes on
    assert proc.returncode == 0, (said + err).decode()[-3000:]
    took, still_blocked = said.split()
    assert float(took) < 1.0 and still_blocked == b"True", said
    if blocker == "report-to-a-full-pipe":
        assert out.endswith(REPORT)
        assert (tmp_path / "href.log").read_bytes() == b"hello\n"


# A child script's prelude: whether the process ignores SIGPIPE, as the kernel has it (the
# signal module knows only what Python set).
SIGPIPE_IGNORED = """
def sigpipe_ignored():
    with open("/proc/self/status") as status:
        ignored = next(int(line.split()[1], 16) for line in status if line.startswith("SigIgn:"))
    return bool(ignored & (1 << 12))
"""


# argv: a quick URL, a 2 s one, what happens, and a 1 MiB one. The program wants SIGPIPE to
# end it (SIG_DFL).
DISPOSITIONS = """
import os, signal, sys, threading, velmora
url, slow, case, big = sys.argv[1:5]
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
if case == "threads-overlap":
    def churn():
        for _ in range(500):
            velmora.cleanup_rizazaz_href(velmora.create_rizazaz_href(url))
    def fetch():
        h = velmora.create_rizazaz_href(url)
        for _ in range(500):
            velmora.perform_request(h)
        velmora.cleanup_rizazaz_href(h)
    threads = [threading.Thread(target=t) for t in (fetch, churn, churn, fetch)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
elif case == "a-handler-sets-it-during-a-transfer":
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGALRM, lambda *_: signal.signal(signal.SIGPIPE, signal.SIG_DFL))
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    velmora.perform_request(velmora.create_rizazaz_href(slow))
elif case == "the-logs-reader-leaves":
    # href.log is a FIFO whose reader reads a little and leaves: the log's write fails (EPIPE)
    import subprocess
    os.mkfifo("href.log")
    reader = subprocess.Popen(["head", "-c", "1", "href.log"], stdout=subprocess.DEVNULL)
    try:
        velmora.perform_request(velmora.create_rizazaz_href(big))
    except RuntimeError as exc:
        print("failed:", exc.curl_code, file=sys.stderr)
    reader.wait()
    with open("/proc/self/status") as status:
        pending = [l for l in status if l.startswith(("SigPnd:", "ShdPnd:"))]
    print("SIGPIPE pending:", any(int(l.split()[1], 16) & (1 << 12) for l in pending),
          file=sys.stderr)
print("ignored:", sigpipe_ignored(), file=sys.stderr)
"""


@pytest.mark.parametrize("case, says", [
    ("threads-overlap", ["ignored: False"]),
    ("a-handler-sets-it-during-a-transfer", ["ignored: False"]),
    ("the-logs-reader-leaves", ["failed: 23", "SIGPIPE pending: False", "ignored: False"]),
])
def test_signal_dispositions_stay_the_programs(child, nginx, rogue, case, says):
    """libcurl's own SIGPIPE handling sets the disposition to ignore and back around each
    call: two threads' calls, or a handler's change, left SIG_IGN behind. The module holds
    SIGPIPE back on its thread instead, and a broken pipe fails the transfer, not the
    process."""
    result = child(DISPOSITIONS, argv=[nginx.url("/hello.txt"), rogue.url("/drip/x"), case,
                                       paced_url(rogue, 1)],
                   prelude=SIGPIPE_IGNORED, **USER_STDIO)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr.decode().splitlines() == says


@needs_cc
@pytest.mark.skipif(SANITIZED, reason="preloads a shim of its own")
def test_the_first_handles_are_made_one_at_a_time(child, tmp_path):
    """libcurl before 7.84 sets itself up in the first curl_easy_init() without a lock: on a
    free-threaded build, threads' first handles could race there."""
    shim = tmp_path / "slow_first_handle.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o", shim,
                    pathlib.Path(__file__).parent / "slow_first_handle.c", "-ldl"],
                   check=True, capture_output=True)
    result = child("""
        import threading, velmora
        start = threading.Barrier(6)
        def make():
            start.wait()
            velmora.cleanup_rizazaz_href(velmora.create_rizazaz_href("http://127.0.0.1:1/"))
        threads = [threading.Thread(target=make) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        """, LD_PRELOAD=str(shim))
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"first handles at once: 1\n"
