"""A raw TCP peer that records what a client sends: for telnet:// and the like.

Run as its own process: `python3 tcp_recorder.py`. It prints its port, accepts one
connection, sends a greeting, records what arrives until the client has been quiet for a
second, hangs up, and prints what it received (base64) on its last line.
"""
import base64
import socket
import sys

GREETING = b"greeting from the recorder\r\n"


def main():
    with socket.create_server(("127.0.0.1", 0)) as server:
        print(server.getsockname()[1], flush=True)
        conn, _ = server.accept()
        with conn:
            conn.sendall(GREETING)
            conn.settimeout(1.0)
            received = b""
            try:
                while len(received) < 1 << 20:
                    data = conn.recv(65536)
                    if not data:
                        break
                    received += data
            except socket.timeout:
                pass
    print(base64.b64encode(received).decode(), flush=True)


if __name__ == "__main__":
    sys.exit(main())
