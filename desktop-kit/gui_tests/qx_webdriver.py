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
import fcntl
import json
import os
import socket
import stat
import subprocess
import sys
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


# Every port a test here listens on or has a program listen on comes from the system
# (a bind to port 0) and is held under a lock of its own in this folder while it is in
# use, so that two tests running at once are never handed the same port: the system
# hands a port out again as soon as the socket that asked for it is closed, which is
# before the program meant to listen on it has done so.
# The folder is the machine's, not the temporary folder of the run (TMPDIR): ports are the
# machine's, and two runs at once may each have a temporary folder of their own. So it is
# every user's, as /tmp is: anyone may add a lock file (and, sticky, remove only their
# own), and anyone may open every lock file, whoever made it.
PORT_LOCKS = "/tmp/qx-test-ports"
_SHARED_FOLDER_MODE = 0o1777
_SHARED_LOCK_MODE = 0o666
# Where this user may not lock ports in the shared folder (one made before by another
# user, of a narrower mode), after this many ports refused a folder of this user's own
# holds the leases instead: they then keep apart this user's tests only.
_REFUSED_PORTS = 20


def _make_lock_folder(path, mode):
    """Makes the folder with `mode`, or gives an older one of this user's that mode (the
    umask narrows what mkdir is given, and older runs made it with the default)."""
    try:
        os.mkdir(path, mode)
    except FileExistsError:
        pass
    except OSError:
        return  # its lock files are refused, and the lease goes elsewhere
    try:
        st = os.stat(path)
        if st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) != mode:
            os.chmod(path, mode)
    except OSError:
        pass


def _open_lock(path, mode):
    """The descriptor of a port's lock file, made with `mode` where it is new; None where
    this user may not open it."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, mode)
    except PermissionError:
        # Another user's lock file of a narrower mode: a lock needs no writing. (Where
        # the folder refused to make it, there is none.)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except (PermissionError, FileNotFoundError):
            return None
    try:
        if os.fstat(fd).st_uid == os.geteuid() and stat.S_IMODE(os.fstat(fd).st_mode) != mode:
            os.fchmod(fd, mode)
    except OSError:
        pass
    return fd


class PortLease:
    """A loopback port from the system, held under its lock until `release()` (or the end
    of this process)."""

    def __init__(self):
        folder, lock_mode = PORT_LOCKS, _SHARED_LOCK_MODE
        _make_lock_folder(folder, _SHARED_FOLDER_MODE)
        refused = 0
        while True:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            lock = _open_lock(os.path.join(folder, f"{port}.lock"), lock_mode)
            if lock is None:
                refused += 1
                if refused == _REFUSED_PORTS and folder == PORT_LOCKS:
                    folder, lock_mode = f"{PORT_LOCKS}-{os.geteuid()}", 0o600
                    _make_lock_folder(folder, 0o700)
                    print(f"qx_webdriver: this user may not lock ports in {PORT_LOCKS}; "
                          f"leasing from {folder}, apart from other users' tests", file=sys.stderr)
                elif refused == 2 * _REFUSED_PORTS:
                    raise RuntimeError(f"no port could be leased: every lock in {folder} was refused")
                continue
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(lock)  # another test holds it: ask the system again
                continue
            self.port, self._lock = port, lock
            return

    def release(self):
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None


# The leases of free_port, held for the rest of this process.
_HELD = []


def free_port():
    """A loopback port no other test here is handed while this process runs. Whoever
    listens on it may still find it taken by a program outside the tests: see
    listener_of for telling."""
    lease = PortLease()
    _HELD.append(lease)
    return lease.port


def _socket_inodes(pid):
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def process_children():
    """Every running process's children: {parent pid: [pid, ...]}."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    return children


def descendants(pid, children):
    """Every process below `pid` in the `children` map of process_children."""
    out, todo = [], list(children.get(pid, []))
    while todo:
        child = todo.pop()
        out.append(child)
        todo.extend(children.get(child, []))
    return out


def listener_of(port, root):
    """Who listens on TCP `port`: None when nobody does, "ours" when `root` or a process
    below it does, "other" when some other process does."""
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = [line.split() for line in f.read().splitlines()[1:]]
        except OSError:
            continue
        listening.update(r[9] for r in rows if r[3] == "0A" and int(r[1].rsplit(":", 1)[1], 16) == port)
    if not listening:
        return None
    tree = [root, *descendants(root, process_children())]
    return "ours" if any(listening & _socket_inodes(pid) for pid in tree) else "other"


def _start_listening(what, start, timeout, attempts=5):
    """Starts a program that listens on a leased port: `start(port)` returns its process;
    waits until it (or a process it started) listens there. When another program got the
    port first, that start is ended and another port is tried. Returns (process, lease)."""
    for _ in range(attempts):
        lease = PortLease()
        process = start(lease.port)
        end = time.monotonic() + scaled(timeout)
        while True:
            who = listener_of(lease.port, process.pid)
            if who == "ours":
                return process, lease
            if who == "other" or process.poll() is not None or time.monotonic() > end:
                break
            time.sleep(0.05)
        _end(process)
        lease.release()
        if who != "other":
            code = process.returncode
            raise RuntimeError(f"{what} did not listen on its port "
                               f"({'ended with ' + str(code) if code is not None else 'timed out'})")
    raise RuntimeError(f"{what}: every port tried was taken by another program")


def _end(process, timeout=10):
    if process.poll() is None:
        process.kill()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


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
        self.sid = None
        self.browser = None
        self._leases = []
        self.log = tempfile.TemporaryFile(mode="w+")
        self.env = dict(os.environ)
        self.env.update(env or {})

        def start(p):
            return subprocess.Popen(["WebKitWebDriver", f"--port={p}"], stdout=self.log, stderr=subprocess.STDOUT,
                                    env=self.env)
        if port:
            self.proc = start(port)
        else:
            self.proc, lease = _start_listening("WebKitWebDriver", start, timeout=30)
            self._leases.append(lease)
            port = lease.port
        self.port = port
        self.base = f"http://127.0.0.1:{self.port}"
        try:
            wait_for("the driver", lambda: self.call("GET", "/status", timeout=2)["ready"])
        except BaseException:
            # No caller gets this driver to close: its process ends and its port goes here.
            self.close()
            raise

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
        """Starts the application `binary` with exactly the arguments `args` (so the
        automation flag must be in them) and the driver's environment, and opens a session
        on it; its output joins the driver's. Ended when the session is.

        The application is started here rather than by the driver, because the driver
        picks the port on which the application serves its automation by asking the
        system for a free one and closing it again: two drivers starting at once can be
        handed the same port, and the second one's session then goes to the first one's
        application. Here the port is leased (PortLease) and the application is seen
        listening on it before the session is opened."""
        def start(port):
            return subprocess.Popen([os.path.abspath(binary), *args], stdout=self.log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL,
                                    env=dict(self.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{port}",
                                             GTK_OVERLAY_SCROLLING="1"))
        self.browser, lease = _start_listening(binary, start, timeout=timeout)
        self._leases.append(lease)
        return self.attach_session(f"127.0.0.1:{lease.port}", timeout=timeout)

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
        if self.browser:
            # As the driver does with an application it started: what is still running
            # once its session has ended (an application that does not quit when its
            # windows close) is killed.
            try:
                self.browser.wait(timeout=1)
            except subprocess.TimeoutExpired:
                _end(self.browser)
            self.browser = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        for lease in self._leases:
            lease.release()
        self._leases = []
