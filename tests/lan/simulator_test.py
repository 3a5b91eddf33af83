#!/usr/bin/env python3
"""Tests of the device simulator and the private-LAN runner (stdlib only).

  simulator_test.py inside             under scripts/privlan: the simulator on the wire
  simulator_test.py outside SIMULATOR  outside any private LAN: the runner itself and the
                                       simulator's refusal to run on a real network
  simulator_test.py probe [ADDRESS]    helper: send one query, print each reply as
                                       "ADDRESS BODY-HEX" (used by the runner tests)
  simulator_test.py count N ADDRESS... helper: send N queries to each address, print
                                       "ADDRESS REPLIES"; 127.0.0.1 gets its own echo

Every datagram goes to the private LAN that scripts/privlan creates; the outside suite
sends none itself; the simulator's refusal is checked in fresh namespaces only.
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRIVLAN = os.path.join(ROOT, "scripts", "privlan")
PRIVLAN_DEVICE = os.path.join(ROOT, "scripts", "privlan-device")
SIMULATOR = os.environ.get("VESTRA_SIMULATOR", "")

PORT = 16601
QUERY = bytes.fromhex("5849524b" "ffffffff" "5588" "8100" "00000000" "00000000" "0000" "9800")
MAGIC = 0x4B524958
LOG_LINE = re.compile(r"^src=(\d+\.\d+\.\d+\.\d+):(\d+) dst=(\S+) len=(\d+) valid=([01]) hex=([0-9a-f]*)$")


def checksum(data):
    """Sum of the bytes as signed 8-bit values, wrapping at 16 bits."""
    total = 0
    for b in data:
        total = (total + (b - 256 if b > 127 else b)) & 0xFFFF
    return total


def generated_addresses(n, first=(10, 77, 128, 1)):
    """The addresses --devices N produces: upward from 10.77.128.1, no .0 or .255."""
    out = []
    value = struct.unpack(">I", bytes(first))[0]
    while len(out) < n:
        if value & 0xFF not in (0, 255):
            out.append(socket.inet_ntoa(struct.pack(">I", value)))
        value += 1
    return out


def default_body(k):
    return ('{"model":"VK-SIM","name":"sim-%d"}' % k).encode()


def parse_reply(data):
    magic, seq, ptype, arg1, arg2, length, reserved, hsum = struct.unpack("<IiHHIIHH", data[:24])
    return dict(magic=magic, sequence=seq, type=ptype, arg1=arg1, arg2=arg2, length=length,
                reserved=reserved, checksum=hsum, body=data[24:])


class Sim:
    """One simulator in the device namespace, started through scripts/privlan-device."""

    def __init__(self, *args, log=True):
        self.dir = tempfile.mkdtemp(prefix="simtest.")
        self.log_path = os.path.join(self.dir, "sim.log")
        cmd = [PRIVLAN_DEVICE, SIMULATOR, *args]
        if log:
            cmd += ["--log", self.log_path]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if ready else b""
        if line != b"READY\n":
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("simulator %r did not start (got %r, status %r)" % (args, line, self.proc.returncode))

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            lines = [l.rstrip("\n") for l in f]
        out = []
        for l in lines:
            m = LOG_LINE.match(l)
            assert m, "malformed log line: %r" % l
            out.append(dict(src=m[1], sport=int(m[2]), dst=m[3], len=int(m[4]), valid=int(m[5]),
                            data=bytes.fromhex(m[6])))
        return out

    def stop(self):
        """Stops the simulator; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status = self.stop()
        if exc[0] is None and status != 0:
            raise AssertionError("simulator exited with status %d after SIGTERM" % status)


