"""A TCP port whose connections never complete: for a client stuck while connecting.

Run as its own process: `python3 stalled_listener.py`. It listens with a backlog of zero and
fills that backlog with one connection of its own, which it never accepts; the kernel then
drops every further SYN, so a client's connect() waits. It prints its port and sleeps until
killed.
"""
import socket
import sys
import time


def main():
    with socket.socket() as listener, socket.socket() as filler:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        filler.connect(listener.getsockname())
        print(listener.getsockname()[1], flush=True)
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
