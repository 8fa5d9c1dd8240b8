"""The module's Python surface and the shared object's exported symbols."""
import inspect
import pydoc
import subprocess

import pytest

from conftest import BUILD_DIR

FUNCTIONS = {
    "create_rizazaz_href": "Create a new RizazazHref object",
    "set_http_method": "Set HTTP method",
    "perform_request": "Perform HTTP request",
    "cleanup_rizazaz_href": "Clean up CURL resources",
}
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_holds_exactly_the_four_documented_functions(velmora):
    assert velmora.__doc__ is None
    assert set(vars(velmora)) - STANDARD_ATTRIBUTES == set(FUNCTIONS)
    for name, doc in FUNCTIONS.items():
        assert getattr(velmora, name).__doc__ == doc


@pytest.mark.parametrize("name, signature", [
    ("create_rizazaz_href", "(url, /)"),
    ("set_http_method", "(ch_capsule, method, /)"),
    ("perform_request", "(ch_capsule, /)"),
    ("cleanup_rizazaz_href", "(ch_capsule, /)"),
])
def test_signatures_show_positional_only_parameters(velmora, name, signature):
    function = getattr(velmora, name)
    assert str(inspect.signature(function)) == signature
    help_text = pydoc.render_doc(function, renderer=pydoc.plaintext).splitlines()
    assert help_text[2:4] == [name + signature, "    " + FUNCTIONS[name]]


def test_shared_object_exports_only_the_three_entry_points():
    (so,) = BUILD_DIR.glob("velmora*.so")
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)],
                         capture_output=True, text=True, check=True).stdout
    assert sorted(line.split()[-1] for line in out.splitlines()) == [
        "PyInit_velmora", "js_debugger", "js_scanner"]


@pytest.mark.parametrize("name, args, kwargs", [
    ("create_rizazaz_href", (), {"url": "http://127.0.0.1/"}),
    ("perform_request", (), {"ch_capsule": None}),
    ("cleanup_rizazaz_href", (), {"ch_capsule": None}),
    ("set_http_method", (None,), {"method": "GET"}),
])
def test_keyword_arguments_are_refused(velmora, name, kwargs, args):
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        getattr(velmora, name)(*args, **kwargs)


@pytest.mark.parametrize("name, args", [
    ("create_rizazaz_href", ()),
    ("create_rizazaz_href", ("http://a/", "http://b/")),
    ("create_rizazaz_href", (b"http://127.0.0.1/",)),
    ("create_rizazaz_href", (None,)),
    ("create_rizazaz_href", (80,)),
    ("perform_request", ()),
    ("perform_request", (1, 2)),
    ("cleanup_rizazaz_href", ()),
    ("set_http_method", (None,)),
    ("set_http_method", (None, b"GET")),
    ("set_http_method", (None, None)),
])
def test_wrong_arguments_fail_in_the_parser(velmora, name, args):
    with pytest.raises(TypeError):
        getattr(velmora, name)(*args)


@pytest.mark.parametrize("url, error", [
    ("http://127.0.0.1/\0evil", ValueError),
    ("http://127.0.0.1/\udc80", UnicodeEncodeError),
])
def test_text_that_cannot_be_a_c_string_is_refused(velmora, url, error):
    with pytest.raises(error):
        velmora.create_rizazaz_href(url)


def _other_capsule():
    """A capsule of another name: the C datetime API."""
    import _datetime
    return _datetime.datetime_CAPI


@pytest.mark.parametrize("name", ["perform_request", "cleanup_rizazaz_href", "set_http_method"])
@pytest.mark.parametrize("not_a_handle", [None, "RizazazHref", object(), _other_capsule()],
                         ids=["None", "str", "object", "other-capsule"])
def test_objects_that_are_not_handles_are_refused(velmora, workdir, name, not_a_handle):
    args = (not_a_handle, "GET") if name == "set_http_method" else (not_a_handle,)
    with pytest.raises(ValueError, match="PyCapsule_GetPointer called with"):
        getattr(velmora, name)(*args)
    assert not (workdir / "href.log").exists()
