"""A TCP port whose connections never complete: for a client stuck while connecting.

Run as its own process: `python3 stalled_listener.py [HOST PORT]` (default: 127.0.0.1 and a free
port; HOST may be ::1, to stall the IPv6 half of a name that also has an IPv4 address). It
listens with a backlog of zero and
fills that backlog with one connection of its own, which it never accepts; the kernel then
drops every further SYN, so a client's connect() waits. It prints its port and sleeps until
killed.
"""
import socket
import sys
import time


def main():
    host, port = (sys.argv[1], int(sys.argv[2])) if len(sys.argv) == 3 else ("127.0.0.1", 0)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as listener, socket.socket(family) as filler:
        listener.bind((host, port))
        listener.listen(0)
        filler.connect(listener.getsockname())
        print(listener.getsockname()[1], flush=True)
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
