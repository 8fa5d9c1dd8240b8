"""Errors a user can act on: every way a transfer ends, with str(exc) libcurl's text (or the
module's own) and the detail beside it, as a note with libcurl's error number and account of
the failure; and the log that cannot be opened, with the OSError that made it unusable
chained as the cause, before anything is sent."""
import json
import os
import pwd
import subprocess
import sys
import re
import uuid

import pytest

from conftest import (CURLE, DOC_FILES, PERFORM_ONCE, REPORT, USER_STDIO, curl_text,
                      curl_version, hits, run_child)
from loopback.launch import free_port, wait_listening

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

# Every way a transfer ends that the suite provokes, said once: id, URL (a route on the rogue
# server, or a template), libcurl's error (a CURLE_ name; "ok": the transfer succeeds; None:
# either, as libcurl decides), what the note names in the words of one libcurl version or
# another (None: the number may be all), and what the log holds after (None: unchecked).
OUTCOMES = [
    ("empty-url", "", "URL_MALFORMAT", None, b""),
    ("no-host", "http://", "URL_MALFORMAT", None, b""),
    ("unclosed-ipv6", "http://[::1", "URL_MALFORMAT", None, b""),
    ("port-out-of-range", "http://127.0.0.1:99999/", "URL_MALFORMAT", None, b""),
    ("unknown-host", "http://no-such-host.invalid/", "COULDNT_RESOLVE_HOST",
     "Could not resolve host: no-such-host.invalid", b""),
    ("longest-label", "http://{label}.invalid/", "COULDNT_RESOLVE_HOST", None, b""),
    ("refused-port", "http://127.0.0.1:{free_port}/", "COULDNT_CONNECT",
     ("Failed to connect to 127.0.0.1 port {free_port} ",
      "Failed to connect to 127.0.0.1 port {free_port}: "), b""),
    ("ftp-refused", "ftp://127.0.0.1:{free_port}/file", "COULDNT_CONNECT", None, b""),
    ("dict-refused", "dict://127.0.0.1:{free_port}/d:word", "COULDNT_CONNECT", None, b""),
    ("missing-file", "file:///nonexistent/velmora.txt", "FILE_COULDNT_READ_FILE",
     "Couldn't open file /nonexistent/velmora.txt", b""),
    ("unsupported-scheme", "htp://x/", "UNSUPPORTED_PROTOCOL", 'Protocol "htp" not supported',
     b""),
    ("hang-up-mid-body", "/partial", "PARTIAL_FILE",
     ("transfer closed with 990 bytes remaining", "end of response with 990 bytes missing"),
     b"0123456789"),
    ("hang-up-before-answering", "/hangup", "GOT_NOTHING", None, b""),
    ("malformed-status-line", "/bad-status", "UNSUPPORTED_PROTOCOL", None, b""),
    ("https-to-plain-http", "https://127.0.0.1:{nginx}/hello.txt", "SSL_CONNECT_ERROR",
     "wrong version number", b""),
    # libcurl stops at the announced length and reports success
    ("body-longer-than-announced", "/oversize", "ok", None, b"x" * 10),
    ("file-url", "file://{docroot}/hello.txt", "ok", None, b"hello\n"),
    ("upper-case-scheme", "HTTP://127.0.0.1:{nginx}/hello.txt", "ok", None, b"hello\n"),
    ("no-scheme", "127.0.0.1:{nginx}/hello.txt", "ok", None, b"hello\n"),
    ("1-mib-path", "http://127.0.0.1:{nginx}/{mib}", None, None, None),
    ("space-in-path", "http://127.0.0.1:{nginx}/with space", None, None, None),
    ("control-characters", "http://127.0.0.1:{nginx}/\x01\x7f\x1b[2J", None, None, None),
    ("line-breaks", "http://127.0.0.1:{nginx}/\t\r\n", None, None, None),
    ("javascript", "javascript:alert(1)", None, None, None),
    ("nul-host", "http://%00/", None, None, None),
    ("broken-escapes", "http://127.0.0.1:{nginx}/%00%ff%", None, None, None),
]

