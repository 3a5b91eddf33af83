"""Searches of their own: options, Device records, cancellation, watch(). Each
test uses its own /24 of 10.77.160.0 upward."""

import asyncio
import gc
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vestra_kit


def described(ip, k):
    return {"ip": ip, "model": "VK-SIM", "name": "sim-%d" % k}


def addresses_of(found):
    return sorted(device.address for device in found)


def rss_bytes():
    with open("/proc/self/status") as status:
        kib = re.search(r"^VmRSS:\s+(\d+) kB$", status.read(), re.M).group(1)
    return int(kib) * 1024


def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def collect_in_threads(count):
    results = [None] * count
    searches = [vestra_kit.find(timeout=1.5) for _ in range(count)]

    def read(k):
        results[k] = list(searches[k])

    threads = [threading.Thread(target=read, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def collect_in_tasks(count):
    async def read():
        return [device async for device in vestra_kit.find_async(timeout=1.5)]

    async def every_task():
        return await asyncio.gather(*[read() for _ in range(count)])

    return asyncio.run(every_task())


@pytest.mark.parametrize("collect", [collect_in_threads, collect_in_tasks], ids=["iterators", "asyncio-tasks"])
def test_overlapping_searches_each_get_every_device(devices, collect):
    addresses = ["10.77.160.%d" % k for k in range(1, 6)]
    devices(*[arg for a in addresses for arg in ("--device", a)])
    results = collect(3)
    assert [addresses_of(found) for found in results] == [addresses] * 3
    assert vestra_kit._running == {}


@pytest.mark.parametrize("body, description, text", [
    (None, described("10.77.161.1", 1), None),
    ("plain words", {}, "plain words"),
    ("[1, 2]", {}, "[1, 2]"),
], ids=["json-object", "not-json", "json-not-an-object"])
def test_a_device_record_has_the_address_and_the_description_or_the_text(devices, body, description, text):
    devices("--device", "10.77.161.1", *(["--body", body] if body is not None else []))
    assert list(vestra_kit.find("10.77.161.1")) == [vestra_kit.Device("10.77.161.1", description, text)]


def test_queries_are_repeated_as_asked_and_the_interface_limits_the_search(devices):
    simulator = devices("--devices", "0")
    # A second between queries: each has left long before the next is due, however busy the machine.
    assert list(vestra_kit.find("10.77.162.1", timeout=3, queries=3, spacing=1, interface="vkh")) == []
    assert [line.split()[1] for line in simulator.received()] == ["dst=10.77.162.1"] * 3
    with pytest.raises(vestra_kit.SearchError) as raised:
        vestra_kit.search("10.77.162.1", interface="nowhere0")
    assert raised.value.text == "Unknown interface: nowhere0"
    assert len(simulator.received()) == 3


@pytest.mark.parametrize("options", [
    {"queries": 0}, {"queries": 65}, {"queries": 2.5}, {"spacing": 0}, {"spacing": 61},
    {"timeout": 86401}, {"every": 0}, {"misses": 0},
])
def test_options_out_of_range_are_refused(options):
    start = vestra_kit.watch if {"every", "misses"} & set(options) else vestra_kit.find
    with pytest.raises(ValueError):
        next(iter(start("10.77.163.1", **options)))
    assert vestra_kit._running == {}


def test_memory_stays_flat_over_thousands_of_searches(devices):
    devices("--devices", "0")

    def poll(times):
        for _ in range(times):
            assert vestra_kit.search("10.77.164.9", timeout=0.005, queries=1) == []

    poll(300)
    gc.collect()
    before = rss_bytes()
    poll(3000)
    gc.collect()
    grown = rss_bytes() - before
    assert grown < 3 * 1024 * 1024, "RSS grew by %d bytes" % grown
    assert vestra_kit._running == {}


@pytest.mark.parametrize("stop", [
    lambda search: search.stop(),
    lambda search: search.__exit__(None, None, None),
], ids=["stop", "with-block-end"])
def test_stopping_cancels_the_library_search(devices, stop):
    simulator = devices("--devices", "0")
    search = vestra_kit.find("10.77.165.1", timeout=60, queries=64, spacing=0.1)
    assert wait_until(lambda: len(simulator.received()) >= 3)
    ended = []
    reader = threading.Thread(target=lambda: ended.append(list(search)))
    reader.start()
    stopped_at = time.monotonic()
    stop(search)
    reader.join(30)
    assert ended == [[]] and time.monotonic() - stopped_at < 10  # well under the search's 60 s
    sent = len(simulator.received())
    time.sleep(0.5)  # five more queries would be due
    assert len(simulator.received()) == sent
    assert vestra_kit._running == {}


INTERRUPTED_SCRIPT = """
import os, signal, sys, time, threading, vestra_kit
form = sys.argv[1]
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
threading.Timer(0.5, lambda: (print("signal", time.monotonic(), flush=True),
                              os.kill(os.getpid(), signal.SIGINT))).start()
try:
    if form == "iterator":
        list(vestra_kit.devices("10.77.166.1", timeout=30, queries=64, spacing=0.2))
    elif form == "search":
        vestra_kit.search("10.77.166.1", timeout=30, queries=64)
    elif form == "watch":
        list(vestra_kit.watch("10.77.166.1", every=30))
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), len(vestra_kit._running), flush=True)
"""


@pytest.mark.parametrize("form", ["iterator", "search", "watch"])
def test_ctrl_c_ends_a_waiting_search_at_once(devices, form):
    devices("--devices", "0")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vestra_kit.__file__))))
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_SCRIPT, form], env=env, capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    signalled = float(lines["signal"])
    interrupted_at, running = lines["interrupted"].split()
    # Well under the 30 s that an uninterruptible wait would take.
    assert float(interrupted_at) - signalled < 10
    assert running == "0"


