"""The process ends as the script says, on every CPython 3.8-3.15, regular and free-threaded,
whatever the other threads are doing with the module, and a fetch at exit either happens or
is refused with "Another thread's transfer cannot end while the interpreter exits".

At exit the interpreter ends its daemon threads as they next want to run Python code (up to
3.13 with pthread_exit(), on a regular 3.14+ by parking them for good, on a free-threaded build
by never letting them attach again): no wait may depend on one. Every case runs in a child
interpreter with a hard deadline, so one that hangs fails alone.
"""
import shutil
import subprocess
import sys
import uuid

import pytest

from conftest import FREE_THREADED, SANITIZED, paced_url, run_child

# Up to 3.13 the interpreter ends a thread with pthread_exit(), whose unwind AddressSanitizer
# does not see: the frames it leaves keep their redzones, and ASan then reports the thread's
# own clean-up writing there. The memory checker pass leaves these cases to valgrind's walk
# and to the other builds.
pytestmark = pytest.mark.skipif(SANITIZED, reason="a thread ended at exit unwinds unseen by "
                                "AddressSanitizer, which then reports its stale redzones")

FETCHED = "fetched"
REFUSED = "Another thread's transfer cannot end while the interpreter exits"

# A child script's prelude: park_in_a_transfer(url, parked, seconds, vary) starts a daemon
# thread that fails transfers of url in a loop, until a collection in the middle of one (the
# failure's exception is being made) runs a finalizer there, which sets `parked` and sleeps
# `seconds`. A call back into the module tells where the finalizer runs. With `vary`, some
# more objects each time let the collection come at one allocation or another.
PARKS_IN_A_TRANSFER = """
import gc, random, threading, time, velmora
def park_in_a_transfer(url, parked, seconds, vary=False):
    probe = velmora.create_rizazaz_href("http://127.0.0.1:1/")
    worker = None
    class Parks:
        def __init__(self):
            self.me = self
        def __del__(self, current_thread=threading.current_thread):
            if current_thread() is not worker or parked.is_set():
                return
            try:
                velmora.perform_request(probe)
            except RuntimeError as exc:
                if "already running" in str(exc):
                    parked.set()
                    time.sleep(seconds)
    def fails():
        h = velmora.create_rizazaz_href(url)
        while True:
            Parks()
            if vary:
                more = [[] for _ in range(random.randrange(4))]
            try:
                velmora.perform_request(h)
            except RuntimeError:
                pass
    gc.set_threshold(1)
    worker = threading.Thread(target=fails, daemon=True)
    worker.start()
"""

# argv: a 2 s transfer, a quick one, a short one for a thread that fetches back to back, how
# the script ends, where the other threads are, who fetches at exit. The fetch at exit says
# on stderr how it went.
EXIT_SCRIPT = """
import atexit, gc, os, signal, sys, threading, time, types, velmora
slow, quick, short, ender, place, fetcher = sys.argv[1:7]

def at_finalization(obj):
    # Kept in a library module's globals, which the interpreter wipes as it finalizes (those
    # of __main__ live on while a thread runs code of its own).
    library = types.ModuleType("library")
    library.obj = obj
    sys.modules["library"] = library

def fetch_at_exit(velmora=velmora, os=os, quick=quick):  # kept: the interpreter clears modules
    try:
        velmora.perform_request(velmora.create_rizazaz_href(quick))
        outcome = "fetched"
    except RuntimeError as exc:
        outcome = str(exc)
    os.write(2, ("at exit: " + outcome + "\\n").encode())

class FetchesWhenFreed:  # a library's module-level object, freed as its module is wiped
    def __del__(self, fetch=fetch_at_exit):
        fetch()

if fetcher == "atexit":
    atexit.register(fetch_at_exit)
else:
    at_finalization(FetchesWhenFreed())

def end():
    if ender == "sys.exit":
        sys.exit(3)
    if ender == "raises":
        raise LookupError("the script ends")

def in_daemon(target):
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread

ready = threading.Event()
if place == "mid-transfer":
    def transfer():
        h = velmora.create_rizazaz_href(slow)
        ready.set()
        velmora.perform_request(h)
    in_daemon(transfer)
elif place == "looping":
    def loop():
        h = velmora.create_rizazaz_href(short)
        ready.set()
        while True:
            velmora.perform_request(h)
    in_daemon(loop)
elif place == "parked-in-a-finalizer":
    park_in_a_transfer("http://127.0.0.1:1/", ready, 1)
elif place == "waiting-their-turn":
    # A handler starts them during the main thread's own transfer, and ends the script.
    def waits():
        velmora.perform_request(velmora.create_rizazaz_href(quick))
    def start_waiters(signum, frame):
        for _ in range(2):
            in_daemon(waits)
        time.sleep(0.2)
        end()
    signal.signal(signal.SIGALRM, start_waiters)
    signal.setitimer(signal.ITIMER_REAL, 0.1)
    velmora.perform_request(velmora.create_rizazaz_href(slow))
    ready.set()

if not ready.wait(30):
    raise SystemExit("the threads never got there")
time.sleep(0.2)
end()
"""

