"""A process forked during a transfer, from a signal handler or (on a free-threaded build)
from another thread, or after one: the parent's transfer, log and report stay whole; the
child writes nothing of the parent's, is cut off every live connection of the handle (its own
descriptors stay its own, however libcurl closed its earlier sockets), and fetches on handles
of its own, directly or as a multiprocessing worker.

Every case runs in a child interpreter with a hard deadline, against servers in their own
processes; names resolve through a hosts file bound over /etc/hosts in a mount namespace.
"""
import contextlib
import json
import sys
import uuid

import pytest

from conftest import (DUAL_STACK_HOSTS, DUAL_STACK_NAME, FETCH, PACED_BODY, REPORT, STREAM_BLOCK,
                      USER_STDIO, free_threaded_only, is_paced_body, needs_ptrace, paced_url,
                      run_child, with_files_bound)
from loopback.launch import start_stalled_listener
from loopback.trace import read_trace

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems


# A handler forks once, a moment into a paced 8 MiB body; the child exits one way or another,
# or goes back into the transfer. With "again", the parent then fetches once more on the handle.
FORKS = """
import os, signal, sys, velmora
children = []
def fork(signum, frame):
    pid = os.fork()
    if pid:
        children.append(pid)
    elif sys.argv[2] == "sys.exit":
        sys.exit(0)
    elif sys.argv[2] == "os._exit":
        os._exit(0)
    elif sys.argv[2] == "fetches":  # in a folder of its own; then it tries the parent's handle
        os.mkdir("child")
        os.chdir("child")
        with open("page.txt", "w") as f:
            f.write("the child's own\\n")
        own = velmora.create_rizazaz_href("file://" + os.path.abspath("page.txt"))
        velmora.perform_request(own)
        velmora.cleanup_rizazaz_href(own)
        try:
            velmora.perform_request(h)
        except RuntimeError as exc:
            print("child, the parent's handle:", exc, file=sys.stderr, flush=True)
signal.signal(signal.SIGALRM, fork)
signal.setitimer(signal.ITIMER_REAL, 0.1)
h = velmora.create_rizazaz_href(sys.argv[1])
try:
    velmora.perform_request(h)
except RuntimeError as exc:
    print("child:", exc, file=sys.stderr, flush=True)
    os._exit(7)
_, status = os.waitpid(children[0], 0)
print("child's exit status:", os.WEXITSTATUS(status) if os.WIFEXITED(status) else status,
      file=sys.stderr)
if sys.argv[3:] == ["again"]:
    velmora.perform_request(h)
"""

PACED_MIB = 8


CHILD_ENDINGS = [
    # what the child does, what it says, its exit status
    ("sys.exit", "", 0),
    ("os._exit", "", 0),
    ("returns", "child: The transfer cannot go on in a process forked during it\n", 7),
    ("fetches", "child, the parent's handle: The handle is held by a transfer that cannot end in "
     "this process\nchild: The transfer cannot go on in a process forked during it\n", 7),
]


@pytest.mark.parametrize("child_does, child_says, child_status", CHILD_ENDINGS)
def test_a_child_forked_mid_transfer_never_touches_the_parents_log(rogue, tmp_path, child_does,
                                                                   child_says, child_status):
    result = run_child([sys.executable, "-c", FORKS, paced_url(rogue, PACED_MIB), child_does],
                       tmp_path, env=USER_STDIO)
    out, err = result.stdout, result.stderr
    assert result.returncode == 0, err.decode()[-3000:]
    assert err.decode() == child_says + f"child's exit status: {child_status}\n"
    if child_does == "fetches":
        assert (tmp_path / "child/href.log").read_bytes() == b"the child's own\n"
        assert out == REPORT * 2, "the child reports its own transfer, the parent its own"
    else:
        assert out == REPORT, "the parent reports once, the child never"
    assert is_paced_body(tmp_path / "href.log", PACED_MIB), "byte-exact"


@needs_ptrace
@pytest.mark.parametrize("child_does, child_says, child_status", CHILD_ENDINGS[::2])
def test_a_child_forked_mid_https_transfer_leaves_the_connection_alone(
        tls_nginx, tmp_path, child_does, child_says, child_status):
    """Unwinding the transfer, the child's libcurl would read from the parent's connection and
    send it a TLS close alert; the parent then had to connect anew, or lost a record."""
    trace = tmp_path / "trace"
    argv = tls_nginx.trusting([
        "strace", "-f", "-o", trace, "-e", "trace=clone,clone3,connect,sendto,recvfrom",
        sys.executable, "-c", FORKS, tls_nginx.url("/paced/body.bin"), child_does, "again"])
    result = run_child(argv, tmp_path, env=USER_STDIO)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr.decode() == child_says + f"child's exit status: {child_status}\n"
    assert result.stdout == REPORT * 2
    assert (tmp_path / "href.log").read_bytes() == PACED_BODY
    calls = read_trace(trace)
    [child_pid] = [call.rsplit("= ", 1)[1] for _, call in calls
                   if call.startswith("clone") and "SIGCHLD" in call]
    connects = [call for _, call in calls if call.startswith("connect(")
                and f"htons({tls_nginx.port})" in call]
    assert len(connects) == 1, "the parent reused its connection"
    # (a thread that the child starts, ThreadSanitizer's own, say, is not the connection's)
    child_results = [call.rsplit(" = ", 1)[1] for pid, call in calls
                     if pid == child_pid and " = " in call and call[0] not in "+-"
                     and not call.startswith("clone")]
    assert all(r.startswith("-1 ") for r in child_results), \
        "everything the child sent or read on the connection failed"


