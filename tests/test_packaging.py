"""The library as users get it: the wheel and the sdist, installs in venvs of every
interpreter, build and import errors, the type stub, the examples of the README and docs/, the
example tool (its meter in a real terminal) and scripts/fetch."""
import email
import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import tarfile
import time
import uuid
import zipfile

import pytest

from conftest import (DEADLINE, REPO, REPORT, child_env, curl_text, hits, is_paced_body,
                      paced_url, restore_default_sigint, wait_for)
from doc_examples import doc_examples, example_with
from interpreters import found, stable_abi

pytestmark = pytest.mark.packaging


def run(cmd, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 600)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(c) for c in cmd], **kwargs)


VERSION = re.search(r'(?m)^version = "(.+)"$', (REPO / "pyproject.toml").read_text()).group(1)
DIST = f"velmora-{VERSION}"  # the sdist's folder and the wheel's name
WHEEL_NAME = f"{DIST}-cp38-abi3-linux_x86_64.whl"


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """scripts/wheel's wheel: the one scripts/test built for every run (VELMORA_WHEEL), or a
    new one."""
    if "VELMORA_WHEEL" in os.environ:
        built = pathlib.Path(os.environ["VELMORA_WHEEL"])
        assert built.name == WHEEL_NAME
        return built
    out = tmp_path_factory.mktemp("dist")
    result = run([REPO / "scripts/wheel", out])
    assert result.returncode == 0, result.stdout + result.stderr
    assert WHEEL_NAME in [p.name for p in out.iterdir()]
    return out / WHEEL_NAME


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh venv over Debian's packages, with velmora installed from the checkout by pip."""
    root = tmp_path_factory.mktemp("venv")
    assert run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", root]).returncode == 0
    result = run([root / "bin/pip", "install", "--no-index", "--no-build-isolation", REPO])
    assert result.returncode == 0, result.stdout + result.stderr
    return root


def test_wheel_holds_exactly_module_stub_licence_and_metadata(wheel):
    archive = zipfile.ZipFile(wheel)
    assert sorted(archive.namelist()) == sorted([
        "velmora.abi3.so",
        "velmora-stubs/__init__.pyi",
        f"{DIST}.dist-info/licenses/LICENSE",
        f"{DIST}.dist-info/METADATA",
        f"{DIST}.dist-info/WHEEL",
        f"{DIST}.dist-info/RECORD",
    ])
    assert archive.read(f"{DIST}.dist-info/licenses/LICENSE") == (REPO / "LICENSE").read_bytes()
    assert f"{DIST}.dist-info/licenses/LICENSE," in archive.read(
        f"{DIST}.dist-info/RECORD").decode()
    meta = email.message_from_bytes(archive.read(f"{DIST}.dist-info/METADATA"))
    assert meta["Metadata-Version"] == "2.4"
    assert meta["Name"] == "velmora" and meta["Version"] == VERSION
    assert meta["Summary"] and meta["Requires-Python"] == ">=3.8"
    assert meta["License-Expression"] == "MIT" and meta["License-File"] == "LICENSE"
    assert "License" not in meta, "the expression, not the licence's whole text"
    assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier")
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert "scripts/test" in meta.get_payload(), "the README is the long description"
    tags = email.message_from_bytes(archive.read(f"{DIST}.dist-info/WHEEL"))
    assert tags.get_all("Tag") == ["cp38-abi3-linux_x86_64"]


@pytest.fixture(scope="module")
def user_env():
    """A user's environment: nothing of the checkout or of Debian's packages on the path."""
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


INTERPRETERS = stable_abi()


