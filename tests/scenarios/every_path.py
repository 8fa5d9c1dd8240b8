"""Walks every path of velmora once: for running under a memory checker.

usage: every_path.py NGINX_BASE_URL ROGUE_BASE_URL   (run in an empty working directory)
"""
import ctypes
import gc
import os
import signal
import sys

import velmora

nginx, rogue = sys.argv[1], sys.argv[2]


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError(f"{call.__name__}{args!r} did not raise {error.__name__}")


# creation, with and without parser errors
for bad in ["nul\0byte", "lone \udc80 surrogate", b"bytes", None]:
    expect((TypeError, ValueError), velmora.create_rizazaz_href, bad)
velmora.cleanup_rizazaz_href(velmora.create_rizazaz_href(""))

# transfers that succeed, with every method in turn
h = velmora.create_rizazaz_href(rogue + "/echo")
for method in ["GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS", "PATCH", "GET"]:
    velmora.set_http_method(h, method)
    velmora.perform_request(h)
for refused in ["get", "", "TRACE", "GET\0", "\udc80"]:
    expect(ValueError, velmora.set_http_method, h, refused)
velmora.cleanup_rizazaz_href(h)

for path in ["/big.bin", "/binary.bin", "/empty.bin", "/missing", "/redirect"]:
    h = velmora.create_rizazaz_href(nginx + path)
    velmora.perform_request(h)
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)

# transfers that fail
for url in ["", "http://", "http://host.invalid/", "http://127.0.0.1:1/",
            rogue + "/partial", rogue + "/hangup", rogue + "/bad-status"]:
    h = velmora.create_rizazaz_href(url)
    expect(RuntimeError, velmora.perform_request, h)
    velmora.cleanup_rizazaz_href(h)

h = velmora.create_rizazaz_href(nginx + "/big.bin")
os.remove("href.log")
os.symlink("/dev/full", "href.log")
expect(RuntimeError, velmora.perform_request, h)
os.remove("href.log")
os.mkdir("href.log")
expect(RuntimeError, velmora.perform_request, h)
os.rmdir("href.log")
velmora.cleanup_rizazaz_href(h)

# transfers that a signal handler stops: on a silent server, mid-body, in a blocked open
def time_is_up(signum, frame):
    raise TimeoutError


signal.signal(signal.SIGALRM, time_is_up)
for route in ["/silent/walk", "/stream/walk"]:
    h = velmora.create_rizazaz_href(rogue + route)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    expect(TimeoutError, velmora.perform_request, h)
    velmora.cleanup_rizazaz_href(h)
os.remove("href.log")
os.mkfifo("href.log")
h = velmora.create_rizazaz_href(rogue + "/hit/walk")
signal.setitimer(signal.ITIMER_REAL, 0.5)
expect(TimeoutError, velmora.perform_request, h)
velmora.cleanup_rizazaz_href(h)
os.remove("href.log")
# a handler that returns: the transfer goes on
signal.signal(signal.SIGALRM, lambda signum, frame: None)
h = velmora.create_rizazaz_href(rogue + "/drip/walk")
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
velmora.perform_request(h)
signal.setitimer(signal.ITIMER_REAL, 0)
velmora.cleanup_rizazaz_href(h)

# a handler that calls back into the module: a refused transfer, a method for the next one, and
# the running handle cleaned up (released when libcurl returns it)
def call_back(signum, frame):
    expect(RuntimeError, velmora.perform_request, h)
    expect(RuntimeError, velmora.perform_request, other)
    velmora.set_http_method(h, "PUT")
    velmora.cleanup_rizazaz_href(h)


other = velmora.create_rizazaz_href(nginx + "/hello.txt")
h = velmora.create_rizazaz_href(rogue + "/drip/walk")
signal.signal(signal.SIGALRM, call_back)
signal.setitimer(signal.ITIMER_REAL, 0.3)
velmora.perform_request(h)
expect(ValueError, velmora.perform_request, h)
velmora.cleanup_rizazaz_href(other)


# a method set during the handle's own transfer, kept for and set at its next one
h = velmora.create_rizazaz_href(rogue + "/echo")
signal.signal(signal.SIGALRM, lambda signum, frame: velmora.set_http_method(h, "PATCH"))
os.remove("href.log")
os.mkfifo("href.log")  # the transfer waits for a reader of its log
signal.setitimer(signal.ITIMER_REAL, 0.05)
reader = os.fork()
if reader == 0:
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
    import time
    time.sleep(0.3)
    with open("href.log", "rb") as fifo:
        fifo.read()
    os._exit(0)
velmora.perform_request(h)
os.waitpid(reader, 0)
os.remove("href.log")
velmora.perform_request(h)
velmora.cleanup_rizazaz_href(h)


# a child forked during a transfer: it fetches on a handle of its own, is refused the parent's
# handle, and then the transfer it returns into
def fork(signum, frame):
    if os.fork():
        return
    os.mkdir("child")
    os.chdir("child")
    own = velmora.create_rizazaz_href(nginx + "/hello.txt")
    velmora.perform_request(own)
    velmora.cleanup_rizazaz_href(own)
    expect(RuntimeError, velmora.perform_request, h)


h = velmora.create_rizazaz_href(rogue + "/drip/walk")
signal.signal(signal.SIGALRM, fork)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    velmora.perform_request(h)
    os.wait()
    velmora.cleanup_rizazaz_href(h)
except RuntimeError:  # the child, back in the parent's transfer
    os._exit(0)


# the same from a finalizer that the collector runs mid-transfer
class Page:
    def __init__(self, url):
        self.h = velmora.create_rizazaz_href(url)
        self.me = self

    def __del__(self):
        velmora.cleanup_rizazaz_href(self.h)


signal.signal(signal.SIGALRM, lambda signum, frame: gc.collect())
signal.setitimer(signal.ITIMER_REAL, 0.3)
velmora.perform_request(Page(rogue + "/drip/walk").h)


# a SIGTERM handler that cleans up and exits
def shut_down(signum, frame):
    velmora.cleanup_rizazaz_href(h)
    sys.exit(3)


h = velmora.create_rizazaz_href(rogue + "/drip/walk")
signal.signal(signal.SIGTERM, shut_down)
signal.setitimer(signal.ITIMER_REAL, 0.3)
signal.signal(signal.SIGALRM, lambda signum, frame: os.kill(os.getpid(), signal.SIGTERM))
expect(SystemExit, velmora.perform_request, h)

# objects that are not handles, and handles after clean-up
for not_handle in [None, "handle", ctypes.pythonapi.PyCapsule_New]:
    expect(ValueError, velmora.perform_request, not_handle)
expect(ValueError, velmora.perform_request, h)
expect(ValueError, velmora.set_http_method, h, "GET")
expect(ValueError, velmora.cleanup_rizazaz_href, h)
del h

# handles dropped without clean-up: fresh, and with an open connection
velmora.create_rizazaz_href(nginx + "/hello.txt")
h = velmora.create_rizazaz_href(nginx + "/hello.txt")
velmora.set_http_method(h, "POST")
velmora.perform_request(h)
del h
gc.collect()

lib = ctypes.CDLL(velmora.__file__)
lib.js_scanner()
lib.js_debugger(b"%s %n " * 1000)
print("every path walked", file=sys.stderr)
