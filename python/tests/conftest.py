"""Runs only on the private LAN of scripts/privlan, where simulated devices answer.

    scripts/privlan -- pytest-3 python/tests

Needs VESTRA_SIMULATOR and VESTRA_PRIVLAN_DEVICE (the simulator and the runner
of the device namespace) and VESTRA_KIT_LIBRARY (the library under test).
With VESTRA_KIT_TEST_INSTALLED=1 they test the vestra_kit that Python finds
(pip's or the Debian package's) instead of this tree's.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

# The package of this tree, unless the tests are for an installed one.
if not os.environ.get("VESTRA_KIT_TEST_INSTALLED"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def pytest_configure(config):
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if os.environ.get("VESTRA_PRIVLAN") != "1" or interfaces != ["lo", "vkh"]:
        pytest.exit("these tests search the network: run them through scripts/privlan", returncode=2)
    for name in ("VESTRA_SIMULATOR", "VESTRA_PRIVLAN_DEVICE", "VESTRA_KIT_LIBRARY"):
        if not os.environ.get(name):
            pytest.exit("%s is not set" % name, returncode=2)


class Devices:
    """A device simulator running in the device namespace until stop()."""

    def __init__(self, args):
        self.log = tempfile.NamedTemporaryFile(prefix="vestra-sim-", suffix=".log")
        self.process = subprocess.Popen(
            [os.environ["VESTRA_PRIVLAN_DEVICE"], os.environ["VESTRA_SIMULATOR"], "--log", self.log.name, *args],
            stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if "READY" not in ready:
            self.stop()
            raise RuntimeError("the device simulator did not start: %r" % ready)

    def received(self):
        """One line per datagram received, once the simulator has logged all it received."""
        self.process.send_signal(signal.SIGUSR1)
        for line in self.process.stdout:
            if line.startswith("SETTLED"):
                break
        else:
            raise RuntimeError("the device simulator ended before it logged what it received")
        with open(self.log.name) as log:
            return log.read().splitlines()

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
        self.log.close()


@pytest.fixture
def devices():
    """devices(*simulator_args) starts a simulator for the rest of the test."""
    started = []

    def start(*args):
        started.append(Devices(args))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()