def fetches_with(venv, nginx, tmp_path, user_env):
    """Runs the example tool with the venv's interpreter in a new folder, which it returns."""
    work = tmp_path / "work"
    work.mkdir()
    result = run([venv / "bin/python", REPO / "examples/fetch.py", nginx.url("/hello.txt")],
                 cwd=work, env=user_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT.decode()
    assert (work / "href.log").read_bytes() == b"hello\n"
    return work


@pytest.mark.parametrize("python", [i.path for i in INTERPRETERS],
                         ids=[i.label for i in INTERPRETERS])
def test_wheel_installs_and_runs_under_each_interpreter(python, wheel, nginx, tmp_path, user_env):
    venv = tmp_path / "venv"
    assert run([python, "-m", "venv", venv], env=user_env).returncode == 0
    result = run([venv / "bin/python", "-m", "pip", "install", "--no-index",
                  "--disable-pip-version-check", wheel], env=user_env)
    assert result.returncode == 0, result.stdout + result.stderr
    work = fetches_with(venv, nginx, tmp_path, user_env)
    where = run([venv / "bin/python", "-c", "import velmora; print(velmora.__file__)"],
                cwd=work, env=user_env).stdout
    assert where.startswith(str(venv)) and where.strip().endswith("velmora.abi3.so")


def test_installed_module_works_outside_the_checkout(venv, nginx, tmp_path, user_env):
    code = ("import pathlib, sys, velmora\n"
            "print(pathlib.Path(velmora.__file__).parent, file=sys.stderr)\n"
            "h = velmora.create_rizazaz_href(sys.argv[1])\n"
            "velmora.perform_request(h)\n"
            "velmora.cleanup_rizazaz_href(h)\n")
    result = run([venv / "bin/python", "-c", code, nginx.url("/hello.txt")],
                 cwd=tmp_path, env=user_env, text=False)
    assert result.returncode == 0, result.stderr
    site = pathlib.Path(result.stderr.decode().strip())
    assert site.is_relative_to(venv) and site.name == "site-packages"
    assert (site / "velmora-stubs/__init__.pyi").is_file()
    assert result.stdout == REPORT
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """The sdist, as Debian's build frontend makes it from the checkout's last commit."""
    out = tmp_path_factory.mktemp("sdist")
    result = run(["/usr/bin/python3", "-m", "build", "--sdist", "--no-isolation", "--outdir", out,
                  REPO])
    assert result.returncode == 0, result.stdout + result.stderr
    assert [p.name for p in out.iterdir()] == [f"{DIST}.tar.gz"]
    return out / f"{DIST}.tar.gz"


def test_sdist_holds_the_licence_and_all_a_build_needs(sdist):
    with tarfile.open(sdist) as archive:
        names = set(archive.getnames())
        licence = archive.extractfile(f"{DIST}/LICENSE").read()
    for needed in ["PKG-INFO", "LICENSE", "README.md", "pyproject.toml", "meson.build",
                   "src/tarsekv1.cpp", "src/exports.map", "velmora-stubs/__init__.pyi",
                   "scripts/wheel", "scripts/setup"]:
        assert f"{DIST}/{needed}" in names
    assert licence == (REPO / "LICENSE").read_bytes()


def test_sdist_installs_offline_into_a_venv_and_fetches(sdist, nginx, tmp_path, user_env):
    venv = tmp_path / "venv"
    assert run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv]).returncode == 0
    result = run([venv / "bin/pip", "install", "--no-index", "--no-build-isolation",
                  "--disable-pip-version-check", sdist], env=user_env)
    assert result.returncode == 0, result.stdout + result.stderr
    fetches_with(venv, nginx, tmp_path, user_env)

    [dist_info] = venv.glob(f"lib/python3*/site-packages/{DIST}.dist-info")
    assert (dist_info / "LICENSE").read_bytes() == (REPO / "LICENSE").read_bytes()
    # Debian's meson-python tags the wheel it builds on the way for the building interpreter
    debian = run(["/usr/bin/python3", "-c", "import sys; print(*sys.version_info[:2], sep='')"])
    tags = email.message_from_string((dist_info / "WHEEL").read_text()).get_all("Tag")
    assert tags == [f"cp{debian.stdout.strip()}-abi3-linux_x86_64"]
    shown = run([venv / "bin/pip", "show", "velmora"], env=user_env).stdout
    assert f"Version: {VERSION}" in shown and "License: MIT License" in shown

    result = run([venv / "bin/pip", "uninstall", "--yes", "velmora"], env=user_env)
    assert result.returncode == 0, result.stdout + result.stderr
    [site] = venv.glob("lib/python3*/site-packages")
    assert not [p.name for p in site.iterdir() if p.name.startswith("velmora")]


