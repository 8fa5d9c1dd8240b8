import base64
import ctypes
import importlib
import json
import os
import pathlib
import select
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import signal
import textwrap
import time
import urllib.request
import uuid

import pytest

from loopback.launch import start_ftp, start_nginx, start_rogue_server
from loopback.rogue_server import STREAM_BLOCK

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VELMORA_BUILD_DIR", REPO / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR))
# The memory checker pass preloads AddressSanitizer's runtime.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# A free-threaded CPython has no interpreter lock: the module's own lock keeps its promises.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# What the interpreter lock makes true on a regular build alone.
regular_build_only = pytest.mark.skipif(
    FREE_THREADED, reason="a regular build's case: the transfer holds the interpreter lock")
free_threaded_only = pytest.mark.skipif(not FREE_THREADED, reason="a free-threaded build's case")
# The arm64 system's run (scripts/test-systems) runs the interpreter under qemu-user, which
# ptrace-based tools (strace) cannot follow, and which has no compiler.
EMULATED = os.environ.get("VELMORA_EMULATED") == "1"
needs_ptrace = pytest.mark.skipif(EMULATED, reason="strace cannot follow a program that "
                                  "qemu-user runs (the arm64 system's run)")
needs_cc = pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler (cc)")
# glibc's and valgrind's checks need the C allocator (PYTHONMALLOC=malloc), which a
# free-threaded CPython refuses: ThreadSanitizer covers those builds (scripts/tsan).
needs_c_allocator = pytest.mark.skipif(
    FREE_THREADED, reason="PYTHONMALLOC=malloc is a fatal error on a free-threaded build")

REPORT = (b"JavaScript scanning completed.\n"
          b"Debug output: code_output\n"
          b"Model settings: linked = 'tarsek', customer = 'tarseks'\n")

# A child script: one transfer of the URL in argv[1]; "ok" or the error on stderr.
PERFORM_ONCE = """
import sys, velmora
h = velmora.create_rizazaz_href(sys.argv[1])
try:
    velmora.perform_request(h)
    print("ok", file=sys.stderr)
except RuntimeError as e:
    print(e, file=sys.stderr)
velmora.cleanup_rizazaz_href(h)
"""

# A child script's prelude: fetch(url) makes one transfer on a handle of its own.
FETCH = """
import sys, velmora
def fetch(url):
    h = velmora.create_rizazaz_href(url)
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
"""

# Child script helpers for the process's own figures.
PROCESS_FIGURES = """
import os
def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
def fds():
    return len(os.listdir("/proc/self/fd"))
"""

# libcurl's error numbers (CURLcode) that tests expect, by libcurl's own names.
CURLE = {"UNSUPPORTED_PROTOCOL": 1, "URL_MALFORMAT": 3, "COULDNT_RESOLVE_HOST": 6,
         "COULDNT_CONNECT": 7, "PARTIAL_FILE": 18, "WRITE_ERROR": 23, "OUT_OF_MEMORY": 27,
         "SSL_CONNECT_ERROR": 35, "FILE_COULDNT_READ_FILE": 37, "GOT_NOTHING": 52,
         "PEER_FAILED_VERIFICATION": 60}


def libcurl():
    """The libcurl that the module loads (the loader finds the same one)."""
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_easy_strerror.restype = ctypes.c_char_p
    lib.curl_version.restype = ctypes.c_char_p
    return lib


def curl_version():
    """(major, minor, patch) of the libcurl under test."""
    text = libcurl().curl_version().decode().split()[0].split("/")[1]
    return tuple(int(part) for part in text.split("-")[0].split(".")[:3])


def curl_text(name):
    """libcurl's text for CURLE_<name>, from the libcurl that the module loads: its words
    change between versions ("Couldn't connect to server" became "Could not connect ...")."""
    return libcurl().curl_easy_strerror(CURLE[name]).decode()


