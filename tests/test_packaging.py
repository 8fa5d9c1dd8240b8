"""The library as users get it: the wheel, an install in a venv, the type stub, the example tool."""
import email
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

from conftest import REPO, REPORT

pytestmark = pytest.mark.packaging


def run(cmd, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 600)
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(c) for c in cmd], **kwargs)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    result = run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", out, REPO])
    assert result.returncode == 0, result.stdout + result.stderr
    (whl,) = out.glob("velmora-*.whl")
    return whl


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh venv over Debian's packages, with velmora installed from the checkout by pip."""
    root = tmp_path_factory.mktemp("venv")
    assert run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", root]).returncode == 0
    result = run([root / "bin/pip", "install", "--no-index", "--no-build-isolation", REPO])
    assert result.returncode == 0, result.stdout + result.stderr
    return root


def test_wheel_holds_exactly_module_stub_and_metadata(wheel):
    names = sorted(zipfile.ZipFile(wheel).namelist())
    assert names == sorted([
        "velmora.cpython-311-x86_64-linux-gnu.so",
        "velmora-stubs/__init__.pyi",
        "velmora-1.0.0.dist-info/METADATA",
        "velmora-1.0.0.dist-info/WHEEL",
        "velmora-1.0.0.dist-info/RECORD",
    ])
    meta = email.message_from_bytes(zipfile.ZipFile(wheel).read("velmora-1.0.0.dist-info/METADATA"))
    assert meta["Name"] == "velmora" and meta["Version"] == "1.0.0"
    assert meta["Summary"] and meta["License"] == "MIT" and meta["Requires-Python"] == ">=3.11"
    assert "Typing :: Typed" in meta.get_all("Classifier")
    assert "scripts/test" in meta.get_payload(), "the README is the long description"


def test_installed_module_works_outside_the_checkout(venv, nginx, tmp_path):
    code = ("import pathlib, sys, velmora\n"
            "print(pathlib.Path(velmora.__file__).parent, file=sys.stderr)\n"
            "h = velmora.create_rizazaz_href(sys.argv[1])\n"
            "velmora.perform_request(h)\n"
            "velmora.cleanup_rizazaz_href(h)\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = run([venv / "bin/python", "-c", code, nginx.url("/hello.txt")],
                 cwd=tmp_path, env=env, text=False)
    assert result.returncode == 0, result.stderr
    site = pathlib.Path(result.stderr.decode().strip())
    assert site.is_relative_to(venv) and site.name == "site-packages"
    assert (site / "velmora-stubs/__init__.pyi").is_file()
    assert result.stdout == REPORT
    assert (tmp_path / "href.log").read_bytes() == b"hello\n"


TYPED_EXAMPLE = """\
import velmora

handle: velmora.RizazazHref = velmora.create_rizazaz_href("http://127.0.0.1/")
try:
    velmora.set_http_method(handle, "HEAD")
    velmora.perform_request(handle)
finally:
    velmora.cleanup_rizazaz_href(handle)
"""


@pytest.mark.parametrize("change, complaint", [
    (None, None),
    (('"HEAD")', 'method="HEAD")'), 'Unexpected keyword argument "method"'),
    (("perform_request(handle)", "perform_request(ch_capsule=handle)"),
     'Unexpected keyword argument "ch_capsule"'),
    (('href("http://127.0.0.1/")', 'href(b"http://127.0.0.1/")'), 'incompatible type "bytes"'),
    (("perform_request(handle)", "perform_request(object())"), 'incompatible type "object"'),
    (("cleanup_rizazaz_href(handle)", "cleanup_rizazaz_href(handle).x"), 'does not return a value'),
], ids=["typed", "keyword-method", "keyword-handle", "bytes-url", "object-handle", "none-result"])
def test_stub_types_the_example(venv, tmp_path, change, complaint):
    source = TYPED_EXAMPLE if change is None else TYPED_EXAMPLE.replace(*change)
    assert source != TYPED_EXAMPLE or change is None
    (tmp_path / "example.py").write_text(source)
    result = run(["mypy", "--strict", "--no-incremental", "--python-executable", venv / "bin/python",
                  "example.py"], cwd=tmp_path)
    if complaint is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1 and complaint in result.stdout, result.stdout


FETCH = REPO / "examples/fetch.py"


@pytest.mark.parametrize("args, status, stderr", [
    (["/hello.txt"], 0, ""),
    (["/hello.txt", "-X", "HEAD"], 0, ""),
    (["http://host.invalid/"], 1, "fetch.py: http://host.invalid/: Couldn't resolve host name\n"),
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
        assert result.stderr == stderr, "one line, no traceback"
    if status == 0:
        assert result.stdout == REPORT.decode()
        expected = b"" if "HEAD" in args else b"hello\n"
        assert (tmp_path / "href.log").read_bytes() == expected


def test_example_tool_help(tmp_path):
    result = run([sys.executable, FETCH, "--help"], cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(REPO / "build")))
    assert result.returncode == 0
    assert result.stdout.startswith("usage: fetch.py [-h] [-X METHOD] URL")
