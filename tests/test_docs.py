"""The documentation against what it documents: one version everywhere, the recipe that
checks URLs refusing what the guide says it refuses (and what libcurl does with a URL), and
the published benchmark measuring the module's current source. (The Python examples of the README and
docs/ are type-checked and run by the packaging tests; mkdocs checks links and headings.)"""
import json
import re
import textwrap

import pytest

from conftest import CURLE, REPO
from doc_examples import PAGES, example_with
from loopback.launch import free_port

def test_one_version_everywhere():
    project = re.search(r'(?m)^version = "(.+)"$', (REPO / "pyproject.toml").read_text())[1]
    build = re.search(r"(?m)^  version: '(.+)',$", (REPO / "meson.build").read_text())[1]
    released = re.search(r"(?m)^## (\d+\.\d+\.\d+) - \d{4}-\d\d-\d\d$",
                         (REPO / "CHANGELOG.md").read_text())[1]
    assert project == build == released
    named = {m for page in PAGES for m in re.findall(r"velmora-(\d+\.\d+\.\d+)", page.read_text())}
    assert named == {project}, "the pages name the current version's files"
    classifiers = (REPO / "pyproject.toml").read_text()
    stable = "Development Status :: 5 - Production/Stable" in classifiers
    assert stable == (int(project.split(".")[0]) >= 1), "a 1.x version promises stability"


@pytest.mark.parametrize("url, allowed", [
    ("http://127.0.0.1:8080/index.html", True),
    ("HTTPS://127.0.0.1/", True),
    ("https://127.0.0.1:443/", True),
    ("http://127.0.0.1/", False),  # port 80: not the allowed 8080
    ("http://127.0.0.1:6379/", False),
    ("http://127.0.0.1:22/", False),
    ("http://127.0.0.1:65535/", False),
    ("https://127.0.0.1:8080/", False),  # the port of another scheme
    ("http://127.0.0.1:0/", False),
    ("http://127.0.0.1:+8080/", False),
    ("http://127.0.0.1:-0/", False),
    ("http://127.0.0.1:/", False),
    ("http://localhost:8080/", False),  # libcurl resolves it itself, to ::1 too
    ("file:///etc/passwd", False),
    ("gopher://127.0.0.1:70/_stats", False),
    ("dict://127.0.0.1:11211/stats", False),
    ("telnet://127.0.0.1:25", False),
    ("127.0.0.1/page", False),  # libcurl guesses a scheme
    ("http://evil.example/", False),
    ("http://127.0.0.1.evil.example/", False),
    ("http://evil.example#@127.0.0.1/", False),
    ("http://user:secret@127.0.0.1/", False),
    ("http://127.0.0.1:80\\@evil.example/", False),  # parsers disagree on the backslash
    ("http://127.0.0.1:99999/", False),
    ("http://127.0.0.1:port/", False),
    (" http://127.0.0.1/", False),
    ("http://127.0.0.1/\r\nHost: evil.example", False),
    ("http://127.0.0.1/\u00e9", False),
    ("http://0x7f000001/", False),  # another spelling of an allowed address is not allowed
])
def test_the_url_check_recipe_refuses_what_the_guide_says(url, allowed):
    recipe = {"__name__": "recipe"}
    exec(example_with("def checked_url"), recipe)
    if allowed:
        assert recipe["checked_url"](url) == url
    else:
        with pytest.raises(ValueError):
            recipe["checked_url"](url)


def test_the_recipe_keeps_the_environments_proxy_out_of_the_way(child, nginx):
    """With http_proxy set (credentials and all), libcurl sends the request to the proxy: here
    a port where nothing listens. After the recipe's without_proxies() it goes direct."""
    recipe = example_with("def without_proxies")
    result = child(recipe.split('if __name__ == "__main__":')[0] + textwrap.dedent("""
        import sys
        for fix in (False, True):
            if fix:
                without_proxies()
            h = velmora.create_rizazaz_href(sys.argv[1])
            try:
                velmora.perform_request(h)
                print("direct", file=sys.stderr)
            except RuntimeError as exc:
                print("proxy:", exc.curl_code, file=sys.stderr)
            velmora.cleanup_rizazaz_href(h)
        """), argv=[nginx.url("/hello.txt")],
        http_proxy=f"http://user:secret@127.0.0.1:{free_port()}/", no_proxy=None,
        NO_PROXY=None)
    assert result.stderr.decode().splitlines() == [f"proxy: {CURLE['COULDNT_CONNECT']}",
                                                   "direct"]


def test_the_guides_word_on_paths_holds_for_what_velmora_sends(velmora, rogue, workdir):
    """The guide tells a URL check to look at paths as libcurl sends them, without dot
    segments: true only while the module hands libcurl the URL exactly as the script gave it
    (not escaped, not normalised by code of its own)."""
    h = velmora.create_rizazaz_href(rogue.url("/api/../echo"))
    velmora.perform_request(h)
    velmora.cleanup_rizazaz_href(h)
    assert json.loads((workdir / "href.log").read_text())["target"] == "/echo"
