"""Type information for velmora: fetch one URL through libcurl into ./href.log."""

from typing import Literal, NewType

_RizazazHref = NewType("_RizazazHref", object)
"""The opaque handle that create_rizazaz_href makes (a capsule at run time).

A name for type checkers only: the module has no such attribute. Import it under
typing.TYPE_CHECKING, or name it in a string annotation.
"""

def create_rizazaz_href(url: str, /) -> _RizazazHref:
    """Create a new RizazazHref object.

    Any text makes a handle; a bad URL shows only when a transfer is performed.

    Raises:
        TypeError: url is not a str.
        ValueError: url holds a NUL character (UnicodeEncodeError when it cannot be UTF-8).
        MemoryError: "Failed to allocate memory" / "Failed to allocate memory for URL".
        RuntimeError: "Failed to initialize CURL".
    """

def set_http_method(
    ch_capsule: _RizazazHref,
    method: Literal["GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS", "PATCH"],
    /,
) -> None:
    """Set HTTP method for the handle's later transfers.

    method is one of GET, POST, DELETE, PUT, HEAD, OPTIONS, PATCH (exact case);
    the last successful call decides the method sent.

    Raises:
        TypeError: method is not a str.
        ValueError: "Unsupported method" (a note names the value and the seven
            names); the handle is not a handle (a note names what came), or
            "Handle has already been cleaned up".
        RuntimeError: libcurl's "Out of memory", with exc.curl_code 27 (the method in
            force is then unknown).

    Called during the handle's own transfer, the method is kept for its next transfer.
    """

def perform_request(ch_capsule: _RizazazHref, /) -> None:
    """Perform HTTP request: write the body to ./href.log and print the three-line report.

    Signal handlers run during the transfer; one that raises (KeyboardInterrupt for
    Ctrl-C, say) stops it, and its exception is raised here as it is. One transfer runs
    at a time in the process.

    Raises:
        RuntimeError: libcurl's text for a failed transfer (for example "Couldn't resolve
            host name"; libcurl's versions word it differently), with libcurl's error
            number as exc.curl_code (an int: 6 here, CURLE_COULDNT_RESOLVE_HOST), and
            exc.__notes__ holding the number and libcurl's account, e.g.
            "libcurl error 6: Could not resolve host: example.invalid".
            "Failed to open file for writing"; exc.__cause__ is the OSError, with the
            errno and the absolute path of href.log.
            "A transfer is already running on this thread": called from a signal handler
            or a finalizer during a transfer.
            "The transfer cannot go on in a process forked during it": in a child forked
            during the transfer, which returns into it.
            "The handle is held by a transfer that cannot end in this process": in such a
            child, given that transfer's handle.
        ValueError: the handle is not a handle, or "Handle has already been cleaned up".
    """

def cleanup_rizazaz_href(ch_capsule: _RizazazHref, /) -> None:
    """Clean up CURL resources: release the handle; later calls with it raise ValueError.

    Called during the handle's own transfer (from a signal handler or a finalizer), it
    releases the handle at once for the script, and its resources when the transfer ends.

    Raises:
        ValueError: the handle is not a handle, or "Handle has already been cleaned up".
    """