# Stops `argv[2]` connects of the handle for argv[1] with a handler, fetches once if argv[3]
# says so, opens files of its own (one may take the number of a socket libcurl closed),
# then forks from a handler during the next transfer. The child reports on its file and on
# its sockets to the server's port (argv[4]) in child.json; with argv[5] == "stop", the
# parent then stops its transfer too (a connect that never ends).
FORKS_AFTER_EARLIER_CONNECTS = """
import json, os, signal, sys, velmora
url, stops, fetch_first, port, then = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
h = velmora.create_rizazaz_href(url)

def stop(signum, frame):
    raise TimeoutError("stopped")

signal.signal(signal.SIGALRM, stop)
for _ in range(stops):
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        velmora.perform_request(h)
    except TimeoutError:
        pass
if fetch_first == "fetch-first":
    velmora.perform_request(h)
mine = [os.open(f"mine-{i}.txt", os.O_RDWR | os.O_CREAT | os.O_TRUNC) for i in range(4)]
for fd in mine:
    os.write(fd, b"mine")

def sockets_to_server():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == int(port):
                    inodes.add(fields[9])
    links = [os.readlink(f"/proc/self/fd/{fd}") for fd in os.listdir("/proc/self/fd")
             if os.path.exists(f"/proc/self/fd/{fd}")]
    return sum(link == f"socket:[{inode}]" for link in links for inode in inodes)

children = []
def fork(signum, frame):
    pid = os.fork()
    if pid == 0:
        files = []
        for fd in mine:
            try:
                files.append(os.pread(fd, 4, 0).decode())
            except OSError as exc:
                files.append(f"OSError: {exc}")
        with open("child.json", "w") as f:
            json.dump({"files": files, "sockets to the server": sockets_to_server()}, f)
        os._exit(0)
    children.append(pid)
    if then == "stop":
        raise TimeoutError("stopped")

signal.signal(signal.SIGALRM, fork)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    velmora.perform_request(h)
except TimeoutError:
    pass
os.waitpid(children[0], 0)
"""


MINE = {"files": ["mine"] * 4, "sockets to the server": 0}


@pytest.fixture
def hosts_file(tmp_path):
    hosts = tmp_path / "hosts"
    hosts.write_text(DUAL_STACK_HOSTS)
    return hosts


# How libcurl came to close sockets without telling before the fork: scenario, the server
# (a stalled listener's port, nginx or nginx over HTTPS, with a stalled listener on ::1 for a
# dual-stack name), the URL's path, the connects stopped first, a fetch first, what the parent
# does after the fork, and how many reports and what log it leaves.
EARLIER_CONNECTS = {
    # a connect stopped by a handler, and a file of the program's under its number
    "stopped-connect": ("stalled", "/", 1, "no", "stop", 0, None),
    # happy eyeballs: the IPv6 attempt loses to IPv4, and libcurl closes it
    "happy-eyeballs": ("nginx", "/paced/body.bin", 0, "fetch-first", "finish", 2, PACED_BODY),
    # more stopped attempts than the handle tracks, then an HTTPS transfer
    "more-than-tracked": ("tls_nginx", "/paced/body.bin", 20, "no", "finish", 1, PACED_BODY),
}


@pytest.mark.parametrize("scenario", EARLIER_CONNECTS)
def test_the_childs_files_stay_its_own_and_its_sockets_are_cut_off(request, tmp_path, hosts_file,
                                                                    scenario):
    server, path, stops, first, then, reports, log = EARLIER_CONNECTS[scenario]
    with contextlib.ExitStack() as stack:
        if server == "stalled":
            port = stack.enter_context(start_stalled_listener()).port
            url, wrap = f"http://127.0.0.1:{port}{path}", (lambda argv: argv)
        else:
            request.getfixturevalue("mount_namespaces")
            nginx = request.getfixturevalue(server)
            port = nginx.port
            stack.enter_context(start_stalled_listener("::1", port))
            scheme = "https" if server == "tls_nginx" else "http"
            url = f"{scheme}://{DUAL_STACK_NAME}:{port}{path}"
            trusting = getattr(nginx, "trusting", lambda argv: argv)
            wrap = lambda argv: trusting(with_files_bound([(hosts_file, "/etc/hosts")], argv))  # noqa: E731
        result = run_child(wrap([sys.executable, "-c", FORKS_AFTER_EARLIER_CONNECTS, url, stops,
                                 first, port, then]), tmp_path, env=USER_STDIO)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert json.loads((tmp_path / "child.json").read_text()) == MINE
    assert result.stdout == REPORT * reports
    if log is not None:
        assert (tmp_path / "href.log").read_bytes() == log


