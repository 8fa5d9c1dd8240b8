"""velmora on a free-threaded CPython, side by side with velmora on the regular build of the
same release and with pycurl on the same free-threaded interpreter.

usage: interpreters.py REGULAR_PYTHON FREE_THREADED_PYTHON VELMORA_SITE PYCURL_PYTHON
  REGULAR_PYTHON loads build/velmora.abi3.so; FREE_THREADED_PYTHON loads the wheel built for
  it, installed in VELMORA_SITE; PYCURL_PYTHON is a venv of FREE_THREADED_PYTHON that holds
  pycurl's wheel for it. bench/interpreters is the way to start it: it makes all four.

Every job of bench/clients.py runs as in the main benchmark (bench/measuring.py): a process of
its own, in a new random order each round, against loopback nginx, href.log on tmpfs. Writes
bench/interpreters.md, the only home of these figures: medians of the per-round ratio of
velmora's rate on the free-threaded build to each other job's, with the min-max spread.
"""
import argparse
import sys

import jobs
import measuring
import reporting
from loopback.launch import start_nginx

CLIENTS = ["velmora-free-threaded", "velmora-free-threaded-again", "velmora-regular",
           "pycurl-free-threaded"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("regular")
    parser.add_argument("free_threaded")
    parser.add_argument("velmora_site")
    parser.add_argument("pycurl_python")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--small", type=int, default=2000, help="1 KiB transfers per job")
    parser.add_argument("--big", type=int, default=3, help="256 MiB transfers per job")
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args()
    if args.rounds < 7:
        parser.error("medians need at least 7 rounds")

    def env(path):
        return dict(measuring.CLIENT_ENV, PYTHONPATH=str(path))
    clients = {  # client: (interpreter, clients.py's client, environment)
        "velmora-free-threaded": (args.free_threaded, "velmora-reuse", env(args.velmora_site)),
        # the same job twice: the noise floor of this run, the A/A control
        "velmora-free-threaded-again": (args.free_threaded, "velmora-reuse",
                                        env(args.velmora_site)),
        "velmora-regular": (args.regular, "velmora-reuse", env(measuring.BUILD)),
        # pycurl's wheel carries a libcurl of its own, newer than Debian's
        "pycurl-free-threaded": (args.pycurl_python, "pycurl-reuse", measuring.CLIENT_ENV),
    }

    run = reporting.stamp()
    workdir = jobs.LOCATIONS["tmpfs"]
    with jobs.served_files([workdir]) as docroot:
        nginx = start_nginx(docroot, measuring.BUILD / "bench-nginx")
        try:
            measuring.pin_server(nginx)

            def one_round():
                out = []
                for workload, path, count, unit in jobs.WORKLOADS:
                    n = getattr(args, count)
                    amount = n if unit == "requests/s" else n * jobs.BIG_SIZE / jobs.MiB
                    for name, (python, client, environment) in clients.items():
                        argv = [python, str(jobs.BENCH / "clients.py"), client,
                                nginx.url(path), str(n)]
                        out.append(((workload, "tmpfs", unit), name, amount, workdir,
                                    lambda w, argv=argv, e=environment: measuring.self_timed(
                                        argv, e, w)))
                return out
            results = measuring.measure(args.rounds, one_round)
        finally:
            nginx.stop()

    summary = measuring.summarise(results, lambda g: [w for w, *_ in jobs.WORKLOADS].index(g[0]),
                                  lambda g: "velmora-free-threaded")
    version = ("import sys, sysconfig; print(sys.version.split()[0]"
               " + ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))")
    versions = {name: measuring.run([python, "-c", version], ".")[0].strip()
                for name, (python, _, _) in clients.items()}
    lines = [
        "# velmora on a free-threaded CPython",
        "",
        f"_{reporting.caption(run)}_",
        "",
        f"Medians of {args.rounds} rounds, every job in a new random order each round; "
        f"1 KiB × {args.small} transfers, 256 MiB × {args.big} per job, href.log on tmpfs, "
        "nginx with sendfile off. Ratio: the rate of velmora on the free-threaded build ÷ the "
        "client's in the same round (> 1: velmora on the free-threaded build faster), median "
        "[min–max]; velmora-free-threaded-again runs the reference's job once more, the A/A "
        "control. Written by bench/interpreters.",
        "",
        *(f"- {name}: CPython {versions[name]}" for name in clients),
    ]
    for (workload, _, unit), rows in summary.items():
        lines += ["", f"## {workload}", "", f"| client | {unit} | velmora free-threaded ÷ client "
                  "| wall s | CPU s |", "|---|---:|---:|---:|---:|"]
        for name in CLIENTS:
            s = rows[name]
            median, low, high = s["ratio"]
            lines.append(f"| {name} | {s['rate']:,.0f} | {median:.2f} [{low:.2f}–{high:.2f}] "
                         f"| {s['wall']:.3f} | {s['cpu']:.3f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    if not args.no_write:
        (jobs.BENCH / "interpreters.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
