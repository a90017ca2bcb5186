#!/usr/bin/env python3
"""Drives a kit application's real window through WebKitWebDriver (W3C WebDriver over
plain HTTP, standard library only). Usage, inside a display and a D-Bus session:

    webdriver_test.py <application>

The application is started by the driver with --automation. Exit code 0 only when every
check passed; the driver's and the application's output is printed on failure.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None, timeout=90):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path} -> HTTP {e.code}: {e.read().decode()[:400]}") from None

    def s(self, method, path, body=None, **kw):
        return self.call(method, f"/session/{self.sid}{path}", body, **kw)

    def find(self, css):
        return self.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]


def wait_for(what, fn, timeout=90.0):
    end = time.monotonic() + timeout
    while True:
        try:
            value = fn()
            if value:
                return value
        except (RuntimeError, OSError):
            pass
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def main():
    app = os.path.abspath(sys.argv[1])
    port = free_port()
    log = tempfile.TemporaryFile(mode="w+")
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=log, stderr=subprocess.STDOUT)
    d = Driver(port)
    failures = []
    try:
        wait_for("the driver", lambda: d.call("GET", "/status", timeout=2)["ready"])
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        d.sid = d.call("POST", "/session", caps, timeout=120)["sessionId"]

        def check(name, got, want):
            if got != want:
                failures.append(f"{name}: got {got!r}, want {want!r}")
            print(f"{'ok  ' if got == want else 'FAIL'} {name}", flush=True)

        url = wait_for("the first page", lambda: d.s("GET", "/url"))
        check("served from the application origin", url, "qx://localhost/index.html")
        check("title", d.s("GET", "/title"), "Fixture main")
        check("bridge injected", d.s("POST", "/execute/sync",
                                     {"script": "return typeof window.__qxIpc.invoke;", "args": []}), "function")

        # Real typing and a real click; the page's command reply lands in #reply.
        field = d.find("#text")
        d.s("POST", f"/element/{field}/value", {"text": "WebDriver"})
        d.s("POST", f"/element/{d.find('#send')}/click", {})
        reply = d.find("#reply")
        text = wait_for("the reply", lambda: d.s("GET", f"/element/{reply}/text"))
        check("command reply shown", text, "echo: WebDriver")

        refused = d.s("POST", "/execute/async", {"args": [], "script":
                      "const done = arguments[0]; window.__qxIpc.invoke('window:close', {})"
                      ".then(() => done('allowed'), (e) => done(e.code));"})
        check("ungranted built-in refused", refused, "not_allowed")

        d.call("DELETE", f"/session/{d.sid}")
        d.sid = None
    except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        if d.sid:
            try:
                d.call("DELETE", f"/session/{d.sid}", timeout=10)
            except Exception:  # noqa: BLE001
                pass
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
    if failures:
        log.seek(0)
        print("driver and application output:\n" + log.read()[-4000:])
        for f in failures:
            print("FAILED:", f)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