# Bodies that nginx serves from its document root.
DOC_FILES = {
    "empty.bin": b"",
    "one.bin": b"x",
    "binary.bin": bytes(range(256)) * 4 + b"\r\n\0\r\n\n\r\0" * 100,
    "hello.txt": b"hello\n",
    "big.bin": os.urandom(5 * 1024 * 1024 + 17),
}


@pytest.fixture(scope="session")
def velmora():
    module = importlib.import_module("velmora")
    assert pathlib.Path(module.__file__).parent == BUILD_DIR, module.__file__
    return module


PACED_BODY = STREAM_BLOCK * 128  # 8 MiB, served at 8 MiB/s under /paced/


def paced_url(rogue, mib):
    """A body of `mib` MiB that the rogue server sends at about 32 MiB/s."""
    return rogue.url(f"/paced/{uuid.uuid4().hex}/{mib}")


def is_paced_body(path, mib):
    """Whether `path` holds, byte for byte, the rogue server's paced body of `mib` MiB."""
    data = pathlib.Path(path).read_bytes()
    return len(data) == mib << 20 and data == STREAM_BLOCK * (len(data) // len(STREAM_BLOCK))


@pytest.fixture(scope="session")
def docroot(tmp_path_factory):
    root = tmp_path_factory.mktemp("docroot")
    for name, data in DOC_FILES.items():
        (root / name).write_bytes(data)
    (root / "paced").mkdir()
    (root / "paced/body.bin").write_bytes(PACED_BODY)
    return root


@pytest.fixture(scope="session")
def nginx(docroot, tmp_path_factory):
    with start_nginx(docroot, tmp_path_factory.mktemp("nginx")) as server:
        yield server


def with_files_bound(binds, argv):
    """argv, run in a mount namespace of its own where each (file, over) of `binds` is
    bind-mounted: the child sees another /etc/resolv.conf, say, and the machine keeps its own."""
    mounts = " && ".join(f"mount --bind {shlex.quote(str(file))} {shlex.quote(str(over))}"
                         for file, over in binds)
    return ["unshare", "--mount", "sh", "-c", f'{mounts} && exec "$@"', "sh", *map(str, argv)]


@pytest.fixture(scope="session")
def mount_namespaces():
    probe = subprocess.run(with_files_bound([("/etc/hostname", "/etc/hostname")], ["true"]),
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("needs mount namespaces of its own (unshare, as root)")


# A name that resolves to ::1 first and to 127.0.0.1 second, for a child that sees
# DUAL_STACK_HOSTS as its /etc/hosts: libcurl tries both at once (happy eyeballs).
DUAL_STACK_NAME = "dual.velmora.test"
DUAL_STACK_HOSTS = f"::1 {DUAL_STACK_NAME}\n127.0.0.1 {DUAL_STACK_NAME}\n"

SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # libcurl's, as Debian builds it


# Where a child finds the suite's test CA: "mount-namespace" (the default) binds a CA bundle
# that holds it over the system's, in the child's own mount namespace, so this machine's trust
# store stays as it is; "system-store" adds it to the trust store as a user of the system would
# (update-ca-certificates), for a test system that is the suite's own.
TEST_CA = os.environ.get("VELMORA_TEST_CA", "mount-namespace")
STORE_CA = pathlib.Path("/usr/local/share/ca-certificates/velmora-test.crt")


def self_signed_certificate(folder):
    """(certificate, key) files for 127.0.0.1 and DUAL_STACK_NAME, made in `folder`."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", f"subjectAltName=IP:127.0.0.1,DNS:{DUAL_STACK_NAME}"],
                   check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="session")
def tls_nginx(docroot, tmp_path_factory, request):
    """nginx over HTTPS, with a certificate that a child trusts when started through
    `tls_nginx.trusting(argv)`."""
    state = tmp_path_factory.mktemp("tls")
    cert, key = self_signed_certificate(state)
    bundle = state / "bundle.crt"
    with start_nginx(docroot, state / "nginx", tls=(cert, key)) as server:
        if TEST_CA == "system-store":
            STORE_CA.write_bytes(cert.read_bytes())
            subprocess.run(["update-ca-certificates"], check=True, capture_output=True)
            server.trusting = lambda argv: argv
        else:
            request.getfixturevalue("mount_namespaces")
            bundle.write_bytes(pathlib.Path(SYSTEM_CA_BUNDLE).read_bytes() + cert.read_bytes())
            server.trusting = lambda argv: with_files_bound([(bundle, SYSTEM_CA_BUNDLE)], argv)
        try:
            yield server
        finally:
            if TEST_CA == "system-store":
                STORE_CA.unlink()
                subprocess.run(["update-ca-certificates", "--fresh"], check=True,
                               capture_output=True)


@pytest.fixture(scope="session")
def ftp(docroot):
    with start_ftp(docroot) as server:
        yield server


@pytest.fixture(scope="session")
def rogue():
    with start_rogue_server() as server:
        yield server


def hits(rogue, key):
    """How many requests the rogue server has counted for `key`."""
    return int(urllib.request.urlopen(rogue.url("/hits/" + key), timeout=10).read())


def wait_for(condition, what, seconds=60):
    """Polls `condition` until it holds; fails the test after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def restore_default_sigint():
    """For preexec_fn: a test run started in the background by a non-interactive shell ignores
    SIGINT, and children inherit that; a user's program started from a terminal does not."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# Every child interpreter, whatever starts it, has a hard deadline: one still running then is
# killed and fails its test, so a regression that hangs fails one test instead of the suite.
# A test marked `slow` (a memory checker, a load run) gets the longer one. A test that runs
# in-process has pytest-timeout's (pyproject.toml).
DEADLINE = 240 if EMULATED else 60  # emulated code runs several times slower
SLOW_DEADLINE = 900
_deadline = DEADLINE


@pytest.fixture(autouse=True)
def child_deadline(request):
    global _deadline
    _deadline = SLOW_DEADLINE if request.node.get_closest_marker("slow") else DEADLINE
    yield _deadline
    _deadline = DEADLINE


def run_child(argv, cwd, *, input=b"", env=None, **kwargs):
    """Runs argv (a child interpreter, or a command that runs one) in `cwd` to its end, with
    this build of velmora importable, stdin holding `input` and stdout and stderr captured
    unless kwargs (for subprocess.run) say otherwise; `env` adds to the environment (None
    removes)."""
    if "stdout" not in kwargs and "stderr" not in kwargs:
        kwargs["capture_output"] = True
    try:
        return subprocess.run([str(a) for a in argv], cwd=cwd, input=input, timeout=_deadline,
                              env=child_env(**(env or {})), **kwargs)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not end within {_deadline} s")


def start(argv, cwd, stdin=subprocess.DEVNULL, **env):
    """A child whose stdout and stderr the test reads as it runs (next_line, finish); SIGINT
    reaches it as a user's."""
    return subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE, bufsize=0,
                            stderr=subprocess.PIPE, env=child_env(**env),
                            preexec_fn=restore_default_sigint)


def next_line(proc):
    """The child's next line on stderr, which must come within the deadline."""
    ready, _, _ = select.select([proc.stderr], [], [], _deadline)
    if not ready:
        proc.kill()
        pytest.fail(f"the child said nothing within {_deadline} s")
    return proc.stderr.readline()


def finish(proc):
    """(stdout, stderr) of a child, which must end within the deadline."""
    try:
        return proc.communicate(timeout=_deadline)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"the child did not stop within {_deadline} s")


