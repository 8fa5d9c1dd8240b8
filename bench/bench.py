"""velmora side by side with the HTTP clients people use, against one loopback nginx.

Every job runs in a process of its own; rounds are interleaved and the best round is
quoted. Writes bench/results.md, bench/results.json and bench/chart.png and refreshes the
figures in README.md.
"""
import argparse
import datetime
import json
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"
BUILD = REPO / "build"
sys.path.insert(0, str(REPO / "tests"))

from servers.launch import start_nginx  # noqa: E402

MiB = 1 << 20
BIG_SIZE = 256 * MiB
LOCATIONS = {"disk": BUILD / "bench-work", "tmpfs": pathlib.Path("/dev/shm/velmora-bench-work")}
TRANSFER_CLIENTS = ["velmora-reuse", "velmora-new", "native-loop", "pycurl-reuse", "curl-cli",
                    "http-client", "requests-session"]
LIFECYCLE_CLIENTS = ["velmora-lifecycle", "pycurl-lifecycle"]
CEILINGS = ["loopback-ceiling", "file-copy-ceiling"]


def python_job(client):
    def argv(url, n, workdir):
        return [sys.executable, str(BENCH / "clients.py"), client, url, str(n)]
    return argv


def curl_config(url, n, workdir, output):
    cfg = workdir / "curl.cfg"
    cfg.write_text(f'url = "{url}"\noutput = "{output}"\n' * n)
    return ["curl", "--silent", "--show-error", "--fail-early", "--config", str(cfg)]


JOBS = {
    **{c: python_job(c) for c in ["velmora-reuse", "velmora-new", "pycurl-reuse",
                                  "requests-session", "http-client", *LIFECYCLE_CLIENTS]},
    "native-loop": lambda url, n, workdir: [str(BUILD / "native_loop"), url, str(n)],
    "curl-cli": lambda url, n, workdir: curl_config(url, n, workdir, "href.log"),
    "loopback-ceiling": lambda url, n, workdir: curl_config(url, n, workdir, "/dev/null"),
}
# Jobs timed from outside their process; the others time their own loop.
TIMED_OUTSIDE = {"curl-cli", "loopback-ceiling", "file-copy-ceiling"}


# nginx on one core, every client on the other: a client that shares the server's core
# runs several times faster on small transfers, so leaving placement to the scheduler
# turns it into a lottery.
SERVER_CPU, CLIENT_CPU = (1, 0) if len(os.sched_getaffinity(0)) >= 2 else (0, 0)


def pin_server(server):
    children = pathlib.Path(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children")
    for pid in [server.proc.pid, *map(int, children.read_text().split())]:
        os.sched_setaffinity(pid, {SERVER_CPU})


def pin_client():
    os.sched_setaffinity(0, {CLIENT_CPU})


def run_job(client, url, n, workdir, source):
    if client == "file-copy-ceiling":
        argv = ["sh", "-c", f'for i in $(seq {n}); do cat "$0" > href.log; done', str(source)]
    else:
        argv = JOBS[client](url, n, workdir)
    env = dict(os.environ, PYTHONPATH=str(BUILD))
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=pin_client)
    outside = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{client} failed: {result.stderr.strip()}")
    return outside if client in TIMED_OUTSIDE else float(result.stderr.split()[-1])


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    distro = next((line.split("=", 1)[1].strip().strip('"') for line in open("/etc/os-release")
                   if line.startswith("PRETTY_NAME=")), "Linux")
    return f"{distro}, {os.cpu_count()} cores, {cpu}"


