"""Finds devices on an IPv4 LAN through the Vestra_kit shared library (ctypes).

    import asyncio
    import vestra_kit

    for description in vestra_kit.search():         # broadcast, waits 2 seconds
        print(description)

    vestra_kit.search(["192.168.1.10", "192.168.1.11"], timeout=5)

    for device in vestra_kit.find(timeout=3, queries=6, interface="eth0"):
        print(device.address, device.description.get("name"), device.text)

    with vestra_kit.find(timeout=60) as found:     # stop() or the block's end cancels it
        first = next(found, None)

    for change in vestra_kit.watch(every=5, misses=3):   # runs until the loop is left
        print(change.kind, change.device.address)

    async def main() -> None:
        async for device in vestra_kit.find_async(timeout=3):
            print(device.address)
        async for change in vestra_kit.watch_async(every=5):
            print(change.kind, change.device.address)

    asyncio.run(main())

    vestra_kit.search_async(None, print)            # returns at once; print runs
                                                    # on a library thread per device

Every search is a search of its own in the library: searches that overlap each
get every device, and stopping one (stop(), leaving its loop or with block,
Ctrl-C) cancels it in the library at once. devices() and browse() give the
same searches as plain descriptions (a dict, or the text of an answer that is
not JSON), as earlier versions of this package did.

The library is the file named by the environment variable VESTRA_KIT_LIBRARY
when it is set; otherwise one beside this package (in its folder, the folder
above, or the Windows ZIP's bin folder), otherwise the one the system's loader
finds (libVestra_kit.so.1 on Linux, Vestra_kit.dll on Windows). It is loaded at
the first search; it must have the vestraSearch functions (version 1.1 or later).

The library's per-datagram trace lines are off unless VESTRA_KIT_TRACE says
otherwise (stdout or stderr), so the program's own output stays clean.
"""

import asyncio
import atexit
import ctypes
import itertools
import json
import math
import os
import queue
import sys
import threading
import time
from dataclasses import dataclass
from typing import (Any, AsyncGenerator, AsyncIterator, Callable, Dict, Generic, Iterable, Iterator, List, Literal,
                    Optional, Set, Tuple, TypeVar, Union)

__version__ = "1.1.0"

__all__ = [
    "search", "devices", "browse", "search_async", "find", "find_async", "watch", "watch_async",
    "Search", "DeviceSearch", "Device", "Change", "SearchError", "LibraryNotFoundError",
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


class _VestraDevice(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("description", ctypes.c_char_p), ("ip", ctypes.c_char_p)]


class _VestraSearchEnd(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("reason", ctypes.c_int32), ("code", ctypes.c_int32),
                ("text", ctypes.c_char_p), ("delivered", ctypes.c_uint32)]


_DeviceCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_VestraDevice))
_EndCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_VestraSearchEnd))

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
    for name, restype, argtypes in [
            ("setTraceOutput", None, [ctypes.c_int]),
            ("searchDeviceShutdown", None, []),
            ("releaseSearchResult", None, [ctypes.c_void_p]),
            ("vestraSearchNew", ctypes.c_void_p, [ctypes.c_char_p]),
            ("vestraSearchSetTimeout", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32]),
            ("vestraSearchSetRepeats", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]),
            ("vestraSearchSetInterface", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
            ("vestraSearchSetCallbacks", ctypes.c_int32,
             [ctypes.c_void_p, _DeviceCallback, _EndCallback, ctypes.c_void_p]),
            ("vestraSearchStart", ctypes.c_int32, [ctypes.c_void_p]),
            ("vestraSearchRun", _SearchResult, [ctypes.c_void_p]),
            ("vestraSearchCancel", ctypes.c_int32, [ctypes.c_void_p]),
            ("vestraSearchFree", None, [ctypes.c_void_p])]:
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes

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


def _request(addresses: Addresses) -> bytes:
    if addresses is None:
        return b""
    if isinstance(addresses, str):
        addresses = [addresses]
    return json.dumps(list(addresses)).encode("utf-8")


def _decode(text: str) -> Description:
    try:
        decoded: Description = json.loads(text)
        return decoded
    except ValueError:
        return text


