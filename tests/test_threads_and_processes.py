"""What a transfer holds while it runs, and what it shares: the interpreter lock, the one
href.log of the working directory, standard output, and the interpreter itself."""
import subprocess
import sys
import uuid

import pytest

from conftest import (PERFORM_ONCE, REPORT, USER_STDIO, child_env, curl_text,
                      regular_build_only)
from servers.rogue_server import DRIP_BODY, DRIP_EVERY

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems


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


def test_a_failed_fetch_empties_what_a_symlinked_log_points_to(child, tmp_path):
    target = tmp_path / "precious.txt"
    target.write_bytes(b"kept only until the next transfer")
    (child.cwd / "href.log").symlink_to(target)
    result = child(PERFORM_ONCE, argv=["http://host.invalid/"])
    assert result.stderr == curl_text("COULDNT_RESOLVE_HOST").encode() + b"\n"
    assert target.read_bytes() == b""


@pytest.mark.parametrize("stdout", ["/dev/full", "closed pipe"])
def test_report_lost_on_an_unwritable_stdout_and_the_call_succeeds(nginx, tmp_path, stdout):
    argv = [sys.executable, "-c", PERFORM_ONCE, nginx.url("/hello.txt")]
    env = child_env(**USER_STDIO)
    if stdout == "/dev/full":
        with open("/dev/full", "wb") as full:
            result = subprocess.run(argv, cwd=tmp_path, stdout=full, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, env=env, timeout=60)
        err = result.stderr
    else:
        proc = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        proc.stdout.close()
        err = proc.communicate(timeout=60)[1]
    assert err == b"ok\n"
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"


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


# Four daemon threads that a handler starts wait for the running transfer; then the handler
# exits (argv[2] == "handler-exits"), or the transfer ends and the script returns.
WAITING_THREADS = """
    import signal, sys, threading, velmora
    def fetch():
        velmora.perform_request(velmora.create_rizazaz_href(sys.argv[1]))
    def start(signum, frame):
        for _ in range(4):
            threading.Thread(target=fetch, daemon=True).start()
        if sys.argv[2] == "handler-exits":
            sys.exit(3)
    signal.signal(signal.SIGALRM, start)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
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


@pytest.mark.parametrize("scenario", EXITS_WHILE_THREADS_FETCH)
def test_the_process_ends_as_asked_while_daemon_threads_fetch(child, rogue, scenario):
    code, told, status = EXITS_WHILE_THREADS_FETCH[scenario]
    for _ in range(3):  # the interpreter's exit races the threads
        result = child(code, argv=[rogue.url("/drip/" + uuid.uuid4().hex), told], timeout=60)
        assert result.returncode == status, result.stderr.decode()[-3000:]
        assert b"terminate called" not in result.stderr
