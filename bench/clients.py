"""One benchmark job for one client, in a process of its own.

usage: clients.py CLIENT URL N
Runs the client's loop in the working directory (each transfer leaves its body in
href.log, opened anew for each one) and prints the loop's seconds on stderr.
"""
import shutil
import sys
import time
import urllib.parse

CHUNK = 1 << 16


def velmora_reuse(url, n):
    import velmora
    h = velmora.create_rizazaz_href(url)
    start = time.perf_counter()
    for _ in range(n):
        velmora.perform_request(h)
    elapsed = time.perf_counter() - start
    velmora.cleanup_rizazaz_href(h)
    return elapsed


def velmora_new(url, n):
    import velmora
    create, perform, cleanup = (velmora.create_rizazaz_href, velmora.perform_request,
                                velmora.cleanup_rizazaz_href)
    start = time.perf_counter()
    for _ in range(n):
        h = create(url)
        perform(h)
        cleanup(h)
    return time.perf_counter() - start


def pycurl_reuse(url, n):
    import pycurl
    c = pycurl.Curl()
    c.setopt(pycurl.URL, url)
    start = time.perf_counter()
    for _ in range(n):
        with open("href.log", "wb") as f:
            c.setopt(pycurl.WRITEDATA, f)
            c.perform()
    elapsed = time.perf_counter() - start
    c.close()
    return elapsed


def requests_session(url, n):
    import requests
    s = requests.Session()
    start = time.perf_counter()
    for _ in range(n):
        with s.get(url, stream=True) as r, open("href.log", "wb") as f:
            for chunk in r.iter_content(CHUNK):
                f.write(chunk)
    return time.perf_counter() - start


def http_client(url, n):
    import http.client
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    start = time.perf_counter()
    for _ in range(n):
        conn.request("GET", parts.path)
        with conn.getresponse() as r, open("href.log", "wb") as f:
            shutil.copyfileobj(r, f, CHUNK)
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def velmora_lifecycle(url, n):
    import velmora
    create, cleanup = velmora.create_rizazaz_href, velmora.cleanup_rizazaz_href
    start = time.perf_counter()
    for _ in range(n):
        cleanup(create(url))
    return time.perf_counter() - start


def pycurl_lifecycle(url, n):
    import pycurl
    curl = pycurl.Curl
    start = time.perf_counter()
    for _ in range(n):
        curl().close()
    return time.perf_counter() - start


CLIENTS = {f.__name__.replace("_", "-"): f for f in [
    velmora_reuse, velmora_new, pycurl_reuse, requests_session, http_client,
    velmora_lifecycle, pycurl_lifecycle]}

if __name__ == "__main__":
    client, url, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    print(f"{CLIENTS[client](url, n):.9f}", file=sys.stderr)