# Debian's, and every CPython from 3.14, free-threaded ones included.
SOURCE_BUILDERS = [i for i in found() if i.path == "/usr/bin/python3" or (
    i.version >= (3, 14) and i.verdict in ("stable-abi", "free-threaded"))]


@pytest.mark.parametrize("python", SOURCE_BUILDERS, ids=[i.label for i in SOURCE_BUILDERS])
def test_pip_builds_the_sdist_with_meson_python_from_the_index(python, sdist, nginx, tmp_path,
                                                               user_env):
    """A user's usual install where an index is reachable: a plain venv, build isolation."""
    venv = tmp_path / "venv"
    assert run([python.path, "-m", "venv", venv], env=user_env).returncode == 0
    result = run([venv / "bin/pip", "install", "--disable-pip-version-check", sdist], env=user_env)
    assert result.returncode == 0, result.stdout + result.stderr
    work = fetches_with(venv, nginx, tmp_path, user_env)
    where = run([venv / "bin/python", "-c", "import velmora; print(velmora.__file__)"],
                cwd=work, env=user_env).stdout.strip()
    suffix = (f"cpython-{python.version[0]}{python.version[1]}t-x86_64-linux-gnu.so"
              if python.free_threaded else "abi3.so")
    assert where.startswith(str(venv)) and where.endswith("/velmora." + suffix)


def test_scripts_wheel_in_the_unpacked_sdist_makes_the_wheel_for_every_cpython(sdist, tmp_path):
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path)
    result = run([tmp_path / DIST / "scripts/wheel", tmp_path / "dist"])
    assert result.returncode == 0, result.stdout + result.stderr
    free_threaded = {f"cp{i.version[0]}{i.version[1]}" for i in found()
                     if i.verdict == "free-threaded"}
    assert sorted(p.name for p in (tmp_path / "dist").iterdir()) == sorted(
        [WHEEL_NAME, f"{DIST}-cp38-abi3-linux_aarch64.whl",
         *(f"{DIST}-{cp}-{cp}t-linux_x86_64.whl" for cp in free_threaded)])
    assert f"{DIST}.dist-info/licenses/LICENSE" in zipfile.ZipFile(
        tmp_path / "dist" / WHEEL_NAME).namelist()


def path_without_pkg_config(tmp_path):
    """A PATH of /usr/bin's programs, but pkg-config (pkgconf) in each of its names."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for program in pathlib.Path("/usr/bin").iterdir():
        if "pkg-config" not in program.name and "pkgconf" not in program.name:
            (tools / program.name).symlink_to(program)
    return str(tools)


@pytest.mark.parametrize("missing, says", [
    ("libcurl", "velmora needs libcurl 7.61 or later, with its headers: "
                "install libcurl4-openssl-dev"),
    ("libcurl-7.61", "velmora needs libcurl 7.61 or later, with its headers: "
                     "install libcurl4-openssl-dev"),
    ("pkg-config", "velmora finds libcurl with pkg-config: install pkg-config"),
    ("c++", "velmora needs a C++17 compiler: install g++"),
])
def test_a_build_without_what_it_needs_names_the_package_to_install(tmp_path, missing, says):
    pkgconfig = tmp_path / "pkgconfig"
    pkgconfig.mkdir()
    if missing == "libcurl-7.61":
        system = pathlib.Path("/usr/lib/x86_64-linux-gnu/pkgconfig/libcurl.pc").read_text()
        (pkgconfig / "libcurl.pc").write_text(
            re.sub(r"(?m)^Version: .*$", "Version: 7.60.0", system))
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(pkgconfig))
    if missing == "pkg-config":
        env = dict(os.environ, PATH=path_without_pkg_config(tmp_path))
    elif missing == "c++":
        env.update(CXX="/nonexistent/c++")
    result = run(["/usr/bin/meson", "setup", tmp_path / "build", REPO],
                 env=env)
    assert result.returncode != 0
    assert "ERROR: Problem encountered: " + says in result.stdout, result.stdout[-3000:]


def test_import_with_another_build_of_libcurl_says_which_version_is_missing(tmp_path):
    """A libcurl.so.4 without OpenSSL's symbol versions, found first on LD_LIBRARY_PATH."""
    (tmp_path / "other.c").write_text("void curl_easy_init(void) {}\n")
    (tmp_path / "other.map").write_text("CURL_GNUTLS_3 { global: *; };\n")
    lib = tmp_path / "lib"
    lib.mkdir()
    result = run(["cc", "-shared", "-fPIC", "-Wl,-soname,libcurl.so.4",
                  f"-Wl,--version-script={tmp_path / 'other.map'}", "-o", lib / "libcurl.so.4",
                  tmp_path / "other.c"])
    assert result.returncode == 0, result.stderr
    result = run([sys.executable, "-c", "import velmora"],
                 env=child_env(LD_LIBRARY_PATH=str(lib)))
    assert result.returncode == 1
    assert re.search(r"ImportError: \S*/libcurl\.so\.4: version `CURL_OPENSSL_4' not found "
                     r"\(required by \S*/velmora\.abi3\.so\)\n$", result.stderr), result.stderr


