"""velmora side by side with the HTTP clients people use, against loopback nginx.

Every job runs in a process of its own, in a user's environment (no PYTHONUNBUFFERED), and
times its own loop after one untimed operation, in wall and CPU (user + system) seconds.
Each round runs every job once, in a new random order; href.log is deleted and the file
system synced before each job. Figures are medians over the rounds: of rates, and of the
per-round ratio velmora ÷ client (> 1: velmora faster), with the min–max spread.

velmora-unchecked is velmora as built before its transfers ran the interpreter's signal
handlers, and velmora-before the module of the revision in BEFORE (bench/run builds both from
their revisions), so that what a change costs shows side by side; velmora-copy is velmora
itself loaded from a copy of its file, which shows how far two identical jobs differ on this
machine (the A/A control). velmora-meter draws the example tool's progress meter on a
terminal during its big transfers. The big-body rows run against nginx with sendfile off (its
default) and on (as production nginx is usually set).

Writes bench/results.md, bench/results.json and bench/chart.png, the only home of the figures;
the goals table also shows the previous run's medians (from results.json), since a goal counts
as met only when it holds in two full runs.
"""
import argparse
import datetime
import json
import os
import pathlib
import platform
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"
BUILD = REPO / "build"
sys.path.insert(0, str(REPO / "tests"))

from servers.launch import start_nginx  # noqa: E402
from write_trace import traced_socket_reads, traced_writes  # noqa: E402

MiB = 1 << 20
BIG_SIZE = 256 * MiB
LOCATIONS = {"disk": BUILD / "bench-work", "tmpfs": pathlib.Path("/dev/shm/velmora-bench-work")}
PEERS = ["pycurl-reuse", "curl-cli", "http-client", "requests-session"]
TRANSFER_CLIENTS = ["velmora-reuse", "velmora-copy", "velmora-unchecked", "velmora-before",
                    "velmora-new", "native-loop", *PEERS]
BIG_BODY_CLIENTS = ["velmora-meter"]  # the meter draws only on transfers that take a while
LIFECYCLE_CLIENTS = ["velmora-lifecycle", "pycurl-lifecycle"]
REFERENCE = {"transfer": "velmora-reuse", "lifecycle": "velmora-lifecycle"}

# A user's environment: PYTHONUNBUFFERED would make C stdio unbuffered inside Python.
CLIENT_ENV = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
CLIENT_ENV["PYTHONPATH"] = str(BUILD)
# Other builds of velmora, run as velmora-reuse (bench/run builds them): before its transfers
# ran signal handlers (the same source but for that check), the revision before the last
# change measured, and itself from a copy of its file (the noise floor).
VARIANT_ENV = {
    "velmora-unchecked": dict(CLIENT_ENV, PYTHONPATH=str(BUILD / "bench-unchecked")),
    "velmora-before": dict(CLIENT_ENV, PYTHONPATH=str(BUILD / "bench-before")),
    "velmora-copy": dict(CLIENT_ENV, PYTHONPATH=str(BUILD / "bench-copy")),
}

SENDFILE = ["off", "on"]  # nginx's setting for the big-body rows; the 1 KiB rows use off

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


def run(argv, workdir, env=CLIENT_ENV):
    """Runs one process; returns (stdout, stderr, wall seconds, CPU seconds of the child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, preexec_fn=pin_client)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {result.stderr.strip()[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return result.stdout, result.stderr, wall, cpu


def fresh_log(workdir):
    """No job pays for the truncation or the writeback of another's href.log."""
    (workdir / "href.log").unlink(missing_ok=True)
    os.sync()


def self_timed(argv, env, workdir):
    """A job that prints its own loop's wall and CPU seconds as the last line on stderr."""
    _, err, _, _ = run(argv, workdir, env)
    wall, cpu = map(float, err.split("\n")[-2].split())
    return wall, cpu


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


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    distro = next((line.split("=", 1)[1].strip().strip('"') for line in open("/etc/os-release")
                   if line.startswith("PRETTY_NAME=")), "Linux")
    return f"{distro}, {os.cpu_count()} cores, {cpu}"


