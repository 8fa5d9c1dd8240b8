"""Handles: creation, clean-up, misuse after clean-up, and handles the script drops."""
import gc
import os

import pytest

from conftest import FREE_THREADED, PROCESS_FIGURES, REPORT, flat_memory_env

RELEASED = "Handle has already been cleaned up"


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_any_text_makes_a_handle_and_cleanup_returns_none(velmora):
    for url in ["", "not a url", "http://127.0.0.1/", "ünïcode://ß/" * 100]:
        h = velmora.create_rizazaz_href(url)
        assert type(h).__name__ == "PyCapsule"
        assert velmora.cleanup_rizazaz_href(h) is None


@pytest.mark.parametrize("later_call", [
    "velmora.perform_request(h)",
    "velmora.set_http_method(h, 'GET')",
    "velmora.set_http_method(h, 'not a method')",
    "velmora.cleanup_rizazaz_href(h)",
])
def test_use_after_cleanup_raises_and_touches_nothing(child, nginx, later_call):
    # glibc's checks make a touch of freed memory or a double free abort the child; a
    # free-threaded CPython keeps its own allocator (ThreadSanitizer's pass covers it there)
    result = child(f"""
        import gc, sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        velmora.perform_request(h)
        velmora.cleanup_rizazaz_href(h)
        for _ in range(3):
            try:
                {later_call}
            except ValueError as e:
                print(e, file=sys.stderr)
        del h
        gc.collect()
        """, argv=[nginx.url("/hello.txt")], PYTHONMALLOC=None if FREE_THREADED else "malloc",
        MALLOC_CHECK_="3",
        MALLOC_PERTURB_="165")
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode() == f"{RELEASED}\n" * 3
    assert result.stdout == REPORT


@pytest.mark.parametrize("release", ["cleanup", "drop"])
def test_release_closes_the_connection(velmora, nginx, workdir, release):
    """Clean-up releases the handle's easy handle and so its kept-alive connection; so does
    dropping the handle, through the capsule's destructor."""
    before = open_fds()
    h = velmora.create_rizazaz_href(nginx.url("/hello.txt"))
    velmora.perform_request(h)
    assert open_fds() > before, "the kept-alive connection"
    if release == "cleanup":
        velmora.cleanup_rizazaz_href(h)
        assert open_fds() == before
    del h
    gc.collect()
    assert open_fds() == before


def test_dropped_handles_do_not_grow_memory(child, figures):
    result = child("""
        import velmora
        def cycles(n):
            for _ in range(n):
                velmora.create_rizazaz_href("http://127.0.0.1/" + "p" * 200)
        cycles(2_000)
        before = rss_kib()
        cycles(20_000)
        print(before, rss_kib())
        """, prelude=PROCESS_FIGURES, **flat_memory_env())
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    figures(f"dropped handles: RSS {before} KiB before, {after} KiB after 20,000 more")
    # an easy handle alone is several KiB: a leak would add well over 20 MiB
    assert after - before < 4096