EXAMPLES = doc_examples()
TYPED_EXAMPLE = example_with("_RizazazHref")


def mypy(venv, folder, source):
    (folder / "example.py").write_text(source)
    return run(["mypy", "--strict", "--no-incremental", "--python-executable", venv / "bin/python",
                "example.py"], cwd=folder)


@pytest.mark.parametrize("example", [source for _, _, source in EXAMPLES],
                         ids=[f"{page}-{number}" for page, number, _ in EXAMPLES])
def test_doc_examples_type_check_and_run(venv, nginx, tmp_path, user_env, example):
    source = example.replace("http://127.0.0.1:8080/", nginx.url("/")).replace(
        '"127.0.0.1", 8080)', f'"127.0.0.1", {nginx.port})')  # the URL check's allowed port
    if "create_rizazaz_href" in example:
        assert source != example, "every example that fetches fetches from the test server"
    result = mypy(venv, tmp_path, source)
    assert result.returncode == 0, result.stdout
    result = run([venv / "bin/python", "example.py"], cwd=tmp_path, env=user_env)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    if "perform_request" in example and "os.dup2" not in example:
        assert result.stdout.startswith(REPORT.decode())
    else:
        assert REPORT.decode() not in result.stdout


@pytest.mark.parametrize("change, complaint", [
    (('"HEAD")', 'method="HEAD")'), 'Unexpected keyword argument "method"'),
    (("perform_request(handle)", "perform_request(ch_capsule=handle)"),
     'Unexpected keyword argument "ch_capsule"'),
    (("href(url)", "href(url.encode())"), 'incompatible type "bytes"'),
    (("perform_request(handle)", "perform_request(object())"), 'incompatible type "object"'),
    (("cleanup_rizazaz_href(handle)", "cleanup_rizazaz_href(handle).x"), 'does not return a value'),
    (('"HEAD")', '"FETCH")'), 'incompatible type "Literal[\'FETCH\']"'),
], ids=["keyword-method", "keyword-handle", "bytes-url", "object-handle", "none-result",
        "unknown-method"])
def test_stub_catches_misuse_in_the_typed_example(venv, tmp_path, change, complaint):
    source = TYPED_EXAMPLE.replace(*change)
    assert source != TYPED_EXAMPLE
    result = mypy(venv, tmp_path, source)
    assert result.returncode == 1 and complaint in result.stdout, result.stdout


def test_stub_is_true_to_the_module(venv, tmp_path, user_env):
    result = run([venv / "bin/python", "-m", "mypy.stubtest", "velmora"], cwd=tmp_path,
                 env=user_env)
    assert result.returncode == 0, result.stdout + result.stderr


FETCH = REPO / "examples/fetch.py"


