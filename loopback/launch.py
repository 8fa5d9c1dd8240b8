"""Starts the loopback servers that tests and benchmarks talk to, each in its own process."""
import base64
import os
import pathlib
import select
import socket
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

NGINX_CONF = """\
daemon off;
user root;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    default_type application/octet-stream;
    keepalive_requests 1000000;
    sendfile {sendfile};
    server {{
        listen 127.0.0.1:{port}{tls};
        root {docroot};
        location = /redirect {{ return 302 /hello.txt; }}
        location /paced/ {{ limit_rate 8m; }}
    }}
}}
"""

TLS_CONF = """ ssl{http2};
        ssl_certificate {cert};
        ssl_certificate_key {key}"""


class Server:
    """A server process on 127.0.0.1; stops with `stop()` or as a context manager."""

    scheme = "http"

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    def url(self, path):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def server_env(**extra):
    """The servers run uninstrumented even when the tests run under a memory checker."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    env.update(extra)
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(proc, port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError(f"server did not listen on port {port}")


def start_nginx(docroot, state, sendfile=False, tls=None, http2=False):
    """Serves `docroot` statically (files under paced/ at 8 MiB/s); `state` is a writable
    folder for its config and logs. sendfile is off by default, as in nginx's own default.
    tls: (certificate file, key file) to serve HTTPS; with http2, HTTP/2 as well (ALPN)."""
    state = pathlib.Path(state)
    state.mkdir(parents=True, exist_ok=True)
    port = free_port()
    conf = state / "nginx.conf"
    conf.write_text(NGINX_CONF.format(
        state=state, port=port, docroot=pathlib.Path(docroot).resolve(),
        sendfile="on" if sendfile else "off",
        tls=TLS_CONF.format(cert=tls[0], key=tls[1], http2=" http2" if http2 else "")
        if tls else ""))
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", str(conf), "-p", str(state)],
                            stdin=subprocess.DEVNULL, env=server_env())
    wait_listening(proc, port)
    server = Server(proc, port)
    if tls:
        server.scheme = "https"
    return server


def start_rogue_server():
    """The project's own server: echoes requests and misbehaves on purpose."""
    proc = subprocess.Popen([sys.executable, str(HERE / "rogue_server.py")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            env=server_env(PYTHONUNBUFFERED="1"))
    port = int(proc.stdout.readline())
    wait_listening(proc, port)
    return Server(proc, port)


def ftp_server(argv, port):
    """The FTP server that `argv` starts on `port`, under Debian's python3 (pyftpdlib)."""
    proc = subprocess.Popen(["/usr/bin/python3", *argv], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=server_env())
    wait_listening(proc, port)
    server = Server(proc, port)
    server.scheme = "ftp"
    return server


def start_ftp(docroot):
    """An anonymous, read-only FTP server for `docroot` (Debian's pyftpdlib)."""
    port = free_port()
    return ftp_server(["-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-d",
                       str(docroot)], port)


def start_slow_quit_ftp(docroot):
    """An FTP server for `docroot` that answers QUIT only after slow_quit_ftp.QUIT_DELAY s."""
    port = free_port()
    return ftp_server([str(HERE / "slow_quit_ftp.py"), str(port), str(docroot)], port)


def start_stalled_listener(host="127.0.0.1", port=0):
    """A port where connect() never completes; no data ever flows. A port of 0 is any free one."""
    proc = subprocess.Popen([sys.executable, str(HERE / "stalled_listener.py"), host, str(port)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=server_env())
    return Server(proc, int(proc.stdout.readline()))


def start_tcp_recorder():
    """A raw TCP peer that records one connection; `received()` waits for what it got."""
    proc = subprocess.Popen([sys.executable, str(HERE / "tcp_recorder.py")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            env=server_env())
    server = Server(proc, int(proc.stdout.readline()))

    def received(timeout=30):
        out, _ = proc.communicate(timeout=timeout)
        return base64.b64decode(out.split()[-1]) if out.split() else b""
    server.received = received
    return server


def start_silent_resolver():
    """A name server on loopback that never answers; `address` is where it listens, and
    `next_query(timeout)` whether a query came within `timeout` seconds."""
    proc = subprocess.Popen([sys.executable, str(HERE / "silent_resolver.py")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=server_env())
    server = Server(proc, 53)
    server.address = proc.stdout.readline().decode().strip()

    def next_query(timeout):
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        return bool(ready) and proc.stdout.readline() == b"query\n"
    server.next_query = next_query
    return server
