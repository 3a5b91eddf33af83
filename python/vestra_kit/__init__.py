"""Finds devices on an IPv4 LAN through the Vestra_kit shared library (ctypes).

    import vestra_kit

    for device in vestra_kit.search():              # broadcast, waits 2 seconds
        print(device["ip"], device.get("name"))

    vestra_kit.search(["192.168.1.10", "192.168.1.11"], timeout=5)

    for device in vestra_kit.devices(timeout=10):   # each device as it answers
        print(device)

    async for device in vestra_kit.browse(timeout=3):   # the same in asyncio
        print(device)

    vestra_kit.search_async(None, print)            # returns at once; print runs
                                                    # on a library thread per device

The library is the file named by the environment variable VESTRA_KIT_LIBRARY
when it is set; otherwise one beside this package (in its folder, the folder
above, or the Windows ZIP's bin folder), otherwise the one the system's loader
finds (libVestra_kit.so.1 on Linux, Vestra_kit.dll on Windows). It is loaded at
the first search.

The library's per-datagram trace lines are off unless VESTRA_KIT_TRACE says
otherwise (stdout or stderr), so the program's own output stays clean.
"""

import asyncio
import atexit
import ctypes
import json
import math
import os
import queue
import sys
import threading
import time
from typing import Any, AsyncIterator, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union

__version__ = "1.0.0"

__all__ = [
    "search", "devices", "browse", "search_async", "Search", "SearchError", "LibraryNotFoundError",
    "OK", "INVALID_PARAM", "TIMEOUT", "JSON_EXCEPTION", "__version__",
]

# The result codes a search produces.
OK = 0
INVALID_PARAM = 3
TIMEOUT = 4
JSON_EXCEPTION = 16

# A device's description: its JSON object, or the raw text of an answer that is not JSON.
Description = Union[Dict[str, Any], str]
# One address text, several, or None (and empty) for a broadcast.
Addresses = Union[None, str, Iterable[str]]

_LIBRARY_NAME = "Vestra_kit.dll" if sys.platform == "win32" else "libVestra_kit.so.1"
_TRACE_OFF = 0


