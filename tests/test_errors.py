"""Errors a user can act on: str(exc) stays libcurl's text (or the module's own), and the detail
comes beside it, as a note with libcurl's error number and account of the failure, or as the
OSError that made the log unusable, chained as the cause."""
import os
import subprocess
import sys
import uuid

import pytest

from conftest import CURLE, DOC_FILES, child_env, curl_text, hits
from servers.launch import free_port, wait_listening
from test_transfer import NOBODY, nobody_can_run_this_interpreter

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

FAILURES = [
    # id, URL (a route on the rogue server, or a template), libcurl's error (CURLE_ name),
    # what the note names, in the words of one libcurl version or another (None: libcurl may
    # say nothing more, and the note is the number alone)
    ("refused-port", "http://127.0.0.1:{free_port}/", "COULDNT_CONNECT",
     ("Failed to connect to 127.0.0.1 port {free_port} ",
      "Failed to connect to 127.0.0.1 port {free_port}: ")),
    ("unknown-host", "http://no-such-host.invalid/", "COULDNT_RESOLVE_HOST",
     "Could not resolve host: no-such-host.invalid"),
    ("missing-file", "file:///nonexistent/velmora.txt", "FILE_COULDNT_READ_FILE",
     "Couldn't open file /nonexistent/velmora.txt"),
    ("unsupported-scheme", "htp://x/", "UNSUPPORTED_PROTOCOL",
     'Protocol "htp" not supported'),
    ("malformed-url", "http://", "URL_MALFORMAT", None),
    ("hang-up-mid-body", "/partial", "PARTIAL_FILE",
     ("transfer closed with 990 bytes remaining", "end of response with 990 bytes missing")),
    ("https-to-plain-http", "https://127.0.0.1:{nginx_port}/hello.txt", "SSL_CONNECT_ERROR",
     "wrong version number"),
]


def note_of(exc):
    notes = getattr(exc, "__notes__", None)
    assert isinstance(notes, list) and len(notes) == 1, notes
    return notes[0]


