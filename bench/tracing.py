"""The mechanism behind the timings: user-space instructions per operation (callgrind, which
counts the same for the same binary and input whatever else the machine does), and the
writes into href.log and the socket reads of one 256 MiB transfer (strace)."""
import re
import statistics
import subprocess
import sys

from jobs import BIG_SIZE, LIFECYCLE_CLIENTS, LOCATIONS, job_command
from measuring import CLIENT_ENV
from loopback.trace import traced_socket_reads, traced_writes

TRACED_CLIENTS = ["native-loop", "velmora-reuse", "pycurl-reuse", "http-client",
                  "requests-session"]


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
    for setting, nginx in servers.items():
        for client in ["curl-cli", *TRACED_CLIENTS]:
            argv, env = one_big_transfer(client, nginx, workdir)
            _, sizes = traced_socket_reads(argv, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           check=True)
            assert sum(sizes) >= BIG_SIZE, (client, sum(sizes))
            out.setdefault(setting, {})[client] = {
                "reads": len(sizes), "mean": sum(sizes) / len(sizes),
                "typical": statistics.mode(sizes)}
    return out
