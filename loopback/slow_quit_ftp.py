"""An anonymous, read-only FTP server that answers QUIT only after QUIT_DELAY seconds, as a
server far away or under load does: a client's clean-up waits for it.

Run as its own process under Debian's python3 (pyftpdlib): `python3 slow_quit_ftp.py PORT
DOCROOT`; each connection has a thread of its own, so a slow goodbye holds up no other.
"""
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

QUIT_DELAY = 4.0


class SlowQuit(FTPHandler):
    def ftp_QUIT(self, line):
        time.sleep(QUIT_DELAY)
        return super().ftp_QUIT(line)


def main():
    port, docroot = int(sys.argv[1]), sys.argv[2]
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(docroot)
    SlowQuit.authorizer = authorizer
    ThreadedFTPServer(("127.0.0.1", port), SlowQuit).serve_forever()


if __name__ == "__main__":
    main()
