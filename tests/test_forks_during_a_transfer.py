"""A process forked during a transfer (from a signal handler): the child's own descriptors stay
its own, however libcurl closed its earlier sockets; the child is cut off every live connection
of the handle; and multiprocessing's fork workers started from a handler fetch (a plain child
that fetches is a case of test_during_a_transfer.py). The parent's log stays byte-exact.

Every case runs in a child interpreter with a hard deadline, against servers in their own
processes; names resolve through a hosts file bound over /etc/hosts in a mount namespace.
"""
import json
import subprocess
import sys

import pytest

from conftest import (DEADLINE, DUAL_STACK_HOSTS, DUAL_STACK_NAME, PACED_BODY, REPORT, USER_STDIO,
                      child_env, with_files_bound)
from servers.launch import start_stalled_listener

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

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


def run_forks(argv, cwd):
    result = subprocess.run([*argv], cwd=cwd, capture_output=True, timeout=DEADLINE * 3,
                            stdin=subprocess.DEVNULL, env=child_env(**USER_STDIO))
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    return result, json.loads((cwd / "child.json").read_text())


def test_a_connect_stopped_earlier_leaves_the_childs_files_alone(tmp_path):
    """libcurl closes a connection attempt that a handler stopped without telling; the program
    then opens a file under that number."""
    with start_stalled_listener() as stalled:
        argv = [sys.executable, "-c", FORKS_AFTER_EARLIER_CONNECTS,
                f"http://127.0.0.1:{stalled.port}/", "1", "no", str(stalled.port), "stop"]
        _, child = run_forks(argv, tmp_path)
    assert child == MINE


def test_happy_eyeballs_leave_the_childs_files_alone(nginx, tmp_path, hosts_file,
                                                     mount_namespaces):
    """The name resolves to ::1, where nothing answers, and 127.0.0.1: libcurl closes the
    IPv6 attempt without telling once the IPv4 one wins."""
    url = f"http://{DUAL_STACK_NAME}:{nginx.port}/paced/body.bin"
    with start_stalled_listener("::1", nginx.port):
        argv = with_files_bound([(hosts_file, "/etc/hosts")], [
            sys.executable, "-c", FORKS_AFTER_EARLIER_CONNECTS, url, "0", "fetch-first",
            str(nginx.port), "finish"])
        result, child = run_forks(argv, tmp_path)
    assert child == MINE
    assert result.stdout == REPORT * 2
    assert (tmp_path / "href.log").read_bytes() == PACED_BODY


def test_more_stopped_connects_than_the_handle_tracks(tls_nginx, tmp_path, hosts_file):
    """20 stopped attempts, then a fork during an HTTPS transfer: the child holds no live
    connection of the handle's."""
    url = f"https://{DUAL_STACK_NAME}:{tls_nginx.port}/paced/body.bin"
    with start_stalled_listener("::1", tls_nginx.port):
        argv = tls_nginx.trusting(with_files_bound([(hosts_file, "/etc/hosts")], [
            sys.executable, "-c", FORKS_AFTER_EARLIER_CONNECTS, url, "20", "no",
            str(tls_nginx.port), "finish"]))
        result, child = run_forks(argv, tmp_path)
    assert child == MINE
    assert result.stdout == REPORT
    assert (tmp_path / "href.log").read_bytes() == PACED_BODY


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
    result = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                             MULTIPROCESSING_FROM_A_HANDLER, nginx.url("/paced/body.bin"),
                             nginx.url("/hello.txt"), worker],
                            cwd=tmp_path, capture_output=True, timeout=DEADLINE * 3,
                            stdin=subprocess.DEVNULL, env=child_env(**USER_STDIO))
    assert result.returncode == 0, result.stderr.decode()[-3000:]
    assert result.stderr.decode() == says + "\n"
    assert (tmp_path / "worker/href.log").read_bytes() == b"hello\n"
    assert (tmp_path / "href.log").read_bytes() == PACED_BODY
