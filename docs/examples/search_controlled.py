"""Searches the host controls, from Python through ctypes.

    search_controlled.py [INTERFACE [REQUEST]]

INTERFACE limits every search to one interface ("" or none: all of them);
REQUEST is the address list of the blocking search at the end ("" or none: a
broadcast). The library is the file named by VESTRA_KIT_LIBRARY, else
libVestra_kit.so.1 (Vestra_kit.dll on Windows).
"""
import ctypes
import itertools
import os
import sys
import threading

TK_OK = 0
TRACE_OUTPUT_OFF = 0
REASONS = {1: "timed out", 2: "all answered", 3: "cancelled", 4: "shut down", 5: "request error", 6: "no socket"}


class VestraDevice(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("description", ctypes.c_char_p), ("ip", ctypes.c_char_p)]


class VestraSearchEnd(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("reason", ctypes.c_int32), ("code", ctypes.c_int32),
                ("text", ctypes.c_char_p), ("delivered", ctypes.c_uint32)]


class SearchResult(ctypes.Structure):
    # data stays a raw pointer, to be released by the library.
    _fields_ = [("code", ctypes.c_int32), ("data", ctypes.c_void_p)]


DEVICE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(VestraDevice))
END_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(VestraSearchEnd))

# CDLL, not PyDLL: each call releases the GIL, so a callback on a library thread
# can run while this thread waits in vestraSearchCancel or vestraSearchRun.
lib = ctypes.CDLL(os.environ.get("VESTRA_KIT_LIBRARY") or
                  ("Vestra_kit.dll" if sys.platform == "win32" else "libVestra_kit.so.1"))
for name, restype, argtypes in [
        ("vestraVersion", ctypes.c_char_p, []),
        ("setTraceOutput", None, [ctypes.c_int]),
        ("vestraSearchNew", ctypes.c_void_p, [ctypes.c_char_p]),
        ("vestraSearchSetTimeout", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32]),
        ("vestraSearchSetRepeats", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]),
        ("vestraSearchSetInterface", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
        ("vestraSearchSetCallbacks", ctypes.c_int32, [ctypes.c_void_p, DEVICE_CALLBACK, END_CALLBACK,
                                                      ctypes.c_void_p]),
        ("vestraSearchStart", ctypes.c_int32, [ctypes.c_void_p]),
        ("vestraSearchRun", SearchResult, [ctypes.c_void_p]),
        ("vestraSearchCancel", ctypes.c_int32, [ctypes.c_void_p]),
        ("vestraSearchFree", None, [ctypes.c_void_p]),
        ("releaseSearchResult", None, [ctypes.c_void_p])]:
    getattr(lib, name).restype = restype
    getattr(lib, name).argtypes = argtypes


class Found:
    """One search's own state; the context pointer carries its key in SEARCHES."""

    def __init__(self, label, stop_after=0):
        self.label = label
        self.stop_after = stop_after  # cancel once this many devices came; 0: never
        self.count = 0
        self.handle = None
        self.ended = threading.Event()


SEARCHES = {}
KEYS = itertools.count(1)


# On a library thread. The texts are lent: ctypes copies them into bytes.
def device_came(context, device):
    found = SEARCHES[context]
    print("%s: %s %s" % (found.label, device[0].ip.decode(), device[0].description.decode()))
    found.count += 1
    if found.count == found.stop_after:
        lib.vestraSearchCancel(found.handle)  # returns at once; the end follows when this returns


# Once per started search, after its last device_came.
def ended(context, end):
    found = SEARCHES[context]
    line = "%s: ended, %s, delivered %d" % (found.label, REASONS.get(end[0].reason, "unknown"), end[0].delivered)
    if end[0].code != TK_OK:
        line += ": %s (code %d)" % (end[0].text.decode(), end[0].code)
    print(line)
    found.ended.set()


# The library calls these as long as a search runs: they must live until its end
# (module-level objects live as long as the program).
ON_DEVICE = DEVICE_CALLBACK(device_came)
ON_END = END_CALLBACK(ended)


def search_and_wait(label, interface, timeout_ms, stop_after=0):
    """A broadcast search until timeout_ms, or until stop_after devices answered."""
    found = Found(label, stop_after)
    key = next(KEYS)
    SEARCHES[key] = found
    found.handle = lib.vestraSearchNew(b"")
    lib.vestraSearchSetTimeout(found.handle, timeout_ms)
    lib.vestraSearchSetRepeats(found.handle, 5, 250)  # a poor Wi-Fi: ask five times, 250 ms apart
    lib.vestraSearchSetInterface(found.handle, interface.encode())
    lib.vestraSearchSetCallbacks(found.handle, ON_DEVICE, ON_END, key)
    lib.vestraSearchStart(found.handle)  # an error reaches ended() too
    found.ended.wait()
    lib.vestraSearchFree(found.handle)
    del SEARCHES[key]


def run_search(request, interface):
    """The blocking form: returns the array, like searchDevice, when the search ends."""
    handle = lib.vestraSearchNew(request.encode())
    lib.vestraSearchSetTimeout(handle, 1000)
    lib.vestraSearchSetInterface(handle, interface.encode())
    result = lib.vestraSearchRun(handle)
    lib.vestraSearchFree(handle)
    print("run: code %d %s" % (result.code, ctypes.string_at(result.data).decode()))
    lib.releaseSearchResult(result.data)


def main():
    interface = sys.argv[1] if len(sys.argv) > 1 else ""
    lib.setTraceOutput(TRACE_OUTPUT_OFF)
    print("library %s" % lib.vestraVersion().decode())
    search_and_wait("all", interface, 1500)
    search_and_wait("first", interface, 10000, stop_after=1)
    run_search(sys.argv[2] if len(sys.argv) > 2 else "", interface)


if __name__ == "__main__":
    main()
