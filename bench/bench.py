"""velmora side by side with the HTTP clients people use, against loopback nginx.

Runs every job of bench/jobs.py for a number of rounds (bench/measuring.py), counts
instructions, writes and reads (bench/tracing.py), and writes bench/results.md,
bench/results.json, bench/chart.png and bench/controls.png (bench/reporting.py), the only
home of the figures; the goals table also shows the previous run's medians (from
results.json), since a goal counts as met only when it holds in two full runs.

bench/run is the way to start it: it builds the other builds of the module, and runs this
where the system's trust store holds the benchmark's own CA (--tls).
"""
import argparse
import pathlib
import sys

import jobs
import measuring
import reporting
import tracing
from loopback.launch import start_nginx


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--small", type=int, default=2000, help="1 KiB transfers per job")
    parser.add_argument("--big", type=int, default=3, help="256 MiB transfers per job")
    parser.add_argument("--lifecycle", type=int, default=100_000, help="handles per job")
    parser.add_argument("--wrk-seconds", type=int, default=3, help="length of each wrk run")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="serve the HTTPS and HTTP/2 rows with this certificate, which "
                             "the clients trust")
    parser.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    parser.add_argument("--no-write", action="store_true", help="print only")
    parser.add_argument("--check", action="store_true",
                        help="only check that the published figures measured this source")
    args = parser.parse_args()
    if args.check:
        sys.exit(reporting.check_published())
    if args.rounds < 7:
        parser.error("medians need at least 7 rounds")

    run = reporting.stamp()  # before the run: what is measured is the source as it is now
    state = measuring.BUILD
    tls = [str(pathlib.Path(f).resolve()) for f in args.tls] if args.tls else None
    servers = {}
    with jobs.served_files(jobs.LOCATIONS.values()) as docroot:
        try:
            servers["off"] = start_nginx(docroot, state / "bench-nginx")
            servers["on"] = start_nginx(docroot, state / "bench-nginx-sendfile", sendfile=True)
            if tls:
                servers["HTTPS"] = start_nginx(docroot, state / "bench-nginx-https", tls=tls)
                servers["HTTP/2"] = start_nginx(docroot, state / "bench-nginx-http2", tls=tls,
                                                http2=True)
            for nginx in servers.values():
                measuring.pin_server(nginx)
            results = measuring.measure(args.rounds, lambda: jobs.jobs(args, servers, docroot))
            counts = {} if args.no_callgrind else tracing.count_instructions(servers["off"])
            writes = tracing.count_writes(servers["off"])
            reads = tracing.count_reads({f"sendfile {s}": servers[s] for s in jobs.SENDFILE})
        finally:
            for nginx in servers.values():
                nginx.stop()

    summary = measuring.summarise(results, jobs.group_order, jobs.reference_of)
    reporting.write(summary, results, counts, writes, reads, args, run)


if __name__ == "__main__":
    main()