class Client:
    """A UDP socket in the host namespace that sends queries and gathers replies."""

    def __init__(self, bind_addr="0.0.0.0"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.sock.bind((bind_addr, 0))

    def send(self, data=QUERY, to="255.255.255.255"):
        self.sock.sendto(data, (to, PORT))
        return time.monotonic()

    def collect(self, expected, timeout=10.0, settle=0.4):
        """Replies as (address, port, bytes, arrival); waits for `expected` of them, then
        `settle` seconds more so that any extra reply is seen too."""
        replies = []
        deadline = time.monotonic() + timeout
        settle_end = None
        while True:
            now = time.monotonic()
            if settle_end is None and len(replies) >= expected:
                settle_end = now + settle
            end = settle_end if settle_end is not None else deadline
            if now >= end:
                return replies
            self.sock.settimeout(end - now)
            try:
                data, (addr, port) = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            replies.append((addr, port, data, time.monotonic()))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_probe(target):
    with Client() as c:
        c.send(to=target)
        for addr, _, data, _ in c.collect(expected=10 ** 9, timeout=2.0):
            print(addr, data[24:].hex())


def replies_to_queries(client, n, address, batch=100, quiet=0.05):
    """Sends n queries to address in batches, each read until the replies pause; returns
    how many came back. Batches keep every receive buffer on the way from overflowing."""
    replies = 0
    for first in range(0, n, batch):
        for _ in range(min(batch, n - first)):
            client.send(to=address)
        client.sock.settimeout(quiet)
        try:
            while True:
                client.sock.recvfrom(70000)
                replies += 1
        except socket.timeout:
            pass
    return replies


def echo_on_loopback():
    """Answers each datagram to 127.0.0.1:16601 with itself, from that port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", PORT))

    def serve():
        while True:
            data, sender = sock.recvfrom(70000)
            sock.sendto(data, sender)

    threading.Thread(target=serve, daemon=True).start()


def run_count(n, addresses):
    if "127.0.0.1" in addresses:
        echo_on_loopback()
    with Client() as c:
        for address in addresses:
            print(address, replies_to_queries(c, n, address))


class InsideTest(unittest.TestCase):
    """The simulator on the wire; runs under scripts/privlan --host-addr 10.77.0.2/16."""

    def assert_valid_reply(self, data, body, ptype=0x8855):
        h = parse_reply(data)
        self.assertEqual(data[:4], b"XIRK")
        self.assertEqual((h["magic"], h["sequence"], h["type"], h["arg1"], h["arg2"]), (MAGIC, 0, ptype, 0x81, 0))
        self.assertEqual(h["length"], len(body))
        self.assertEqual(h["body"], body)
        self.assertEqual(h["reserved"], checksum(body))
        self.assertEqual(h["checksum"], checksum(data[:22]))

    def test_checksum_helper_matches_known_packets(self):
        # The helper is this file's own; pin it to known values so it can judge the simulator.
        self.assertEqual(checksum(QUERY[:22]), 0x0098)
        self.assertEqual(checksum(b"\x81"), 0xFF81)
        self.assertEqual(checksum(b"abc"), 0x0126)

    def test_header_options_encode_exactly(self):
        expected = bytes.fromhex("5849524b" "01000000" "0201" "8100" "05003412" "03000000" "2601" "3801" "616263")
        with Sim("--sequence", "1", "--type", "0102", "--arg1", "0x81", "--arg2", "12340005", "--body", "abc"), \
                Client() as c:
            c.send()
            replies = c.collect(expected=1)
        self.assertEqual([r[2] for r in replies], [expected])

    def test_broadcast_answered_by_every_device(self):
        n = 50
        addresses = generated_addresses(n)
        for dst in ("255.255.255.255", "10.77.255.255"):
            with self.subTest(dst=dst), Sim("--devices", str(n)) as sim, Client() as c:
                c.send(to=dst)
                replies = c.collect(expected=n)
                self.assertEqual(sorted(r[0] for r in replies), sorted(addresses))
                self.assertEqual({r[1] for r in replies}, {PORT})
                for addr, _, data, _ in replies:
                    self.assert_valid_reply(data, default_body(addresses.index(addr) + 1))
                log = sim.log()
                self.assertEqual(len(log), 1)
                self.assertEqual((log[0]["dst"], log[0]["len"], log[0]["valid"], log[0]["data"]),
                                 (dst, 24, 1, QUERY))
                self.assertEqual(log[0]["src"], "10.77.0.1")
                self.assertEqual(log[0]["sport"], c.sock.getsockname()[1])

    def test_directed_query_answered_by_that_device_only(self):
        # Explicit devices come first (k = 1, 2), then the generated ones.
        with Sim("--device", "10.77.140.7", "--device", "10.77.200.9", "--devices", "3") as sim, Client() as c:
            expected = {"10.77.140.7": 1, "10.77.200.9": 2, "10.77.128.1": 3, "10.77.128.3": 5}
            for target, k in expected.items():
                with self.subTest(target=target):
                    c.send(to=target)
                    replies = c.collect(expected=1)
                    self.assertEqual([r[0] for r in replies], [target])
                    self.assert_valid_reply(replies[0][2], default_body(k))
            # Local to the device side but no device: logged, not answered.
            c.send(to="10.77.130.5")
            self.assertEqual(c.collect(expected=1, timeout=1.0), [])
            log = sim.log()
            self.assertEqual([l["dst"] for l in log], list(expected) + ["10.77.130.5"])
            self.assertTrue(all(l["valid"] == 1 for l in log))

    def test_invalid_queries_are_logged_and_ignored(self):
        changed_type = bytearray(QUERY)
        changed_type[8] = 0x56
        bad_checksum = bytearray(QUERY)
        bad_checksum[22] = 0x99
        cases = {
            "empty": b"",
            "short": QUERY[:23],
            "one extra byte": QUERY + b"\x00",
            "other type": bytes(changed_type),
            "wrong checksum": bytes(bad_checksum),
            "other sequence": QUERY[:4] + b"\x00\x00\x00\x00" + QUERY[8:],
        }
        with Sim("--devices", "2") as sim, Client() as c:
            for data in cases.values():
                c.send(data)
            # Control: the simulator is listening and answers a valid query sent after them.
            c.send()
            replies = c.collect(expected=2)
            self.assertEqual(len(replies), 2)
            log = sim.log()
        self.assertEqual([(l["valid"], l["len"], l["data"]) for l in log],
                         [(0, len(d), d) for d in cases.values()] + [(1, 24, QUERY)])

    def test_repeat_sends_each_reply_k_times(self):
        with Sim("--devices", "2", "--repeat", "3"), Client() as c:
            c.send()
            replies = c.collect(expected=6)
        addresses = generated_addresses(2)
        self.assertEqual(sorted(r[0] for r in replies), sorted(addresses * 3))
        for addr, _, data, _ in replies:
            self.assert_valid_reply(data, default_body(addresses.index(addr) + 1))

    def test_delay_holds_the_answer_back(self):
        with Sim("--delay-ms", "800"), Client() as c:
            sent = c.send()
            replies = c.collect(expected=1, timeout=10)
        self.assertEqual(len(replies), 1)
        waited = replies[0][3] - sent
        self.assertGreaterEqual(waited, 0.75)
        self.assertLess(waited, 6.0)

    def test_spread_paces_devices_over_the_window(self):
        n = 20
        with Sim("--devices", str(n), "--spread-ms", "1000"), Client() as c:
            c.send()
            replies = c.collect(expected=n, timeout=10)
        # Devices answer in order, evenly spaced (last one due 950 ms after the first).
        self.assertEqual([r[0] for r in replies], generated_addresses(n))
        span = replies[-1][3] - replies[0][3]
        self.assertGreaterEqual(span, 0.6)
        self.assertLess(span, 6.0)

    def test_spread_directed_answers_each_device_in_its_place(self):
        n = 20
        first, last = generated_addresses(n)[0], generated_addresses(n)[-1]
        # Asked in turn, the last device (due 950 ms into the window) and the first (due at once).
        for options, order in [([], [last, first]), (["--spread-directed"], [first, last])]:
            with self.subTest(options=options), Sim("--devices", str(n), "--spread-ms", "1000", *options), \
                    Client() as c:
                sent = c.send(to=last)
                c.send(to=first)
                replies = c.collect(expected=2, timeout=10)
                self.assertEqual([r[0] for r in replies], order)
                if options:
                    self.assertGreaterEqual(replies[1][3] - sent, 0.6)

    def test_ten_thousand_devices_answer_one_broadcast(self):
        n = 10000
        addresses = generated_addresses(n)
        with Sim("--devices", str(n), "--spread-ms", "1500", log=False), Client() as c:
            c.send()
            replies = c.collect(expected=n, timeout=30)
        got = [r[0] for r in replies]
        missing = set(addresses) - set(got)
        # Compared by hand: unittest's diff of two 10,000-item lists takes minutes.
        self.assertTrue(len(got) == n and not missing,
                        "%d replies from %d distinct addresses; %d devices missing, e.g. %s"
                        % (len(got), len(set(got)), len(missing), sorted(missing)[:3]))
        for k in (1, 254, 255, 5000, n):  # spot checks: the body follows the device index
            data = next(r[2] for r in replies if r[0] == addresses[k - 1])
            self.assert_valid_reply(data, default_body(k))

    def test_body_size_pads_to_the_exact_size(self):
        for size in (1500, 60000):
            with self.subTest(size=size), Sim("--devices", "2", "--body-size", str(size)), Client() as c:
                c.send()
                replies = c.collect(expected=2)
                self.assertEqual(len(replies), 2)
                for addr, _, data, _ in replies:
                    k = generated_addresses(2).index(addr) + 1
                    h = parse_reply(data)
                    self.assertEqual((len(h["body"]), h["length"]), (size, size))
                    obj = json.loads(h["body"])
                    self.assertEqual((obj["model"], obj["name"]), ("VK-SIM", "sim-%d" % k))
                    self.assert_valid_reply(data, h["body"])

    def test_body_options(self):
        raw = b'\x00\xff%k {"x":1}\n'
        with tempfile.NamedTemporaryFile() as f:
            f.write(raw)
            f.flush()
            cases = [
                (["--body", ""], lambda k, a: b""),
                (["--body", "null"], lambda k, a: b"null"),
                (["--body", "abc"], lambda k, a: b"abc"),
                (["--body", "[1,2]"], lambda k, a: b"[1,2]"),
                (["--body", "{\"name\":\"é设备\"}"], lambda k, a: "{\"name\":\"é设备\"}".encode()),
                (["--body", '{"ip":"1.2.3.4","n":%k,"a":"%a","p":"100%%"}'],
                 lambda k, a: ('{"ip":"1.2.3.4","n":%d,"a":"%s","p":"100%%"}' % (k, a)).encode()),
                (["--body-file", f.name], lambda k, a: raw),
            ]
            addresses = generated_addresses(2)
            for args, body in cases:
                with self.subTest(args=args), Sim("--devices", "2", *args), Client() as c:
                    c.send()
                    replies = c.collect(expected=2)
                    self.assertEqual(sorted(r[0] for r in replies), addresses)
                    for addr, _, data, _ in replies:
                        k = addresses.index(addr) + 1
                        self.assert_valid_reply(data, body(k, addr))

    def test_broken_replies_on_request(self):
        with Sim("--bad-checksums", "--body", "abc"), Client() as c:
            c.send()
            (reply,) = c.collect(expected=1)
        h = parse_reply(reply[2])
        self.assertEqual((h["type"], h["length"], h["body"]), (0x8855, 3, b"abc"))
        self.assertNotEqual(h["reserved"], checksum(b"abc"))
        self.assertNotEqual(h["checksum"], checksum(reply[2][:22]))

        raw = bytes.fromhex("584b0000deadbeef")
        with Sim("--devices", "2", "--raw-reply", raw.hex()), Client() as c:
            c.send()
            replies = c.collect(expected=2)
        self.assertEqual(sorted((r[0], r[2]) for r in replies), [(a, raw) for a in generated_addresses(2)])

    def test_reply_reaches_a_second_host_address(self):
        with Sim("--devices", "2"), Client("10.77.0.2") as c:
            c.send()
            replies = c.collect(expected=2)
        self.assertEqual(sorted(r[0] for r in replies), generated_addresses(2))

    def test_two_simulators_share_the_device_namespace(self):
        with Sim("--devices", "2", "--body", "a%k") as a, \
                Sim("--device", "10.77.129.1", "--device", "10.77.129.2", "--body", "b%k") as b, Client() as c:
            c.send()
            replies = c.collect(expected=4)
            self.assertEqual(sorted((r[0], r[2][24:]) for r in replies),
                             [("10.77.128.1", b"a1"), ("10.77.128.2", b"a2"),
                              ("10.77.129.1", b"b1"), ("10.77.129.2", b"b2")])
            for target, body, owner, other in (("10.77.129.2", b"b2", b, a), ("10.77.128.1", b"a1", a, b)):
                c.send(to=target)
                replies = c.collect(expected=1)
                self.assertEqual([(r[0], r[2][24:]) for r in replies], [(target, body)])
                self.assertIn(target, [l["dst"] for l in owner.log()])
                self.assertNotIn(target, [l["dst"] for l in other.log()])

    def test_stops_on_sigint_too(self):
        sim = Sim()
        sim.proc.send_signal(signal.SIGINT)
        self.assertEqual(sim.proc.wait(timeout=10), 0)
        sim.stop()

    def test_rejects_bad_options(self):
        cases = [["--devices", "40000"], ["--body", "x", "--body-size", "100"], ["--body-size", "10"],
                 ["--device", "10.77.5.5"], ["--device", "10.77.128.1", "--device", "10.77.128.1"],
                 ["--type", "10000"], ["--repeat", "0"], ["--frobnicate"]]
        for args in cases:
            with self.subTest(args=args):
                p = subprocess.run([PRIVLAN_DEVICE, SIMULATOR, *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=20)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertNotIn(b"READY", p.stdout)
                self.assertIn(b"vestra_device_simulator:", p.stderr)

    def test_refuses_the_host_side_namespace(self):
        # This namespace has vkh, so it is not the device side.
        p = subprocess.run([SIMULATOR, "--devices", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, b"")
        self.assertIn(b"interface 'vkh' is present", p.stderr)

    def test_nested_runner_reuses_the_lan(self):
        p = subprocess.run([PRIVLAN, "--sim", "--device 10.77.200.9 --body 'nested %k'", "--",
                            sys.executable, __file__, "probe", "10.77.200.9"],
                           stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode().split("\n"), ["10.77.200.9 " + b"nested 1".hex(), ""])


class OutsideTest(unittest.TestCase):
    """The runner, and the simulator's refusal to run on a network that is not ours."""

    def run_in_fresh_netns(self, script, timeout=30):
        return subprocess.run(["unshare", "-rn", "bash", "-euc", script], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)

    def test_simulator_checks_before_opening_an_inet_socket(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        p = self.run_in_fresh_netns(
            "ip link add name eth0 type veth peer name eth1; "
            "exec strace -f -e trace=socket -o /dev/stderr %s --devices 0" % SIMULATOR)
        self.assertEqual(p.returncode, 2, p.stderr)
        calls = [l for l in p.stderr.decode().splitlines() if "socket(" in l]
        self.assertTrue(calls, p.stderr)  # strace really traced
        self.assertFalse([l for l in calls if "AF_INET" in l], p.stderr)

    def test_simulator_accepts_only_lo_and_the_device_veth(self):
        # Builds the device end of a veth pair in a namespace of its own, then runs CMD there.
        own_veth = ("unshare -n sleep 60 >/dev/null 2>&1 & p=$!; trap 'kill $p' EXIT; "
                    "until [ $(readlink /proc/$p/ns/net) != $(readlink /proc/self/ns/net) ]; do sleep 0.01; done; "
                    "ip link add name vkh type veth peer name %s netns /proc/$p/ns/net; nsenter --net=/proc/$p/ns/net")
        cases = [
            # (layout prefix, expected status, expected text on stderr)
            ("ip link add name eth0 type veth peer name eth1;", 2, b"interface 'eth"),
            ("ip link add name vkd type veth peer name vkh;", 2, b"interface 'vkh' is present"),
            ("ip link add name vkd type bridge;", 2, b"interface vkd is a 'bridge', not a veth"),
            (own_veth % "vkx", 2, b"interface 'vkx' is present"),
            (own_veth % "vkd", 0, b""),
            ("", 0, b""),
        ]
        for layout, expected, message in cases:
            with self.subTest(layout=layout):
                p = self.run_in_fresh_netns(
                    layout + " %s --devices 0 & s=$!; sleep 1; kill -TERM $s 2>/dev/null || true; wait $s" % SIMULATOR)
                self.assertEqual(p.returncode, expected, p.stderr)
                self.assertEqual(p.stdout, b"READY\n" if expected == 0 else b"")
                self.assertIn(message, p.stderr)

    def test_runner_builds_the_lan_and_returns_the_status(self):
        own_ns = os.readlink("/proc/self/ns/net")
        script = ('readlink /proc/self/ns/net; ip -o -4 addr show | awk \'{print $2, $4}\'; '
                  'echo "$VESTRA_PRIVLAN"; scripts/privlan-device ip -o -4 addr show | awk \'{print $2, $4}\'; '
                  'scripts/privlan-device ip route show table local | grep -c "^local 10.77.128.0/17"; exit 7')
        p = subprocess.run([PRIVLAN, "--host-addr", "10.77.0.2/16", "--", "bash", "-c", script],
                           cwd=ROOT, stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 7)
        lines = p.stdout.decode().splitlines()
        self.assertNotEqual(lines[0], own_ns)
        self.assertEqual(lines[1:], ["lo 127.0.0.1/8", "vkh 10.77.0.1/16", "vkh 10.77.0.2/16", "1",
                                     "lo 127.0.0.1/8", "vkd 10.77.0.254/16", "1"])

    def test_runner_builds_a_second_network_and_extra_device_addresses(self):
        script = ('ip -o -4 addr show | awk \'{print $2, $4}\'; ip route show default; '
                  'scripts/privlan-device ip route show table local | grep -c "^local 9.1.1.1 dev lo"; '
                  'scripts/privlan-device --network 2 ip -o -4 addr show | awk \'{print $2, $4}\'; '
                  'scripts/privlan-device --network 2 ip route show table local | grep -c "^local 10.88.128.0/17"')
        p = subprocess.run([PRIVLAN, "--networks", "2", "--device-local", "9.1.1.1/32", "--", "bash", "-c", script],
                           cwd=ROOT, stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode().splitlines(),
                         ["lo 127.0.0.1/8", "vkh 10.77.0.1/16", "vkh2 10.88.0.1/16", "default dev vkh scope link ", "1",
                          "lo 127.0.0.1/8", "vkd 10.88.0.254/16", "1"])

    def test_runner_starts_simulators_on_each_network(self):
        probes = " ".join('&& %s %s probe %s' % (sys.executable, __file__, a)
                          for a in ("10.77.128.5", "10.88.128.5", "9.1.1.1"))
        p = subprocess.run([PRIVLAN, "--sim-bin", SIMULATOR, "--networks", "2", "--device-local", "9.1.1.1/32",
                            "--sim", "--device 10.77.128.5 --device 9.1.1.1 --body 'one %k'",
                            "--sim2", "--device 10.88.128.5 --body 'two %k'", "--", "bash", "-c", "true " + probes],
                           stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode().splitlines(),
                         ["10.77.128.5 " + b"one 1".hex(), "10.88.128.5 " + b"two 1".hex(), "9.1.1.1 " + b"one 2".hex()])

    def test_runner_starts_simulators_for_the_command(self):
        p = subprocess.run([PRIVLAN, "--sim-bin", SIMULATOR, "--sim", "--devices 2 --body 'hi %k'", "--",
                            sys.executable, __file__, "probe"], stdout=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(sorted(p.stdout.decode().splitlines()),
                         ["10.77.128.1 " + b"hi 1".hex(), "10.77.128.2 " + b"hi 2".hex()])

    def test_runner_loses_the_share_asked_for_each_way(self):
        n = 2000
        exactly = lambda share: (share, share)
        cases = [
            # (privlan options, {address: ((least, most) share of the n queries that its
            #  device received, or None for the loopback echo, (least, most) share of replies)})
            (["--loss", "0"], {"10.77.128.5": (exactly(1), exactly(1))}),
            # 0.9 of the queries arrive, 0.9 of their replies: 0.81 in all
            (["--loss", "10"], {"10.77.128.5": ((0.85, 0.95), (0.74, 0.88))}),
            (["--loss", "100", "--networks", "2"],
             {"10.77.128.5": (exactly(0), exactly(0)), "10.88.128.5": (exactly(0), exactly(0)),
              "127.0.0.1": (None, exactly(1))}),
        ]
        for options, expected in cases:
            with self.subTest(options=options), tempfile.TemporaryDirectory() as d:
                logs = {a: os.path.join(d, a + ".log") for a in expected}
                sims = [("--sim2" if a.startswith("10.88.") else "--sim", "--device %s --log %s" % (a, logs[a]))
                        for a in expected if a != "127.0.0.1"]
                p = subprocess.run([PRIVLAN, "--sim-bin", SIMULATOR, *options, *[w for s in sims for w in s], "--",
                                    sys.executable, __file__, "count", str(n), *expected],
                                   stdout=subprocess.PIPE, timeout=120)
                self.assertEqual(p.returncode, 0)
                answered = dict(line.split() for line in p.stdout.decode().splitlines())
                for address, (received_share, answered_share) in expected.items():
                    if received_share:
                        with open(logs[address]) as log:
                            received = len(log.readlines()) / n
                        self.assertTrue(received_share[0] <= received <= received_share[1], (address, received))
                    replies = int(answered[address]) / n
                    self.assertTrue(answered_share[0] <= replies <= answered_share[1], (address, replies))

    def test_runner_passes_simulator_arguments_without_running_them(self):
        with tempfile.TemporaryDirectory() as d:
            marker = os.path.join(d, "ran")
            body = "$(touch %s) `touch %s`" % (marker, marker)
            p = subprocess.run([PRIVLAN, "--sim-bin", SIMULATOR, "--sim", '--devices 1 --body "%s"' % body, "--",
                                sys.executable, __file__, "probe"], stdout=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0)
            self.assertFalse(os.path.exists(marker))
            self.assertEqual(p.stdout.decode().splitlines(), ["10.77.128.1 " + body.encode().hex()])

    def test_runner_never_runs_the_command_without_its_lan(self):
        with tempfile.TemporaryDirectory() as d:
            marker = os.path.join(d, "ran")
            fake_env = dict(os.environ, VESTRA_PRIVLAN="1", VESTRA_DEVICE_NETNS="/proc/self/ns/net")
            no_device_env = {k: v for k, v in os.environ.items() if k != "VESTRA_DEVICE_NETNS"}
            cases = [
                ("simulator fails", [PRIVLAN, "--sim-bin", SIMULATOR, "--sim", "--frobnicate", "--", "touch", marker],
                 os.environ, b"did not become ready"),
                ("simulator arguments with an unmatched quote",
                 [PRIVLAN, "--sim-bin", SIMULATOR, "--sim", "--body 'open", "--", "touch", marker],
                 os.environ, b"cannot split simulator arguments"),
                ("fake inside marker", [PRIVLAN, "--", "touch", marker], fake_env, b"not lo and vkh"),
                ("fake second network", [PRIVLAN, "--", "touch", marker],
                 dict(fake_env, VESTRA_DEVICE_NETNS_2="/proc/self/ns/net"), b"not lo, vkh and vkh2"),
                ("second network not there", [PRIVLAN, "--networks", "2", "--", "touch", marker], fake_env,
                 b"--networks 2 inside a private LAN of one network"),
                ("loss above 100%", [PRIVLAN, "--loss", "100.5", "--", "touch", marker], os.environ,
                 b"--loss takes a percentage"),
                ("loss with three decimals", [PRIVLAN, "--loss", "2.125", "--", "touch", marker], os.environ,
                 b"--loss takes a percentage"),
                ("loss of a LAN already made", [PRIVLAN, "--loss", "10", "--", "touch", marker], fake_env,
                 b"--loss cannot be used inside an existing private LAN"),
                ("device-local on the LAN's own network",
                 [PRIVLAN, "--device-local", "10.88.0.0/16", "--", "touch", marker], os.environ, b"collides"),
                ("device exec into the second network outside",
                 [PRIVLAN_DEVICE, "--network", "2", "touch", marker], fake_env, b"VESTRA_DEVICE_NETNS_2 is unset"),
                ("device exec outside", [PRIVLAN_DEVICE, "touch", marker], no_device_env, b"VESTRA_DEVICE_NETNS is unset"),
                ("device exec into this netns", [PRIVLAN_DEVICE, "touch", marker], fake_env, b"refusing"),
            ]
            for name, cmd, env, message in cases:
                with self.subTest(name):
                    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(p.returncode, 125, p.stderr)
                    self.assertIn(message, p.stderr)
                    self.assertFalse(os.path.exists(marker))


def this_shard(tests):
    """The tests of this run's shard, as GoogleTest deals them out: the whole list
    unless GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX say otherwise."""
    total = int(os.environ.get("GTEST_TOTAL_SHARDS", "1"))
    index = int(os.environ.get("GTEST_SHARD_INDEX", "0"))
    return [test for k, test in enumerate(tests) if k % total == index]


def main():
    args = sys.argv[1:]
    if args[:1] == ["probe"]:
        run_probe(args[1] if len(args) > 1 else "255.255.255.255")
        return
    if args[:1] == ["count"] and len(args) >= 3:
        run_count(int(args[1]), args[2:])
        return
    global SIMULATOR
    if args[:1] == ["inside"]:
        if not os.environ.get("VESTRA_PRIVLAN") or not SIMULATOR:
            sys.exit("simulator_test.py inside: run under scripts/privlan --sim-bin SIMULATOR")
        suite = InsideTest
    elif args[:1] == ["outside"] and len(args) >= 2:
        if os.environ.get("VESTRA_PRIVLAN"):
            sys.exit("simulator_test.py outside: run outside scripts/privlan")
        SIMULATOR = os.path.abspath(args[1])
        suite = OutsideTest
        args = args[1:]
    else:
        sys.exit(__doc__)
    runner = unittest.TextTestRunner(verbosity=2)
    loaded = unittest.TestLoader().loadTestsFromTestCase(suite)
    if args[1:]:
        names = set(args[1:])
        loaded = unittest.TestSuite(t for t in loaded if t._testMethodName in names)
    result = runner.run(unittest.TestSuite(this_shard(list(loaded))))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