# A handler starts a worker through multiprocessing's fork start method: a Process, or the
# first task of a process pool. The worker fetches argv[2] in a folder of its own.
MULTIPROCESSING_FROM_A_HANDLER = """
import concurrent.futures, multiprocessing, os, signal, sys, velmora
def fetch(folder):
    os.mkdir(folder)
    os.chdir(folder)
    h = velmora.create_rizazaz_href(sys.argv[2])
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    with open("href.log") as f:
        return f.read()
context = multiprocessing.get_context("fork")
pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=context)
started = []
def start(signum, frame):
    if sys.argv[3] == "process":
        worker = context.Process(target=fetch, args=("worker",))
        worker.start()
        started.append(worker)
    else:
        started.append(pool.submit(fetch, "worker"))
signal.signal(signal.SIGALRM, start)
signal.setitimer(signal.ITIMER_REAL, 0.2)
velmora.perform_request(velmora.create_rizazaz_href(sys.argv[1]))
if sys.argv[3] == "process":
    started[0].join()
    print("exit code", started[0].exitcode, file=sys.stderr)
else:
    print("result", repr(started[0].result(timeout=30)), file=sys.stderr)
    pool.shutdown()
"""


@pytest.mark.parametrize("worker, says", [("process", "exit code 0"),
                                          ("pool", "result 'hello\\n'")])
def test_a_multiprocessing_worker_started_from_a_handler_fetches(nginx, tmp_path, worker, says):
    result = run_child([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                        MULTIPROCESSING_FROM_A_HANDLER, nginx.url("/paced/body.bin"),
                        nginx.url("/hello.txt"), worker], tmp_path, env=USER_STDIO)
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr.decode() == says + "\n"
    assert (tmp_path / "worker/href.log").read_bytes() == b"hello\n"
    assert (tmp_path / "href.log").read_bytes() == PACED_BODY




@pytest.mark.parametrize("start_method", ["fork", "spawn", "forkserver"])
def test_pool_workers_deliver_every_report(child, nginx, start_method):
    result = child("""
        import multiprocessing
        if __name__ == "__main__":
            with multiprocessing.get_context(sys.argv[2]).Pool(2) as pool:
                pool.map(fetch, [sys.argv[1]] * 4)
        """, prelude=FETCH, argv=[nginx.url("/hello.txt"), start_method], **USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT * 4


@pytest.mark.parametrize("exit_call", ["sys.exit(0)", "os._exit(0)"])
def test_a_fork_after_a_transfer_neither_repeats_nor_loses_the_report(child, nginx, exit_call):
    result = child(f"""
        import os
        fetch(sys.argv[1])
        pid = os.fork()
        if pid == 0:
            {exit_call}
        os.waitpid(pid, 0)
        fetch(sys.argv[1])
        {exit_call}
        """, prelude=FETCH, argv=[nginx.url("/hello.txt")], **USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT * 2


@free_threaded_only
def test_a_fork_from_another_thread_during_a_transfer_leaves_the_child_free_to_fetch(
        child, rogue, nginx):
    key = uuid.uuid4().hex
    result = child("""
        import os, sys, threading, time, urllib.request, velmora
        paced, key, hello = sys.argv[1], sys.argv[2], sys.argv[3]
        h = velmora.create_rizazaz_href(paced)
        worker = threading.Thread(target=velmora.perform_request, args=(h,))
        worker.start()
        while urllib.request.urlopen(key).read() == b"0":
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            os.mkdir("child")
            os.chdir("child")
            mine = velmora.create_rizazaz_href(hello)
            velmora.perform_request(mine)
            velmora.cleanup_rizazaz_href(mine)
            os._exit(0 if open("href.log", "rb").read() == b"hello\\n" else 1)
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), worker.is_alive(), file=sys.stderr)
        """, argv=[rogue.url(f"/paced/{key}/8"), rogue.url("/hits/" + key), nginx.url("/hello.txt")],
        PYTHONWARNINGS="ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr == b"0 False\n"
    assert (child.cwd / "href.log").read_bytes() == STREAM_BLOCK * 128
    assert (child.cwd / "child/href.log").read_bytes() == b"hello\n"


