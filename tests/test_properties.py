"""Arbitrary text for URLs and method names: every call succeeds or raises what is documented."""
import itertools

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

METHODS = ["GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS", "PATCH"]

# any code point, lone surrogates and NUL included
any_text = st.text(st.characters(blacklist_categories=()))
long_text = st.builds(lambda s, n: s * n, any_text.filter(bool), st.integers(1000, 50_000))
case_variants = st.sampled_from(METHODS).flatmap(
    lambda name: st.tuples(*[st.sampled_from(sorted({c.lower(), c.upper()})) for c in name])
).map("".join)
method_names = st.one_of(st.sampled_from(METHODS), case_variants, any_text,
                         st.sampled_from(METHODS).map(lambda m: m + "\0"))

SETTINGS = settings(max_examples=300, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])


def has_surrogate(text):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)


def parser_error(text):
    """What the "s" conversion raises for this text, or None when it accepts it."""
    if has_surrogate(text):
        return UnicodeEncodeError
    if "\0" in text:
        return ValueError
    return None


@SETTINGS
@given(url=st.one_of(any_text, long_text))
def test_create_accepts_any_c_string(velmora, url):
    expected = parser_error(url)
    try:
        h = velmora.create_rizazaz_href(url)
    except ValueError as e:
        assert type(e) is expected
    else:
        assert expected is None
        velmora.cleanup_rizazaz_href(h)


@SETTINGS
@given(names=st.lists(method_names, max_size=8))
def test_refused_names_never_change_the_method(velmora, echo, names):
    in_force = "GET"
    velmora.set_http_method(echo.handle, "GET")
    for name in names:
        try:
            velmora.set_http_method(echo.handle, name)
        except ValueError as e:
            assert name not in METHODS
            error = parser_error(name)
            if error is None:
                assert str(e) == "Unsupported method"
            else:
                assert type(e) is error
        else:
            assert name in METHODS
            in_force = name
    assert echo.perform()["method"] == in_force


def test_every_other_case_of_a_name_is_refused(velmora):
    """All 2**len - 1 other spellings of each name: a comparison that ignored case, or only
    some letters' case, would let one through."""
    h = velmora.create_rizazaz_href("http://127.0.0.1/")
    variants = {"".join(chars)
                for name in METHODS
                for chars in itertools.product(*[(c.lower(), c.upper()) for c in name])}
    for variant in sorted(variants - set(METHODS)):
        with pytest.raises(ValueError, match="^Unsupported method(\n|$)"):
            velmora.set_http_method(h, variant)
    velmora.cleanup_rizazaz_href(h)