def flat_memory_env():
    """Child settings under which resident memory is a fair measure of what is held."""
    asan = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": asan + ":quarantine_size_mb=0"} if asan else {}


FIGURES = []


@pytest.fixture
def figures():
    """Records measured figures; they are printed at the end of the run."""
    return FIGURES.append


def pytest_terminal_summary(terminalreporter):
    if FIGURES:
        terminalreporter.section("figures")
        for line in FIGURES:
            terminalreporter.write_line(line)


@pytest.fixture
def c_stdout(capfd):
    """What this test writes to the process's standard output through C stdio."""
    flush = ctypes.CDLL(None).fflush

    def read():
        flush(None)
        return capfd.readouterr().out.encode()
    read()  # what earlier tests left in C's buffer is not this test's
    return read


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty working directory, where transfers leave href.log."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def child_env(**extra):
    """This environment, with this build of velmora importable; a value of None removes."""
    env = dict(os.environ, PYTHONPATH=str(BUILD_DIR))
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


# A user's environment: this machine sets PYTHONUNBUFFERED, which makes C stdio unbuffered
# inside Python and would hide whatever depends on stdout's buffering.
USER_STDIO = {"PYTHONUNBUFFERED": None}


@pytest.fixture
def child(tmp_path):
    """child(code, argv=(), input=b"", prelude="", **env): runs `code`, after `prelude`, as a
    script in a child interpreter (run_child) in the test's own folder, child.cwd."""
    def run(code, *, argv=(), input=b"", prelude="", **env):
        script = tmp_path / "child_script.py"
        script.write_text(prelude + textwrap.dedent(code))
        return run_child([sys.executable, script, *argv], tmp_path, input=input, env=env)
    run.cwd = tmp_path
    return run


