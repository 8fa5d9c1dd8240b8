#!/usr/bin/python3
"""fetch.py URL [-X METHOD] [-s]: fetch URL into ./href.log with velmora.

Exit status: 0 after a successful transfer, 1 when the transfer fails,
2 for bad usage (an unknown option or an unsupported method). Ctrl-C stops
the transfer: one line on stderr, and the tool dies of SIGINT as command-line
tools do, so the shell sees status 130 and a loop around it stops too.

When stderr is a terminal, a progress meter is drawn there during the transfer.
"""
import argparse
import os
import signal
import stat
import sys
import time

import velmora

def compact(count):
    """A byte count in at most five characters, as curl's meter shows it: K is 1024 bytes,
    M 1024 K, and so on. 1536 -> '1.5K'."""
    for unit in "BKMGT":
        if count < 1000 or unit == "T":
            return f"{count:.0f}{unit}" if unit == "B" or count >= 99.95 else f"{count:.1f}{unit}"
        count /= 1024


class Meter:
    """Bytes received, the current rate and the elapsed time, redrawn on one line of a
    terminal a few times a second while velmora runs the transfer. The module holds the
    interpreter lock but runs signal handlers, so a SIGALRM timer draws it; the bytes are
    href.log's size, which trails the transfer by what the module still buffers.

    The cursor rests at the start of the line, and the line is shorter than the report's
    first line: the report, which the module writes before the call returns, covers it.
    """

    INTERVAL = 0.25
    WINDOW = 1.0  # seconds of samples behind the rate

    def __init__(self, fd):
        self.fd = fd
        self.drawn = False

    def __enter__(self):
        self.started = time.monotonic()
        self.samples = [(self.started, 0)]  # the log starts empty
        self.active = True
        self.previous = signal.signal(signal.SIGALRM, self.tick)
        signal.setitimer(signal.ITIMER_REAL, self.INTERVAL, self.INTERVAL)
        return self

    def __exit__(self, *exc):
        # Disarmed before the handler goes: no tick comes after the tool's last line.
        self.active = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)
        if self.drawn:
            self.write("\r\x1b[K")

    def tick(self, signum, frame):
        if not self.active:
            return
        now = time.monotonic()
        line = f"{now - self.started:.1f} s"
        size = log_size()
        if size is not None:
            self.samples = [(t, s) for t, s in self.samples if now - t <= self.WINDOW]
            self.samples.append((now, size))
            then, before = self.samples[0]
            rate = (size - before) / (now - then) if now > then else 0
            line = f"{compact(size)}  {compact(rate)}/s  {line}"
        try:
            width = os.get_terminal_size(self.fd).columns
        except OSError:
            width = 80
        self.write("\r" + line[:max(width - 1, 0)] + "\x1b[K\r")
        self.drawn = True

    def write(self, text):
        # os.write, not sys.stderr: a handler may interrupt sys.stderr's own writes.
        try:
            os.write(self.fd, text.encode())
        except OSError:  # the terminal is gone (SIGHUP ignored): the transfer goes on
            self.active = False


def log_size():
    """href.log's size so far; None when it is not a regular file (a FIFO, /dev/null)."""
    try:
        status = os.stat("href.log")
    except OSError:
        return None
    return status.st_size if stat.S_ISREG(status.st_mode) else None


class NoMeter:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="fetch.py",
        description="Fetch URL into ./href.log through libcurl (velmora).",
        epilog="Redirects are not followed; an HTTP error status still counts as a transfer. "
               "When stderr is a terminal, a meter there shows the bytes received, the rate "
               "and the time so far; it shows no total, since velmora sees no headers and so "
               "no announced size.",
    )
    parser.add_argument("url", metavar="URL", help="the URL to fetch")
    parser.add_argument("-X", "--request", metavar="METHOD", default=None,
                        help="GET, POST, DELETE, PUT, HEAD, OPTIONS or PATCH (default: libcurl's, GET)")
    parser.add_argument("-s", "--silent", action="store_true",
                        help="no progress meter")
    args = parser.parse_args(argv)

    try:
        handle = velmora.create_rizazaz_href(args.url)
    except ValueError as exc:  # an embedded NUL or text that is not valid UTF-8
        parser.error(f"bad URL: {exc}")
    try:
        if args.request is not None:
            try:
                velmora.set_http_method(handle, args.request)
            except ValueError as exc:
                parser.error(f"{exc}: {args.request!r}")
        meter = NoMeter() if args.silent or not os.isatty(2) else Meter(2)
        try:
            with meter:
                velmora.perform_request(handle)
        except RuntimeError as exc:
            print(f"fetch.py: {args.url}: {exc}", file=sys.stderr)
            for note in getattr(exc, "__notes__", ()):  # where and why, in libcurl's words
                print(f"fetch.py: {note}", file=sys.stderr)
            return 1
    finally:
        velmora.cleanup_rizazaz_href(handle)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("fetch.py: interrupted", file=sys.stderr)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
