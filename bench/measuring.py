"""How a job is run and timed, and how the rounds become medians and ratios.

Every job runs in a process of its own, pinned to the client core, in a user's environment,
and times its own loop after one untimed operation (wall and CPU seconds). Each round runs
every job once, in a new random order; href.log is deleted and the file system synced before
each job. Figures are medians over the rounds: of rates, and of the per-round ratio
velmora ÷ client (> 1: velmora faster), with the min–max spread.
"""
import os
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import time

BUILD = pathlib.Path(__file__).resolve().parent.parent / "build"

# A user's environment: PYTHONUNBUFFERED would make C stdio unbuffered inside Python.
CLIENT_ENV = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
CLIENT_ENV["PYTHONPATH"] = str(BUILD)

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


def measure(rounds, make_jobs):
    """{group: {client: [(rate, wall, cpu) per round]}}; make_jobs() gives one round's
    (group, client, amount per job, working folder, job returning (wall, cpu))."""
    results = {}
    for round_no in range(1, rounds + 1):
        print(f"round {round_no}/{rounds}", file=sys.stderr, flush=True)
        todo = make_jobs()
        random.shuffle(todo)
        for group, client, amount, workdir, job in todo:
            fresh_log(workdir)
            wall, cpu = job(workdir)
            results.setdefault(group, {}).setdefault(client, []).append(
                (amount / wall, wall, cpu))
    return results


def summarise(results, order, reference_of):
    """{group: {client: {rate, wall, cpu, ratio: (median, min, max)}}} from the rounds, the
    groups sorted by order(group), each ratio taken against the client reference_of(group)."""
    out = {}
    for group, clients in sorted(results.items(), key=lambda kv: order(kv[0])):
        reference = reference_of(group)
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
