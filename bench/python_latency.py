"""First-callback latency of directed searches in a Python (ctypes) host, beside a
plain Python socket's query to the same simulated device.

    python_latency.py [--library PATH] [--devices N] [--searches N] [--runs N] [--keep-thread-state]

Runs only on the private LAN of scripts/privlan, whose simulator plays the devices:

    scripts/privlan --sim "--log /dev/null --devices 50 --body-size 300" -- \\
        /usr/bin/python3 bench/python_latency.py --devices 50 >/dev/null

The library is --library, else the file named by VESTRA_KIT_LIBRARY, else
libVestra_kit.so.1. Its trace lines go where the environment sends them (standard
output by default); the figures go to standard error as Markdown table rows, as
vestra_net_bench prints them, and note lines.

Each run, in a fresh process, asks every address once and then times, per device
address, interleaved and in rotating order (each also until its call returned):
  async   searchDeviceAsync, until the Python callback is entered and until the
          main thread, waiting on an Event the callback sets, wakes;
  start   vestraSearchStart with a Python device callback, the same two times;
  c       vestraSearchStart with libc's sem_post as the device callback: no
          interpreter on the library's thread; until the main thread, waiting in
          sem_timedwait, wakes;
  socket  the library's 24-byte query from a plain Python socket, until recvfrom
          returns the device's reply.
--keep-thread-state makes each library thread that enters a Python callback keep
its interpreter thread state afterwards, so later calls on that thread skip
creating one: what adopting the thread costs is the difference to a run without.
"""
import argparse
import ctypes
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

DEVICE_PORT = 16601
PACKET_MAGIC = 0x4B524958
SEARCH_TYPE = 0x8855
WHAT_SEARCH = 0x81
NO_SEQUENCE = -1
HEADER_CHECKSUM_OFFSET = 22
ANSWER_WAIT_S = 1.0
TARGET_RATIO = 1.5


def fail(why):
    sys.exit("python_latency: " + why)


def require_private_lan():
    """Refuses to send anything outside the host side of scripts/privlan's LAN."""
    names = {name for _, name in socket.if_nameindex()}
    if os.environ.get("VESTRA_PRIVLAN") != "1" or names not in ({"lo", "vkh"}, {"lo", "vkh", "vkh2"}):
        fail("runs only on the private LAN of scripts/privlan (interfaces here: %s)" % " ".join(sorted(names)))


def discovery_query():
    """The query the library sends: a 24-byte header whose checksum sums its first
    22 bytes as signed bytes."""
    header = struct.pack("<IiHHIIHH", PACKET_MAGIC, NO_SEQUENCE, SEARCH_TYPE, WHAT_SEARCH, 0, 0, 0, 0)
    checksum = sum(struct.unpack("22b", header[:HEADER_CHECKSUM_OFFSET])) & 0xFFFF
    return header[:HEADER_CHECKSUM_OFFSET] + struct.pack("<H", checksum)


def device_address(k):
    """The simulator's k-th device (k from 0): 10.77.128.1 upward, skipping .0 and .255."""
    ip = (10 << 24 | 77 << 16 | 128 << 8) + 1 + (k // 254) * 256 + k % 254
    return socket.inet_ntoa(struct.pack(">I", ip))


ASYNC_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint16, ctypes.c_char_p)


class VestraDevice(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("description", ctypes.c_char_p), ("ip", ctypes.c_char_p)]


DEVICE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(VestraDevice))


def load_library(path):
    lib = ctypes.CDLL(path)  # CDLL: every call releases the GIL, as a host's would
    for name, restype, argtypes in [
            ("searchDeviceAsync", None, [ctypes.c_char_p, ASYNC_CALLBACK]),
            ("vestraSearchNew", ctypes.c_void_p, [ctypes.c_char_p]),
            # The device callback is a Python function or libc's sem_post: a plain address.
            ("vestraSearchSetCallbacks", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                                          ctypes.c_void_p]),
            ("vestraSearchStart", ctypes.c_int32, [ctypes.c_void_p]),
            ("vestraSearchFree", None, [ctypes.c_void_p]),
            ("searchDeviceShutdown", None, [])]:
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = argtypes
    return lib


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


class Semaphore:
    """A POSIX semaphore that a C caller can post with no Python on its thread."""

    SEM_T_BYTES = 64  # glibc's sem_t is 32 bytes on 64-bit; room to spare

    def __init__(self, libc):
        self.libc = libc
        self.sem = ctypes.create_string_buffer(self.SEM_T_BYTES)
        if libc.sem_init(self.sem, 0, 0) != 0:
            fail("sem_init failed")
        self.address = ctypes.addressof(self.sem)
        # The device callback's context is its first argument: sem_post(address).
        self.post_address = ctypes.cast(libc.sem_post, ctypes.c_void_p).value

    def drain(self):
        while self.libc.sem_trywait(self.sem) == 0:
            pass

    def wait(self, seconds):
        """Whether it was posted within seconds (CLOCK_REALTIME, as sem_timedwait wants)."""
        deadline = time.time() + seconds
        until = Timespec(int(deadline), int((deadline % 1) * 1e9))
        return self.libc.sem_timedwait(self.sem, ctypes.byref(until)) == 0


