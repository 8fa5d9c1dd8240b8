"""What is measured: the clients, the workloads, and the recipe of each row's job.

A job is a command that times its own loop (clients.py for the Python clients, the native
loop), or, for the curl command line and wrk, a recipe of its own below. velmora-unchecked
is velmora built from the current source with the progress callback that runs the
interpreter's signal handlers switched off (the A/B), velmora-before the module of the
revision before the last change measured, and velmora-copy velmora itself loaded from a copy
of its file (the A/A control); bench/run builds them. velmora-meter draws the example tool's
progress meter on a terminal during its big transfers.
"""
import contextlib
import os
import pathlib
import re
import shutil
import sys

from measuring import BUILD, CLIENT_ENV, fresh_log, run, self_timed

BENCH = pathlib.Path(__file__).resolve().parent
MiB = 1 << 20
BIG_SIZE = 256 * MiB
LOCATIONS = {"disk": BUILD / "bench-work", "tmpfs": pathlib.Path("/dev/shm/velmora-bench-work")}
DOCROOT = pathlib.Path("/dev/shm/velmora-bench-docroot")  # what nginx serves
PEERS = ["pycurl-reuse", "curl-cli", "http-client", "requests-session"]
TRANSFER_CLIENTS = ["velmora-reuse", "velmora-copy", "velmora-unchecked", "velmora-before",
                    "velmora-new", "native-loop", *PEERS]
BIG_BODY_CLIENTS = ["velmora-meter"]  # the meter draws only on transfers that take a while
LIFECYCLE_CLIENTS = ["velmora-lifecycle", "pycurl-lifecycle"]
# Over TLS: HTTP/1.1 for every client; HTTP/2 for those that speak it (libcurl's).
TLS_CLIENTS = {"HTTPS": ["velmora-reuse", "velmora-copy", "native-loop", *PEERS],
               "HTTP/2": ["velmora-reuse", "velmora-copy", "native-loop", "pycurl-reuse",
                          "curl-cli"]}

# Other builds of velmora, run as velmora-reuse (bench/run builds them).
VARIANT_ENV = {
    "velmora-unchecked": dict(CLIENT_ENV, PYTHONPATH=str(BUILD / "bench-unchecked")),
    "velmora-before": dict(CLIENT_ENV, PYTHONPATH=str(BUILD / "bench-before")),
    "velmora-copy": dict(CLIENT_ENV, PYTHONPATH=str(BUILD / "bench-copy")),
}

# The servers: nginx with sendfile off (its default) and on (as production nginx is usually
# set), and over TLS with HTTP/1.1 and with HTTP/2, by the name that the rows use.
SENDFILE = ["off", "on"]
TLS = ["HTTPS", "HTTP/2"]

WORKLOADS = [
    # name, path on the server, transfers per job (an argument), unit
    ("1 KiB", "/1k.bin", "small", "requests/s"),
    ("256 MiB", "/256m.bin", "big", "MiB/s"),
]

GROUP_ORDER = [("1 KiB", "tmpfs"), ("1 KiB", "disk"), ("256 MiB", "tmpfs"), ("256 MiB", "disk"),
               ("256 MiB, nginx sendfile on", "tmpfs"), ("256 MiB, nginx sendfile on", "disk"),
               ("1 KiB, HTTPS", "tmpfs"), ("256 MiB, HTTPS", "tmpfs"),
               ("1 KiB, HTTP/2", "tmpfs"), ("256 MiB, HTTP/2", "tmpfs"),
               ("handle lifecycle", "-")]


