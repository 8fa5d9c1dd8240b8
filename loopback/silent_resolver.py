"""A name server that takes every query and never answers.

Run as its own process: `python3 silent_resolver.py`; it binds UDP port 53 on a free loopback
address, prints that address, then prints "query" for each query it receives, until it is killed.
"""
import random
import socket
import sys


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while True:
        address = f"127.53.{random.randrange(256)}.{random.randrange(1, 255)}"
        try:
            sock.bind((address, 53))
            break
        except OSError:
            continue
    print(address, flush=True)
    while True:
        sock.recv(4096)
        print("query", flush=True)


if __name__ == "__main__":
    sys.exit(main())