class SearchError(Exception):
    """The library refused a search; code and text are the library's."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__("%s (code %d)" % (text, code))
        self.code = code
        self.text = text


class LibraryNotFoundError(OSError):
    """The Vestra_kit library could not be loaded; the message lists every place tried."""


class _SearchResult(ctypes.Structure):
    # data stays a raw pointer: ctypes would otherwise copy the text and lose
    # the address that must be released.
    _fields_ = [("code", ctypes.c_int32), ("data", ctypes.c_void_p)]


_Callback = ctypes.CFUNCTYPE(None, ctypes.c_uint16, ctypes.c_char_p)


def _candidates() -> List[Tuple[str, str]]:
    """Where the library may be, in order, as (how it was found, what to load)."""
    configured = os.environ.get("VESTRA_KIT_LIBRARY")
    if configured:
        # Named explicitly: nothing else is tried.
        return [("VESTRA_KIT_LIBRARY", configured)]
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(here, _LIBRARY_NAME), os.path.join(os.path.dirname(here), _LIBRARY_NAME),
              # The Windows ZIP: python/vestra_kit/ and bin/Vestra_kit.dll.
              os.path.join(os.path.dirname(os.path.dirname(here)), "bin", _LIBRARY_NAME)]
    return [("beside the package", path) for path in beside] + [("the system's loader", _LIBRARY_NAME)]


def _load(candidates: List[Tuple[str, str]]) -> ctypes.CDLL:
    failures = []
    for how, path in candidates:
        if os.path.isabs(path) and not os.path.exists(path):
            failures.append("%s: %s (no such file)" % (how, path))
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            failures.append("%s: %s (%s)" % (how, path, error))
    raise LibraryNotFoundError(
        "cannot load the Vestra_kit library; tried\n  " + "\n  ".join(failures) +
        "\nInstall it (Debian: libvestra-kit1) or set VESTRA_KIT_LIBRARY to its path.")


def _declare(lib: ctypes.CDLL) -> None:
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


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            lib = _load(_candidates())
            _declare(lib)
            if "VESTRA_KIT_TRACE" not in os.environ:
                lib.setTraceOutput(_TRACE_OFF)
            atexit.register(_shut_down_at_exit, lib)
            _lib = lib
        return _lib


# How long the interpreter's exit waits for the library's threads to end.
_SHUTDOWN_AT_EXIT_SECONDS = 1.0


def _shut_down_at_exit(lib: ctypes.CDLL) -> None:
    # Ends the library's threads while the interpreter can still take their
    # calls, but waits only so long: a callback blocked on the main thread,
    # which is exiting, would hold the shutdown up for good. The library's own
    # exit then leaves such a callback to the end of the process.
    try:
        ending = threading.Thread(target=lib.searchDeviceShutdown, daemon=True)
        ending.start()
    except RuntimeError:  # an interpreter that starts no thread at exit
        return
    ending.join(_SHUTDOWN_AT_EXIT_SECONDS)


def library_path() -> str:
    """The file of the library in use, loading it when needed."""
    return _library()._name


def _free(pointer: Optional[int]) -> None:
    # Released by the library, with the C runtime that allocated it.
    _library().releaseSearchResult(pointer)


# The library may call an async callback for as long as the process lives (a
# broadcast stays registered until the next one), so none is ever released.
_live_callbacks: List[Any] = []
_live_callbacks_lock = threading.Lock()


def _request(addresses: Addresses) -> bytes:
    if addresses is None:
        return b""
    if isinstance(addresses, str):
        addresses = [addresses]
    return json.dumps(list(addresses)).encode("utf-8")


def _decode(text: str) -> Description:
    try:
        return json.loads(text)
    except ValueError:
        return text


def _check_timeout(timeout: float) -> float:
    if not isinstance(timeout, (int, float)) or not math.isfinite(timeout) or timeout <= 0:
        raise ValueError("timeout must be a number of seconds above 0, got %r" % (timeout,))
    return float(timeout)


def search_async(addresses: Addresses, callback: Callable[[Description], None]) -> None:
    """Starts a search and returns at once. callback(description) runs on one
    of the library's threads for each distinct answer as it arrives: a dict,
    or the raw text when a device answered with something that is not JSON.
    It must return promptly and must not start a search itself. There is no
    end-of-search call. Raises SearchError, without calling callback, for a
    malformed address list."""
    errors = []

    def forward(code: int, data: bytes) -> None:
        text = data.decode("utf-8", "replace")
        if code == OK:
            callback(_decode(text))
        else:
            errors.append((code, text))  # arrives before searchDeviceAsync returns

    c_callback = _Callback(forward)
    with _live_callbacks_lock:
        _live_callbacks.append(c_callback)
    _library().searchDeviceAsync(_request(addresses), c_callback)
    if errors:
        with _live_callbacks_lock:
            _live_callbacks.remove(c_callback)  # a refused request registers nothing
        raise SearchError(*errors[0])


class Search:
    """A search whose devices are read as they answer, until the timeout or
    stop(). Iterate over it; as a context manager it stops when the block ends.
    Raises SearchError on creation for a malformed address list."""

    _STOP = object()

    def __init__(self, addresses: Addresses = None, timeout: float = 2.0) -> None:
        self._deadline = time.monotonic() + _check_timeout(timeout)
        self._arrived: "queue.Queue[Any]" = queue.Queue()
        self._stopped = threading.Event()
        search_async(addresses, self._deliver)

    def _deliver(self, description: Description) -> None:
        if not self._stopped.is_set():
            self._arrived.put(description)

    def stop(self) -> None:
        """Ends the search for Python: the iteration ends, later answers are dropped."""
        self._stopped.set()
        self._arrived.put(self._STOP)

    def __iter__(self) -> Iterator[Description]:
        return self

    def __next__(self) -> Description:
        left = self._deadline - time.monotonic()
        if self._stopped.is_set() or left <= 0:
            raise StopIteration
        try:
            item = self._arrived.get(timeout=left)
        except queue.Empty:
            raise StopIteration from None
        if item is self._STOP or self._stopped.is_set():
            raise StopIteration
        return item

    def __enter__(self) -> "Search":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()


def devices(addresses: Addresses = None, timeout: float = 2.0) -> Search:
    """Each device's description as it answers, for timeout seconds (see Search)."""
    return Search(addresses, timeout)


def search(addresses: Addresses = None, timeout: Optional[float] = None) -> List[Description]:
    """Queries each address (an iterable of IPv4 texts, or one text), or
    broadcasts when addresses is None or empty, and returns the device
    descriptions that arrived: dicts, each with its "ip". No answer gives [].
    Without a timeout the library's own wait of exactly 2 seconds is used and
    answers that are not JSON are left out; with one, the search waits that
    many seconds and keeps every answer in arrival order. Raises SearchError
    for a malformed address list (nothing is sent then)."""
    if timeout is not None:
        with devices(addresses, timeout) as found:
            return list(found)
    result = _library().searchDevice(_request(addresses))
    try:
        text = ctypes.string_at(result.data).decode("utf-8", "replace") if result.data else ""
    finally:
        _free(result.data)
    if result.code == TIMEOUT:
        return []
    if result.code != OK:
        raise SearchError(result.code, text)
    return json.loads(text)


async def browse(addresses: Addresses = None, timeout: float = 2.0) -> AsyncIterator[Description]:
    """The asyncio form of devices(): async for device in browse(...). Leaving
    the loop early stops the search for Python."""
    loop = asyncio.get_running_loop()
    arrived: "asyncio.Queue[Description]" = asyncio.Queue()
    finished = threading.Event()

    def deliver(description: Description) -> None:
        if finished.is_set():
            return
        try:
            loop.call_soon_threadsafe(arrived.put_nowait, description)
        except RuntimeError:
            pass  # the event loop has closed meanwhile

    deadline = loop.time() + _check_timeout(timeout)
    search_async(addresses, deliver)
    try:
        while True:
            left = deadline - loop.time()
            if left <= 0:
                return
            try:
                yield await asyncio.wait_for(arrived.get(), left)
            except asyncio.TimeoutError:
                return
    finally:
        finished.set()
