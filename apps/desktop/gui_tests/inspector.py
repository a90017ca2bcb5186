"""A small client for WebKit's remote Web Inspector, for measurements that want to know
what a page's main thread did: the Timeline (script, style, layout, paint, composite,
timers, events), the sampling profiler's stacks and the garbage collections.

WebKitGTK serves the inspector when the application starts with
WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>: `GET /` on that port is an HTML page that
links every inspectable target as /socket/<connection>/<target>/<type>, and that path
is a WebSocket carrying the inspector protocol's JSON messages. A page target answers
for its page through the Target domain: the backend announces the page's own target
(Target.targetCreated) and the page's domains (Timeline, ScriptProfiler, Heap, Runtime)
are reached by wrapping each command in Target.sendMessageToTarget and unwrapping the
answers and events from Target.dispatchMessageFromTarget. This module does both, so a
caller sends plain commands.

The standard library only: the WebSocket framing is the few lines a client needs (text
frames, masked; continuation, ping and close frames from the server).

    process, automation, ins = inspector.launch(exe, env, inspector.free_port(), lambda url: url.endswith("/index.html"))
    with ins:
        recording = ins.start_timeline()
        ...
        timeline = recording.stop()   # a Timeline: records, profiler samples, collections

The pages need no developer extras (WebKitSettings) for any of this: the remote
inspector lists, evaluates in and records a page without them.
"""
import base64
import html
import json
import os
import queue
import re
import socket
import struct
import subprocess
import threading
import time
import urllib.request
from dataclasses import dataclass, field

from qx_webdriver import free_port, wait_for  # noqa: F401 - free_port re-exported for the callers


@dataclass
class Target:
    """One inspectable target from the server's listing: `path` is its WebSocket path,
    `kind` the last part of it (WebPage for a page), `title` and `url`
    what the listing shows of it."""
    path: str
    kind: str
    title: str
    url: str
    host: str = "127.0.0.1"
    port: int = 0


# The listing: each target's name and URL, then a button whose onclick opens the
# inspector's frontend on the target's socket.
_ROW = re.compile(r"<tr[^>]*>(.*?)</tr>", re.S)
_NAME = re.compile(r'class="targetname"[^>]*>(.*?)</div>', re.S)
_URL = re.compile(r'class="targeturl"[^>]*>(.*?)</div>', re.S)
_LINK = re.compile(r"(/socket/\d+/\d+/[A-Za-z-]+)")


def list_targets(port, host="127.0.0.1", timeout=5):
    """The targets the inspector server on `port` lists."""
    with urllib.request.urlopen(f"http://{host}:{port}/", timeout=timeout) as resp:
        page = resp.read().decode("utf-8", "replace")
    return parse_listing(page, host, port)


def parse_listing(page, host="127.0.0.1", port=0):
    """The targets in the server's HTML listing, one a table row."""
    def text(pattern, row):
        found = pattern.search(row)
        return html.unescape(re.sub(r"<[^>]+>", "", found.group(1))).strip() if found else ""
    found = []
    for row in _ROW.findall(page):
        link = _LINK.search(row)
        if link:
            found.append(Target(path=link.group(1), kind=link.group(1).rsplit("/", 1)[1], title=text(_NAME, row),
                                url=text(_URL, row), host=host, port=port))
    return found