def job_command(client, url, n):
    """The command and environment of a self-timed job: the native loop, or a Python client
    of clients.py."""
    if client == "native-loop":
        return [str(BUILD / "native_loop"), url, str(n)], CLIENT_ENV
    if client in VARIANT_ENV:
        return [sys.executable, str(BENCH / "clients.py"), "velmora-reuse", url, str(n)], \
            VARIANT_ENV[client]
    return [sys.executable, str(BENCH / "clients.py"), client, url, str(n)], CLIENT_ENV


def workload_name(workload, sendfile):
    return workload if sendfile == "off" else f"{workload}, nginx sendfile on"


def jobs(args, servers, docroot):
    """One round: (group, client, amount per job, working folder, job returning (wall, cpu))."""
    def python(client, url, n):
        return lambda workdir: self_timed(*job_command(client, url, n), workdir)

    out = []
    for workload, path, n, unit, amount, settings in [
            ("1 KiB", "/1k.bin", args.small, "requests/s", args.small, ["off"]),
            ("256 MiB", "/256m.bin", args.big, "MiB/s", args.big * BIG_SIZE / MiB, SENDFILE)]:
        for sendfile in settings:
            nginx = servers[sendfile]
            url = nginx.url(path)
            special = {
                "native-loop": python("native-loop", url, n),
                "curl-cli": lambda workdir, url=url, n=n, nginx=nginx: curl_cli(
                    url, n, workdir, nginx.url("/1k.bin")),
                "wrk-ceiling": lambda workdir, url=url, unit=unit, amount=amount: wrk(
                    url, amount, unit, args.wrk_seconds, workdir),
            }
            if workload == "256 MiB":
                special["file-copy-ceiling"] = python("file-copy-ceiling",
                                                      str(docroot / path[1:]), n)
            clients = [*TRANSFER_CLIENTS, *(BIG_BODY_CLIENTS if workload == "256 MiB" else [])]
            for location, workdir in LOCATIONS.items():
                for client in [*clients, *(c for c in special if c not in clients)]:
                    job = special.get(client) or python(client, url, n)
                    out.append(((workload_name(workload, sendfile), location, unit), client,
                                amount, workdir, job))
    for client in LIFECYCLE_CLIENTS:
        out.append((("handle lifecycle", "-", "handles/s"), client, args.lifecycle,
                    LOCATIONS["tmpfs"], python(client, "http://127.0.0.1/", args.lifecycle)))
    return out


def measure(args, servers, docroot):
    """{group: {client: [(rate, wall, cpu) per round]}}."""
    results = {}
    for round_no in range(1, args.rounds + 1):
        print(f"round {round_no}/{args.rounds}", file=sys.stderr, flush=True)
        todo = jobs(args, servers, docroot)
        random.shuffle(todo)
        for group, client, amount, workdir, job in todo:
            fresh_log(workdir)
            wall, cpu = job(workdir)
            results.setdefault(group, {}).setdefault(client, []).append(
                (amount / wall, wall, cpu))
    return results


def instructions_per_op(command_for, n, workdir, only=None):
    """User-space instructions of one operation, by callgrind: stable where seconds are not.
    With `only`, just those spent inside the functions that match it."""
    def collected(count):
        argv, env = command_for(count)
        toggle = [f"--toggle-collect={only}"] if only else []
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *toggle, *argv]
        result = subprocess.run(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=True)
        return int(re.search(r"Collected : (\d+)", result.stderr).group(1))
    # the difference cancels start-up and import costs
    return (collected(n + 10) - collected(10)) / n


def count_instructions(nginx):
    print("callgrind", file=sys.stderr, flush=True)
    workdir = LOCATIONS["tmpfs"]
    counts = {}
    small = nginx.url("/1k.bin")

    def command_for(client, url):
        return lambda n: job_command(client, url, n)
    for client in ["native-loop", "velmora-reuse", "velmora-unchecked", "velmora-before",
                   "velmora-new", "pycurl-reuse"]:  # velmora-copy runs the very same ones
        counts.setdefault("1 KiB transfer", {})[client] = instructions_per_op(
            command_for(client, small), 1000, workdir)
    for client in LIFECYCLE_CLIENTS:
        counts.setdefault("handle lifecycle", {})[client] = instructions_per_op(
            command_for(client, "http://127.0.0.1/"), 20_000, workdir)
    # what the 1 KiB transfer spends in the callback that runs the signal handlers
    counts["1 KiB transfer"]["velmora-reuse: signal check alone"] = instructions_per_op(
        command_for("velmora-reuse", small), 1000, workdir, only="*run_signal_handlers*")
    return counts


