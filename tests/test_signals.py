"""Signals during a transfer: the interpreter's handlers run; one that raises stops the
transfer with its own exception, one that returns changes nothing, and no signal is lost.

Each case runs a child interpreter against a server in its own process and sends it a real
signal once the transfer is underway; every child has a hard deadline, so a transfer that
cannot be stopped fails its test instead of hanging the suite.
"""
import json
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from conftest import (REPORT, curl_version, finish, hits, next_line, start,
                      wait_for, with_files_bound)
from loopback.launch import start_silent_resolver, start_stalled_listener
from loopback.rogue_server import DRIP_BODY, DRIP_EVERY, STREAM_BLOCK

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

# A child that performs one transfer of argv[1] after running argv[2] (its signal set-up),
# and records in outcome.json what perform_request raised and when.
CHILD = """
import json, os, signal, sys, time, velmora

def raise_timeout(signum, frame):
    raise TimeoutError("time is up")

def log_and_return(signum, frame):
    print("handled", signal.Signals(signum).name, file=sys.stderr, flush=True)

def exit_3(signum, frame):
    sys.exit(3)

exec(sys.argv[2])
h = velmora.create_rizazaz_href(sys.argv[1])
print("ready", file=sys.stderr, flush=True)
outcome = {"exception": None}
try:
    velmora.perform_request(h)
except BaseException as exc:
    outcome = {"exception": type(exc).__name__, "context": repr(exc.__context__),
               "raised_at": time.monotonic(), "threads": len(os.listdir("/proc/self/task"))}
    raise
finally:
    with open("outcome.json", "w") as f:
        json.dump(outcome, f)
"""