@pytest.mark.parametrize("args, status, stderr", [
    (["/hello.txt"], 0, ""),
    (["/hello.txt", "-X", "HEAD"], 0, ""),
    (["http://host.invalid/"], 1,
     f"fetch.py: http://host.invalid/: {curl_text('COULDNT_RESOLVE_HOST')}\n"
     "fetch.py: libcurl error 6: Could not resolve host: host.invalid\n"),
    (["/hello.txt", "-X", "get"], 2, "fetch.py: error: Unsupported method: 'get'"),
    ([], 2, "fetch.py: error: the following arguments are required: URL"),
    (["/hello.txt", "--bogus"], 2, "fetch.py: error: unrecognized arguments: --bogus"),
])
def test_example_tool(nginx, tmp_path, args, status, stderr):
    args = [nginx.url(a) if a.startswith("/") else a for a in args]
    result = run([sys.executable, FETCH, *args], cwd=tmp_path, text=True,
                 env=dict(os.environ, PYTHONPATH=str(REPO / "build")))
    assert result.returncode == status
    assert stderr in result.stderr
    if status == 1:
        assert result.stderr == stderr, "the error and its note, no traceback"
    if status == 0:
        assert result.stdout == REPORT.decode()
        expected = b"" if "HEAD" in args else b"hello\n"
        assert (tmp_path / "href.log").read_bytes() == expected


def test_example_tool_help(tmp_path):
    result = run([sys.executable, FETCH, "--help"], cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(REPO / "build")))
    assert result.returncode == 0
    assert result.stdout.startswith("usage: fetch.py [-h] [-X METHOD] [-s] URL")
    assert "no total" in result.stdout


# The example tool, run directly and through scripts/fetch (which hands a URL to it).
TOOLS = [[sys.executable, str(FETCH)], [str(REPO / "scripts/fetch")]]
TOOL_IDS = ["examples-fetch", "scripts-fetch"]


def silent_url(rogue):
    """A URL whose server takes the request and never answers; and a probe of its arrival."""
    key = uuid.uuid4().hex
    return rogue.url("/silent/" + key), lambda: hits(rogue, key) == 1


@pytest.mark.parametrize("tool", TOOLS, ids=TOOL_IDS)
def test_interrupted_tool_prints_one_line_and_dies_of_sigint(rogue, tmp_path, tool):
    url, arrived = silent_url(rogue)
    proc = subprocess.Popen([*tool, url], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env(), preexec_fn=restore_default_sigint)
    try:
        wait_for(arrived, "the request")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert (out, err) == ("", "fetch.py: interrupted\n")
    assert proc.returncode == -signal.SIGINT, "a shell sees status 130 and stops its loop"


@pytest.fixture
def terminal(tmp_path):
    """A shell in a real terminal (tmux): type(text), keys(*names), screen() -> its lines."""
    sock = f"velmora-{uuid.uuid4().hex[:12]}"
    tmux = ["tmux", "-L", sock, "-f", "/dev/null"]
    env = {k: v for k, v in child_env().items() if not k.startswith("TMUX")}
    subprocess.run([*tmux, "new-session", "-d", "-x", "200", "-y", "50", "-c", str(tmp_path),
                    "env PS1='$ ' bash --norc --noprofile"], check=True, env=env, timeout=30)

    class Terminal:
        @staticmethod
        def type(text):
            subprocess.run([*tmux, "send-keys", "-l", text], check=True, timeout=30)
            subprocess.run([*tmux, "send-keys", "Enter"], check=True, timeout=30)

        @staticmethod
        def keys(*names):
            subprocess.run([*tmux, "send-keys", *names], check=True, timeout=30)

        @staticmethod
        def screen():
            return subprocess.run([*tmux, "capture-pane", "-p"], check=True, timeout=30,
                                  capture_output=True, text=True).stdout.rstrip().splitlines()

        @staticmethod
        def resize(columns):
            subprocess.run([*tmux, "resize-window", "-x", str(columns)], check=True, timeout=30)

        @staticmethod
        def close():
            subprocess.run([*tmux, "kill-server"], check=True, timeout=30)
    yield Terminal
    subprocess.run([*tmux, "kill-server"], timeout=30)


# The meter's line: bytes so far, rate, elapsed time; or the time alone (a log that is no
# regular file). The bytes are shown as curl shows them: 1.5K, 29.4M.
METER = re.compile(r"^(?:(\d+(?:\.\d)?)([BKMGT])  \d+(?:\.\d)?[BKMGT]/s  )?(\d+\.\d) s$")