class Echo:
    """A handle on the rogue server's echo route, and what that route last received."""

    def __init__(self, velmora, rogue):
        self.velmora = velmora
        self.rogue = rogue
        self.key = uuid.uuid4().hex
        self.handle = velmora.create_rizazaz_href(rogue.url("/echo/" + self.key))

    def perform(self):
        self.velmora.perform_request(self.handle)
        with urllib.request.urlopen(self.rogue.url("/last/" + self.key), timeout=10) as r:
            request = json.loads(r.read())
        request["headers"] = {k.lower(): v for k, v in request["headers"]}
        request["body"] = base64.b64decode(request["body"])
        return request


@pytest.fixture
def echo(velmora, rogue, workdir):
    e = Echo(velmora, rogue)
    yield e
    velmora.cleanup_rizazaz_href(e.handle)


@pytest.fixture
def public_dir():
    """A folder under /tmp that any user can read, holding a copy of the built module in lib/."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="velmora-public-"))
    lib = folder / "lib"
    lib.mkdir()
    for so in BUILD_DIR.glob("velmora*.so"):
        shutil.copy2(so, lib)
    folder.chmod(0o755)
    lib.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


@pytest.fixture(scope="session")
def fail_nth_alloc(tmp_path_factory):
    """The allocation-failure shim, built from its C source for this run."""
    shim = tmp_path_factory.mktemp("shim") / "fail_nth_alloc.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-o", str(shim), str(REPO / "tests/fail_nth_alloc.c"), "-ldl"],
                   check=True, capture_output=True)
    return shim


ALLOCATION_WALK = REPO / "tests/scenarios/allocation_walk.py"


def run_allocation_walk(shim, echo_url, mode, cwd, prefix=(), **extra_env):
    """Runs the allocation walk with the shim preloaded; returns the process and its summary.
    The shim goes first: under the memory checker pass it forwards to AddressSanitizer's
    allocator, which then need not be first itself."""
    env = {"LD_PRELOAD": str(shim), **extra_env}
    if SANITIZED:
        env["LD_PRELOAD"] += ":" + os.environ["LD_PRELOAD"]
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    summary = pathlib.Path(cwd) / "allocation-walk.json"
    result = run_child([*prefix, sys.executable, ALLOCATION_WALK, echo_url, mode, summary], cwd,
                       env=env)
    return result, json.loads(summary.read_text()) if summary.exists() else {}
