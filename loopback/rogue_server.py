"""A small HTTP server for what nginx cannot do: echo a request, misbehave on purpose.

Run as its own process: `python3 rogue_server.py`; it prints its port and serves until killed.

Routes (by path, any method):
  /echo[/KEY]      200, JSON of the request as received: method, target, headers, body
                   (base64); with a KEY the report is also kept for /last/KEY
  /last/KEY        200, the report of the last request to /echo/KEY
  /partial         promises 1,000 bytes, sends 10 and hangs up
  /bad-status      answers with a malformed status line
  /oversize        announces 10 bytes and sends 100,000
  /hangup          closes the connection without answering
  /hit/KEY         200 "ok", counts a hit for KEY
  /hits/KEY        200, the number of hits for KEY so far
  /silent/KEY      counts a hit for KEY, then never answers (until the client hangs up)
  /drip/KEY        counts a hit for KEY, then sends DRIP_BODY a byte every DRIP_EVERY seconds
  /stream/KEY      counts a hit for KEY, announces STREAM_SIZE bytes of STREAM_BLOCK repeated
                   and sends them at about 32 MiB/s (a client that is not stopped fills
                   its disk slowly)
  /paced/KEY/MIB   as /stream/KEY, but MIB MiB long
  /most-at-once/KEY  200, the most bodies of /stream/KEY and /paced/KEY sent at once so far
"""
import base64
import collections
import json
import socketserver
import sys
import threading
import time

DRIP_BODY = b"0123456789abcdefghij"
DRIP_EVERY = 0.1
STREAM_BLOCK = bytes(range(256)) * 256
STREAM_SIZE = 1 << 30
STREAM_PAUSE = 0.002

hits = collections.Counter()
sending = collections.Counter()  # bodies of a KEY being sent now
most_at_once = collections.Counter()
last_echo = {}
state_lock = threading.Lock()


def read_request(rfile):
    request_line = rfile.readline(65537)
    if not request_line:
        return None
    method, target, _version = request_line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    headers = []
    while True:
        line = rfile.readline(65537)
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append([name, value.strip()])
    lookup = {name.lower(): value for name, value in headers}
    body = b""
    if "content-length" in lookup:
        body = rfile.read(int(lookup["content-length"]))
    elif lookup.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(rfile.readline().split(b";")[0], 16)
            chunk = rfile.read(size + 2)[:size]
            if size == 0:
                break
            body += chunk
    return method, target, headers, body


def respond(wfile, status, body, *, head=False, extra=b""):
    wfile.write(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n" % len(body) + extra + b"\r\n")
    if not head:
        wfile.write(body)


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            request = read_request(self.rfile)
            if request is None:
                return
            method, target, headers, body = request
            try:
                if not self.route(method, target, headers, body):
                    return
                self.wfile.flush()
            except ConnectionError:  # the client hung up mid-answer: expected on some routes
                return

    def route(self, method, target, headers, body):
        """Answers one request; returns whether the connection stays open."""
        w = self.wfile
        head = method == "HEAD"
        if target == "/echo" or target.startswith("/echo/"):
            report = json.dumps({
                "method": method,
                "target": target,
                "headers": headers,
                "body": base64.b64encode(body).decode(),
            }).encode()
            with state_lock:
                last_echo[target[6:]] = report
            respond(w, b"200 OK", report, head=head, extra=b"Content-Type: application/json\r\n")
            return True
        if target.startswith("/last/"):
            with state_lock:
                report = last_echo.get(target[6:], b"{}")
            respond(w, b"200 OK", report, head=head)
            return True
        if target == "/partial":
            w.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"0123456789")
            return False
        if target == "/bad-status":
            w.write(b"HTTQ/9 twohundred\r\n\r\nbody")
            return False
        if target == "/oversize":
            w.write(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + b"x" * 100_000)
            return False
        if target == "/hangup":
            return False
        route, _, key = target[1:].partition("/")
        size = STREAM_SIZE
        if route == "paced":
            key, _, mib = key.partition("/")
            size = int(mib) << 20
        if route in ("hit", "silent", "drip", "stream", "paced"):
            with state_lock:
                hits[key] += 1
        if route == "hit":
            respond(w, b"200 OK", b"ok", head=head)
            return True
        if route == "silent":
            self.rfile.read()
            return False
        if route == "drip":
            w.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(DRIP_BODY))
            for i in range(len(DRIP_BODY)):
                w.flush()
                time.sleep(DRIP_EVERY)
                w.write(DRIP_BODY[i:i + 1])
            return True
        if route in ("stream", "paced"):
            with state_lock:
                sending[key] += 1
                most_at_once[key] = max(most_at_once[key], sending[key])
            # A body counts as sent once all but its last block is: its client cannot end
            # the transfer, and make the next request, before that block.
            blocks = size // len(STREAM_BLOCK)
            try:
                w.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                for _ in range(blocks - 1):
                    w.write(STREAM_BLOCK)
                    time.sleep(STREAM_PAUSE)
            finally:
                with state_lock:
                    sending[key] -= 1
            if blocks:
                w.write(STREAM_BLOCK)
            return False
        if route in ("hits", "most-at-once"):
            with state_lock:
                count = (hits if route == "hits" else most_at_once)[key]
            respond(w, b"200 OK", str(count).encode(), head=head)
            return True
        respond(w, b"404 Not Found", b"no such route\n", head=head)
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