def meter_reading(screen):
    """(bytes, seconds) on the meter's line of the screen, or None; bytes None if not shown."""
    for line in screen:
        match = METER.match(line)
        if match:
            number, unit, seconds = match.groups()
            count = None if number is None else float(number) * 1024 ** "BKMGT".index(unit)
            return count, float(seconds)
    return None


@pytest.mark.parametrize("tool", TOOLS, ids=TOOL_IDS)
def test_ctrl_c_in_a_terminal(rogue, terminal, tool):
    url, arrived = silent_url(rogue)
    command = shlex.join([*tool, url])
    terminal.type(command + "; echo went on")
    wait_for(arrived, "the request")
    wait_for(lambda: meter_reading(terminal.screen()), "the meter")
    terminal.keys("C-c")
    # typed before the shell's prompt is back, the line would be echoed twice
    wait_for(lambda: [line for line in terminal.screen() if line][-1:] == ["$"], "the prompt")
    terminal.type("echo status=$?")
    wait_for(lambda: any(line.startswith("status=") for line in terminal.screen()), "the status")
    # bash adds an empty line after a command that died of SIGINT
    screen = [line for line in terminal.screen() if line]
    # the meter (and the echoed ^C on it) gives way to one line, no traceback; the shell
    # stops the rest of the line
    assert screen[screen.index("$ " + command + "; echo went on"):] == [
        "$ " + command + "; echo went on",
        "fetch.py: interrupted",
        "$ echo status=$?",
        "status=130",
        "$",
    ], "\n".join(screen)


@pytest.mark.parametrize("log", ["regular", "dev-null"])
def test_meter_in_a_terminal_grows_and_gives_way_to_the_report(rogue, terminal, tmp_path, log):
    if log == "dev-null":
        (tmp_path / "href.log").symlink_to("/dev/null")
    command = shlex.join([sys.executable, str(FETCH), paced_url(rogue, 96)]) + "; echo status=$?"
    terminal.type(command)
    wait_for(lambda: meter_reading(terminal.screen()), "the meter")
    first = meter_reading(terminal.screen())
    terminal.resize(24)  # narrower than the meter's line: it is cut, never wrapped
    time.sleep(1)
    narrow = [line for line in terminal.screen() if line]
    second = meter_reading(terminal.screen())
    assert second and second[1] > first[1], (first, second)
    if log == "regular":
        assert second[0] > first[0] > 0, "the count grows"
    else:
        assert first[0] is None, "a log that is no regular file has no size to show"
    assert len(narrow[-1]) <= 23
    terminal.resize(200)
    wait_for(lambda: "status=0" in terminal.screen(), "the end")
    screen = [line for line in terminal.screen() if line]
    assert screen[-5:] == [*REPORT.decode().splitlines(), "status=0", "$"], "\n".join(screen)
    assert not any(meter_reading([line]) for line in screen), "no meter line is left"
    if log == "regular":
        assert is_paced_body(tmp_path / "href.log", 96)


def test_silent_draws_no_meter(rogue, terminal, tmp_path):
    command = shlex.join([sys.executable, str(FETCH), "-s", paced_url(rogue, 48)])
    terminal.type(command + "; echo status=$?")
    time.sleep(1)
    assert [line for line in terminal.screen() if line] == ["$ " + command + "; echo status=$?"]
    wait_for(lambda: "status=0" in terminal.screen(), "the end")
    assert is_paced_body(tmp_path / "href.log", 48)


def test_no_meter_when_stderr_is_not_a_terminal(rogue, tmp_path):
    result = run([sys.executable, FETCH, paced_url(rogue, 48)], cwd=tmp_path,
                 env=child_env(), text=False)
    assert result.returncode == 0
    assert result.stderr == b"", "a log file gets no carriage-return noise"
    assert result.stdout == REPORT
    assert is_paced_body(tmp_path / "href.log", 48)


