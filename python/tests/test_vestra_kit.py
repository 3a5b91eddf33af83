"""The Python module against simulated devices. Each test uses its own /24 so
that searches left registered by earlier tests never see its devices."""

import asyncio
import gc
import json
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


def by_ip(descriptions):
    return sorted(descriptions, key=lambda d: d["ip"])


class Recorder:
    """Collects what an async callback receives, and on which thread."""

    def __init__(self):
        self.received = []
        self.threads = set()
        self.changed = threading.Condition()

    def __call__(self, description):
        with self.changed:
            self.received.append(description)
            self.threads.add(threading.get_ident())
            self.changed.notify_all()

    def wait_for(self, count, timeout=10):
        with self.changed:
            self.changed.wait_for(lambda: len(self.received) >= count, timeout)
            return list(self.received)


@pytest.mark.parametrize("request_of, expected", [
    (lambda a: None, [1, 2, 3]),
    (lambda a: [], [1, 2, 3]),
    (lambda a: [a[1]], [2]),
    (lambda a: a[2], [3]),
    (lambda a: (x for x in [a[2], a[0]]), [1, 3]),
], ids=["broadcast", "empty-list", "one-address", "address-text", "iterable"])
def test_search_returns_each_answering_device(devices, request_of, expected):
    addresses = ["10.77.140.1", "10.77.140.2", "10.77.140.3"]
    devices(*[arg for a in addresses for arg in ("--device", a)])
    found = vestra_kit.search(request_of(addresses))
    assert by_ip(found) == [described(addresses[k - 1], k) for k in expected]


def test_search_without_an_answer_returns_an_empty_list(devices):
    devices("--device", "10.77.141.1")
    assert vestra_kit.search(["10.77.141.2"]) == []


@pytest.mark.parametrize("addresses, code, text", [
    (["300.1.1.1"], vestra_kit.INVALID_PARAM, "IP format error"),
    (["10.77.142.1", "10.77.142"], vestra_kit.INVALID_PARAM, "IP format error"),
    ([1, 2], vestra_kit.JSON_EXCEPTION, "JSON parse error"),
])
@pytest.mark.parametrize("start", ["search", "search_async"])
def test_malformed_requests_raise_with_code_and_text_and_send_nothing(devices, addresses, code, text, start):
    simulator = devices("--device", "10.77.142.1")
    recorder = Recorder()
    with pytest.raises(vestra_kit.SearchError) as raised:
        if start == "search":
            vestra_kit.search(addresses)
        else:
            vestra_kit.search_async(addresses, recorder)
    assert (raised.value.code, raised.value.text) == (code, text)
    assert text in str(raised.value) and str(code) in str(raised.value)
    assert recorder.received == []
    assert simulator.received() == []


def test_every_result_text_is_freed_once(devices, monkeypatch):
    devices("--device", "10.77.143.1")
    real_free = vestra_kit._free
    freed = []

    def recording_free(pointer):
        freed.append(pointer)
        real_free(pointer)

    monkeypatch.setattr(vestra_kit, "_free", recording_free)
    outcomes = [vestra_kit.search(["10.77.143.1"]), vestra_kit.search(["10.77.143.2"])]
    with pytest.raises(vestra_kit.SearchError):
        vestra_kit.search(["10.77.143.300"])
    assert outcomes == [[described("10.77.143.1", 1)], []]
    assert len(freed) == 3 and all(freed)


def test_search_async_calls_back_on_a_library_thread_once_per_device(devices):
    devices("--device", "10.77.144.1", "--device", "10.77.144.2", "--repeat", "3")
    recorder = Recorder()
    assert vestra_kit.search_async(None, recorder) is None
    assert by_ip(recorder.wait_for(2)) == [described("10.77.144.1", 1), described("10.77.144.2", 2)]
    assert threading.get_ident() not in recorder.threads
    # Repeated answers are not passed on again.
    vestra_kit.search(["10.77.144.3"])  # two seconds during which repeats would arrive
    assert len(recorder.received) == 2