TRACED_CLIENTS = ["native-loop", "velmora-reuse", "pycurl-reuse", "http-client",
                  "requests-session"]


def one_big_transfer(client, nginx, workdir):
    """The command and environment of one untimed 256 MiB transfer by `client`."""
    url = nginx.url("/256m.bin")
    if client == "curl-cli":
        cfg = workdir / "one.cfg"
        cfg.write_text(f'url = "{url}"\noutput = "href.log"\n')
        return ["curl", "--silent", "--config", str(cfg)], CLIENT_ENV
    return job_command(client, url, 0)


def count_writes(nginx):
    """Writes into href.log per 256 MiB transfer (href.log on tmpfs), by client."""
    print("strace: writes", file=sys.stderr, flush=True)
    workdir = LOCATIONS["tmpfs"]
    out = {}
    for client in ["curl-cli", *TRACED_CLIENTS]:
        argv, env = one_big_transfer(client, nginx, workdir)
        _, sizes, _ = traced_writes(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    check=True)
        assert sum(sizes) == BIG_SIZE, (client, sum(sizes))
        out[client] = {"writes": len(sizes), "typical": statistics.mode(sizes)}
    return out


def count_reads(servers):
    """Socket reads per 256 MiB transfer (href.log on tmpfs), by client and nginx setting."""
    print("strace: reads", file=sys.stderr, flush=True)
    workdir = LOCATIONS["tmpfs"]
    out = {}
    for sendfile, nginx in servers.items():
        for client in ["curl-cli", *TRACED_CLIENTS]:
            argv, env = one_big_transfer(client, nginx, workdir)
            _, sizes = traced_socket_reads(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           check=True)
            assert sum(sizes) >= BIG_SIZE, (client, sum(sizes))
            out.setdefault(f"sendfile {sendfile}", {})[client] = {
                "reads": len(sizes), "mean": sum(sizes) / len(sizes),
                "typical": statistics.mode(sizes)}
    return out


GROUP_ORDER = [("1 KiB", "tmpfs"), ("1 KiB", "disk"), ("256 MiB", "tmpfs"), ("256 MiB", "disk"),
               ("256 MiB, nginx sendfile on", "tmpfs"), ("256 MiB, nginx sendfile on", "disk"),
               ("handle lifecycle", "-")]


def summarise(results):
    """{group: {client: {rate, wall, cpu, ratio: (median, min, max)}}} from the rounds."""
    out = {}
    for group, clients in sorted(results.items(), key=lambda kv: GROUP_ORDER.index(kv[0][:2])):
        reference = REFERENCE["lifecycle" if group[0] == "handle lifecycle" else "transfer"]
        ours = [rate for rate, _, _ in clients[reference]]
        out[group] = {}
        for client, rounds in clients.items():
            ratios = [o / rate for o, (rate, _, _) in zip(ours, rounds)]
            out[group][client] = {
                "rate": statistics.median(r for r, _, _ in rounds),
                "wall": statistics.median(w for _, w, _ in rounds),
                "cpu": statistics.median(c for _, _, c in rounds),
                "ratio": (statistics.median(ratios), min(ratios), max(ratios)),
            }
    return out


WITHIN_AA = "within A/A"  # a goal met when the ratio lies within velmora-copy's spread

GOALS = [
    # group, peer, needed: velmora ÷ peer
    *[(("256 MiB", "disk", "MiB/s"), peer, need) for peer, need in
      [("pycurl-reuse", 1.2), ("curl-cli", 1.2), ("http-client", 0.9), ("requests-session", 0.9)]],
    *[(("256 MiB", "tmpfs", "MiB/s"), peer, 0.9) for peer in PEERS],
    (("1 KiB", "tmpfs", "requests/s"), "pycurl-reuse", 1.0),
    (("1 KiB", "tmpfs", "requests/s"), "native-loop", 0.95),
    (("1 KiB", "tmpfs", "requests/s"), "wrk-ceiling", 0.7),
    # what running signal handlers during a transfer, the last change measured, and the
    # example tool's meter may cost: nothing beyond the noise of two identical jobs
    *[((workload, "tmpfs", unit), build, WITHIN_AA)
      for build in ["velmora-unchecked", "velmora-before"]
      for workload, unit in [("1 KiB", "requests/s"), ("256 MiB", "MiB/s")]],
    (("256 MiB", "tmpfs", "MiB/s"), "velmora-meter", WITHIN_AA),
]