@dataclass(frozen=True)
class Device:
    """One device's answer: the address it came from and its description, the
    JSON object (with "ip"); when the body is not a JSON object, description is
    empty and text holds the body as it came."""

    address: str
    description: Dict[str, Any]
    text: Optional[str] = None

    @classmethod
    def _of_answer(cls, address: str, body: str) -> "Device":
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        if isinstance(parsed, dict):
            return cls(address, parsed)
        return cls(address, {}, body)

    def _plain(self) -> Description:
        """The form devices(), browse() and search_async() give."""
        return self.description if self.text is None else _decode(self.text)


def _check_seconds(name: str, seconds: float) -> float:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not math.isfinite(seconds) \
            or seconds <= 0:
        raise ValueError("%s must be a number of seconds above 0, got %r" % (name, seconds))
    return float(seconds)


def _check_timeout(timeout: float) -> float:
    return _check_seconds("timeout", timeout)


def _milliseconds(seconds: float) -> int:
    # At least 1 ms; beyond 32 bits the library's own range check refuses it.
    return min(max(1, round(seconds * 1000)), 0xFFFFFFFF)


@dataclass(frozen=True)
class _Settings:
    """A search's options; the defaults are the library's."""

    timeout: float = 2.0
    queries: int = 4
    spacing: float = 0.2
    interface: Optional[str] = None

    def apply(self, lib: ctypes.CDLL, handle: int) -> None:
        _check_timeout(self.timeout)
        _check_seconds("spacing", self.spacing)
        if isinstance(self.queries, bool) or not isinstance(self.queries, int) or self.queries < 1:
            raise ValueError("queries must be a whole number above 0, got %r" % (self.queries,))
        for name, code in [
                ("timeout", lib.vestraSearchSetTimeout(handle, _milliseconds(self.timeout))),
                ("queries or spacing", lib.vestraSearchSetRepeats(handle, min(self.queries, 0xFFFFFFFF),
                                                                  _milliseconds(self.spacing))),
                ("interface", lib.vestraSearchSetInterface(handle, (self.interface or "").encode("utf-8")))]:
            if code != OK:
                raise ValueError("%s out of the library's range: %r" % (name, self))


@dataclass(frozen=True)
class _End:
    reason: int
    code: int
    text: str


# The library's searches that have not ended, by the key their callbacks carry.
# A search leaves it at its end call, so nothing stays once a search is over.
_running: Dict[int, "_LibrarySearch"] = {}
_keys = itertools.count(1)


def _device_came(key: int, device: Any) -> None:
    search = _running.get(key)
    if search is not None:
        answer = device[0]
        search.deliver(Device._of_answer(answer.ip.decode("ascii"), answer.description.decode("utf-8", "replace")))


def _search_ended(key: int, end: Any) -> None:
    search = _running.pop(key, None)
    if search is not None:
        search.finish(_End(end[0].reason, end[0].code, (end[0].text or b"").decode("utf-8", "replace")))


# Shared by every search and alive as long as the module: the library may hold
# their addresses until a search's end call. The key tells the searches apart.
_ON_DEVICE = _DeviceCallback(_device_came)
_ON_END = _EndCallback(_search_ended)

# How long a start failure waits for the library's end call that carries its text.
_START_FAILURE_WAIT_SECONDS = 5.0
# End reasons of a search that failed to start: vestraSearchStart reports them too.
_END_REQUEST_ERROR = 5
_END_NO_SOCKET = 6


