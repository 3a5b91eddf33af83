#!/usr/bin/env python3
"""Runs one of the host guide's search_controlled examples on the private LAN and
checks every line it prints.

  scripts/privlan --networks 2 --sim "--devices 3" --sim2 "--device 10.88.128.1 --device 10.88.128.2" \\
      -- tests/hosts/host_examples_test.py any|one-interface VERSION COMMAND...

COMMAND runs the example (a binary, "python3 FILE.py", "mono FILE.exe"); each case
adds the example's arguments. The cases of "one-interface" limit the searches to
one of the host's interfaces; those of "any" search every interface.
"""

import json
import re
import socket
import subprocess
import sys
from typing import List, NamedTuple, Union

FIRST = ["10.77.128.1", "10.77.128.2", "10.77.128.3"]
SECOND = ["10.88.128.1", "10.88.128.2"]
BOTH = FIRST + SECOND


class Case(NamedTuple):
    args: List[str]
    found: List[str]  # the devices each broadcast finds
    error: str  # what the broadcasts' end lines add: "" or ": TEXT (code N)"
    run_code: int  # the blocking search's code
    run_found: Union[List[str], str]  # the devices of its array, or its error text


CASES = {
    "any": [
        Case([], BOTH, "", 0, BOTH),
        Case(["", '["10.77.128.3","10.88.128.2"]'], BOTH, "", 0, ["10.77.128.3", "10.88.128.2"]),
        Case(["", '["10.77.128.9"]'], BOTH, "", 4, "No device found in 1 seconds"),
        Case(["nosuch0"], [], ": Unknown interface: nosuch0 (code 68)", 68, "Unknown interface: nosuch0"),
    ],
    "one-interface": [
        Case(["vkh2", '["10.88.128.2","10.88.128.1"]'], SECOND, "", 0, SECOND),
        Case(["10.77.0.1", '["10.77.128.2"]'], FIRST, "", 0, ["10.77.128.2"]),
    ],
}


def description(ip):
    """What the simulator's device at ip answers, with "ip" added."""
    return '{"ip":"%s","model":"VK-SIM","name":"sim-%s"}' % (ip, ip.rsplit(".", 1)[1])


def device_lines(lines, label):
    """The leading lines "LABEL: IP DESCRIPTION", as addresses; checks each description."""
    ips = []
    while lines and lines[0].startswith(label + ": ") and not lines[0].startswith(label + ": ended"):
        _, ip, text = lines.pop(0).split(" ", 2)
        assert text == description(ip), (label, ip, text)
        ips.append(ip)
    return ips


def check_output(out, version, case):
    lines = out.splitlines()
    assert lines.pop(0) == "library " + version, out

    ips = device_lines(lines, "all")
    assert sorted(ips) == sorted(case.found), ("all", ips, case.found)
    reason = "timed out" if case.found else "request error"
    assert lines.pop(0) == "all: ended, %s, delivered %d%s" % (reason, len(ips), case.error), out

    ips = device_lines(lines, "first")
    assert len(ips) == min(1, len(case.found)) and set(ips) <= set(case.found), ("first", ips, case.found)
    reason = "cancelled" if case.found else "request error"
    assert lines.pop(0) == "first: ended, %s, delivered %d%s" % (reason, len(ips), case.error), out

    code, rest = re.fullmatch(r"run: code (\d+) (.*)", lines.pop(0)).groups()
    assert int(code) == case.run_code, (code, rest)
    if case.run_code == 0:
        compact = sorted(json.dumps(d, separators=(",", ":")) for d in json.loads(rest))
        assert compact == sorted(description(ip) for ip in case.run_found), (rest, case.run_found)
    else:
        assert rest == case.run_found, rest
    assert not lines, "more lines: %r" % lines


def require_private_lan():
    names = {name for _, name in socket.if_nameindex()}
    if not (names <= {"lo", "vkh", "vkh2"} and "vkh2" in names):
        sys.exit("host_examples_test.py: the examples search the network; run this through scripts/privlan --networks 2")


def main():
    require_private_lan()
    group, version, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    for case in CASES[group]:
        done = subprocess.run(command + case.args, capture_output=True, text=True, timeout=60)
        try:
            assert done.returncode == 0, done.returncode
            check_output(done.stdout, version, case)
        except AssertionError:
            print("%s %s printed:\n%s%s" % (command, case.args, done.stdout, done.stderr), file=sys.stderr)
            raise
        print("ok: %s %s" % (" ".join(command), case.args))


if __name__ == "__main__":
    main()