# One transfer of the URL on stdin (a 1 MiB one is over the kernel's limit for an argument);
# what it raised, as JSON on stderr.
PERFORM_FROM_STDIN = """
import json, sys, velmora
h = velmora.create_rizazaz_href(sys.stdin.read())
try:
    velmora.perform_request(h)
    said = {"said": "ok"}
except BaseException as exc:
    said = {"said": str(exc), "type": type(exc).__name__, "args": list(exc.args),
            "code": getattr(exc, "curl_code", None), "notes": getattr(exc, "__notes__", None)}
velmora.cleanup_rizazaz_href(h)
print(json.dumps(said), file=sys.stderr)
"""


@pytest.mark.parametrize("url, error, names, left", [o[1:] for o in OUTCOMES],
                         ids=[o[0] for o in OUTCOMES])
def test_each_outcome_keeps_libcurls_text_notes_the_detail_and_leaves_the_log(
        child, rogue, nginx, docroot, url, error, names, left):
    """Whatever libcurl decides, the call returns or raises its text, with the number as
    curl_code and libcurl's account in a note; the interpreter lives."""
    port = free_port()
    url = rogue.url(url) if url.startswith("/") else url.format(
        free_port=port, nginx=nginx.port, docroot=docroot, mib="m" * (1 << 20), label="a" * 63)
    result = child(PERFORM_FROM_STDIN, input=url.encode(), **USER_STDIO)
    assert result.returncode == 0, result.stderr[-2000:]
    said = json.loads(result.stderr)
    ok = said["said"] == "ok"
    assert result.stdout == (REPORT if ok else b""), "a report after success alone"
    if left is not None:
        assert (child.cwd / "href.log").read_bytes() == left
    if error == "ok" or (error is None and ok):
        assert ok, said
        return
    assert said["type"] == "RuntimeError" and said["args"] == [said["said"]]
    assert "\n" not in said["said"]
    code = said["code"]
    assert said["notes"] and len(said["notes"]) == 1
    note = said["notes"][0]
    assert note == f"libcurl error {code}" or note.startswith(f"libcurl error {code}: ")
    if error is None:
        return
    assert said["said"] == curl_text(error) and code == CURLE[error]
    if names is not None:
        names = (names,) if isinstance(names, str) else names
        assert any(name.format(free_port=port) in note for name in names), note


def note_of(exc):
    notes = getattr(exc, "__notes__", None)
    assert isinstance(notes, list) and len(notes) == 1, notes
    return notes[0]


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


def test_a_directory_named_href_log_is_the_cause(velmora, rogue, workdir, c_stdout):
    (workdir / "href.log").mkdir()
    expect_unopenable_log(velmora, rogue, IsADirectoryError, 21)
    assert c_stdout() == b"", "no report"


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


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def nobody_can_run_this_interpreter():
    return os.geteuid() == 0 and subprocess.run(
        NOBODY + [sys.executable, "-c", "pass"], capture_output=True, cwd="/").returncode == 0


@pytest.mark.skipif(not nobody_can_run_this_interpreter(),
                    reason="needs root, and an interpreter that nobody may run (not one under /root)")