class _LibrarySearch:
    """One started vestraSearch. deliver(device) and finish(end) run on library
    threads (finish on the calling thread when close() ends the search). A
    detached search frees its handle itself when it ends; otherwise close()
    does, which also cancels it."""

    def __init__(self, addresses: Addresses, settings: _Settings, deliver: Callable[[Device], None],
                 finish: Callable[[_End], None], detached: bool = False) -> None:
        self.deliver = deliver
        self._finish = finish
        self._detached = detached
        self._ended = threading.Event()
        self._end: Optional[_End] = None
        self._handle_lock = threading.Lock()
        lib = _library()
        self._handle: Optional[int] = lib.vestraSearchNew(_request(addresses))
        if not self._handle:
            raise MemoryError("the library could not make a search")
        try:
            settings.apply(lib, self._handle)
        except BaseException:
            self.close()
            raise
        key = next(_keys)
        _running[key] = self
        lib.vestraSearchSetCallbacks(self._handle, _ON_DEVICE, _ON_END, key)
        if lib.vestraSearchStart(self._handle) != OK:
            self._raise_start_failure()

    def _raise_start_failure(self) -> None:
        self._ended.wait(_START_FAILURE_WAIT_SECONDS)
        end = self._end
        self.close()
        if end is None:
            raise SearchError(-1, "the search did not start")
        raise SearchError(end.code, end.text)

    def finish(self, end: _End) -> None:
        self._end = end
        self._ended.set()
        self._finish(end)
        if self._detached and end.reason not in (_END_REQUEST_ERROR, _END_NO_SOCKET):
            self.close()  # the library frees it as this end call returns; a failed start frees it itself

    def close(self) -> None:
        """Cancels the search if it runs (its end call has come when this
        returns) and frees it; later calls do nothing."""
        with self._handle_lock:
            handle, self._handle = self._handle, None
        if handle:
            _library().vestraSearchFree(handle)


# How long a waiting thread sleeps between looks: Ctrl-C and stop() take
# effect within this.
_POLL_SECONDS = 0.1

_END_OF_SEARCH = object()
T = TypeVar("T")


class _Iteration(Generic[T]):
    """A search whose devices are read as they answer until it ends; T is the form given."""

    def __init__(self, addresses: Addresses, settings: _Settings, form: Callable[[Device], T]) -> None:
        self._form = form
        self._stopped = False
        arrived: "queue.Queue[object]" = queue.Queue()
        self._arrived = arrived
        # The callbacks hold the queue only, so an abandoned iteration is collected
        # (and its search cancelled) even while the search runs.
        self._search = _LibrarySearch(addresses, settings, arrived.put,
                                      lambda end: arrived.put(_END_OF_SEARCH))

    def stop(self) -> None:
        """Cancels the search: the iteration ends, the library sends nothing more for it."""
        self._stopped = True
        self._search.close()

    def __iter__(self) -> "_Iteration[T]":
        return self

    def __next__(self) -> T:
        item = _END_OF_SEARCH if self._stopped else self._wait()
        if item is _END_OF_SEARCH:
            self.stop()
            raise StopIteration
        assert isinstance(item, Device)
        return self._form(item)

    def _wait(self) -> object:
        try:
            while True:
                try:
                    return self._arrived.get(timeout=_POLL_SECONDS)
                except queue.Empty:
                    pass
        except BaseException:  # Ctrl-C among them
            self.stop()
            raise

    def __enter__(self) -> "_Iteration[T]":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def __del__(self) -> None:
        search = getattr(self, "_search", None)
        if search is not None:
            search.close()


def _plain(device: Device) -> Description:
    return device._plain()


def _same(device: Device) -> Device:
    return device


class Search(_Iteration[Description]):
    """A search whose descriptions are read as they answer, until the timeout
    or stop(). Iterate over it; as a context manager it stops when the block
    ends. Raises SearchError on creation for a malformed address list or an
    unknown interface."""

    def __init__(self, addresses: Addresses = None, timeout: float = 2.0, *, queries: int = 4,
                 spacing: float = 0.2, interface: Optional[str] = None) -> None:
        super().__init__(addresses, _Settings(timeout, queries, spacing, interface), _plain)

    def __enter__(self) -> "Search":
        return self


class DeviceSearch(_Iteration[Device]):
    """As Search, giving Device records."""

    def __init__(self, addresses: Addresses = None, timeout: float = 2.0, *, queries: int = 4,
                 spacing: float = 0.2, interface: Optional[str] = None) -> None:
        super().__init__(addresses, _Settings(timeout, queries, spacing, interface), _same)

    def __enter__(self) -> "DeviceSearch":
        return self