def goal_name(group, peer):
    return f"{group[0]}, {group[1]}: velmora ÷ {peer}"


def needed(summary, group, need):
    """(lowest, highest) ratio that meets the goal."""
    if need == WITHIN_AA:
        _, low, high = summary[group]["velmora-copy"]["ratio"]
        margin = max(1 - low, high - 1)
        return 1 - margin, 1 + margin
    return need, float("inf")


def goals(summary):
    return {goal_name(group, peer): (summary[group][peer]["ratio"], needed(summary, group, need))
            for group, peer, need in GOALS}


def table(summary, counts, writes, reads, args, caption, previous):
    lines = [f"_{caption}_", "",
             f"Medians of {args.rounds} rounds, every job in a new random order each round; "
             f"1 KiB × {args.small} transfers, 256 MiB × {args.big}, {args.lifecycle:,} handle "
             "lifecycles per job; wrk for "
             f"{args.wrk_seconds} s. Ratio: velmora's rate ÷ the client's in the same round "
             "(> 1: velmora faster; one handle reused, or for the lifecycle create + clean-up), "
             "median [min–max]. Wall and CPU (user + system): seconds per job. nginx runs with "
             "sendfile off but where a row says on; velmora-unchecked is velmora without "
             "running signal handlers during its transfers; velmora-before is velmora as of "
             "the revision before the last change measured; velmora-meter draws the example "
             "tool's progress meter on a terminal; velmora-copy is velmora itself, loaded from "
             "a copy of its file (two identical jobs: the noise floor, the A/A control).", ""]
    for group, clients in summary.items():
        workload, location, unit = group
        where = "" if location == "-" else f", href.log on {location}"
        lines += [f"**{workload}{where}**", "",
                  f"| client | {unit} | velmora ÷ client | wall s | CPU s |",
                  "|---|---:|---:|---:|---:|"]
        for client, s in sorted(clients.items(), key=lambda kv: -kv[1]["rate"]):
            median, low, high = s["ratio"]
            lines.append(f"| {client} | {s['rate']:,.0f} | {median:.2f} [{low:.2f}–{high:.2f}] "
                         f"| {s['wall']:.3f} | {s['cpu']:.3f} |")
        lines.append("")
    for operation, clients in counts.items():
        reference = clients.get("velmora-reuse") or clients["velmora-lifecycle"]
        lines += [f"**{operation}: user-space instructions (callgrind, href.log on tmpfs)**", "",
                  "| client | instructions | client ÷ velmora |", "|---|---:|---:|"]
        for client, count in sorted(clients.items(), key=lambda kv: kv[1]):
            lines.append(f"| {client} | {count:,.0f} | {count / reference:.2f} |")
        lines.append("")
    if writes:
        lines += ["**Writes into href.log per 256 MiB transfer (strace, href.log on tmpfs)**", "",
                  "| client | writes | most frequent size |", "|---|---:|---:|"]
        for client, w in sorted(writes.items(), key=lambda kv: kv[1]["writes"]):
            lines.append(f"| {client} | {w['writes']:,} | {w['typical']:,} |")
        lines.append("")
    for setting, clients in reads.items():
        lines += [f"**Socket reads per 256 MiB transfer (strace, nginx {setting})**", "",
                  "| client | reads | mean size | most frequent size |", "|---|---:|---:|---:|"]
        for client, r in sorted(clients.items(), key=lambda kv: kv[1]["reads"]):
            lines.append(f"| {client} | {r['reads']:,} | {r['mean']:,.0f} | "
                         f"{r['typical']:,} |")
        lines.append("")
    lines += ["**Goals** (velmora ÷ peer, median [min–max]; met when the median reaches the "
              "goal in this run and in the previous one)", "",
              "| goal | this run | previous run | needed | met |", "|---|---:|---:|---:|---|"]
    for name, ((median, low, high), (least, most)) in goals(summary).items():
        before = previous.get(name)
        shown = "–" if before is None else f"{before:.2f}"
        met = least <= median <= most and before is not None and least <= before <= most
        need = f"≥ {least:.2f}" if most == float("inf") else f"{least:.2f}–{most:.2f} (A/A)"
        lines.append(f"| {name} | {median:.2f} [{low:.2f}–{high:.2f}] | {shown} | {need} "
                     f"| {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def chart(summary, caption, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    keys = list(summary)
    columns = (len(keys) + 1) // 2
    fig, axes = plt.subplots(2, columns, figsize=(4.4 * columns, 10))
    for ax in axes.flat[len(keys):]:
        ax.axis("off")
    for ax, key in zip(axes.flat, keys):
        workload, location, unit = key
        clients = sorted(summary[key].items(), key=lambda kv: kv[1]["ratio"][0])
        names = [c for c, _ in clients]
        medians = [s["ratio"][0] for _, s in clients]
        spread = [[m - s["ratio"][1] for m, (_, s) in zip(medians, clients)],
                  [s["ratio"][2] - m for m, (_, s) in zip(medians, clients)]]
        colours = ["tab:red" if c.startswith("velmora") else
                   "tab:grey" if c.endswith("ceiling") or c == "native-loop" else "tab:blue"
                   for c in names]
        ax.barh(names, medians, xerr=spread, color=colours, capsize=2)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(workload + ("" if location == "-" else f" ({location})"))
        ax.set_xlabel("velmora ÷ client (> 1: velmora faster)")
        ax.tick_params(axis="y", labelsize=8)
    fig.suptitle("velmora and its peers against loopback nginx: median ratio, min–max")
    fig.text(0.5, 0.01, caption, ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.04, 1, 0.95))
    fig.savefig(path, dpi=90)


