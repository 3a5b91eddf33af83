"""Finds devices on an IPv4 LAN through the Vestra_kit shared library (ctypes).

    import vestra_kit

    for device in vestra_kit.search():              # broadcast, waits 2 seconds
        print(device["ip"], device.get("name"))

    vestra_kit.search(["192.168.1.10", "192.168.1.11"])   # these addresses only

    vestra_kit.search_async(None, print)            # returns at once; print runs
                                                    # on a library thread per device

The library is loaded from the path in the environment variable
VESTRA_KIT_LIBRARY when it is set, otherwise by name through the system's
loader (libVestra_kit.so on Linux, Vestra_kit.dll on Windows).
"""

import atexit
import ctypes
import ctypes.util
import json
import os
import sys
import threading

__all__ = ["search", "search_async", "SearchError", "OK", "INVALID_PARAM", "TIMEOUT", "JSON_EXCEPTION"]

# The result codes a search produces.
OK = 0
INVALID_PARAM = 3
TIMEOUT = 4
JSON_EXCEPTION = 16


class SearchError(Exception):
    """The library refused a search; code and text are the library's."""

    def __init__(self, code, text):
        super().__init__("%s (code %d)" % (text, code))
        self.code = code
        self.text = text


class _SearchResult(ctypes.Structure):
    # data stays a raw pointer: ctypes would otherwise copy the text and lose
    # the address that must be freed.
    _fields_ = [("code", ctypes.c_int32), ("data", ctypes.c_void_p)]


_Callback = ctypes.CFUNCTYPE(None, ctypes.c_uint16, ctypes.c_char_p)


def _load_library():
    path = os.environ.get("VESTRA_KIT_LIBRARY")
    if not path:
        name = "Vestra_kit.dll" if sys.platform == "win32" else "libVestra_kit.so"
        path = ctypes.util.find_library("Vestra_kit") or name
    lib = ctypes.CDLL(path)
    lib.searchDevice.argtypes = [ctypes.c_char_p]
    lib.searchDevice.restype = _SearchResult
    lib.searchDeviceAsync.argtypes = [ctypes.c_char_p, _Callback]
    lib.searchDeviceAsync.restype = None
    lib.releaseSearchResult.argtypes = [ctypes.c_void_p]
    lib.releaseSearchResult.restype = None
    lib.setTraceOutput.argtypes = [ctypes.c_int]
    lib.setTraceOutput.restype = None
    lib.searchDeviceShutdown.argtypes = []
    lib.searchDeviceShutdown.restype = None
    return lib


_lib = _load_library()
_free = _lib.releaseSearchResult  # frees with the runtime that allocated
# The library's per-datagram trace lines would mix into the program's own
# output; VESTRA_KIT_TRACE, when set, still chooses where they go.
if "VESTRA_KIT_TRACE" not in os.environ:
    _lib.setTraceOutput(0)
# Ends the library's threads while the interpreter can still take their calls.
atexit.register(_lib.searchDeviceShutdown)

# The library may call an async callback for as long as the process lives (a
# broadcast stays registered until the next one), so none is ever released.
_live_callbacks = []
_live_callbacks_lock = threading.Lock()


def _request(addresses):
    if addresses is None:
        return b""
    if isinstance(addresses, str):
        addresses = [addresses]
    return json.dumps(list(addresses)).encode("utf-8")


def _decode(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def search(addresses=None):
    """Queries each address (an iterable of IPv4 texts, or one text), or
    broadcasts when addresses is None or empty, waits 2 seconds and returns
    the device descriptions: a list of dicts, each with its "ip". No answer
    gives []. Raises SearchError for a malformed address list (nothing is
    sent then) or any other failure."""
    result = _lib.searchDevice(_request(addresses))
    try:
        text = ctypes.string_at(result.data).decode("utf-8", "replace") if result.data else ""
    finally:
        _free(result.data)
    if result.code == TIMEOUT:
        return []
    if result.code != OK:
        raise SearchError(result.code, text)
    return json.loads(text)


def search_async(addresses, callback):
    """Starts the same search and returns at once. callback(description) runs
    on one of the library's threads for each distinct answer as it arrives: a
    dict, or the raw text when a device answered with something that is not
    JSON. It must return promptly and must not start a search itself. There is
    no end-of-search call. Raises SearchError, without calling callback, for a
    malformed address list."""
    errors = []

    def forward(code, data):
        text = data.decode("utf-8", "replace")
        if code == OK:
            callback(_decode(text))
        else:
            errors.append((code, text))  # arrives before searchDeviceAsync returns

    c_callback = _Callback(forward)
    with _live_callbacks_lock:
        _live_callbacks.append(c_callback)
    _lib.searchDeviceAsync(_request(addresses), c_callback)
    if errors:
        with _live_callbacks_lock:
            _live_callbacks.remove(c_callback)  # a refused request registers nothing
        raise SearchError(*errors[0])