def devices(addresses: Addresses = None, timeout: float = 2.0, *, queries: int = 4, spacing: float = 0.2,
            interface: Optional[str] = None) -> Search:
    """Each device's description as it answers, for timeout seconds (see Search).
    queries are sent spacing seconds apart (a broadcast in full, addresses to
    those that have not answered); interface (a name or one of its IPv4
    addresses) limits the search to that interface."""
    return Search(addresses, timeout, queries=queries, spacing=spacing, interface=interface)


def find(addresses: Addresses = None, *, timeout: float = 2.0, queries: int = 4, spacing: float = 0.2,
         interface: Optional[str] = None) -> DeviceSearch:
    """As devices(), giving a Device record for each device."""
    return DeviceSearch(addresses, timeout, queries=queries, spacing=spacing, interface=interface)


async def find_async(addresses: Addresses = None, *, timeout: float = 2.0, queries: int = 4,
                     spacing: float = 0.2, interface: Optional[str] = None) -> AsyncGenerator[Device, None]:
    """The asyncio form of find(): async for device in find_async(...). Leaving
    the loop (or cancelling the task) cancels the search once the generator is
    closed; aclose() closes it at once."""
    loop = asyncio.get_running_loop()
    arrived: "asyncio.Queue[object]" = asyncio.Queue()

    def forward(item: object) -> None:
        try:
            loop.call_soon_threadsafe(arrived.put_nowait, item)
        except RuntimeError:
            pass  # the event loop has closed meanwhile

    search = _LibrarySearch(addresses, _Settings(timeout, queries, spacing, interface), forward,
                            lambda end: forward(_END_OF_SEARCH))
    try:
        while True:
            item = await arrived.get()
            if item is _END_OF_SEARCH:
                return
            assert isinstance(item, Device)
            yield item
    finally:
        search.close()


async def browse(addresses: Addresses = None, timeout: float = 2.0, *, queries: int = 4, spacing: float = 0.2,
                 interface: Optional[str] = None) -> AsyncIterator[Description]:
    """The asyncio form of devices(): async for device in browse(...). Leaving
    the loop early cancels the search."""
    found = find_async(addresses, timeout=timeout, queries=queries, spacing=spacing, interface=interface)
    try:
        async for device in found:
            yield device._plain()
    finally:
        await found.aclose()


def search_async(addresses: Addresses, callback: Callable[[Description], None], *, timeout: float = 2.0,
                 queries: int = 4, spacing: float = 0.2, interface: Optional[str] = None) -> None:
    """Starts a search and returns at once. callback(description) runs on one
    of the library's threads for each distinct answer as it arrives, for
    timeout seconds: a dict, or the raw text when a device answered with
    something that is not JSON. It must return promptly. There is no
    end-of-search call. Raises SearchError, without calling callback, for a
    malformed address list or an unknown interface."""
    def deliver(device: Device) -> None:
        callback(device._plain())

    _LibrarySearch(addresses, _Settings(timeout, queries, spacing, interface), deliver, lambda end: None,
                   detached=True)


def _run(addresses: Addresses, settings: _Settings) -> Tuple[int, str]:
    """vestraSearchRun on a worker thread, so that Ctrl-C here cancels it at once."""
    lib = _library()
    handle = lib.vestraSearchNew(_request(addresses))
    if not handle:
        raise MemoryError("the library could not make a search")
    outcome: List[Tuple[int, str]] = []
    done = threading.Event()

    def run() -> None:
        try:
            result = lib.vestraSearchRun(handle)
            try:
                text = ctypes.string_at(result.data).decode("utf-8", "replace") if result.data else ""
            finally:
                _free(result.data)
            outcome.append((result.code, text))
        finally:
            done.set()

    try:
        settings.apply(lib, handle)
        worker = threading.Thread(target=run, name="vestra_kit search", daemon=True)
        worker.start()
        try:
            while not done.wait(_POLL_SECONDS):
                pass
        except BaseException:
            lib.vestraSearchCancel(handle)
            worker.join()
            raise
    finally:
        lib.vestraSearchFree(handle)
    return outcome[0]


