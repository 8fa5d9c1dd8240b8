"""Transfers: the response log, failures with libcurl's text, and the console report."""
import base64
import http.client
import os
import pwd
import subprocess
import sys
import textwrap
import uuid

import pytest

from conftest import (DOC_FILES, PERFORM_ONCE, REPORT, USER_STDIO, child_env, curl_text, hits,
                      self_signed_certificate)
from servers.launch import free_port, start_nginx, start_tcp_recorder
from write_trace import traced_writes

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


TRANSFER_OUTCOMES = [
    # url (or route on the rogue server), "ok" or libcurl's text, what stays in the log
    ("", curl_text("URL_MALFORMAT"), b""),
    ("http://", curl_text("URL_MALFORMAT"), b""),
    ("http://host.invalid/", curl_text("COULDNT_RESOLVE_HOST"), b""),
    ("refused", curl_text("COULDNT_CONNECT"), b""),
    ("/partial", curl_text("PARTIAL_FILE"), b"0123456789"),
    ("/hangup", curl_text("GOT_NOTHING"), b""),
    ("/bad-status", curl_text("UNSUPPORTED_PROTOCOL"), b""),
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


def nobody_can_run_this_interpreter():
    return os.geteuid() == 0 and subprocess.run(
        NOBODY + [sys.executable, "-c", "pass"], capture_output=True, cwd="/").returncode == 0


@pytest.mark.skipif(not nobody_can_run_this_interpreter(),
                    reason="needs root, and an interpreter that nobody may run (not one under /root)")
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
    assert result.stderr == curl_text("WRITE_ERROR").encode() + b"\n"
    assert result.stdout == b""


# In a user's environment C's standard output is fully buffered on a pipe or a file: the
# report must still reach descriptor 1 when the transfer returns, or it is lost by a process
# that ends in _exit, repeated by a fork, or written into whatever file later takes fd 1.
FETCH = """
import sys, velmora
def fetch(url):
    h = velmora.create_rizazaz_href(url)
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
"""


@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_pool_workers_deliver_every_report(child, nginx, start_method):
    result = child("""
        import multiprocessing
        if __name__ == "__main__":
            with multiprocessing.get_context(sys.argv[2]).Pool(2) as pool:
                pool.map(fetch, [sys.argv[1]] * 4)
        """, prelude=FETCH, argv=[nginx.url("/hello.txt"), start_method], **USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT * 4


@pytest.mark.parametrize("exit_call", ["sys.exit(0)", "os._exit(0)"])
def test_a_fork_after_a_transfer_neither_repeats_nor_loses_the_report(child, nginx, exit_call):
    result = child(f"""
        import os
        fetch(sys.argv[1])
        pid = os.fork()
        if pid == 0:
            {exit_call}
        os.waitpid(pid, 0)
        fetch(sys.argv[1])
        {exit_call}
        """, prelude=FETCH, argv=[nginx.url("/hello.txt")], **USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT * 2


def test_report_with_stdout_closed_never_lands_in_a_later_file(nginx, tmp_path):
    """fd 1 is free during the transfer: the report fails then, not later into another file."""
    code = FETCH + textwrap.dedent("""
        import os
        fetch(sys.argv[1])
        later = os.open("later.txt", os.O_WRONLY | os.O_CREAT)
        assert later == 1, later
        """)
    result = subprocess.run(["sh", "-c", 'exec "$0" -c "$1" "$2" >&-', sys.executable, code,
                             nginx.url("/hello.txt")],
                            cwd=tmp_path, capture_output=True, timeout=60,
                            stdin=subprocess.DEVNULL, env=child_env(**USER_STDIO))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"
    assert (tmp_path / "later.txt").read_bytes() == b""


def test_log_goes_out_in_64_kib_writes_and_the_report_in_one(nginx, tmp_path):
    """stdio alone would write the log in st_blksize pieces (4 KiB on ext4)."""
    result, log_writes, report_writes = traced_writes(
        [sys.executable, "-c", PERFORM_ONCE, nginx.url("/big.bin")],
        cwd=tmp_path, capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
        env=child_env(**USER_STDIO))
    assert result.returncode == 0 and result.stdout == REPORT, result.stderr[-2000:]
    size = len(DOC_FILES["big.bin"])
    assert sum(log_writes) == size
    assert log_writes == [65536] * (size // 65536) + [size % 65536]
    assert report_writes == [len(REPORT)]


# libcurl's default read source for any upload is the process's stdin; no transfer may read it.
SECRET = b"my-password\n"


def test_telnet_sends_nothing_from_stdin_and_still_receives(child):
    with start_tcp_recorder() as recorder:
        result = child("""
            import sys
            fetch(sys.argv[1])
            print(sys.stdin.buffer.read().decode(), end="", file=sys.stderr)
            """, prelude=FETCH, argv=[f"telnet://127.0.0.1:{recorder.port}"],
            input=SECRET * 1000, **USER_STDIO)
        received = recorder.received()
    assert result.returncode == 0, result.stderr
    assert b"my-password" not in received
    assert result.stderr == SECRET * 1000, "stdin is left whole for the script"
    assert (child.cwd / "href.log").read_bytes() == b"greeting from the recorder\r\n"
    assert result.stdout == REPORT


@pytest.mark.parametrize("method", [None, "GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"])
def test_no_method_sends_stdin_over_http(child, rogue, method):
    result = child("""
        import json, sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        if sys.argv[2] != "None":
            velmora.set_http_method(h, sys.argv[2])
        velmora.perform_request(h)
        velmora.cleanup_rizazaz_href(h)
        print(len(sys.stdin.buffer.read()), file=sys.stderr)
        """, argv=[rogue.url("/echo"), str(method)], input=SECRET * 1000)
    assert result.returncode == 0, result.stderr
    assert int(result.stderr) == len(SECRET) * 1000
    echoed = (child.cwd / "href.log").read_bytes()
    assert b"my-password" not in echoed and base64.b64encode(SECRET) not in echoed


def perform_once(argv, cwd, **env):
    result = subprocess.run([*argv], cwd=cwd, capture_output=True, timeout=60,
                            stdin=subprocess.DEVNULL, env=child_env(**USER_STDIO, **env))
    assert result.returncode == 0, result.stderr
    return result


@pytest.mark.parametrize("name", ["hello.txt", "big.bin"])
def test_https_bodies_land_byte_exact(tls_nginx, tmp_path, name):
    result = perform_once(tls_nginx.trusting([sys.executable, "-c", PERFORM_ONCE,
                                              tls_nginx.url("/" + name)]), tmp_path)
    assert result.stderr == b"ok\n" and result.stdout == REPORT
    assert (tmp_path / "href.log").read_bytes() == DOC_FILES[name]


def test_https_trusts_the_systems_store_alone(docroot, tmp_path):
    """A certificate that the system's store does not hold fails, whatever the environment
    names: the variables that the curl tool reads are not libcurl's."""
    cert, key = self_signed_certificate(tmp_path)
    with start_nginx(docroot, tmp_path / "nginx", tls=(cert, key)) as server:
        result = perform_once([sys.executable, "-c", PERFORM_ONCE, server.url("/hello.txt")],
                              tmp_path, CURL_CA_BUNDLE=str(cert), SSL_CERT_FILE=str(cert))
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