def previous_goals():
    try:
        return json.loads((BENCH / "results.json").read_text()).get("goals", {})
    except (OSError, ValueError):
        return {}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--small", type=int, default=2000, help="1 KiB transfers per job")
    parser.add_argument("--big", type=int, default=3, help="256 MiB transfers per job")
    parser.add_argument("--lifecycle", type=int, default=100_000, help="handles per job")
    parser.add_argument("--wrk-seconds", type=int, default=3, help="length of each wrk run")
    parser.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args()
    if args.rounds < 7:
        parser.error("medians need at least 7 rounds")

    docroot = pathlib.Path("/dev/shm/velmora-bench-docroot")
    for folder in [docroot, *LOCATIONS.values()]:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    (docroot / "1k.bin").write_bytes(os.urandom(1024))
    with open(docroot / "256m.bin", "wb") as f:
        for _ in range(BIG_SIZE // MiB):
            f.write(os.urandom(MiB))
    try:
        with start_nginx(docroot, BUILD / "bench-nginx") as off, \
                start_nginx(docroot, BUILD / "bench-nginx-sendfile", sendfile=True) as on:
            servers = {"off": off, "on": on}
            for nginx in servers.values():
                pin_server(nginx)
            results = measure(args, servers, docroot)
            counts = {} if args.no_callgrind else count_instructions(off)
            writes = count_writes(off)
            reads = count_reads(servers)
    finally:
        for folder in [docroot, *LOCATIONS.values()]:
            shutil.rmtree(folder, ignore_errors=True)

    summary = summarise(results)
    previous = previous_goals()
    caption = f"{datetime.date.today().isoformat()} · {machine()}"
    text = table(summary, counts, writes, reads, args, caption, previous)
    print(text)
    if not args.no_write:
        (BENCH / "results.md").write_text(text)
        (BENCH / "results.json").write_text(json.dumps({
            "date": datetime.date.today().isoformat(), "machine": machine(),
            "rounds": {" / ".join(k): v for k, v in results.items()},
            "goals": {name: ratio[0] for name, (ratio, _) in goals(summary).items()},
            "instructions": counts, "writes": writes, "reads": reads}, indent=1) + "\n")
        chart(summary, caption, BENCH / "chart.png")


if __name__ == "__main__":
    main()
