"""Big bodies and long runs: bodies stay exact, nothing grows."""
import hashlib
import json
import os

import pytest

from conftest import PROCESS_FIGURES, REPORT, flat_memory_env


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