def listening_ports(pid):
    """The TCP ports process `pid` listens on (IPv4)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            found = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if found:
            inodes.add(found.group(1))
    with open("/proc/net/tcp", encoding="ascii") as f:
        rows = [line.split() for line in f.read().splitlines()[1:]]
    return sorted(int(r[1].rsplit(":", 1)[1], 16) for r in rows if r[3] == "0A" and r[9] in inodes)


def launch(exe, env, port, page, timeout=60):
    """Starts `exe` with `env` (over this process's environment) and WebKit's inspector
    served over HTTP on `port`, and connects to the first listed target whose URL
    `page(url)` accepts; returns (the process, the address of its automation, the
    Inspector).

    With WEBKIT_INSPECTOR_HTTP_SERVER set, WebKit serves the inspector's own socket (the
    one WebKitWebDriver talks to) on a port of its choosing rather than on the one the
    driver names in WEBKIT_INSPECTOR_SERVER when it launches the application: the
    application is therefore started here and the driver attached to it at that port
    afterwards (WebDriver.attach_session). Afterwards because, once the driver is
    attached, the HTTP server hears no more of the targets (it goes on listing them as
    they were, then not at all): the page is connected to first, and the connection
    stays usable."""
    process = subprocess.Popen([exe], env=dict(os.environ, **env, WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{port}"))
    try:
        def started():
            if process.poll() is not None:
                raise AssertionError(f"{exe} ended with {process.returncode} before serving its inspector")
            return next((t for t in list_targets(port) if page(t.url)), None)
        target = wait_for("the page in the inspector's listing", started, timeout=timeout, interval=0.2)
        automation = next(p for p in listening_ports(process.pid) if p != port)
        return process, f"127.0.0.1:{automation}", Inspector(target)
    except BaseException:
        process.kill()
        process.wait()
        raise


class _WebSocket:
    """A client WebSocket (RFC 6455) over a plain TCP socket: text messages out, whole
    messages in."""

    def __init__(self, host, port, path, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the inspector closed the connection during the handshake")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise ConnectionError(f"the inspector refused the WebSocket: {status.decode(errors='replace')}")
        self.sock.settimeout(None)
        self.send_lock = threading.Lock()

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the inspector closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.send_lock:
            self.sock.sendall(head + mask + masked)

    def send(self, text):
        self._frame(0x1, text.encode())

    def receive(self):
        """The next whole text message; None once the server closed."""
        parts = []
        while True:
            first, second = self._read(2)
            opcode, n = first & 0x0F, second & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            mask = self._read(4) if second & 0x80 else None
            payload = self._read(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                return None
            if opcode == 0x9:
                self._frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1, 0x2):
                parts.append(payload)
                if first & 0x80:
                    return b"".join(parts).decode("utf-8", "replace")

    def close(self):
        try:
            self._frame(0x8, b"")
        except OSError:
            pass
        self.sock.close()


class InspectorError(RuntimeError):
    pass


class Inspector:
    """A connection to one page target: `command(method, params)` returns the result of a
    command to the page (through the page's own target when the backend multiplexes),
    `events` is every event received so far, (method, params) in order."""

    def __init__(self, target):
        self.ws = _WebSocket(target.host, target.port, target.path)
        self.events = []
        self.page_target = None  # the page's own target when the backend multiplexes
        self._next_id = 1
        self._pending = {}
        self._ended = False  # the reader heard the connection end: no answer comes any more
        self._lock = threading.Lock()
        self._target_seen = threading.Event()
        self._reader = threading.Thread(target=self._read_all, daemon=True)
        self._reader.start()
        # The backend announces the page's target at once when it multiplexes; without
        # the announcement the commands go to the connection itself.
        self._target_seen.wait(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.ws.close()

    def _read_all(self):
        try:
            while (text := self.ws.receive()) is not None:
                self._dispatch(json.loads(text), outer=True)
        except (OSError, ConnectionError, ValueError):
            pass
        finally:
            # Every command waiting, and every later one, fails at once with the reason.
            with self._lock:
                self._ended = True
                for answer in self._pending.values():
                    answer.put(self._ENDED)
                self._pending.clear()

    _ENDED = {"error": {"message": "the inspector connection ended"}}

    def _dispatch(self, message, outer):
        method, params = message.get("method"), message.get("params", {})
        if outer and method == "Target.dispatchMessageFromTarget":
            self._dispatch(json.loads(params["message"]), outer=False)
            return
        if outer and method == "Target.targetCreated" and params["targetInfo"].get("type") == "page":
            if self.page_target is None or not params["targetInfo"].get("isProvisional"):
                self.page_target = params["targetInfo"]["targetId"]
            self._target_seen.set()
        elif outer and method == "Target.didCommitProvisionalTarget":
            self.page_target = params["newTargetId"]
        if "id" in message:
            with self._lock:
                answer = self._pending.pop((outer, message["id"]), None)
            if answer:
                answer.put(message)
        elif method:
            self.events.append((method, params))

    def command(self, method, params=None, timeout=30):
        """Sends `method` with `params` to the page and returns its result; raises
        InspectorError with the backend's message when it fails."""
        with self._lock:
            if self._ended:
                raise InspectorError(f"{method}: {self._ENDED['error']['message']}")
            inner_id = self._next_id
            self._next_id += 1
            answer = queue.Queue()
            inner = self.page_target is not None
            self._pending[(not inner, inner_id)] = answer
        message = {"id": inner_id, "method": method, "params": params or {}}
        if inner:
            with self._lock:
                outer_id = self._next_id
                self._next_id += 1
            message = {"id": outer_id, "method": "Target.sendMessageToTarget",
                       "params": {"targetId": self.page_target, "message": json.dumps(message)}}
        try:
            self.ws.send(json.dumps(message))
        except OSError:
            answer.put(self._ENDED)
        try:
            reply = answer.get(timeout=timeout)
        except queue.Empty:
            raise InspectorError(f"{method}: no answer within {timeout} s") from None
        if "error" in reply:
            raise InspectorError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def try_command(self, method, params=None):
        """command(), with None where the backend has no such command."""
        try:
            return self.command(method, params)
        except InspectorError:
            return None

    def script_source(self, script_id):
        """The text of a script the page ran (a profiler frame's sourceID), once a
        recording turned the debugger on; None where it is gone."""
        found = self.try_command("Debugger.getScriptSource", {"scriptId": str(script_id)})
        return found.get("scriptSource") if found else None

    def start_timeline(self, instruments=("Timeline", "ScriptProfiler")):
        """Starts a Timeline recording with these instruments, and the collections'
        events where the backend has them (Heap.enable, without the Heap instrument's
        snapshots); returns the Recording."""
        return Recording(self, instruments)


@dataclass
class Timeline:
    """A stopped recording: `records` the Timeline's records (nested through their
    "children"), `samples` the sampling profiler's stacks ({timestamp, stackFrames}),
    `collections` the garbage collections ({type, startTime, endTime}); every time in
    seconds on the recording's clock."""
    records: list = field(default_factory=list)
    samples: list = field(default_factory=list)
    collections: list = field(default_factory=list)
    started: float = None


class Recording:
    """A Timeline recording under way; stop() ends it."""

    def __init__(self, inspector, instruments):
        self.inspector = inspector
        self.first_event = len(inspector.events)
        # The domains a frontend turns on first: without them the records' clock does
        # not run and every record, sample and collection comes stamped at 0. The
        # debugger pauses nowhere (no breakpoints).
        for domain in ("Inspector", "Runtime", "Debugger", "Page"):
            inspector.try_command(f"{domain}.enable")
        inspector.try_command("Debugger.setBreakpointsActive", {"active": False})
        inspector.try_command("Inspector.initialized")
        inspector.try_command("Timeline.enable")
        inspector.try_command("Heap.enable")
        inspector.command("Timeline.setInstruments", {"instruments": list(instruments)})
        inspector.command("Timeline.start")
        # The sampling profiler, where the ScriptProfiler instrument did not start it.
        self.profiling = "ScriptProfiler" in instruments and not self._seen("ScriptProfiler.trackingStart", 1)
        if self.profiling:
            self.profiling = inspector.try_command("ScriptProfiler.startTracking", {"includeSamples": True}) is not None

    def _seen(self, method, within_s):
        ends = time.monotonic() + within_s
        while True:
            if any(m == method for m, _ in self.inspector.events[self.first_event:]):
                return True
            if time.monotonic() > ends:
                return False
            time.sleep(0.1)

    def stop(self, settle_s=10):
        """Stops the recording and returns its Timeline, once the profiler's samples came
        (they come after the stop) or `settle_s` passed."""
        ins = self.inspector
        ins.command("Timeline.stop")
        if self.profiling:
            ins.try_command("ScriptProfiler.stopTracking")
        self._seen("ScriptProfiler.trackingComplete", settle_s)
        ins.try_command("Heap.disable")  # the debugger stays on: script_source reads the scripts' text
        out = Timeline()
        for method, params in ins.events[self.first_event:]:
            if method == "Timeline.eventRecorded":
                out.records.append(params["record"])
            elif method == "Timeline.recordingStarted":
                out.started = params.get("startTime")
            elif method == "ScriptProfiler.trackingComplete":
                out.samples.extend((params.get("samples") or {}).get("stackTraces", []))
            elif method == "Heap.garbageCollected":
                out.collections.append(params["collection"])
        return out


# --- reading a recording ---------------------------------------------------------------

def flatten(records, depth=0):
    """Every record of a nested list with its depth: (depth, record), parents first."""
    for record in records:
        yield depth, record
        yield from flatten(record.get("children", []), depth + 1)


def duration_ms(record):
    end = record.get("endTime")
    return (end - record["startTime"]) * 1000 if end is not None else 0.0


def self_ms(record):
    """A record's time less its children's."""
    return max(0.0, duration_ms(record) - sum(duration_ms(c) for c in record.get("children", [])))


def describe(record):
    """What a record was about, in a few words: the script's function or place, the
    event's type, the timer..."""
    data, kind = record.get("data") or {}, record["type"]
    if kind == "FunctionCall":
        where = f"{data.get('scriptName') or '?'}:{data.get('scriptLine', '?')}"
        return f"{data['functionName']} {where}" if data.get("functionName") else where
    if kind == "EvaluateScript":  # without a URL: a script the application ran in the page
        return f"{data['url']}:{data.get('lineNumber', '?')}" if data.get("url") else "(script from the application)"
    if kind in ("EventDispatch", "ObserverCallback"):
        return str(data.get("type", ""))
    if kind in ("TimerFire", "TimerInstall", "TimerRemove"):
        return f"timer {data.get('timerId', '?')}"
    if kind in ("FireAnimationFrame", "RequestAnimationFrame"):
        return f"frame callback {data.get('id', '?')}"
    if kind in ("TimeStamp", "Time", "TimeEnd"):
        return str(data.get("message", ""))
    return json.dumps(data, separators=(",", ":"))[:80] if data else ""


def frame_name(frame, maps=None):
    """A profiler frame: its function and place in the bundle, and with `maps`
    (SourceMaps) its place in the sources."""
    name = frame.get("name") or "(anonymous)"
    url = frame.get("url") or ""
    if not url:
        return f"{name} (native)"
    line, column = frame.get("line", 0), frame.get("column", 0)
    source = maps.place(url, line, column) if maps else None
    return f"{name} {url.rsplit('/', 1)[-1]}:{line}:{column}" + (f" = {source}" if source else "")


def sample_key(sample, maps=None):
    """Where a profiler sample was: its innermost frame, and for a native one the
    innermost script frame that called it."""
    frames = sample.get("stackFrames") or []
    if not frames:
        return "(no script frame)"
    key = frame_name(frames[0], maps)
    if not frames[0].get("url"):
        caller = next((f for f in frames[1:] if f.get("url")), None)
        if caller:
            key += " < " + frame_name(caller, maps)
    return key


_BASE64 = {c: i for i, c in enumerate("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")}


def _vlq(segment):
    """The numbers of one source-map segment (base64 VLQ)."""
    values, value, shift = [], 0, 0
    for c in segment:
        digit = _BASE64[c]
        value += (digit & 31) << shift
        if digit & 32:
            shift += 5
            continue
        values.append(-(value >> 1) if value & 1 else value >> 1)
        value = shift = 0
    return values


class SourceMaps:
    """The source maps beside a build of the page's bundle (`folder`/assets/*.js.map):
    `place(url, line, column)` names a place in a bundled file (1-based, as the profiler
    gives it) by its source file, line and column, or None where no map covers it."""

    def __init__(self, folder):
        self.folder, self.maps = folder, {}

    def _lines(self, name):
        if name not in self.maps:
            path = os.path.join(self.folder, "assets", name + ".map")
            lines = None
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    sm = json.load(f)
                lines, fields = [], [0, 0, 0, 0]  # source, line, column, name: running over the file
                for text in sm["mappings"].split(";"):
                    column, row = 0, []
                    for segment in filter(None, text.split(",")):
                        v = _vlq(segment)
                        column += v[0]
                        if len(v) >= 4:
                            for i in range(min(4, len(v) - 1)):
                                fields[i] += v[i + 1]
                            row.append((column, sm["sources"][fields[0]], fields[1] + 1, fields[2] + 1))
                    lines.append(row)
            self.maps[name] = lines
        return self.maps[name]

    def place(self, url, line, column):
        lines = self._lines(url.rsplit("/", 1)[-1].split("#")[0])
        if not lines or not 0 < line <= len(lines):
            return None
        before = [s for s in lines[line - 1] if s[0] <= column - 1]
        if not before:
            return None
        _, source, src_line, src_column = before[-1]
        if "/node_modules/" in source:
            source = source.rsplit("/node_modules/", 1)[1]
        else:
            source = source.split("/src/", 1)[-1]
        return f"{source}:{src_line}:{src_column}"