class Arrival:
    """The one answer a probe waits for: when its callback was entered. A late
    answer to an earlier round names another address and is ignored."""

    def __init__(self):
        self.entered_ns = 0
        self.event = threading.Event()
        self.ip_member = b""

    def expect(self, address):
        self.entered_ns = 0
        self.event.clear()
        self.ip_member = b'"ip":"%s"' % address.encode()  # as the compact description carries it

    def came(self, entered_ns, description):
        if self.ip_member in description:
            self.entered_ns = entered_ns
            self.event.set()


class Probes:
    """The four ways of asking one device. Each returns its times in nanoseconds
    after the start, by name ("returned": the call or sendto returned; "entered":
    the Python callback was entered; "woke": the main thread woke with the
    answer), or None when nothing came within ANSWER_WAIT_S."""

    def __init__(self, lib, keep_thread_state):
        self.lib = lib
        self.keep_thread_state = keep_thread_state
        self.kept_threads = set()
        self.arrival = Arrival()
        # The library keeps these; they live as long as the process.
        self.on_async = ASYNC_CALLBACK(self._async_came)
        self.on_device = DEVICE_CALLBACK(self._device_came)
        self.on_device_address = ctypes.cast(self.on_device, ctypes.c_void_p).value
        self.semaphore = Semaphore(ctypes.CDLL("libc.so.6"))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(ANSWER_WAIT_S)
        self.query = discovery_query()

    def _keep_thread_state(self):
        if self.keep_thread_state and threading.get_native_id() not in self.kept_threads:
            # One more PyGILState_Ensure than Release: the state outlives this call.
            ctypes.pythonapi.PyGILState_Ensure()
            self.kept_threads.add(threading.get_native_id())

    def _async_came(self, code, description):
        entered = time.perf_counter_ns()
        self._keep_thread_state()
        self.arrival.came(entered, description)

    def _device_came(self, context, device):
        entered = time.perf_counter_ns()
        self._keep_thread_state()
        self.arrival.came(entered, device[0].description)

    def _python_answer(self, start_ns, returned_ns):
        if not self.arrival.event.wait(ANSWER_WAIT_S):
            return None
        woke_ns = time.perf_counter_ns()
        return {"returned": returned_ns - start_ns, "entered": self.arrival.entered_ns - start_ns,
                "woke": woke_ns - start_ns}

    def async_search(self, address):
        request = b'["%s"]' % address.encode()
        self.arrival.expect(address)
        start = time.perf_counter_ns()
        self.lib.searchDeviceAsync(request, self.on_async)
        return self._python_answer(start, time.perf_counter_ns())

    def _controlled(self, address, on_device, context, wait):
        search = self.lib.vestraSearchNew(b'["%s"]' % address.encode())
        self.lib.vestraSearchSetCallbacks(search, on_device, None, context)
        start = time.perf_counter_ns()
        self.lib.vestraSearchStart(search)
        answer = wait(start, time.perf_counter_ns())
        self.lib.vestraSearchFree(search)
        return answer

    def start_search(self, address):
        self.arrival.expect(address)
        return self._controlled(address, self.on_device_address, None, self._python_answer)

    def c_callback_search(self, address):
        def woke(start_ns, returned_ns):
            if not self.semaphore.wait(ANSWER_WAIT_S):
                return None
            return {"returned": returned_ns - start_ns, "woke": time.perf_counter_ns() - start_ns}
        self.semaphore.drain()  # a post that came after an earlier round gave up
        return self._controlled(address, self.semaphore.post_address, self.semaphore.address, woke)

    def plain_socket(self, address):
        start = time.perf_counter_ns()
        self.sock.sendto(self.query, (address, DEVICE_PORT))
        returned = time.perf_counter_ns()
        try:
            while self.sock.recvfrom(2048)[1][0] != address:
                pass
        except socket.timeout:
            return None
        return {"returned": returned - start, "woke": time.perf_counter_ns() - start}