def process_fetching(url):
    """The pid of the process whose command line holds `url`, or None."""
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and url.encode() in (entry / "cmdline").read_bytes():
                return int(entry.name)
        except OSError:
            continue
    return None


@pytest.mark.parametrize("sighup", ["default", "ignored"])
def test_terminal_closed_mid_meter(rogue, terminal, tmp_path, sighup):
    """SIGHUP ends the tool; when it is ignored, the meter stops and the transfer goes on."""
    url = paced_url(rogue, 64)
    trap = "trap '' HUP; " if sighup == "ignored" else ""
    terminal.type(trap + shlex.join([sys.executable, str(FETCH), url]) + "; echo $? >status")
    wait_for(lambda: meter_reading(terminal.screen()), "the meter")
    pid = process_fetching(url)
    terminal.close()
    wait_for(lambda: process_fetching(url) != pid, "the tool's end", seconds=DEADLINE)
    if sighup == "default":
        assert not (tmp_path / "status").exists(), "the shell died with its terminal"
    else:
        wait_for(lambda: (tmp_path / "status").exists(), "the status", seconds=DEADLINE)
        assert (tmp_path / "status").read_text() == "0\n"
        assert is_paced_body(tmp_path / "href.log", 64)


# The tool's main(), run in-process with stderr a terminal (the meter on), on each way out:
# afterwards no timer is armed and SIGALRM has its handler back.
ENDINGS = """
import os, pty, runpy, signal, sys
primary, secondary = pty.openpty()
os.dup2(secondary, 2)
fetch = runpy.run_path(sys.argv[1])
try:
    status = fetch["main"](sys.argv[2:])
except (SystemExit, KeyboardInterrupt) as exc:
    status = repr(exc)
print(status, signal.getitimer(signal.ITIMER_REAL),
      signal.getsignal(signal.SIGALRM) == signal.SIG_DFL)
"""


@pytest.mark.parametrize("args, status", [
    (["/hello.txt"], "0"),
    (["http://127.0.0.1:1/"], "1"),
    (["/hello.txt", "-X", "get"], "SystemExit(2)"),
    (["stream", "-X", "GET"], "KeyboardInterrupt()"),
], ids=["success", "failure", "bad-argument", "ctrl-c"])
def test_meter_leaves_no_timer_armed(nginx, rogue, tmp_path, args, status):
    if args[0] == "stream":
        args[0] = rogue.url("/stream/" + uuid.uuid4().hex)
    args = [nginx.url(a) if a.startswith("/") else a for a in args]
    code = ENDINGS
    if args[0].startswith(rogue.url("/stream")):  # Ctrl-C half a second in
        code = code.replace("try:", "import subprocess\nsignal.signal(signal.SIGINT, "
                            "signal.default_int_handler)\nsubprocess.Popen(['sh', '-c', "
                            "f'sleep 0.5; kill -INT {os.getpid()}'])\ntry:")
    result = run([sys.executable, "-c", code, FETCH, *args], cwd=tmp_path, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == status + " (0.0, 0.0) True", result.stdout


def test_the_readme_session_is_what_scripts_fetch_shows(tmp_path):
    session = re.search(r"```console\n(.*?)```", (REPO / "README.md").read_text(), re.S)[1]
    shown, log = re.fullmatch(r"\$ scripts/fetch\n(.*)\$ cat href\.log\n(.*)", session,
                              re.S).groups()
    result = run([REPO / "scripts/fetch"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown
    assert (tmp_path / "href.log").read_text() == log


@pytest.mark.parametrize("args, body", [
    ([], b"Hello from velmora."),
    (["-X", "HEAD"], b""),
    (["-X", "GET"], b"Hello from velmora."),
    (["/hello.txt", "-X", "HEAD"], b""),
    (["--request", "GET", "/hello.txt"], b"hello\n"),
])
def test_fetch_script_with_and_without_a_url(nginx, tmp_path, args, body):
    args = [nginx.url(a) if a.startswith("/") else a for a in args]
    result = run([REPO / "scripts/fetch", *args], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == REPORT.decode()
    log = (tmp_path / "href.log").read_bytes()
    assert body in log and (log == b"") == (body == b"")
