"""The Python module against simulated devices. Each test uses its own /24 so
that searches left registered by earlier tests never see its devices."""

import gc
import json
import os
import subprocess
import sys
import threading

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
