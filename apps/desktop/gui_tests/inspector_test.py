#!/usr/bin/env python3
"""The remote inspector's client (inspector.py) against a fake inspector on 127.0.0.1:
a command to a page whose connection ended fails at once with that reason, whether the
connection ended before the command or while it waited, instead of waiting out its
timeout."""
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "desktop-kit", "gui_tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inspector  # noqa: E402


class FakeInspector:
    """Accepts one WebSocket, answers its handshake, then runs `then(connection)`."""

    def __init__(self, then):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.then = then
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        connection, _ = self.listener.accept()
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                request += connection.recv(4096)
            connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            self.then(connection)

    def target(self):
        return inspector.Target(path="/socket/1/1/WebPage", kind="WebPage", title="", url="", port=self.port)

    def close(self):
        self.listener.close()


class InspectorTest(unittest.TestCase):
    def test_a_command_fails_with_the_reason_once_the_connection_ended(self):
        def close_at_once(connection):
            pass

        def close_on_the_first_command(connection):
            connection.recv(4096)

        def send_a_close_frame(connection):
            connection.sendall(bytes([0x88, 0x00]))
            connection.recv(4096)

        for name, then in [("closed before the command", close_at_once),
                           ("closed while the command waits", close_on_the_first_command),
                           ("a close frame", send_a_close_frame)]:
            with self.subTest(name):
                server = FakeInspector(then)
                ins = inspector.Inspector(server.target())
                try:
                    with self.assertRaises(inspector.InspectorError) as raised:
                        ins.command("Runtime.enable", timeout=60)
                    self.assertIn("connection ended", str(raised.exception))
                    self.assertIsNone(ins.try_command("Timeline.start"))
                finally:
                    ins.close()
                    server.close()


if __name__ == "__main__":
    unittest.main()
