#!/usr/bin/env python3
"""A real translation session in the running application, driven from its main page
through WebKitWebDriver on a virtual display, against local fake peers on 127.0.0.1:

- a product server (sign-in code exchange, profile, metered sessions and their
  credentials) that the application reaches through QX_SITE_URL;
- a Qwen live-translation service on a WebSocket, whose address the meter hands out.

The page signs in (the browser is a recording stand-in registered for https links; the
sign-in link comes back as a second launch), starts a session on the fake audio backend
with start_session, and must receive "session:state", "session:segment",
"session:levels" and "session:metrics" from the engine.

    app_session_test.py <path of qx-desktop>      (run under run-gui.sh)
"""
import base64
import hashlib
import http.server
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import urllib.parse

from app_gui import Checks, WebDriver, invoke, keep_bus_services_in, launch, profile_env, wait_for

SIGN_IN_TOKEN = "signed-in-token-1"
SERVICE_TOKEN = "meter-issued-7c41d2"
# What the fake service says once a session is described: one spoken line and its
# translation.
SCRIPT = [
    {"type": "input_audio_buffer.speech_started", "item_id": "i1", "audio_start_ms": 0},
    {"type": "conversation.item.input_audio_transcription.completed", "item_id": "i1",
     "transcript": "Wir legen zuerst den Zeitplan fest.", "language": "de"},
    {"type": "conversation.item.created", "previous_item_id": "i1", "item": {"id": "o1", "role": "assistant"}},
    {"type": "response.text.delta", "item_id": "o1", "delta": "We settle the schedule first."},
    {"type": "response.text.done", "item_id": "o1", "text": "We settle the schedule first."},
    {"type": "response.done", "response": {"status": "completed", "output": [{"id": "o1"}]}},
]


