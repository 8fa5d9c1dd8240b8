"""One benchmark job for one client, in a process of its own.

usage: clients.py CLIENT URL N
Makes the client, runs one untimed operation, then N timed ones in the working directory
(each transfer leaves its body in href.log, opened anew for each one), and prints the
loop's wall and CPU (user + system) seconds on stderr.
"""
import os
import pathlib
import runpy
import shutil
import sys
import time
import urllib.parse

CHUNK = 1 << 16
FETCH_TOOL = pathlib.Path(__file__).resolve().parent.parent / "examples/fetch.py"


def velmora_reuse(url):
    import velmora
    h = velmora.create_rizazaz_href(url)
    return lambda: velmora.perform_request(h)


def velmora_meter(url):
    """velmora-reuse with the example tool's progress meter drawing on a terminal."""
    import velmora
    meter = runpy.run_path(str(FETCH_TOOL))["Meter"]
    _, terminal = os.openpty()  # its few lines fit the terminal's buffer unread
    h = velmora.create_rizazaz_href(url)

    def one():
        with meter(terminal):
            velmora.perform_request(h)
    return one


def velmora_new(url):
    import velmora
    create, perform, cleanup = (velmora.create_rizazaz_href, velmora.perform_request,
                                velmora.cleanup_rizazaz_href)

    def one():
        h = create(url)
        perform(h)
        cleanup(h)
    return one


def pycurl_reuse(url):
    import pycurl
    c = pycurl.Curl()
    c.setopt(pycurl.URL, url)

    def one():
        with open("href.log", "wb") as f:
            c.setopt(pycurl.WRITEDATA, f)
            c.perform()
    return one


def requests_session(url):
    import requests
    s = requests.Session()

    def one():
        with s.get(url, stream=True) as r, open("href.log", "wb") as f:
            for chunk in r.iter_content(CHUNK):
                f.write(chunk)
    return one


def http_client(url):
    import http.client
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":  # the default context: the system's trust store
        conn = http.client.HTTPSConnection(parts.hostname, parts.port)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port)

    def one():
        conn.request("GET", parts.path)
        with conn.getresponse() as r, open("href.log", "wb") as f:
            shutil.copyfileobj(r, f, CHUNK)
    return one


def file_copy_ceiling(path):
    """The same bytes from a file into href.log, 64 KiB a write: no socket, no HTTP."""
    buf = bytearray(CHUNK)
    view = memoryview(buf)

    def one():
        with open(path, "rb", buffering=0) as src, open("href.log", "wb", buffering=0) as dst:
            while n := src.readinto(buf):
                dst.write(view[:n])
    return one


def velmora_lifecycle(url):
    import velmora
    create, cleanup = velmora.create_rizazaz_href, velmora.cleanup_rizazaz_href
    return lambda: cleanup(create(url))


def pycurl_lifecycle(url):
    import pycurl
    curl = pycurl.Curl
    return lambda: curl().close()


CLIENTS = {f.__name__.replace("_", "-"): f for f in [
    velmora_reuse, velmora_meter, velmora_new, pycurl_reuse, requests_session, http_client,
    file_copy_ceiling, velmora_lifecycle, pycurl_lifecycle]}

if __name__ == "__main__":
    client, url, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    one = CLIENTS[client](url)
    one()
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(n):
        one()
    print(f"{time.perf_counter() - wall:.9f} {time.process_time() - cpu:.9f}", file=sys.stderr)
