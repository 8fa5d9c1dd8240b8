"""The system calls that a process makes into href.log, to its descriptor 1 and from its
sockets, as strace sees them."""
import os
import subprocess
import tempfile


def read_trace(path):
    """[(pid, system call text)] from the file of `strace -f -o`, each call whole: strace
    splits a call that another thread or process interrupts into an unfinished line and a
    resumed one, which are joined here."""
    out, unfinished = [], {}
    with open(path) as f:
        for line in f.read().splitlines():
            pid, call = line.split(None, 1)
            if call.endswith("<unfinished ...>"):
                unfinished[pid] = call[:-len("<unfinished ...>")].rstrip()
                continue
            if call.startswith("<... ") and " resumed>" in call:
                call = unfinished.pop(pid, "") + call.split(" resumed>", 1)[1]
            out.append((pid, call))
    return out


def traced_calls(argv, calls, run=subprocess.run, **run_args):
    """Runs argv under strace with `run` (the suite passes its run_child), following forks,
    tracing `calls`; returns (the finished process, [(system call text, the value it
    returned)])."""
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        result = run(["strace", "-f", "-e", "trace=" + ",".join(calls), "-o", trace, *argv],
                     **run_args)
        lines = read_trace(trace)
    return result, [(call, call.rsplit("= ", 1)[-1].split(" ", 1)[0]) for _, call in lines]


def traced_writes(argv, run=subprocess.run, **run_args):
    """Runs argv under strace; returns (the finished process, the sizes of its writes into
    href.log, the sizes of its writes to descriptor 1)."""
    result, calls = traced_calls(argv, ["openat", "write", "close"], run, **run_args)
    log_fd, log_writes, stdout_writes = None, [], []
    for call, returned in calls:
        if call.startswith('openat(AT_FDCWD, "href.log"'):
            log_fd = returned
        elif log_fd and call.startswith(f"write({log_fd}, "):
            log_writes.append(int(returned))
        elif log_fd and call.startswith(f"close({log_fd})"):
            log_fd = None
        elif call.startswith("write(1, "):
            stdout_writes.append(int(returned))
    return result, log_writes, stdout_writes


def traced_socket_reads(argv, run=subprocess.run, **run_args):
    """Runs argv under strace; returns (the finished process, the sizes of the reads that
    brought data from its sockets)."""
    result, calls = traced_calls(argv, ["recvfrom", "recvmsg"], run, **run_args)
    return result, [int(returned) for _, returned in calls
                    if returned.isdigit() and int(returned) > 0]