@pytest.mark.parametrize("url, error, names", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failure_keeps_libcurls_text_and_notes_the_detail(velmora, rogue, nginx, workdir, url,
                                                          error, names):
    text, code = curl_text(error), CURLE[error]
    port = free_port()
    url = rogue.url(url) if url.startswith("/") else url.format(free_port=port,
                                                                nginx_port=nginx.port)
    h = velmora.create_rizazaz_href(url)
    with pytest.raises(RuntimeError) as caught:
        velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == text and caught.value.args == (text,)
    assert caught.value.curl_code == code
    note = note_of(caught.value)
    if names is None:
        assert note == f"libcurl error {code}" or note.startswith(f"libcurl error {code}: ")
    else:
        assert note.startswith(f"libcurl error {code}: ")
        names = (names,) if isinstance(names, str) else names
        assert any(name.format(free_port=port) in note for name in names), note


def test_no_note_carries_an_earlier_transfers_text(velmora, docroot, workdir):
    """Refused, then fetched, then a write that fails only as the log is closed: libcurl has
    nothing to say about that last one, and the note must not repeat the refusal."""
    port = free_port()
    h = velmora.create_rizazaz_href(f"http://127.0.0.1:{port}/one.bin")
    with pytest.raises(RuntimeError) as refused:
        velmora.perform_request(h)
    assert "Failed to connect" in note_of(refused.value)
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                               "--directory", str(docroot), str(port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_listening(server, port)
        velmora.perform_request(h)
        assert (workdir / "href.log").read_bytes() == DOC_FILES["one.bin"]
        (workdir / "href.log").unlink()
        (workdir / "href.log").symlink_to("/dev/full")
        with pytest.raises(RuntimeError) as lost:
            velmora.perform_request(h)
    finally:
        server.terminate()
        server.wait()
        velmora.cleanup_rizazaz_href(h)
    assert str(lost.value) == curl_text("WRITE_ERROR")
    assert note_of(lost.value) == "libcurl error 23"


def expect_unopenable_log(velmora, rogue, kind, errno):
    key = uuid.uuid4().hex
    h = velmora.create_rizazaz_href(rogue.url("/hit/" + key))
    with pytest.raises(RuntimeError) as caught:
        velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    assert hits(rogue, key) == 0, "nothing is sent"
    exc = caught.value
    assert str(exc) == "Failed to open file for writing" and not hasattr(exc, "__notes__")
    cause = exc.__cause__
    assert type(cause) is kind and cause.errno == errno and cause.strerror == os.strerror(errno)
    assert cause.filename == os.path.join(os.getcwd(), "href.log")
    assert exc.__suppress_context__ and exc.__context__ is None


def test_a_directory_named_href_log_is_the_cause(velmora, rogue, workdir):
    (workdir / "href.log").mkdir()
    expect_unopenable_log(velmora, rogue, IsADirectoryError, 21)


def test_a_folder_gone_from_under_the_process_is_the_cause(velmora, rogue, workdir):
    """The working folder was removed: no absolute path exists, the name alone is given."""
    gone = workdir / "gone"
    gone.mkdir()
    os.chdir(gone)
    gone.rmdir()
    key = uuid.uuid4().hex
    h = velmora.create_rizazaz_href(rogue.url("/hit/" + key))
    with pytest.raises(RuntimeError) as caught:
        velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    cause = caught.value.__cause__
    assert type(cause) is FileNotFoundError and cause.filename == "href.log"


@pytest.mark.skipif(not nobody_can_run_this_interpreter(),
                    reason="needs root, and an interpreter that nobody may run (not one under /root)")
def test_a_read_only_folder_is_the_cause_and_the_traceback_says_so(rogue, public_dir):
    folder = public_dir / "readonly"
    folder.mkdir()
    folder.chmod(0o755)
    code = "import sys, velmora\nvelmora.perform_request(velmora.create_rizazaz_href(sys.argv[1]))\n"
    result = subprocess.run(NOBODY + [sys.executable, "-c", code, rogue.url("/hit/x")],
                            cwd=folder, capture_output=True, timeout=60, text=True,
                            stdin=subprocess.DEVNULL,
                            env=child_env(PYTHONPATH=str(public_dir / "lib")))
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert f"PermissionError: [Errno 13] Permission denied: '{folder / 'href.log'}'" in lines
    assert "The above exception was the direct cause of the following exception:" in lines
    assert lines[-1] == "RuntimeError: Failed to open file for writing"


@pytest.mark.skipif(sys.version_info < (3, 11), reason="tracebacks show notes from 3.11")
def test_the_traceback_shows_the_note(child):
    result = child("import velmora\n"
                   "velmora.perform_request(velmora.create_rizazaz_href('htp://x/'))\n")
    message, note = result.stderr.decode().splitlines()[-2:]
    assert message == "RuntimeError: " + curl_text("UNSUPPORTED_PROTOCOL")
    assert note.startswith('libcurl error 1: Protocol "htp" not supported')


@pytest.mark.parametrize("failure", ["transfer", "log"])
def test_python_allocations_failing_in_the_error_paths(child, rogue, failure):
    """Each allocation of the interpreter's, from the call on, fails in turn: the call raises
    MemoryError or its exception whole, never a SystemError, never a crash."""
    pytest.importorskip("_testcapi")
    result = child("""
        import os, sys, _testcapi, velmora
        if sys.argv[2] == "log":
            os.mkdir("href.log")
        h = velmora.create_rizazaz_href(sys.argv[1])
        outcomes = {}
        for nth in range(1, 200):
            _testcapi.set_nomemory(nth, nth + 1)  # only the nth allocation fails
            try:
                velmora.perform_request(h)
                caught = None
            except BaseException as exc:
                caught = exc
            while True:  # the failing allocation may come after the call, even here
                try:
                    _testcapi.remove_mem_hooks()
                    break
                except MemoryError:
                    pass
            if isinstance(caught, RuntimeError):
                complete = (caught.__cause__ is not None
                            or caught.__notes__[0].startswith("libcurl error 18: "))
                outcome = "RuntimeError" + (" with its detail" if complete else " bare")
            else:
                outcome = type(caught).__name__
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print(outcomes, file=sys.stderr)
        """, argv=[rogue.url("/partial") if failure == "transfer" else rogue.url("/hit/x"),
                   failure])
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    outcomes = eval(result.stderr)
    assert set(outcomes) == {"MemoryError", "RuntimeError with its detail"}, outcomes
