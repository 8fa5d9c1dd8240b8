#!/usr/bin/python3
"""fetch.py URL [-X METHOD]: fetch URL into ./href.log with velmora.

Exit status: 0 after a successful transfer, 1 when the transfer fails,
2 for bad usage (an unknown option or an unsupported method). Ctrl-C stops
the transfer: one line on stderr, and the tool dies of SIGINT as command-line
tools do, so the shell sees status 130 and a loop around it stops too.
"""
import argparse
import os
import signal
import sys

import velmora


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="fetch.py",
        description="Fetch URL into ./href.log through libcurl (velmora).",
        epilog="Redirects are not followed; an HTTP error status still counts as a transfer.",
    )
    parser.add_argument("url", metavar="URL", help="the URL to fetch")
    parser.add_argument("-X", "--request", metavar="METHOD", default=None,
                        help="GET, POST, DELETE, PUT, HEAD, OPTIONS or PATCH (default: libcurl's, GET)")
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
        try:
            velmora.perform_request(handle)
        except RuntimeError as exc:
            print(f"fetch.py: {args.url}: {exc}", file=sys.stderr)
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
