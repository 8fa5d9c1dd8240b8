"""Choosing the request method: the seven names, refused names, and the last choice winning;
and what no request ever sends: the script's stdin, whatever the method or protocol."""
import base64
import json

import pytest

from conftest import FETCH, REPORT, USER_STDIO
from loopback.launch import start_tcp_recorder

# Also run on the other Debian releases (scripts/test-systems).
pytestmark = pytest.mark.systems

METHODS = ["GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS", "PATCH"]


@pytest.mark.parametrize("method", METHODS)
def test_each_method_reaches_the_server_as_itself(velmora, echo, method):
    assert velmora.set_http_method(echo.handle, method) is None
    request = echo.perform()
    assert request["method"] == method
    assert request["body"] == b""
    assert "transfer-encoding" not in request["headers"]
    assert request["headers"].get("content-length") == ("0" if method == "POST" else None)


def test_head_leaves_an_empty_log_and_still_reports(velmora, echo, workdir, c_stdout):
    (workdir / "href.log").write_bytes(b"earlier body")
    velmora.set_http_method(echo.handle, "HEAD")
    assert echo.perform()["method"] == "HEAD"
    assert (workdir / "href.log").read_bytes() == b""
    assert c_stdout() == REPORT


REFUSED_BY_MODULE = ["get", "Get", "gET", " GET", "GET ", "GET\t", "\tPOST", "", "TRACE",
                     "CONNECT", "GETX", "GE", "DELETE\n", "ΗΕΑD", "PÜT", "𝐆𝐄𝐓"]


@pytest.mark.parametrize("name, error, message", [
    *[(name, ValueError, "^Unsupported method(\n|$)") for name in REFUSED_BY_MODULE],
    ("GET\0", ValueError, "embedded null character"),
    ("GET\udcff", UnicodeEncodeError, "surrogates not allowed"),
])
def test_refused_names_change_nothing(velmora, echo, name, error, message):
    velmora.set_http_method(echo.handle, "DELETE")
    with pytest.raises(error, match=message):
        velmora.set_http_method(echo.handle, name)
    assert echo.perform()["method"] == "DELETE"


def test_non_text_method_is_a_type_error(velmora, echo):
    for method in [b"GET", None, 1]:
        with pytest.raises(TypeError):
            velmora.set_http_method(echo.handle, method)
    assert echo.perform()["method"] == "GET"


@pytest.mark.parametrize("sequence", [
    ["DELETE", "GET"],
    ["HEAD", "PUT"],
    ["HEAD", "GET"],
    ["OPTIONS", "POST"],
    ["POST", "DELETE"],
    ["POST", "GET"],
    ["POST", "HEAD"],
    ["PUT", "HEAD"],
    ["PATCH", "HEAD", "DELETE"],
    ["HEAD", "POST", "PATCH", "GET"],
], ids="-".join)
def test_the_last_method_chosen_is_sent(velmora, echo, workdir, sequence):
    for method in sequence:
        velmora.set_http_method(echo.handle, method)
    request = echo.perform()
    last = sequence[-1]
    assert request["method"] == last
    assert request["body"] == b""
    assert request["headers"].get("content-length") == ("0" if last == "POST" else None)
    log = (workdir / "href.log").read_bytes()
    assert (log == b"") == (last == "HEAD")


# libcurl's default read source for any upload is the process's stdin; no transfer may read it.
SECRET = b"my-password\n"


@pytest.mark.parametrize("method", [None, *(m for m in METHODS if m != "HEAD")])
def test_no_method_reads_the_scripts_stdin(child, rogue, method):
    """The request carries the method chosen and no body (POST an empty one, announced as
    such), and the script's stdin stays whole for it."""
    result = child("""
        import sys, velmora
        h = velmora.create_rizazaz_href(sys.argv[1])
        if sys.argv[2] != "None":
            velmora.set_http_method(h, sys.argv[2])
        velmora.perform_request(h)
        velmora.cleanup_rizazaz_href(h)
        sys.stderr.write(str(len(sys.stdin.buffer.read())))
        """, argv=[rogue.url("/echo"), str(method)], input=SECRET * 5000, **USER_STDIO)
    assert result.returncode == 0, result.stderr
    assert int(result.stderr) == len(SECRET) * 5000
    echoed = (child.cwd / "href.log").read_bytes()
    assert b"my-password" not in echoed and base64.b64encode(SECRET) not in echoed
    report = json.loads(echoed)
    assert report["method"] == (method or "GET") and report["body"] == ""
    if method == "POST":
        headers = {k.lower(): v for k, v in report["headers"]}
        assert headers.get("content-length") == "0" and "transfer-encoding" not in headers
    assert result.stdout == REPORT


def test_telnet_sends_nothing_from_stdin_and_still_receives(child):
    with start_tcp_recorder() as recorder:
        result = child("""
            import sys
            fetch(sys.argv[1])
            print(sys.stdin.buffer.read().decode(), end="", file=sys.stderr)
            """, prelude=FETCH, argv=[f"telnet://127.0.0.1:{recorder.port}"],
            input=SECRET * 1000, **USER_STDIO)
        received = recorder.received()
    assert result.returncode == 0, result.stderr
    assert b"my-password" not in received
    assert result.stderr == SECRET * 1000, "stdin is left whole for the script"
    assert (child.cwd / "href.log").read_bytes() == b"greeting from the recorder\r\n"
    assert result.stdout == REPORT


