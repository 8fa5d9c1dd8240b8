"""Faults from servers and disks, odd URLs, and long runs: failures are exact, nothing crashes or grows."""
import hashlib
import json
import os

import pytest

from conftest import PERFORM_ONCE, PROCESS_FIGURES, REPORT, curl_text, flat_memory_env
from servers.launch import free_port


@pytest.fixture
def huge_file(docroot):
    """200 MiB of distinct bytes served by nginx; yields its path on the server and its digest."""
    path = docroot / "huge.bin"
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(200):
            block = os.urandom(1 << 20)
            digest.update(block)
            f.write(block)
    yield "/huge.bin", digest.hexdigest()
    path.unlink()


def test_200_mib_body_lands_byte_exact(velmora, nginx, workdir, huge_file):
    route, expected = huge_file
    h = velmora.create_rizazaz_href(nginx.url(route))
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    digest = hashlib.sha256()
    with open("href.log", "rb") as f:
        assert os.fstat(f.fileno()).st_size == 200 << 20
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    assert digest.hexdigest() == expected


ODD_URLS = [
    ("file://{docroot}/hello.txt", "ok"),
    ("file:///nonexistent/file", curl_text("FILE_COULDNT_READ_FILE")),
    ("ftp://127.0.0.1:{closed}/file", curl_text("COULDNT_CONNECT")),
    ("dict://127.0.0.1:{closed}/d:word", curl_text("COULDNT_CONNECT")),
    ("http://127.0.0.1:{nginx}/{mib}", None),
    ("http://127.0.0.1:{nginx}/with space", None),
    ("http://127.0.0.1:{nginx}/\x01\x7f\x1b[2J", None),
    ("http://127.0.0.1:{nginx}/\t\r\n", None),
    ("http://[::1", curl_text("URL_MALFORMAT")),
    ("http://127.0.0.1:99999/", curl_text("URL_MALFORMAT")),
    ("javascript:alert(1)", None),
    ("HTTP://127.0.0.1:{nginx}/hello.txt", "ok"),
    ("127.0.0.1:{nginx}/hello.txt", "ok"),
    ("http://{label}.invalid/", curl_text("COULDNT_RESOLVE_HOST")),
    ("http://%00/", None),
    ("http://127.0.0.1:{nginx}/%00%ff%", None),
]


@pytest.mark.parametrize("template, outcome", ODD_URLS,
                         ids=[t[:40].encode("unicode_escape").decode() for t, _ in ODD_URLS])
def test_odd_urls_fail_cleanly_or_succeed(child, nginx, docroot, template, outcome):
    """Whatever libcurl decides, the call returns or raises its text; the interpreter lives."""
    url = template.format(docroot=docroot, closed=free_port(), nginx=nginx.port,
                          mib="m" * (1 << 20), label="a" * 63)
    # a 1 MiB argument is over the kernel's limit for one argv string: pass it on stdin
    result = child(PERFORM_ONCE.replace("sys.argv[1]", "sys.stdin.read()"), input=url.encode())
    assert result.returncode == 0, result.stderr[-2000:]
    said = result.stderr.decode().rstrip("\n")
    assert "\n" not in said
    if outcome is not None:
        assert said == outcome
    assert result.stdout == (REPORT if said == "ok" else b"")


def test_one_handle_performs_20000_transfers_flat(child, nginx, figures):
    result = child("""
        import json, sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        for _ in range(500):
            velmora.perform_request(h)
        start = fds(), rss_kib()
        for _ in range(20_000):
            velmora.perform_request(h)
        end = fds(), rss_kib()
        velmora.cleanup_rizazaz_href(h)
        with open("href.log", "rb") as f:
            body = f.read()
        print(json.dumps({"start": start, "end": end, "body": body.decode()}), file=sys.stderr)
        """, prelude=PROCESS_FIGURES, argv=[nginx.url("/hello.txt")], **flat_memory_env())
    assert result.returncode == 0, result.stderr[-2000:]
    run = json.loads(result.stderr)
    (fds0, rss0), (fds1, rss1) = run["start"], run["end"]
    figures(f"20,000 transfers on one handle: fds {fds0} -> {fds1}, RSS {rss0} -> {rss1} KiB")
    assert run["body"] == "hello\n"
    assert result.stdout == REPORT * 20_500
    assert fds1 == fds0
    assert rss1 - rss0 < 8192


def test_200000_create_cleanup_cycles_flat(child, figures):
    result = child("""
        import json, sys, velmora
        def cycles(n):
            for i in range(n):
                velmora.cleanup_rizazaz_href(velmora.create_rizazaz_href("http://127.0.0.1/%d" % i))
        cycles(5_000)
        start = fds(), rss_kib()
        cycles(200_000)
        print(json.dumps([start, (fds(), rss_kib())]), file=sys.stderr)
        """, prelude=PROCESS_FIGURES, **flat_memory_env())
    assert result.returncode == 0, result.stderr[-2000:]
    (fds0, rss0), (fds1, rss1) = json.loads(result.stderr)
    figures(f"200,000 create/clean-up cycles: fds {fds0} -> {fds1}, RSS {rss0} -> {rss1} KiB")
    assert fds1 == fds0
    assert rss1 - rss0 < 8192
