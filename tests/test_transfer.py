"""Transfers: the response log, failures with libcurl's text, and the console report."""
import http.client
import os
import pwd
import subprocess
import sys
import urllib.request
import uuid

import pytest

from conftest import DOC_FILES, PERFORM_ONCE, REPORT, child_env
from servers.launch import free_port


def served_body(server, path):
    """The body exactly as the server sends it, redirects not followed."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", path)
        return conn.getresponse().read()
    finally:
        conn.close()


@pytest.fixture
def fetch(velmora):
    """Creates a handle for a URL, performs once, cleans up; returns the log's bytes."""
    def run(url):
        h = velmora.create_rizazaz_href(url)
        try:
            velmora.perform_request(h)
        finally:
            velmora.cleanup_rizazaz_href(h)
        with open("href.log", "rb") as f:
            return f.read()
    return run


@pytest.mark.parametrize("name", sorted(DOC_FILES))
def test_body_lands_byte_exact(nginx, workdir, fetch, name):
    assert fetch(nginx.url("/" + name)) == DOC_FILES[name]


@pytest.mark.parametrize("path", ["/missing.html", "/redirect"])
def test_error_and_redirect_pages_are_bodies_too(nginx, workdir, fetch, path):
    expected = served_body(nginx, path)
    assert expected and b"hello" not in expected
    assert fetch(nginx.url(path)) == expected


def test_second_transfer_replaces_the_first(velmora, nginx, workdir):
    big = velmora.create_rizazaz_href(nginx.url("/big.bin"))
    small = velmora.create_rizazaz_href(nginx.url("/one.bin"))
    velmora.perform_request(big)
    velmora.perform_request(small)
    assert (workdir / "href.log").read_bytes() == b"x"
    velmora.perform_request(big)
    velmora.perform_request(big)
    assert (workdir / "href.log").read_bytes() == DOC_FILES["big.bin"]
    velmora.cleanup_rizazaz_href(big)
    velmora.cleanup_rizazaz_href(small)


def test_handles_for_one_url_are_independent(velmora, nginx, workdir):
    first = velmora.create_rizazaz_href(nginx.url("/hello.txt"))
    second = velmora.create_rizazaz_href(nginx.url("/hello.txt"))
    assert first is not second
    velmora.set_http_method(first, "HEAD")
    velmora.perform_request(second)
    assert (workdir / "href.log").read_bytes() == b"hello\n"
    velmora.cleanup_rizazaz_href(first)
    velmora.perform_request(second)
    assert (workdir / "href.log").read_bytes() == b"hello\n"
    velmora.cleanup_rizazaz_href(second)


TRANSFER_OUTCOMES = [
    # url (or route on the rogue server), "ok" or libcurl's text, what stays in the log
    ("", "URL using bad/illegal format or missing URL", b""),
    ("http://", "URL using bad/illegal format or missing URL", b""),
    ("http://host.invalid/", "Couldn't resolve host name", b""),
    ("refused", "Couldn't connect to server", b""),
    ("/partial", "Transferred a partial file", b"0123456789"),
    ("/hangup", "Server returned nothing (no headers, no data)", b""),
    ("/bad-status", "Unsupported protocol", b""),
    # libcurl stops at the announced length and reports success
    ("/oversize", "ok", b"x" * 10),
]


@pytest.mark.parametrize("url, outcome, left", TRANSFER_OUTCOMES)
def test_transfer_outcome_and_what_stays_in_the_log(child, rogue, url, outcome, left):
    if url == "refused":
        url = f"http://127.0.0.1:{free_port()}/"
    elif url.startswith("/"):
        url = rogue.url(url)
    result = child(PERFORM_ONCE, argv=[url])
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode() == outcome + "\n"
    assert result.stdout == (REPORT if outcome == "ok" else b""), "no report after a failure"
    assert (child.cwd / "href.log").read_bytes() == left


def hits(rogue, key):
    return int(urllib.request.urlopen(rogue.url("/hits/" + key), timeout=10).read())


def test_log_named_by_a_directory_is_not_opened(velmora, rogue, workdir, c_stdout):
    (workdir / "href.log").mkdir()
    key = uuid.uuid4().hex
    h = velmora.create_rizazaz_href(rogue.url("/hit/" + key))
    with pytest.raises(RuntimeError, match="^Failed to open file for writing$"):
        velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    assert hits(rogue, key) == 0
    assert c_stdout() == b""


NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to nobody")
@pytest.mark.parametrize("existing_log, outcome", [
    (False, "Failed to open file for writing"),
    (True, "ok"),
])
def test_unwritable_working_directory(rogue, public_dir, existing_log, outcome):
    """Only an existing, writable href.log can be used in a folder the user cannot write."""
    folder = public_dir / "readonly"
    folder.mkdir()
    folder.chmod(0o755)
    if existing_log:
        log = folder / "href.log"
        log.write_bytes(b"stale contents")
        nobody = pwd.getpwnam("nobody")
        os.chown(log, nobody.pw_uid, nobody.pw_gid)
    key = uuid.uuid4().hex
    result = subprocess.run(NOBODY + [sys.executable, "-c", PERFORM_ONCE, rogue.url("/hit/" + key)],
                            cwd=folder, capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                            env=child_env(PYTHONPATH=str(public_dir / "lib")))
    assert result.stderr.decode() == outcome + "\n"
    if existing_log:
        assert hits(rogue, key) == 1
        assert result.stdout == REPORT
        assert (folder / "href.log").read_bytes() == b"ok"
    else:
        assert hits(rogue, key) == 0
        assert result.stdout == b""
        assert not (folder / "href.log").exists()


def test_report_goes_to_the_process_stdout_in_order(child, nginx):
    result = child("""
        import io, sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        captured = sys.stdout = io.StringIO()
        velmora.perform_request(h)
        velmora.perform_request(h)
        sys.stdout = sys.__stdout__
        assert captured.getvalue() == "", captured.getvalue()
        velmora.cleanup_rizazaz_href(h)
        """, argv=[nginx.url("/hello.txt")])
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT * 2
    assert result.stderr == b""


@pytest.mark.parametrize("text", [
    b"",
    b"100% done %s %d %n %%",
    b"long " * 40_000,
], ids=["empty", "percent-signs", "200k"])
def test_reporters_print_their_text_unchanged(child, text):
    result = child("""
        import ctypes, sys, velmora
        lib = ctypes.CDLL(velmora.__file__)
        lib.js_scanner()
        lib.js_debugger(sys.stdin.buffer.read())
        """, input=text)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"JavaScript scanning completed.\nDebug output: " + text + b"\n"


@pytest.mark.parametrize("name", ["one.bin", "hello.txt", "big.bin"])
def test_full_disk_fails_with_the_write_error(child, nginx, name):
    """Also a body small enough to sit in the log's buffer until it is closed."""
    (child.cwd / "href.log").symlink_to("/dev/full")
    result = child(PERFORM_ONCE, argv=[nginx.url("/" + name)])
    assert result.returncode == 0
    assert result.stderr == b"Failed writing received data to disk/application\n"
    assert result.stdout == b""
