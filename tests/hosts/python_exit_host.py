"""A Python script that ends while replies are still arriving: it starts an
asynchronous broadcast search and returns after a quarter of a second, so the
interpreter exits while the library's threads still call back into it. With
"shutdown" after the library's path, it calls searchDeviceShutdown first; with
"waiting", the first callback waits for the main thread, which ends instead."""
import ctypes
import sys
import threading
import time

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint16, ctypes.c_char_p)

library = ctypes.CDLL(sys.argv[1])
library.searchDeviceAsync.argtypes = [ctypes.c_char_p, CALLBACK]
library.searchDeviceAsync.restype = None

mode = sys.argv[2:]
replies = []
callback_waits = threading.Event()
never_answered = threading.Event()


def record(code, data):
    replies.append(data)
    if mode == ["waiting"] and not callback_waits.is_set():
        callback_waits.set()
        never_answered.wait()


on_reply = CALLBACK(record)
library.searchDeviceAsync(b"", on_reply)
time.sleep(0.25)
if mode == ["waiting"] and not callback_waits.wait(5):
    sys.exit("no callback came")
if mode == ["shutdown"]:
    library.searchDeviceShutdown.restype = None
    library.searchDeviceShutdown()
print(f"script done after {len(replies)} replies", flush=True)
