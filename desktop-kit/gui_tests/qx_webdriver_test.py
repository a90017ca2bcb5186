#!/usr/bin/env python3
"""The GUI tests' driver hands out ports no other test holds, and a program started on a
port another program already listens on is started again on another: no display."""
import contextlib
import os
import socket
import stat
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

    def _in_a_folder_of_its_own(self):
        """The lock folder moved into a temporary folder of this test's: its path."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        folder = os.path.join(tmp.name, "qx-test-ports")
        patch = mock.patch.object(qx_webdriver, "PORT_LOCKS", folder)
        patch.start()
        self.addCleanup(patch.stop)
        old_umask = os.umask(0o022)  # the usual one, which narrows what is made
        self.addCleanup(os.umask, old_umask)
        return folder

    def _mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def test_the_folder_and_its_lock_files_are_every_users(self):
        for older in (False, True):
            with self.subTest(made_before_with_the_default_modes=older):
                folder = self._in_a_folder_of_its_own()
                handed = socket.socket()
                handed.bind(("127.0.0.1", 0))
                port = handed.getsockname()[1]
                handed.close()
                if older:
                    os.mkdir(folder, 0o755)
                    with open(os.path.join(folder, f"{port}.lock"), "w"):
                        pass
                with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(port).socket):
                    lease = qx_webdriver.PortLease()
                self.assertEqual(lease.port, port)
                self.assertEqual(self._mode(folder), 0o1777)
                self.assertEqual(self._mode(os.path.join(folder, f"{port}.lock")), 0o666)
                lease.release()

    def _refusing(self, refused):
        """os.open as for a user who may not open the paths for which `refused(path, flags)`
        is true."""
        real, real_file = os.open, open

        def fake(path, flags, *args, **kwargs):
            if refused(str(path), flags):
                raise PermissionError(13, "Permission denied", str(path))
            return real(path, flags, *args, **kwargs)

        # The same for the built-in open, whichever of the two the driver opens them with.
        def fake_file(path, mode="r", *args, **kwargs):
            flags = os.O_RDONLY if mode.startswith("r") and "+" not in mode else os.O_RDWR | os.O_CREAT
            if refused(str(path), flags):
                raise PermissionError(13, "Permission denied", str(path))
            return real_file(path, mode, *args, **kwargs)
        stack = contextlib.ExitStack()
        stack.enter_context(mock.patch.object(qx_webdriver.os, "open", fake))
        stack.enter_context(mock.patch.object(qx_webdriver, "open", fake_file, create=True))
        return stack

    def test_a_port_whose_lock_this_user_may_not_open_is_passed_over(self):
        folder = self._in_a_folder_of_its_own()
        held = qx_webdriver.PortLease()  # a port whose lock is then another user's
        try:
            lock = os.path.join(folder, f"{held.port}.lock")
            with self._refusing(lambda path, flags: path == lock), \
                    mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(held.port).socket):
                lease = qx_webdriver.PortLease()
            self.assertNotEqual(lease.port, held.port)
            lease.release()
        finally:
            held.release()

    def test_a_lock_file_this_user_may_not_write_is_locked_all_the_same(self):
        folder = self._in_a_folder_of_its_own()
        first = qx_webdriver.PortLease()
        first.release()  # its lock file stays, as another user's of mode 0644 would
        port = first.port
        lock = os.path.join(folder, f"{port}.lock")
        with self._refusing(lambda path, flags: path == lock and flags & os.O_ACCMODE != os.O_RDONLY), \
                mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(port, port).socket):
            lease = qx_webdriver.PortLease()
            again = qx_webdriver.PortLease()
        self.assertEqual(lease.port, port)
        self.assertNotEqual(again.port, port)  # the read-only lock holds it
        lease.release()
        again.release()

    def test_a_folder_this_user_may_not_add_to_gives_way_to_one_of_its_own(self):
        folder = self._in_a_folder_of_its_own()
        own = f"{folder}-{os.geteuid()}"
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", own], check=False))
        with self._refusing(lambda path, flags: path.startswith(folder + "/")):
            lease = qx_webdriver.PortLease()
        self.assertTrue(os.path.exists(os.path.join(own, f"{lease.port}.lock")))
        self.assertEqual(self._mode(own), 0o700)
        # Another lease of that folder is kept apart from it.
        with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(lease.port).socket), \
                self._refusing(lambda path, flags: path.startswith(folder + "/")):
            again = qx_webdriver.PortLease()
        self.assertNotEqual(again.port, lease.port)
        lease.release()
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

    def test_a_driver_that_never_gets_ready_is_ended_and_lets_its_port_go(self):
        # A stand-in for WebKitWebDriver that listens on its port and never answers.
        with tempfile.TemporaryDirectory() as bin_dir:
            fake = os.path.join(bin_dir, "WebKitWebDriver")
            with open(fake, "w", encoding="utf-8") as f:
                f.write(f"#!{sys.executable}\nimport sys\nsys.argv[1:] = [sys.argv[1].split('=')[1]]\n{LISTENER}")
            os.chmod(fake, 0o755)
            started = []
            real_start = qx_webdriver._start_listening

            def start_listening(*args, **kwargs):
                started.append(real_start(*args, **kwargs))
                return started[-1]
            with mock.patch.object(qx_webdriver, "_start_listening", start_listening), \
                    mock.patch.object(qx_webdriver, "wait_for",
                                      side_effect=AssertionError("timed out waiting for the driver")):
                with self.assertRaisesRegex(AssertionError, "the driver"):
                    qx_webdriver.WebDriver(env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '')}"})
        self.assertEqual(len(started), 1)
        process, lease = started[0]
        try:
            self.assertIsNotNone(process.poll(), "the driver still runs")
            with mock.patch.object(qx_webdriver.socket, "socket", SystemHandsOut(lease.port).socket):
                again = qx_webdriver.PortLease()
            self.assertEqual(again.port, lease.port, "the driver's port is still held")
            again.release()
        finally:
            qx_webdriver._end(process)
            lease.release()


if __name__ == "__main__":
    unittest.main()
