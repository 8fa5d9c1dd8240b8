"""Type information for velmora: fetch one URL through libcurl into ./href.log."""

from typing import NewType

RizazazHref = NewType("RizazazHref", object)
"""An opaque handle made by create_rizazaz_href; exists only for type checkers."""

def create_rizazaz_href(url: str, /) -> RizazazHref:
    """Create a new RizazazHref object.

    Any text makes a handle; a bad URL shows only when a transfer is performed.

    Raises:
        TypeError: url is not a str.
        ValueError: url holds a NUL character (UnicodeEncodeError when it cannot be UTF-8).
        MemoryError: "Failed to allocate memory" / "Failed to allocate memory for URL".
        RuntimeError: "Failed to initialize CURL".
    """

def set_http_method(ch_capsule: RizazazHref, method: str, /) -> None:
    """Set HTTP method for the handle's later transfers.

    method is one of GET, POST, DELETE, PUT, HEAD, OPTIONS, PATCH (exact case);
    the last successful call decides the method sent.

    Raises:
        TypeError: method is not a str.
        ValueError: "Unsupported method"; the handle is not a handle, or
            "Handle has already been cleaned up".
    """

def perform_request(ch_capsule: RizazazHref, /) -> None:
    """Perform HTTP request: write the body to ./href.log and print the three-line report.

    Raises:
        RuntimeError: "Failed to open file for writing", or libcurl's text for a failed
            transfer (for example "Couldn't resolve host name").
        ValueError: the handle is not a handle, or "Handle has already been cleaned up".
    """

def cleanup_rizazaz_href(ch_capsule: RizazazHref, /) -> None:
    """Clean up CURL resources: release the handle; later calls with it raise ValueError.

    Raises:
        ValueError: the handle is not a handle, or "Handle has already been cleaned up".
    """
