"""The writes that a process makes into href.log and to its descriptor 1, as strace sees them."""
import os
import subprocess
import tempfile


def traced_writes(argv, **run_args):
    """Runs argv under strace; returns (the finished process, the sizes of its writes into
    href.log, the sizes of its writes to descriptor 1)."""
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        result = subprocess.run(["strace", "-f", "-e", "trace=openat,write,close", "-o", trace,
                                 *argv], **run_args)
        with open(trace) as f:
            lines = f.read().splitlines()
    log_fd, log_writes, stdout_writes = None, [], []
    for line in lines:
        call = line.split(None, 1)[1]
        returned = call.rsplit("= ", 1)[-1]
        if call.startswith('openat(AT_FDCWD, "href.log"'):
            log_fd = returned
        elif log_fd and call.startswith(f"write({log_fd}, "):
            log_writes.append(int(returned))
        elif log_fd and call.startswith(f"close({log_fd})"):
            log_fd = None
        elif call.startswith("write(1, "):
            stdout_writes.append(int(returned))
    return result, log_writes, stdout_writes
