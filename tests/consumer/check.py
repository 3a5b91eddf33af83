#!/usr/bin/env python3
"""Runs the consumer programs of one build on the private LAN and checks what they found.

  scripts/privlan --sim "--devices 3 --log SIMLOG" -- tests/consumer/check.py BINDIR SIMLOG

The three simulated devices answer at 10.77.128.1-3 with {"model":"VK-SIM","name":"sim-K"}.
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile

DEVICES = {"10.77.128.%d" % k: "sim-%d" % k for k in (1, 2, 3)}


def run(bindir, *args):
    done = subprocess.run([os.path.join(bindir, args[0]), *args[1:]], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


def check_descriptions(descriptions, addresses):
    ips = sorted(d["ip"] for d in descriptions)
    assert ips == sorted(addresses), "found %s, expected %s" % (ips, sorted(addresses))
    for d in descriptions:
        assert d == {"ip": d["ip"], "model": "VK-SIM", "name": DEVICES[d["ip"]]}, d


def c_result(bindir, request):
    status, out = run(bindir, "consumer_c", *([request] if request is not None else []))
    match = re.search(r"^result code=(\d+) data=(.*)$", out, re.M)
    assert match, "no result line in: %r" % out
    return status, int(match.group(1)), match.group(2)


def check_c(bindir, _simlog):
    for request, addresses in [(None, DEVICES), ('["10.77.128.2"]', ["10.77.128.2"]),
                               ('["10.77.128.3","10.77.128.1"]', ["10.77.128.1", "10.77.128.3"])]:
        status, code, data = c_result(bindir, request)
        assert (status, code) == (0, 0), (request, status, code, data)
        check_descriptions(json.loads(data), addresses)
    for request, code, text in [('["10.77.300.1"]', 3, "IP format error"), ("[1]", 16, "JSON parse error"),
                                ('["10.77.128.200"]', 4, "No device found in 2 seconds")]:
        assert c_result(bindir, request) == (1, code, text), request


def check_cpp(bindir, simlog):
    with tempfile.TemporaryDirectory() as logdir:
        status, out = run(bindir, "consumer_cpp", "", os.path.join(logdir, "host.log"))
        assert status == 0, out
        check_descriptions([json.loads(line[7:]) for line in out.splitlines() if line.startswith("device ")], DEVICES)
        coordinator = [line.split(" ", 2)[1:] for line in out.splitlines() if line.startswith("coordinator ")]
        assert all(code == "0" for code, _ in coordinator), coordinator
        check_descriptions([json.loads(text) for _, text in coordinator], DEVICES)
        logs = os.listdir(logdir)
        assert len(logs) == 1 and re.fullmatch(r"host_\d{4}-\d{2}-\d{2}\.log", logs[0]), logs
    # The transport class's datagram, received from the host's own endpoint.
    assert re.search(r"^loopback 564b01 from 127\.0\.0\.1 typeid:SAME$", out, re.M), out
    # The query that the installed codec builds is the one the library sent.
    built = re.search(r"^query ([0-9a-f]+)$", out, re.M).group(1)
    with open(simlog) as log:
        sent = set(re.findall(r"valid=1 hex=([0-9a-f]+)", log.read()))
    assert sent == {built}, "sent %s, codec built %s" % (sent, built)


def require_private_lan():
    if os.environ.get("VESTRA_PRIVLAN") != "1" or sorted(name for _, name in socket.if_nameindex()) != ["lo", "vkh"]:
        sys.exit("check.py: the consumers search the network; run this through scripts/privlan")


def main():
    require_private_lan()
    bindir, simlog = sys.argv[1:3]
    for check in (check_c, check_cpp):
        check(bindir, simlog)
        print("consumer %s: ok (%s)" % (check.__name__[6:], bindir))


if __name__ == "__main__":
    main()