def test_a_script_ends_while_its_callback_waits_for_the_main_thread(devices):
    devices("--devices", "20", "--spread-ms", "1000")
    script = textwrap.dedent(
        """
        import threading
        import vestra_kit

        waiting = threading.Event()
        never = threading.Event()

        def on_device(description):
            waiting.set()
            never.wait()  # as a GUI callback waits for its main thread

        vestra_kit.search_async(None, on_device)
        assert waiting.wait(5), "no callback came"
        print("script done", flush=True)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vestra_kit.__file__))))
    started = time.monotonic()
    ended = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert ended.returncode == 0, ended.stderr
    assert "script done" in ended.stdout
    assert time.monotonic() - started < 10


def test_search_async_passes_non_json_answers_as_text(devices):
    devices("--device", "10.77.145.1", "--body", "plain words")
    recorder = Recorder()
    vestra_kit.search_async(["10.77.145.1"], recorder)
    assert recorder.wait_for(1) == ["plain words"]


def test_search_async_callback_survives_collection_of_every_reference(devices):
    devices("--device", "10.77.146.1", "--delay-ms", "500")
    received = []
    done = threading.Event()

    def on_device(description):
        received.append(description)
        done.set()

    vestra_kit.search_async(["10.77.146.1"], on_device)
    del on_device
    gc.collect()
    assert done.wait(10)
    assert received == [described("10.77.146.1", 1)]


@pytest.mark.parametrize("trace, on_stdout, on_stderr", [
    (None, False, False),  # quiet unless asked
    ("stderr", False, True),
    ("stdout", True, False),
])
def test_trace_lines_stay_off_stdout_unless_asked(devices, trace, on_stdout, on_stderr):
    devices("--device", "10.77.147.1")
    env = {k: v for k, v in os.environ.items() if k != "VESTRA_KIT_TRACE"}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(vestra_kit.__file__)))
    if trace:
        env["VESTRA_KIT_TRACE"] = trace
    script = "import json, vestra_kit; print(json.dumps(vestra_kit.search(['10.77.147.1'])))"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result_line = json.dumps([described("10.77.147.1", 1)]) + "\n"
    assert done.stdout.endswith(result_line)
    assert (done.stdout != result_line) == on_stdout
    assert ("send udp udp 0.0.0.0:" in done.stderr) == on_stderr
    assert ("recv udp 10.77.147.1:16601->" in done.stderr) == on_stderr


def test_search_with_a_timeout_waits_that_long(devices):
    devices("--device", "10.77.148.1", "--delay-ms", "1500")
    assert vestra_kit.search(["10.77.148.1"], timeout=0.5) == []
    assert vestra_kit.search(["10.77.148.1"], timeout=5) == [described("10.77.148.1", 1)]


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), "2"])
def test_a_timeout_must_be_a_positive_number_of_seconds(timeout):
    for start in (lambda: vestra_kit.search(timeout=timeout), lambda: vestra_kit.devices(timeout=timeout)):
        with pytest.raises(ValueError):
            start()


def test_devices_yields_each_device_as_it_answers_until_the_timeout(devices):
    devices("--device", "10.77.149.1", "--device", "10.77.149.2", "--spread-ms", "300")
    started = time.monotonic()
    arrivals = [(device, time.monotonic() - started) for device in vestra_kit.devices(timeout=4)]
    elapsed = time.monotonic() - started
    assert by_ip([d for d, _ in arrivals]) == [described("10.77.149.1", 1), described("10.77.149.2", 2)]
    assert all(at < 3 for _, at in arrivals)  # delivered as they came, not at the end
    assert 3.9 < elapsed < 20


def test_stop_ends_the_iteration_and_drops_later_answers(devices):
    devices("--device", "10.77.150.1")
    devices("--device", "10.77.150.2", "--delay-ms", "1000")
    started = time.monotonic()
    with vestra_kit.devices(["10.77.150.1", "10.77.150.2"], timeout=30) as found:
        first = next(found)
    assert first == described("10.77.150.1", 1)
    time.sleep(2)  # the second device has answered meanwhile
    assert list(found) == []
    assert time.monotonic() - started < 10


def test_browse_delivers_devices_to_asyncio_and_stops_when_left(devices):
    devices("--device", "10.77.151.1", "--device", "10.77.151.2")

    async def every_device():
        return [device async for device in vestra_kit.browse(["10.77.151.1", "10.77.151.2"], timeout=1.5)]

    async def first_device():
        async for device in vestra_kit.browse(["10.77.151.1"], timeout=30):
            return device

    assert by_ip(asyncio.run(every_device())) == [described("10.77.151.1", 1), described("10.77.151.2", 2)]
    started = time.monotonic()
    assert asyncio.run(first_device()) == described("10.77.151.1", 1)
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("start", [
    lambda: vestra_kit.devices(["10.77.152.300"]),
    lambda: vestra_kit.search(["10.77.152.300"], timeout=1),
])
def test_malformed_requests_raise_in_every_form(devices, start):
    simulator = devices("--device", "10.77.152.1")
    with pytest.raises(vestra_kit.SearchError) as raised:
        start()
    assert raised.value.code == vestra_kit.INVALID_PARAM
    assert simulator.received() == []


def test_version_is_the_packages():
    with open(os.path.join(os.path.dirname(__file__), "..", "pyproject.toml")) as project:
        declared = re.search(r'^version = "([^"]+)"$', project.read(), re.M).group(1)
    assert vestra_kit.__version__ == declared


def test_missing_library_names_every_place_tried():
    tried = [("VESTRA_KIT_LIBRARY", "/nonexistent/libVestra_kit.so.1"),
             ("the system's loader", "libVestra_kit-missing.so.1")]
    with pytest.raises(vestra_kit.LibraryNotFoundError) as raised:
        vestra_kit._load(tried)
    message = str(raised.value)
    for how, path in tried:
        assert "%s: %s" % (how, path) in message
    assert "VESTRA_KIT_LIBRARY" in message and "libvestra-kit1" in message


def run_python(script, env, cwd=None):
    return subprocess.run([sys.executable, "-c", script], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("where", ["beside", "loader", "configured-missing"])
def test_library_is_found_in_order(devices, tmp_path, where):
    """A copy of the package in a fresh folder: the library beside it, through
    the system's loader (LD_LIBRARY_PATH), or named but missing."""
    devices("--device", "10.77.153.1")
    package = tmp_path / "site" / "vestra_kit"
    shutil.copytree(os.path.dirname(os.path.abspath(vestra_kit.__file__)), package)
    env = {k: v for k, v in os.environ.items() if k not in ("VESTRA_KIT_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(package.parent)
    if where == "beside":
        expected = str(package / "libVestra_kit.so.1")
        shutil.copy(os.environ["VESTRA_KIT_LIBRARY"], expected)
    elif where == "loader":
        (tmp_path / "lib").mkdir()
        shutil.copy(os.environ["VESTRA_KIT_LIBRARY"], tmp_path / "lib" / "libVestra_kit.so.1")
        env["LD_LIBRARY_PATH"] = str(tmp_path / "lib")
        expected = "libVestra_kit.so.1"
    else:
        env["VESTRA_KIT_LIBRARY"] = str(tmp_path / "gone.so")
        shutil.copy(os.environ["VESTRA_KIT_LIBRARY"], package / "libVestra_kit.so.1")  # must not be used
    script = "import vestra_kit; print(vestra_kit.library_path()); print(vestra_kit.search(['10.77.153.1']))"
    done = run_python(script, env, cwd=str(tmp_path))
    if where == "configured-missing":
        assert done.returncode != 0
        assert "LibraryNotFoundError" in done.stderr and "VESTRA_KIT_LIBRARY: %s" % (tmp_path / "gone.so") in done.stderr
        return
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [expected, str([described("10.77.153.1", 1)])]