def connecting_to(port):
    """Whether some socket on this machine is sending a SYN to 127.0.0.1:port."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(row[2].endswith(f":{port:04X}") and row[3] == "02" for row in rows)


def is_prefix_of_stream(path):
    with open(path, "rb") as f:
        while block := f.read(len(STREAM_BLOCK)):
            if block != STREAM_BLOCK[:len(block)]:
                return False
    return True


@pytest.fixture
def stalled():
    with start_stalled_listener() as server:
        yield server


ALARM_IN_1_S = "signal.signal(signal.SIGALRM, raise_timeout); signal.alarm(1)"
TIMER_IN_HALF_A_S = ("signal.signal(signal.SIGALRM, raise_timeout); "
                     "signal.setitimer(signal.ITIMER_REAL, 0.5)")

INTERRUPTIONS = [
    # id, where the transfer is, signal the test sends (None: the child's own timer fires),
    # the child's signal set-up, exception perform_request raises (None: it completes),
    # what href.log holds afterwards
    ("ctrl-c-silent-server", "silent", signal.SIGINT, "", "KeyboardInterrupt", "empty"),
    ("ctrl-c-slow-drip", "drip", signal.SIGINT, "", "KeyboardInterrupt", "drip prefix"),
    ("ctrl-c-big-body", "stream", signal.SIGINT, "", "KeyboardInterrupt", "stream prefix"),
    ("ctrl-c-connecting", "connecting", signal.SIGINT, "", "KeyboardInterrupt", "empty"),
    ("alarm-silent-server", "silent", None, ALARM_IN_1_S, "TimeoutError", "empty"),
    ("setitimer-big-body", "stream", None, TIMER_IN_HALF_A_S, "TimeoutError", "stream prefix"),
    ("sigterm-exits-slow-drip", "drip", signal.SIGTERM,
     "signal.signal(signal.SIGTERM, exit_3)", "SystemExit", "drip prefix"),
    ("sigusr1-returns-slow-drip", "drip", signal.SIGUSR1,
     "signal.signal(signal.SIGUSR1, log_and_return)", None, "whole drip"),
    # libcurl takes an interrupted read for the end of the file: the signal must still win
    ("ctrl-c-reading-stdin", "stdin", signal.SIGINT, "", "KeyboardInterrupt", "typed"),
]

TYPED = b"typed so far\n"
EXIT_STATUS = {"KeyboardInterrupt": -signal.SIGINT, "TimeoutError": 1, "SystemExit": 3, None: 0}


@pytest.mark.parametrize("where, sent, setup, raised, log",
                         [case[1:] for case in INTERRUPTIONS],
                         ids=[case[0] for case in INTERRUPTIONS])
def test_signal_during_a_transfer(rogue, stalled, tmp_path, figures, request, where, sent, setup,
                                  raised, log):
    body = tmp_path / "href.log"
    request.addfinalizer(lambda: body.unlink(missing_ok=True))  # it may hold many MiB
    key = uuid.uuid4().hex
    url = {"connecting": f"http://127.0.0.1:{stalled.port}/",
           "stdin": "file:///dev/stdin"}.get(where) or rogue.url(f"/{where}/{key}")
    (tmp_path / "child.py").write_text(CHILD)
    proc = start([sys.executable, "child.py", url, setup], tmp_path,
                 stdin=subprocess.PIPE if where == "stdin" else subprocess.DEVNULL)
    assert next_line(proc) == b"ready\n"
    if where == "stdin":
        proc.stdin.write(TYPED)
        proc.stdin.flush()
        time.sleep(0.3)
    elif where == "connecting":
        wait_for(lambda: connecting_to(stalled.port), "the child's SYN")
    elif where == "stream":
        wait_for(lambda: body.exists() and body.stat().st_size >= 1 << 20, "1 MiB of body")
    else:
        wait_for(lambda: hits(rogue, key) == 1, "the request")
        time.sleep(3.5 * DRIP_EVERY)  # a few bytes have dripped, or the server sits silent
    if sent is not None:
        sent_at = time.monotonic()
        proc.send_signal(sent)
    out, err = finish(proc)

    outcome = json.loads((tmp_path / "outcome.json").read_text())
    assert outcome["exception"] == raised, err.decode()[-3000:]
    assert proc.returncode == EXIT_STATUS[raised], err.decode()[-3000:]
    if raised:
        assert outcome["context"] == "None", "no RuntimeError chained before the handler's"
        assert out == b"", "no report after an interrupted transfer"
    else:
        assert out == REPORT
        assert err.decode().count(f"handled {signal.Signals(sent).name}\n") == 1
    if raised and sent is not None:
        latency = outcome["raised_at"] - sent_at
        figures(f"{where}: {signal.Signals(sent).name} to {raised} in {latency * 1000:.1f} ms")
        assert latency < 0.5, "libcurl's wait was not cut short by the signal"

    if log == "empty":
        assert body.read_bytes() == b""
    elif log == "drip prefix":
        kept = body.read_bytes()
        assert 0 < len(kept) < len(DRIP_BODY) and DRIP_BODY.startswith(kept)
    elif log == "whole drip":
        assert body.read_bytes() == DRIP_BODY
    elif log == "stream prefix":
        assert body.stat().st_size >= 1 << 20 and is_prefix_of_stream(body)
    elif log == "typed":
        assert body.read_bytes() == TYPED


def test_ctrl_c_during_a_name_lookup_that_never_ends(tmp_path, mount_namespaces, figures):
    """libcurl's resolver thread cannot be stopped; from libcurl 7.87 (CURLOPT_QUICK_EXIT) the
    transfer does not wait for it, before that it waits until libc gives up (10 s)."""
    with start_silent_resolver() as resolver:
        resolv_conf = tmp_path / "resolv.conf"
        resolv_conf.write_text(f"nameserver {resolver.address}\n")
        (tmp_path / "child.py").write_text(CHILD)
        proc = start(with_files_bound([(resolv_conf, "/etc/resolv.conf")], [
            sys.executable, "child.py", "http://never-answers.example/", ""]), tmp_path)
        assert next_line(proc) == b"ready\n"
        assert resolver.next_query(timeout=20), "the lookup asked the name server"
        sent_at = time.monotonic()
        proc.send_signal(signal.SIGINT)
        finish(proc)
    outcome = json.loads((tmp_path / "outcome.json").read_text())
    assert outcome["exception"] == "KeyboardInterrupt"
    assert proc.returncode == -signal.SIGINT
    latency = outcome["raised_at"] - sent_at
    figures(f"name lookup that never ends: SIGINT to KeyboardInterrupt in {latency * 1000:.1f} "
            f"ms, {outcome['threads']} threads then (the resolver's ends by itself)")
    if curl_version() >= (7, 87):
        assert latency < 0.5, "the call waited for the resolver thread"
    else:
        assert 9 < latency < 15, "the call waits for libc to give up on the name server"


def test_handle_works_after_an_interrupted_transfer(rogue, tmp_path):
    proc = start([sys.executable, "-c", """if True:
        import sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        print("ready", file=sys.stderr, flush=True)
        try:
            velmora.perform_request(h)
        except KeyboardInterrupt:
            print("interrupted", file=sys.stderr, flush=True)
        velmora.perform_request(h)
        velmora.cleanup_rizazaz_href(h)
        """, rogue.url("/drip/" + uuid.uuid4().hex)], tmp_path)
    assert next_line(proc) == b"ready\n"
    time.sleep(3.5 * DRIP_EVERY)
    proc.send_signal(signal.SIGINT)
    out, err = finish(proc)
    assert proc.returncode == 0, err.decode()[-3000:]
    assert err == b"interrupted\n"
    assert out == REPORT
    assert (tmp_path / "href.log").read_bytes() == DRIP_BODY


@pytest.fixture
def fifo_log(tmp_path):
    """href.log is a FIFO: opening it for writing blocks until a reader comes."""
    os.mkfifo(tmp_path / "href.log")
    return tmp_path / "href.log"


OPEN_ONCE = """if True:
    import signal, sys, velmora
    signal.signal(signal.SIGUSR1, lambda *a: print("handled", file=sys.stderr, flush=True))
    h = velmora.create_rizazaz_href(sys.argv[1])
    print("ready", file=sys.stderr, flush=True)
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
"""


def blocked_in_open(pid):
    """Whether the process sleeps in a FIFO's open (the kernel's wait channel for it)."""
    with open(f"/proc/{pid}/wchan") as f:
        return f.read() == "wait_for_partner"


def test_ctrl_c_while_the_log_blocks_raises_keyboard_interrupt(rogue, fifo_log):
    proc = start([sys.executable, "-c", OPEN_ONCE, rogue.url("/hit/x")], fifo_log.parent)
    assert next_line(proc) == b"ready\n"
    wait_for(lambda: blocked_in_open(proc.pid), "the open of href.log")
    proc.send_signal(signal.SIGINT)
    out, err = finish(proc)
    assert proc.returncode == -signal.SIGINT
    assert err.decode().endswith("\nKeyboardInterrupt\n")
    assert "Failed to open file for writing" not in err.decode()
    assert out == b""


def test_a_handler_that_returns_lets_the_blocked_open_go_on(rogue, fifo_log):
    key = uuid.uuid4().hex
    proc = start([sys.executable, "-c", OPEN_ONCE, rogue.url("/hit/" + key)], fifo_log.parent)
    assert next_line(proc) == b"ready\n"
    wait_for(lambda: blocked_in_open(proc.pid), "the open of href.log")
    proc.send_signal(signal.SIGUSR1)
    assert next_line(proc) == b"handled\n"
    # Now a reader comes; opened for reading and writing, the FIFO never blocks this test.
    reader = os.open(fifo_log, os.O_RDWR | os.O_NONBLOCK)
    try:
        out, err = finish(proc)
        try:
            body = os.read(reader, 65536)
        except BlockingIOError:
            body = b""
    finally:
        os.close(reader)
    assert proc.returncode == 0, err.decode()[-3000:]
    assert body == b"ok"
    assert out == REPORT
    assert hits(rogue, key) == 1