def measure(args, nginx, docroot):
    workloads = [
        # name, path, transfers per job, unit, amount per job, clients
        ("1 KiB", "/1k.bin", args.small, "requests/s", args.small, TRANSFER_CLIENTS + CEILINGS[:1]),
        ("256 MiB", "/256m.bin", args.big, "MiB/s", args.big * BIG_SIZE / MiB,
         TRANSFER_CLIENTS + CEILINGS),
    ]
    results = {}

    def run_group(key, clients, url, n, amount, workdir, source, round_no):
        # The first job after a change of file, folder or client runs cold: warm up with
        # a short job, and rotate the order so that no client is always first.
        shift = (round_no - 1) % len(clients)
        order = clients[shift:] + clients[:shift]
        run_job(order[-1], url, max(1, n // 10), workdir, source)
        for client in order:
            seconds = run_job(client, url, n, workdir, source)
            results.setdefault(key, {}).setdefault(client, []).append(amount / seconds)

    for round_no in range(1, args.rounds + 1):
        print(f"round {round_no}/{args.rounds}", file=sys.stderr, flush=True)
        for workload, path, n, unit, amount, clients in workloads:
            for location, workdir in LOCATIONS.items():
                run_group((workload, location, unit), clients, nginx.url(path), n, amount,
                          workdir, docroot / path[1:], round_no)
        run_group(("handle lifecycle", "-", "handles/s"), LIFECYCLE_CLIENTS, "http://127.0.0.1/",
                  args.lifecycle, args.lifecycle, LOCATIONS["tmpfs"], None, round_no)
    return results


def instructions_per_op(client, url, n, workdir):
    """User-space instructions of one operation, by callgrind: stable where seconds are not."""
    def collected(count):
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                *JOBS[client](url, count, workdir)]
        result = subprocess.run(argv, cwd=workdir, env=dict(os.environ, PYTHONPATH=str(BUILD)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, check=True)
        return int(re.search(r"Collected : (\d+)", result.stderr).group(1))
    # the difference cancels start-up and import costs
    return (collected(n + 10) - collected(10)) / n


def count_instructions(nginx):
    print("callgrind", file=sys.stderr, flush=True)
    workdir = LOCATIONS["tmpfs"]
    counts = {}
    for client in ["native-loop", "velmora-reuse", "velmora-new", "pycurl-reuse"]:
        counts.setdefault("1 KiB transfer", {})[client] = instructions_per_op(
            client, nginx.url("/1k.bin"), 1000, workdir)
    for client in LIFECYCLE_CLIENTS:
        counts.setdefault("handle lifecycle", {})[client] = instructions_per_op(
            client, "http://127.0.0.1/", 20_000, workdir)
    return counts


def best(results):
    return {key: {client: max(rates) for client, rates in clients.items()}
            for key, clients in results.items()}


def goals(b, counts):
    """(goal, ratio of rates, ratio of instruction counts or None, needed)."""
    small, big = b[("1 KiB", "tmpfs", "requests/s")], b[("256 MiB", "tmpfs", "MiB/s")]
    life = b[("handle lifecycle", "-", "handles/s")]
    v_small, v_big = small["velmora-reuse"], big["velmora-reuse"]
    ops = counts.get("1 KiB transfer", {})
    lives = counts.get("handle lifecycle", {})

    def fewer(ours, peer, table):  # a rate ratio from instruction counts: peer's over ours
        return table[peer] / table[ours] if table else None
    return [
        ("1 KiB, tmpfs: velmora / pycurl", v_small / small["pycurl-reuse"],
         fewer("velmora-reuse", "pycurl-reuse", ops), 1.0),
        ("1 KiB, tmpfs: velmora / native loop", v_small / small["native-loop"],
         fewer("velmora-reuse", "native-loop", ops), 0.95),
        ("256 MiB, tmpfs: velmora / curl command line", v_big / big["curl-cli"], None, 1.0),
        ("256 MiB, tmpfs: velmora / file-copy ceiling", v_big / big["file-copy-ceiling"],
         None, 0.7),
        ("handle lifecycle: velmora / pycurl",
         life["velmora-lifecycle"] / life["pycurl-lifecycle"],
         fewer("velmora-lifecycle", "pycurl-lifecycle", lives), 1.0),
    ]


def table(b, counts, args, caption):
    lines = [f"_{caption}_", "",
             f"Best of {args.rounds} interleaved rounds; 1 KiB × {args.small} transfers, "
             f"256 MiB × {args.big}, {args.lifecycle} handle lifecycles per job. "
             "Ratio: the client's rate over velmora's (one handle reused; for the lifecycle, "
             "velmora's create + clean-up).", ""]
    for (workload, location, unit), clients in b.items():
        reference = clients.get("velmora-reuse") or clients["velmora-lifecycle"]
        where = "" if location == "-" else f", href.log on {location}"
        lines += [f"**{workload}{where}**", "", f"| client | {unit} | ratio to velmora |",
                  "|---|---:|---:|"]
        for client, rate in sorted(clients.items(), key=lambda kv: -kv[1]):
            lines.append(f"| {client} | {rate:,.0f} | {rate / reference:.2f} |")
        lines.append("")
    for operation, clients in counts.items():
        reference = clients.get("velmora-reuse") or clients["velmora-lifecycle"]
        lines += [f"**{operation}: user-space instructions (callgrind, href.log on tmpfs)**", "",
                  "| client | instructions | ratio to velmora |", "|---|---:|---:|"]
        for client, count in sorted(clients.items(), key=lambda kv: kv[1]):
            lines.append(f"| {client} | {count:,.0f} | {count / reference:.2f} |")
        lines.append("")
    lines += ["**Goals** (same run, tmpfs; by rate, and by instruction count where counted)", "",
              "| goal | by rate | by instructions | needed | met by rate |",
              "|---|---:|---:|---:|---|"]
    for name, ratio, by_count, needed in goals(b, counts):
        counted = "–" if by_count is None else f"{by_count:.2f}"
        lines.append(f"| {name} | {ratio:.2f} | {counted} | ≥ {needed:.2f} | "
                     f"{'yes' if ratio >= needed else 'no'} |")
    return "\n".join(lines) + "\n"


def chart(b, caption, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    keys = list(b)
    fig, axes = plt.subplots(1, len(keys), figsize=(4 * len(keys), 5.2))
    for ax, key in zip(axes, keys):
        workload, location, unit = key
        clients = sorted(b[key].items(), key=lambda kv: -kv[1])
        names = [c for c, _ in clients]
        colours = ["tab:red" if c.startswith("velmora") else
                   "tab:grey" if c.endswith("ceiling") or c == "native-loop" else "tab:blue"
                   for c in names]
        ax.barh(names[::-1], [r for _, r in clients][::-1], color=colours[::-1])
        ax.set_title(workload + ("" if location == "-" else f" ({location})"))
        ax.set_xlabel(unit)
        ax.tick_params(axis="y", labelsize=8)
    fig.suptitle("velmora and its peers against loopback nginx (higher is better)")
    fig.text(0.5, 0.01, caption, ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.04, 1, 0.95))
    fig.savefig(path, dpi=90)


def update_readme(text):
    readme = REPO / "README.md"
    start, end = "<!-- bench:start -->", "<!-- bench:end -->"
    content = readme.read_text()
    if start in content and end in content:
        head, rest = content.split(start, 1)
        readme.write_text(head + start + "\n" + text + end + rest.split(end, 1)[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--small", type=int, default=2000, help="1 KiB transfers per job")
    parser.add_argument("--big", type=int, default=3, help="256 MiB transfers per job")
    parser.add_argument("--lifecycle", type=int, default=100_000, help="handles per job")
    parser.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args()

    docroot = pathlib.Path("/dev/shm/velmora-bench-docroot")
    for folder in [docroot, *LOCATIONS.values()]:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    (docroot / "1k.bin").write_bytes(os.urandom(1024))
    with open(docroot / "256m.bin", "wb") as f:
        for _ in range(BIG_SIZE // MiB):
            f.write(os.urandom(MiB))
    try:
        with start_nginx(docroot, BUILD / "bench-nginx") as nginx:
            pin_server(nginx)
            results = measure(args, nginx, docroot)
            counts = {} if args.no_callgrind else count_instructions(nginx)
    finally:
        for folder in [docroot, *LOCATIONS.values()]:
            shutil.rmtree(folder, ignore_errors=True)

    b = best(results)
    caption = f"{datetime.date.today().isoformat()} · {machine()}"
    text = table(b, counts, args, caption)
    print(text)
    if not args.no_write:
        (BENCH / "results.md").write_text(text)
        (BENCH / "results.json").write_text(json.dumps(
            {"date": datetime.date.today().isoformat(), "machine": machine(),
             "rounds": {" / ".join(k): v for k, v in results.items()},
             "instructions": counts}, indent=1) + "\n")
        chart(b, caption, BENCH / "chart.png")
        update_readme(text)


if __name__ == "__main__":
    main()