@pytest.mark.parametrize("existing_log", [False, True])
def test_a_folder_the_user_cannot_write(rogue, public_dir, existing_log):
    """Only an existing, writable href.log can be used there; without one, the traceback
    says which file and why."""
    folder = public_dir / "readonly"
    folder.mkdir()
    folder.chmod(0o755)
    if existing_log:
        log = folder / "href.log"
        log.write_bytes(b"stale contents")
        nobody = pwd.getpwnam("nobody")
        os.chown(log, nobody.pw_uid, nobody.pw_gid)
    key = uuid.uuid4().hex
    code = "import sys, velmora\nvelmora.perform_request(velmora.create_rizazaz_href(sys.argv[1]))\n"
    result = run_child(NOBODY + [sys.executable, "-c", code, rogue.url("/hit/" + key)], folder,
                       text=True, input="", env=dict(PYTHONPATH=str(public_dir / "lib"),
                                                     **USER_STDIO))
    if existing_log:
        assert result.returncode == 0, result.stderr
        assert hits(rogue, key) == 1
        assert result.stdout == REPORT.decode()
        assert (folder / "href.log").read_bytes() == b"ok"
        return
    assert result.returncode == 1
    assert hits(rogue, key) == 0 and result.stdout == ""
    assert not (folder / "href.log").exists()
    lines = result.stderr.splitlines()
    assert f"PermissionError: [Errno 13] Permission denied: '{folder / 'href.log'}'" in lines
    assert "The above exception was the direct cause of the following exception:" in lines
    assert lines[-1] == "RuntimeError: Failed to open file for writing"


def test_a_failed_fetch_empties_what_a_symlinked_log_points_to(child, tmp_path):
    target = tmp_path / "precious.txt"
    target.write_bytes(b"kept only until the next transfer")
    (child.cwd / "href.log").symlink_to(target)
    result = child(PERFORM_ONCE, argv=["http://host.invalid/"])
    assert result.stderr == curl_text("COULDNT_RESOLVE_HOST").encode() + b"\n"
    assert target.read_bytes() == b""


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


# What came instead of what was expected: the module's own message stays as it is (callers
# match it); a note says what was given and what would do.
NOT_A_HANDLE = r"^expected a handle from create_rizazaz_href\(\), got {}$"


@pytest.mark.parametrize("call, error, message, note", [
    (lambda v: v.set_http_method(v.create_rizazaz_href("x"), "get"), ValueError,
     "Unsupported method",
     r"^method 'get' is not one of GET, POST, DELETE, PUT, HEAD, OPTIONS, PATCH \(in capitals\)$"),
    (lambda v: v.perform_request(None), ValueError, "PyCapsule_GetPointer called with invalid",
     NOT_A_HANDLE.format("NoneType")),
    (lambda v: v.cleanup_rizazaz_href("h"), ValueError, "PyCapsule_GetPointer called with invalid",
     NOT_A_HANDLE.format("str")),
    (lambda v: v.set_http_method(__import__("datetime").datetime_CAPI, "GET"), ValueError,
     "PyCapsule_GetPointer called with incorrect name",
     NOT_A_HANDLE.format("a capsule named datetime.datetime_CAPI")),
], ids=["method-in-lower-case", "none-as-handle", "text-as-handle", "another-capsule"])
def test_a_wrong_argument_is_noted(velmora, call, error, message, note):
    with pytest.raises(error, match=message) as raised:
        call(velmora)
    assert [re.match(note, n) is not None for n in raised.value.__notes__] == [True]


@pytest.mark.parametrize("url, shown", [
    ("not a url at all", "not a url at all"),
    ("", ""),
    ("http://[::1", "http://[::1"),
    ("http://user:secret@[::1/x", "http://user:***@[::1/x"),
])
def test_a_malformed_url_is_named_without_its_password(velmora, workdir, url, shown):
    """The note names the URL and, where libcurl says why (its URL parser from 7.80, its error
    buffer from 8), the reason, in libcurl's words."""
    handle = velmora.create_rizazaz_href(url)
    with pytest.raises(RuntimeError) as raised:
        velmora.perform_request(handle)
    velmora.cleanup_rizazaz_href(handle)
    assert raised.value.curl_code == CURLE["URL_MALFORMAT"]
    [note] = raised.value.__notes__
    assert note.startswith("libcurl error 3: ") and f"URL '{shown}'" in note, note
    assert "secret" not in note
    if curl_version() >= (7, 80):
        assert note != f"libcurl error 3: URL '{shown}'", "libcurl's reason is in the note"