ENDERS = {"returns": 0, "sys.exit": 3, "raises": 1}  # and the exit status each asks for
EITHER = {FETCHED, REFUSED}


def outcomes(place, fetcher):
    """What the fetch at exit may say. An atexit handler runs before the interpreter starts to
    end threads, so it waits its turn and fetches. A finalizer during the interpreter's
    finalization is refused while another thread's transfer holds the slot; on a regular build
    a transfer holds the interpreter lock, so the script ends only between transfers, unless
    the transfer runs Python code that lets it go."""
    if fetcher == "atexit":
        return {FETCHED}
    return {
        "mid-transfer": {REFUSED} if FREE_THREADED else {FETCHED},
        "looping": EITHER if FREE_THREADED else {FETCHED},
        "parked-in-a-finalizer": {REFUSED},
        "waiting-their-turn": EITHER,
    }[place]


# A collection runs inside a transfer where the module allocates (up to 3.11) or asks for
# signals (3.13 and later). CPython 3.12 collects only between bytecodes, and a free-threaded
# collector only when a thread's allocations pass a threshold scaled to all the live objects,
# which a failed transfer's few never do: no finalizer runs inside a transfer there.
PARKED = pytest.param("parked-in-a-finalizer", marks=pytest.mark.skipif(
    FREE_THREADED or sys.version_info[:2] == (3, 12),
    reason="no collection runs inside a transfer on this CPython"))


@pytest.mark.parametrize("fetcher", ["atexit", "module-object-freed"])
@pytest.mark.parametrize("place", ["mid-transfer", "looping", PARKED, "waiting-their-turn"])
@pytest.mark.parametrize("ender", ENDERS)
def test_the_process_ends_and_the_fetch_at_exit_happens_or_is_refused(
        child, rogue, nginx, ender, place, fetcher):
    result = child(EXIT_SCRIPT, argv=[rogue.url("/drip/" + uuid.uuid4().hex),
                                      nginx.url("/hello.txt"), paced_url(rogue, 1), ender,
                                      place, fetcher], prelude=PARKS_IN_A_TRANSFER)
    err = result.stderr.decode()
    assert result.returncode == ENDERS[ender], err[-3000:]
    assert "terminate called" not in err and "Fatal Python error" not in err, err[-3000:]
    said = [line[len("at exit: "):] for line in err.splitlines() if line.startswith("at exit: ")]
    assert len(said) == 1 and said[0] in outcomes(place, fetcher), err[-3000:]
    if ender == "raises":
        assert "LookupError: the script ends" in err


# The worker's transfers fail to open their log (a folder has its name), so the module makes
# an exception for each; a collection inside one parks the worker in a finalizer. While the
# interpreter finalizes, a slow finalizer lets the worker wake: the interpreter ends it with
# pthread_exit(), and its unwind runs through the module holding the objects it was making.
UNWIND_SCRIPT = """
import os, sys, threading, time, types
os.mkdir("href.log")
parked = threading.Event()
park_in_a_transfer("http://127.0.0.1:1/", parked, 0.5, vary=True)
class SlowExit:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)
library = types.ModuleType("library")  # wiped as the interpreter finalizes
library.slow_exit = SlowExit()
sys.modules["library"] = library
del library
parked.wait(30)
"""

# gdb says when pthread_exit() ends a thread, so that a run where none was ended fails.
GDB_COMMANDS = """
set pagination off
set confirm off
set breakpoint pending on
python
import gdb
class ThreadEnded(gdb.Breakpoint):
    def stop(self):
        print("VELMORA-THREAD-ENDED")
        return False
ThreadEnded("pthread_exit", internal=True)
end
run
quit
"""


@pytest.mark.skipif(FREE_THREADED or sys.version_info >= (3, 11),
                    reason="from 3.11 no collection ran inside this script's failed transfers "
                    "(it waits in vain), and from 3.14 threads are parked at exit instead")
@pytest.mark.skipif(shutil.which("gdb") is None, reason="needs gdb")
def test_a_thread_ended_at_exit_frees_no_object_on_its_unwind(tmp_path):
    """An object let go on that unwind is freed without the interpreter lock while the main
    thread finalizes: 3.8 and 3.9 crashed with SIGSEGV, 3.10 with "PyThreadState_Get: the
    function must be called with the GIL held"."""
    script = tmp_path / "unwind.py"
    script.write_text(PARKS_IN_A_TRANSFER + UNWIND_SCRIPT)
    commands = tmp_path / "commands.gdb"
    commands.write_text(GDB_COMMANDS)
    for run in range(2):  # the collection may come before or while the module holds an object
        folder = tmp_path / f"run{run}"
        folder.mkdir()
        result = run_child(["gdb", "-q", "-batch", "-x", commands, "--args", sys.executable,
                            script], folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = result.stdout.decode(errors="replace")
        assert "VELMORA-THREAD-ENDED" in out, "the worker was not ended at exit:\n" + out[-3000:]
        assert "exited normally" in out, out[-3000:]
