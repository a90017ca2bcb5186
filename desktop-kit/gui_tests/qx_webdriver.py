"""A small W3C WebDriver client for WebKitWebDriver (plain HTTP, standard library only),
shared by the tests that drive an application's real windows. Run inside a display and a
D-Bus session (run-gui.sh).

    with WebDriver(env=extra_environment) as d:        # starts WebKitWebDriver
        d.new_session("/abs/path/app", ["--automation"])
        d.s("GET", "/url")

The driver starts the application with the driver's own environment, so what the
application must see goes into `env` here. Its output and the application's land in
`d.output()`, which tests print when a check fails.
"""
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Sanitizer builds run the application several times slower; their test registrations
# set QX_TEST_TIME_FACTOR, by which the waits of the GUI tests stretch. Unset, it is 1.
TIME_FACTOR = max(1.0, float(os.environ.get("QX_TEST_TIME_FACTOR") or 1))


def scaled(seconds):
    """A wait of `seconds` on a normal build, stretched by the build's time factor."""
    return seconds * TIME_FACTOR


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, timeout=90.0, interval=0.05):
    """Polls fn until it returns a true value (errors count as not yet) and returns it."""
    end = time.monotonic() + scaled(timeout)
    while True:
        try:
            value = fn()
            if value:
                return value
        except (RuntimeError, OSError):
            pass
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class WebDriver:
    def __init__(self, env=None, port=None):
        self.port = port or free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.sid = None
        self.log = tempfile.TemporaryFile(mode="w+")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], stdout=self.log,
                                     stderr=subprocess.STDOUT, env=full_env)
        wait_for("the driver", lambda: self.call("GET", "/status", timeout=2)["ready"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def call(self, method, path, body=None, timeout=90):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=scaled(timeout)) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path} -> HTTP {e.code}: {e.read().decode()[:400]}") from None

    def new_session(self, binary, args, timeout=120):
        """Starts the application through the driver. `args` replaces the whole argument
        list, so the automation flag must be in it."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": os.path.abspath(binary), "args": list(args)}}}}
        self.sid = self.call("POST", "/session", caps, timeout=timeout)["sessionId"]
        return self.sid

    def attach_session(self, address, timeout=120):
        """Opens a session on a browser already running whose automation WebKit serves at
        `address` ("host:port"), instead of starting one."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"targetAddress": address}}}}
        self.sid = self.call("POST", "/session", caps, timeout=timeout)["sessionId"]
        return self.sid

    def s(self, method, path, body=None, **kw):
        return self.call(method, f"/session/{self.sid}{path}", body, **kw)

    def find(self, css):
        return self.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def find_all(self, css):
        return [e[ELEMENT] for e in self.s("POST", "/elements", {"using": "css selector", "value": css})]

    def text(self, element):
        return self.s("GET", f"/element/{element}/text")

    def click(self, element):
        return self.s("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        return self.s("POST", f"/element/{element}/value", {"text": text})

    def script(self, body, *args):
        return self.s("POST", "/execute/sync", {"script": body, "args": list(args)})

    def async_script(self, body, *args):
        """`body` ends by calling arguments[arguments.length - 1] with the result."""
        return self.s("POST", "/execute/async", {"script": body, "args": list(args)})

    def screenshot(self, path):
        """Saves the current window's viewport as PNG, after two frames so that the picture
        is not older than the page."""
        import base64
        self.async_script("const done = arguments[0];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        png = base64.b64decode(self.s("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def output(self, limit=6000):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()[-limit:]

    def close(self):
        if self.sid:
            try:
                self.call("DELETE", f"/session/{self.sid}", timeout=10)
            except Exception:  # noqa: BLE001 - the driver may already be gone
                pass
            self.sid = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