def watched_changes(addresses, changes, stop_after, every=0.3, misses=2):
    """The first stop_after changes of watch(addresses), each with the time it came."""
    for change in vestra_kit.watch(addresses, every=every, misses=misses):
        changes.append((change.kind, change.device, time.monotonic()))
        if len(changes) == stop_after:
            return


def watched_changes_async(addresses, changes, stop_after, every=0.3, misses=2):
    async def watch():
        async for change in vestra_kit.watch_async(addresses, every=every, misses=misses):
            changes.append((change.kind, change.device, time.monotonic()))
            if len(changes) == stop_after:
                return
    asyncio.run(watch())


@pytest.mark.parametrize("watching", [watched_changes, watched_changes_async], ids=["iterator", "asyncio"])
def test_watch_sees_a_device_added_changed_and_removed(devices, watching):
    address = "10.77.167.1"
    changes = []
    watcher = threading.Thread(target=watching, args=(None, changes, 3))
    first = devices("--device", address)
    watcher.start()
    assert wait_until(lambda: len(changes) == 1)
    first.stop()
    second = devices("--device", address, "--body", "renamed")
    assert wait_until(lambda: len(changes) == 2)
    second.stop()
    stopped_at = time.monotonic()
    watcher.join(10)
    assert [(kind, device) for kind, device, _ in changes] == [
        ("added", vestra_kit.Device(address, described(address, 1))),
        ("changed", vestra_kit.Device(address, {}, "renamed")),
        ("removed", vestra_kit.Device(address, {}, "renamed")),
    ]
    # Removed after two silent rounds of 0.3 s, not at once.
    assert changes[2][2] - stopped_at > 0.3
    assert vestra_kit._running == {}


def python_examples():
    """The module docstring's example, the README's python blocks and the host guide's one of the package."""
    docstring = vestra_kit.__doc__.split("\n\n")
    example = "\n".join(block for block in docstring if block.startswith("    "))
    yield "docstring", textwrap.dedent(example)
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    for k, block in enumerate(re.findall(r"```python\n(.*?)```", open(readme).read(), re.S)):
        yield "readme-%d" % k, block
    guide = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "host-guide.md")
    python_part = open(guide).read().split("\n## Python\n", 1)[1]
    yield "host-guide", re.search(r"```python\n(.*?)```", python_part, re.S).group(1)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (python3-mypy)")
def test_the_examples_pass_mypy_strict(tmp_path):
    examples = list(python_examples())
    assert len(examples) >= 2
    files = ["%s.py" % name.replace("-", "_") for name, _ in examples]
    for file, (_, code) in zip(files, examples):
        (tmp_path / file).write_text(code)
    # A copy, as mypy refuses a MYPYPATH inside site-packages (the tests of an installed package).
    shutil.copytree(os.path.dirname(os.path.abspath(vestra_kit.__file__)), tmp_path / "lib" / "vestra_kit")
    env = dict(os.environ, MYPYPATH=str(tmp_path / "lib"))
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                              "--cache-dir", str(tmp_path / "cache")] + [str(tmp_path / f) for f in files],
                             env=env, capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_watch_by_address_keeps_to_its_rounds_and_a_cancelled_task_cancels_the_round(devices):
    simulator = devices("--device", "10.77.168.1")
    changes = []

    async def watch():
        async for change in vestra_kit.watch_async("10.77.168.1", every=0.3):
            changes.append((change.kind, change.device.address))

    async def watch_for_a_while():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(watch(), 1.5)

    asyncio.run(watch_for_a_while())
    assert changes == [("added", "10.77.168.1")]
    assert vestra_kit._running == {}
    # One query a round: every round ends at the answer but lasts its 0.3 s.
    queries = len(simulator.received())
    assert 2 <= queries <= 10
    time.sleep(0.5)
    assert len(simulator.received()) == queries