@contextlib.contextmanager
def served_files(workdirs):
    """The files that the workloads fetch, in DOCROOT (random bytes: nothing on the way can
    compress them), and the working folders, empty; all removed at the end."""
    for folder in [DOCROOT, *workdirs]:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    try:
        (DOCROOT / "1k.bin").write_bytes(os.urandom(1024))
        with open(DOCROOT / "256m.bin", "wb") as f:
            for _ in range(BIG_SIZE // MiB):
                f.write(os.urandom(MiB))
        yield DOCROOT
    finally:
        for folder in [DOCROOT, *workdirs]:
            shutil.rmtree(folder, ignore_errors=True)


def group_order(group):
    return GROUP_ORDER.index(group[:2])


def reference_of(group):
    return "velmora-lifecycle" if group[0] == "handle lifecycle" else "velmora-reuse"


def job_command(client, url, n):
    """The command and environment of a self-timed job: the native loop, or a Python client
    of clients.py."""
    if client == "native-loop":
        return [str(BUILD / "native_loop"), url, str(n)], CLIENT_ENV
    if client in VARIANT_ENV:
        return [sys.executable, str(BENCH / "clients.py"), "velmora-reuse", url, str(n)], \
            VARIANT_ENV[client]
    return [sys.executable, str(BENCH / "clients.py"), client, url, str(n)], CLIENT_ENV


def curl_cli(url, n, workdir, warm_url):
    """The curl command line, all transfers in one process (-K). It cannot time its own loop,
    so a run of its untimed first transfer alone (the 1 KiB file, as for every client a
    first operation that opens the connection) is subtracted: start-up and config parsing
    go with it."""
    def timed(urls):
        cfg = workdir / "curl.cfg"
        cfg.write_text("".join(f'url = "{u}"\noutput = "href.log"\n' for u in urls))
        _, _, wall, cpu = run(["curl", "--silent", "--show-error", "--fail-early",
                               "--config", str(cfg)], workdir)
        return wall, cpu
    wall1, cpu1 = timed([warm_url])
    fresh_log(workdir)
    wall, cpu = timed([warm_url, *[url] * n])
    return wall - wall1, cpu - cpu1


def wrk(url, amount, unit, seconds, workdir):
    """One connection, one thread, no file: the rate that loopback and nginx allow at all.
    Given as the wall and CPU seconds that the job's amount takes at that rate."""
    out, _, _, cpu = run(["wrk", "-t1", "-c1", f"-d{seconds}s", url], workdir)
    if unit == "requests/s":
        rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    else:
        number, scale = re.search(r"Transfer/sec:\s*([\d.]+)(\w+)", out).groups()
        rate = float(number) * {"KB": 1 / 1024, "MB": 1, "GB": 1024}[scale]
    wall = amount / rate
    return wall, cpu / seconds * wall


def workload_name(workload, server):
    return {"off": workload, "on": f"{workload}, nginx sendfile on"}.get(
        server, f"{workload}, {server}")


def jobs(args, servers, docroot):
    """One round: (group, client, amount per job, working folder, job returning (wall, cpu))."""
    def python(client, url, n):
        return lambda workdir: self_timed(*job_command(client, url, n), workdir)

    out = []
    for workload, path, count, unit in WORKLOADS:
        n = getattr(args, count)
        amount = n if unit == "requests/s" else n * BIG_SIZE / MiB
        plain = ["off"] if workload == "1 KiB" else SENDFILE
        for server in [*plain, *(TLS if servers.get("HTTPS") else [])]:
            nginx = servers[server]
            url = nginx.url(path)
            curl = lambda workdir, url=url, n=n, nginx=nginx: curl_cli(  # noqa: E731
                url, n, workdir, nginx.url("/1k.bin"))
            if server in TLS:
                clients = {client: python(client, url, n) for client in TLS_CLIENTS[server]}
                clients["curl-cli"] = curl
                locations = ["tmpfs"]
            else:
                clients = {client: python(client, url, n) for client in TRANSFER_CLIENTS}
                if workload == "256 MiB":
                    clients.update({c: python(c, url, n) for c in BIG_BODY_CLIENTS})
                    clients["file-copy-ceiling"] = python("file-copy-ceiling",
                                                          str(docroot / path[1:]), n)
                clients["curl-cli"] = curl
                clients["wrk-ceiling"] = lambda workdir, url=url, unit=unit, amount=amount: wrk(
                    url, amount, unit, args.wrk_seconds, workdir)
                locations = list(LOCATIONS)
            for location in locations:
                for client, job in clients.items():
                    out.append(((workload_name(workload, server), location, unit), client,
                                amount, LOCATIONS[location], job))
    for client in LIFECYCLE_CLIENTS:
        out.append((("handle lifecycle", "-", "handles/s"), client, args.lifecycle,
                    LOCATIONS["tmpfs"], python(client, "http://127.0.0.1/", args.lifecycle)))
    return out