def quantile(values, q):
    """The value at fraction q of the sorted values, as vestra_net_bench takes it."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def row(*cells):
    print("| %s |" % " | ".join(cells), file=sys.stderr)


def us(ns):
    return "%.1f µs" % (ns / 1000)


# Series: name, probe, which of its times.
SERIES = [("async", "async", "entered"), ("async woke", "async", "woke"), ("async returned", "async", "returned"),
          ("start", "start", "entered"), ("start woke", "start", "woke"), ("start returned", "start", "returned"),
          ("c woke", "c", "woke"), ("socket", "socket", "woke"), ("socket returned", "socket", "returned")]


def measure(probes, devices, searches):
    """One run: series name to its samples in nanoseconds, and how many rounds missed."""
    ask = {"async": probes.async_search, "start": probes.start_search, "c": probes.c_callback_search,
           "socket": probes.plain_socket}
    order = list(ask)
    samples = {name: [] for name, _, _ in SERIES}
    missed = 0
    for i in range(searches):
        address = device_address(i % devices)
        # Rotated, so no probe always follows another's wake-ups.
        shift = i % len(order)
        answers = {name: ask[name](address) for name in order[shift:] + order[:shift]}
        if None in answers.values():
            missed += 1
            continue
        for name, probe, which in SERIES:
            samples[name].append(answers[probe][which])
    return samples, missed


def warm(probes, devices):
    """The host learns each device's link address on its first query: not what is timed here."""
    for k in range(devices):
        if probes.async_search(device_address(k)) is None or probes.plain_socket(device_address(k)) is None:
            fail("device %s did not answer: is the simulator playing --devices %d?" % (device_address(k), devices))


def ratio_spread(ratios):
    return "%.2fx (%.2fx..%.2fx)" % (statistics.median(ratios), min(ratios), max(ratios))


def report(runs, searches, keep_thread_state, setting):
    """Rows for the asked series against the plain socket, then notes with each run's figures."""
    label = (", thread state kept" if keep_thread_state else "") + (", " + setting if setting else "")
    for name, api in [("async", "searchDeviceAsync"), ("start", "vestraSearchStart")]:
        target = name == "async" and not keep_thread_state
        for q, percentile in [(0.5, "p50"), (0.99, "p99")]:
            library = [quantile(run[name], q) for run in runs]
            reference = [quantile(run["socket"], q) for run in runs]
            ratios = [lib / ref for lib, ref in zip(library, reference)]
            met = ("met" if statistics.median(ratios) <= TARGET_RATIO else "NOT met") if target and q == 0.5 else "-"
            row("python latency %s, %s to the Python callback vs a plain Python socket's query to the same device "
                "(%d searches x %d runs%s)" % (percentile, api, searches, len(runs), label),
                us(statistics.median(library)), us(statistics.median(reference)), ratio_spread(ratios),
                "≤ %.1fx" % TARGET_RATIO if target and q == 0.5 else "-", met)
    for name, _, _ in SERIES:
        per_run = " ".join("%.1f" % (quantile(run[name], 0.5) / 1000) for run in runs)
        print("note: python latency%s: %s p50 per run, µs: %s" % (label, name, per_run), file=sys.stderr)


def one_run(args):
    """Warms every address, measures, and leaves the samples as JSON in args.one_run."""
    lib = load_library(args.library)
    probes = Probes(lib, args.keep_thread_state)
    warm(probes, args.devices)
    samples, missed = measure(probes, args.devices, args.searches)
    lib.searchDeviceShutdown()
    with open(args.one_run, "w") as result:
        json.dump({"samples": samples, "missed": missed}, result)


def fresh_process_run(args):
    """One run in a host process of its own: where the scheduler places a process's
    threads changes its figures more than anything within a run."""
    with tempfile.NamedTemporaryFile(prefix="python_latency.", suffix=".json") as result:
        command = [sys.executable, os.path.abspath(__file__), "--library", args.library, "--devices",
                   str(args.devices), "--searches", str(args.searches), "--one-run", result.name]
        if args.keep_thread_state:
            command.append("--keep-thread-state")
        if subprocess.run(command).returncode != 0:
            fail("a run failed")
        return json.load(result)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", default=os.environ.get("VESTRA_KIT_LIBRARY") or "libVestra_kit.so.1")
    parser.add_argument("--devices", type=int, default=50, help="devices the simulator plays (default 50)")
    parser.add_argument("--searches", type=int, default=200, help="searches per run (default 200)")
    parser.add_argument("--runs", type=int, default=5, help="runs, each in a fresh process (default 5)")
    parser.add_argument("--keep-thread-state", action="store_true")
    parser.add_argument("--setting", default="", help="how the run was set up, for the rows' labels")
    parser.add_argument("--one-run", metavar="RESULT_FILE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    require_private_lan()
    if args.one_run:
        one_run(args)
        return
    runs = [fresh_process_run(args) for _ in range(args.runs)]
    if any(not run["samples"]["socket"] for run in runs):
        fail("a run got no answers")
    report([run["samples"] for run in runs], args.searches, args.keep_thread_state, args.setting)
    missed = sum(run["missed"] for run in runs)
    if missed:
        print("note: python latency: %d of %d rounds missed an answer within %g s" %
              (missed, args.searches * args.runs, ANSWER_WAIT_S), file=sys.stderr)


if __name__ == "__main__":
    main()