def search(addresses: Addresses = None, timeout: Optional[float] = None, *, queries: int = 4,
           spacing: float = 0.2, interface: Optional[str] = None) -> List[Description]:
    """Queries each address (an iterable of IPv4 texts, or one text), or
    broadcasts when addresses is None or empty, and returns the device
    descriptions that arrived: dicts, each with its "ip". No answer gives [].
    Without a timeout the library waits 2 seconds (less when every address
    answered) and answers that are not JSON are left out; with one, the search
    waits that many seconds and keeps every answer in arrival order. queries,
    spacing and interface as in devices(). Raises SearchError for a malformed
    address list or an unknown interface (nothing is sent then)."""
    if timeout is not None:
        with devices(addresses, timeout, queries=queries, spacing=spacing, interface=interface) as found:
            return list(found)
    code, text = _run(addresses, _Settings(queries=queries, spacing=spacing, interface=interface))
    if code == TIMEOUT:
        return []
    if code != OK:
        raise SearchError(code, text)
    found_list: List[Description] = json.loads(text)
    return found_list


ChangeKind = Literal["added", "changed", "removed"]


@dataclass(frozen=True)
class Change:
    """What watch() saw: a device "added" (first answer), "changed" (a new
    description) or "removed" (missed too many rounds; the last one seen)."""

    kind: ChangeKind
    device: Device


class _Roster:
    """The devices a watch knows, and how many rounds in a row each missed."""

    def __init__(self, misses: int) -> None:
        if isinstance(misses, bool) or not isinstance(misses, int) or misses < 1:
            raise ValueError("misses must be a whole number above 0, got %r" % (misses,))
        self._misses = misses
        self._known: Dict[str, Device] = {}
        self._missed: Dict[str, int] = {}
        self._seen: Set[str] = set()

    def answered(self, device: Device) -> List[Change]:
        before = self._known.get(device.address)
        self._known[device.address] = device
        self._missed[device.address] = 0
        self._seen.add(device.address)
        if before is None:
            return [Change("added", device)]
        if before != device:
            return [Change("changed", device)]
        return []

    def round_ended(self) -> List[Change]:
        removed = []
        for address in [a for a in self._known if a not in self._seen]:
            self._missed[address] += 1
            if self._missed[address] >= self._misses:
                del self._missed[address]
                removed.append(Change("removed", self._known.pop(address)))
        self._seen.clear()
        return removed


def watch(addresses: Addresses = None, *, every: float = 2.0, misses: int = 3, queries: int = 4,
          spacing: float = 0.2, interface: Optional[str] = None) -> Iterator[Change]:
    """Searches in rounds of every seconds, one after the other, and yields a
    Change as devices appear, change their description, or miss misses rounds
    in a row. Runs until the loop is left (or the generator closed), which
    cancels the running round. Each round is one search with these options: with
    the defaults a broadcast round costs 4 queries and 4 replies per device
    (every device answers each query); a round by address costs one query and
    one reply per answering device, repeated only to the silent ones."""
    roster = _Roster(misses)
    round_length = _check_seconds("every", every)
    while True:
        started = time.monotonic()
        with find(addresses, timeout=every, queries=queries, spacing=spacing, interface=interface) as found:
            for device in found:
                yield from roster.answered(device)
        yield from roster.round_ended()
        # A round by address ends early once every address answered.
        _sleep_until(started + round_length)


def _sleep_until(deadline: float) -> None:
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, _POLL_SECONDS))


async def watch_async(addresses: Addresses = None, *, every: float = 2.0, misses: int = 3, queries: int = 4,
                      spacing: float = 0.2, interface: Optional[str] = None) -> AsyncIterator[Change]:
    """The asyncio form of watch()."""
    roster = _Roster(misses)
    round_length = _check_seconds("every", every)
    loop = asyncio.get_running_loop()
    while True:
        started = loop.time()
        found = find_async(addresses, timeout=every, queries=queries, spacing=spacing, interface=interface)
        try:
            async for device in found:
                for change in roster.answered(device):
                    yield change
        finally:
            await found.aclose()
        for change in roster.round_ended():
            yield change
        await asyncio.sleep(max(0.0, started + round_length - loop.time()))
