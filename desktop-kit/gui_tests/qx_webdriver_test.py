#!/usr/bin/env python3
"""The GUI tests' driver hands out ports no other test holds, and a program started on a
port another program already listens on is started again on another: no display."""
import os
import socket
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qx_webdriver  # noqa: E402

# Listens on the port it is given, or ends with status 3 when that port is taken.
LISTENER = """
import socket, sys, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(3)
s.listen()
time.sleep(60)
"""


class SystemHandsOut:
    """Stands in for the socket module's sockets in the driver: a bind to port 0 gets
    these ports first (as the system hands a port out again once the socket that asked
    for it is closed, whoever has taken it since), then what the system gives."""

    def __init__(self, *ports):
        self.ports = list(ports)
        self.real = socket.socket

    def socket(self, *args, **kwargs):
        if not self.ports:
            return self.real(*args, **kwargs)
        return _Handed(self.ports.pop(0))


class _Handed:
    def __init__(self, port):
        self.port = port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def bind(self, address):
        assert address[1] == 0

    def getsockname(self):
        return ("127.0.0.1", self.port)


class PortsTest(unittest.TestCase):
    def test_a_port_held_by_one_test_is_not_handed_to_another(self):
        held = qx_webdriver.PortLease()
        try:
            with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(held.port, held.port).socket):
                again = qx_webdriver.free_port()
            self.assertNotEqual(again, held.port)
        finally:
            held.release()

    def test_a_released_port_can_be_leased_again(self):
        lease = qx_webdriver.PortLease()
        lease.release()
        with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(lease.port).socket):
            again = qx_webdriver.PortLease()
        self.assertEqual(again.port, lease.port)
        again.release()

    def _holder(self, env=None):
        """Another test's process holding a lease: (process, port)."""
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, time; sys.path.insert(0, sys.argv[1]); import qx_webdriver; "
             "lease = qx_webdriver.PortLease(); print(lease.port, flush=True); time.sleep(60)", os.path.dirname(__file__)],
            stdout=subprocess.PIPE, text=True, env=dict(os.environ, **(env or {})))
        return holder, int(holder.stdout.readline())

    def test_a_lease_is_seen_by_a_run_with_another_temporary_folder(self):
        # Two CI runs at once on one machine, each with a temporary folder of its own.
        with tempfile.TemporaryDirectory() as other_tmp:
            holder, port = self._holder({"TMPDIR": other_tmp})
            try:
                with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(port, port).socket):
                    again = qx_webdriver.PortLease()
                self.assertNotEqual(again.port, port)
                again.release()
            finally:
                holder.kill()
                holder.wait()
                holder.stdout.close()

    def test_the_lease_of_a_killed_test_goes_with_it(self):
        # Its lock file stays behind; the port is handed out again all the same.
        holder, port = self._holder()
        holder.kill()
        holder.wait()
        holder.stdout.close()
        self.assertTrue(os.path.exists(os.path.join(qx_webdriver.PORT_LOCKS, f"{port}.lock")))
        with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(port).socket):
            again = qx_webdriver.PortLease()
        self.assertEqual(again.port, port)
        again.release()

    def test_a_program_that_finds_its_port_taken_starts_again_on_another(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        started = []

        def start(port):
            started.append(port)
            return subprocess.Popen([sys.executable, "-c", LISTENER, str(port)])
        try:
            with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(taken.getsockname()[1]).socket):
                process, lease = qx_webdriver._start_listening("the listener", start, timeout=30)
            try:
                self.assertEqual(started[0], taken.getsockname()[1])
                self.assertEqual(len(started), 2)
                self.assertEqual(lease.port, started[1])
                self.assertEqual(qx_webdriver.listener_of(lease.port, process.pid), "ours")
            finally:
                qx_webdriver._end(process)
                lease.release()
        finally:
            taken.close()

    def test_a_program_that_ends_without_listening_is_an_error(self):
        with self.assertRaisesRegex(RuntimeError, "ended with 7"):
            qx_webdriver._start_listening("the program", lambda port: subprocess.Popen(
                [sys.executable, "-c", "import sys; sys.exit(7)"]), timeout=30)


if __name__ == "__main__":
    unittest.main()
