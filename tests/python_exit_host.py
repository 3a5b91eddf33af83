"""A Python script that ends while replies are still arriving: it starts an
asynchronous broadcast search and returns after a quarter of a second, so the
interpreter exits while the library's threads still call back into it. With
"shutdown" after the library's path, it calls searchDeviceShutdown first."""
import ctypes
import sys
import time

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint16, ctypes.c_char_p)

library = ctypes.CDLL(sys.argv[1])
library.searchDeviceAsync.argtypes = [ctypes.c_char_p, CALLBACK]
library.searchDeviceAsync.restype = None

replies = []
on_reply = CALLBACK(lambda code, data: replies.append(data))
library.searchDeviceAsync(b"", on_reply)
time.sleep(0.25)
if sys.argv[2:] == ["shutdown"]:
    library.searchDeviceShutdown.restype = None
    library.searchDeviceShutdown()
print(f"script done after {len(replies)} replies", flush=True)