class ProductServer(http.server.ThreadingHTTPServer):
    """The product server's routes a signed-in, metered session uses."""

    def __init__(self, service_url):
        self.service_url = service_url
        self.seen = []  # "METHOD /path"
        super().__init__(("127.0.0.1", 0), ProductHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def reply_to(self, method, path, body):
        base = "/api/v1/app/meter/sessions"
        if method == "POST" and path == "/api/v1/auth/app/token":
            return 200, {"token": SIGN_IN_TOKEN} if body.get("code") == "code-1" else None
        if method == "GET" and path == "/api/v1/me":
            return 200, {"id": "u-1", "name": "Ada"}
        if method == "POST" and path == base:
            return 200, {"session": {"id": "ms-9", "heartbeatSec": 5}}
        if method == "POST" and path == f"{base}/ms-9/credentials":
            return 200, {"ws": {"url": self.service_url, "token": SERVICE_TOKEN}}
        if method == "POST" and path in (f"{base}/ms-9/heartbeat", f"{base}/ms-9/end"):
            return 200, {}
        return 404, {"error": {"code": "not_found", "message": f"no route {method} {path}"}}


class ProductHandler(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = {}
        path = urllib.parse.urlsplit(self.path).path
        self.server.seen.append(f"{self.command} {path}")
        status, reply = self.server.reply_to(self.command, path, body if isinstance(body, dict) else {})
        if reply is None:
            status, reply = 400, {"error": {"code": "invalid_code", "message": "unknown code"}}
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = _answer

    def log_message(self, *args):
        pass


class QwenService:
    """A Qwen live-translation service on ws://127.0.0.1: checks the bearer token,
    opens with "session.created", answers "session.update" with "session.updated" and
    then the script, counts the audio appends and answers "session.finish"."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.appends = 0
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.sock.getsockname()[1]}/api-ws/v1/realtime"

    def _accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _read_frame(self, conn):
        b1, b2 = self._read_exact(conn, 2)
        length = b2 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read_exact(conn, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read_exact(conn, 8))[0]
        mask = self._read_exact(conn, 4) if b2 & 0x80 else b"\0\0\0\0"
        payload = bytearray(self._read_exact(conn, length))
        for i in range(length):
            payload[i] ^= mask[i % 4]
        return b1 & 0x0F, bytes(payload)

    @staticmethod
    def _send(conn, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        conn.sendall(head + payload)

    def _send_json(self, conn, value):
        self._send(conn, 0x1, json.dumps(value).encode())

    def _serve(self, conn):
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            headers = {}
            for line in request.split(b"\r\n")[1:]:
                if b":" in line:
                    name, value = line.split(b":", 1)
                    headers[name.strip().lower().decode()] = value.strip().decode()
            if headers.get("authorization") != f"Bearer {SERVICE_TOKEN}":
                conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            accept = base64.b64encode(hashlib.sha1(
                (headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            self.connections += 1
            session = {"id": "sess_1", "model": "qwen3.8-livetranslate-flash-realtime"}
            self._send_json(conn, {"type": "session.created", "session": session})
            while True:
                opcode, payload = self._read_frame(conn)
                if opcode == 0x8:
                    self._send(conn, 0x8, payload[:2])
                    return
                if opcode == 0x9:
                    self._send(conn, 0xA, payload)
                    continue
                if opcode != 0x1:
                    continue
                kind = json.loads(payload).get("type")
                if kind == "session.update":
                    self._send_json(conn, {"type": "session.updated", "session": session})
                    for event in SCRIPT:
                        self._send_json(conn, event)
                elif kind == "input_audio_buffer.append":
                    self.appends += 1
                elif kind == "session.finish":
                    self._send_json(conn, {"type": "session.finished"})
        except (ConnectionError, OSError, ValueError):
            pass
        finally:
            conn.close()


def fake_browser(env):
    """Registers, in the profile, a browser that only records the links it is asked to
    open; returns the file it records them in."""
    home = env["HOME"]
    opened = os.path.join(home, "opened-links")
    script = os.path.join(home, "record-link")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "record-link.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Link recorder\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=record-link.desktop\n"
                "x-scheme-handler/http=record-link.desktop\n")
    return opened


def main():
    exe = os.path.abspath(sys.argv[1])
    check = Checks()
    d = None
    service = QwenService()
    product = ProductServer(service.url)
    with tempfile.TemporaryDirectory() as home:
        env = profile_env(home, QX_SITE_URL=product.url)
        opened = fake_browser(env)
        keep_bus_services_in(env, open_keyring=True)
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            d.new_session(exe, [])
            wait_for("the main page", lambda: d.script("return window.location.hash;").startswith("#/"), timeout=60)

            # Sign in: the browser gets the site's authorize link; the site's answer comes
            # back as a launch with the sign-in link.
            kind, state = invoke(d, "sign_in")
            check("sign_in answered", kind == "ok", state)
            link = wait_for("the authorize link in the browser",
                            lambda: os.path.exists(opened) and open(opened).read().split(), timeout=30)[0]
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
            check("authorize link on the product server", link.startswith(product.url), link)
            callback = "orvandelle://auth/callback?" + urllib.parse.urlencode(
                {"state": query["state"][0], "code": "code-1"})
            check("sign-in link handed over", launch(exe, env, callback).returncode == 0)

            def signed_in():
                kind, account = invoke(d, "get_account")
                return kind == "ok" and account.get("status") == "signedIn" and account
            account = wait_for("the signed-in account", signed_in, timeout=60, interval=0.3)
            check("signed in", account.get("status") == "signedIn", account)

            # The session, started from the page; the page records every session event.
            names = ["session:state", "session:segment", "session:levels", "session:metrics"]
            d.async_script("""
                const [names, done] = arguments;
                window.seen = {};
                Promise.all(names.map((name) => window.__qxIpc.listen(name, (p) => {
                  (window.seen[name] ??= []).push(p);
                }))).then(() => done(true));""", names)
            request = {"meetingBundleId": None, "languages": {"mine": "en", "theirs": "de"},
                       "channels": {"subtitles": True, "listen": False, "speakMode": "off", "pushToTalkPressed": False,
                                    "originalVolumePercent": 100, "micMuted": False},
                       "saveTranscript": False}
            kind, snapshot = invoke(d, "start_session", {"request": request})
            check("start_session answered", kind == "ok", snapshot)

            def seen():
                return d.script("return window.seen;") or {}
            try:
                wait_for("every session event on the page", lambda: all(seen().get(n) for n in names), timeout=90,
                         interval=0.3)
            except AssertionError:
                pass  # reported name by name below
            got = seen()
            for name in names:
                check(f"{name} delivered to the page", bool(got.get(name)), sorted(got))
            states = [s.get("status") for s in got.get("session:state", [])]
            check("the session went live", "live" in states, states)
            segments = json.dumps(got.get("session:segment", []))
            check("the translated line arrived", "We settle the schedule first." in segments, segments[:400])
            check("the service got audio", service.appends > 0, service.appends)

            kind, _ = invoke(d, "stop_session")
            check("stop_session answered", kind == "ok")
            wait_for("the metered session to end", lambda: "POST /api/v1/app/meter/sessions/ms-9/end" in product.seen,
                     timeout=60)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            if d:
                d.close()
            product.shutdown()
        return check.finish(d, env, f"product server saw: {product.seen}")


if __name__ == "__main__":
    sys.exit(main())
