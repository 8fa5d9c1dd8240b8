"""Transfers: the response log, HTTPS, and the console report, wherever stdout goes."""
import http.client
import subprocess
import sys
import textwrap

import pytest

from conftest import (DOC_FILES, FETCH, PERFORM_ONCE, REPORT, USER_STDIO, curl_text, finish,
                      needs_ptrace, run_child, self_signed_certificate, start)
from loopback.launch import start_nginx
from loopback.trace import traced_writes

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems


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
    assert result.stderr == curl_text("WRITE_ERROR").encode() + b"\n"
    assert result.stdout == b""


# In a user's environment C's standard output is fully buffered on a pipe or a file: the
# report must still reach descriptor 1 when the transfer returns, or it is lost by a process
# that ends in _exit, repeated by a fork, or written into whatever file later takes fd 1.
def test_report_with_stdout_closed_never_lands_in_a_later_file(nginx, tmp_path):
    """fd 1 is free during the transfer: the report fails then, not later into another file."""
    code = FETCH + textwrap.dedent("""
        import os
        fetch(sys.argv[1])
        later = os.open("later.txt", os.O_WRONLY | os.O_CREAT)
        assert later == 1, later
        """)
    result = run_child(["sh", "-c", 'exec "$0" -c "$1" "$2" >&-', sys.executable, code,
                        nginx.url("/hello.txt")], tmp_path, env=USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"
    assert (tmp_path / "later.txt").read_bytes() == b""


@needs_ptrace
def test_log_goes_out_in_64_kib_writes_and_the_report_in_one(nginx, tmp_path):
    """stdio alone would write the log in st_blksize pieces (4 KiB on ext4)."""
    result, log_writes, report_writes = traced_writes(
        [sys.executable, "-c", PERFORM_ONCE, nginx.url("/big.bin")], run=run_child, cwd=tmp_path,
        env=USER_STDIO)
    assert result.returncode == 0 and result.stdout == REPORT, result.stderr[-2000:]
    size = len(DOC_FILES["big.bin"])
    assert sum(log_writes) == size
    assert log_writes == [65536] * (size // 65536) + [size % 65536]
    assert report_writes == [len(REPORT)]


@pytest.mark.parametrize("name", ["hello.txt", "big.bin"])
def test_https_bodies_land_byte_exact(tls_nginx, tmp_path, name):
    result = run_child(tls_nginx.trusting([sys.executable, "-c", PERFORM_ONCE,
                                           tls_nginx.url("/" + name)]), tmp_path, env=USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b"ok\n" and result.stdout == REPORT
    assert (tmp_path / "href.log").read_bytes() == DOC_FILES[name]


def test_https_trusts_the_systems_store_alone(docroot, tmp_path):
    """A certificate that the system's store does not hold fails, whatever the environment
    names: the variables that the curl tool reads are not libcurl's."""
    cert, key = self_signed_certificate(tmp_path)
    with start_nginx(docroot, tmp_path / "nginx", tls=(cert, key)) as server:
        result = run_child([sys.executable, "-c", PERFORM_ONCE, server.url("/hello.txt")],
                           tmp_path, env=dict(USER_STDIO, CURL_CA_BUNDLE=str(cert),
                                              SSL_CERT_FILE=str(cert)))
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode() == curl_text("PEER_FAILED_VERIFICATION") + "\n"
    assert result.stdout == b""
    assert (tmp_path / "href.log").read_bytes() == b""


@pytest.mark.parametrize("name", ["hello.txt", "binary.bin", "big.bin", "empty.bin"])
def test_ftp_bodies_land_byte_exact(ftp, workdir, velmora, name):
    h = velmora.create_rizazaz_href(ftp.url("/" + name))
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    assert (workdir / "href.log").read_bytes() == DOC_FILES[name]


def test_ftp_head_writes_header_lines_into_the_log(ftp, workdir, velmora):
    """Only HTTP keeps headers out of the log: on FTP libcurl hands them to the log too."""
    h = velmora.create_rizazaz_href(ftp.url("/hello.txt"))
    velmora.set_http_method(h, "HEAD")
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    log = (workdir / "href.log").read_bytes()
    assert b"Content-Length: 6\r\n" in log
    assert b"hello" not in log


@pytest.mark.parametrize("stdout", ["/dev/full", "closed pipe"])
def test_report_lost_on_an_unwritable_stdout_and_the_call_succeeds(nginx, tmp_path, stdout):
    argv = [sys.executable, "-c", PERFORM_ONCE, nginx.url("/hello.txt")]
    if stdout == "/dev/full":
        with open("/dev/full", "wb") as full:
            err = run_child(argv, tmp_path, env=USER_STDIO, stdout=full,
                            stderr=subprocess.PIPE).stderr
    else:
        proc = start(argv, tmp_path, **USER_STDIO)
        proc.stdout.close()
        _, err = finish(proc)
    assert err == b"ok\n"
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"
