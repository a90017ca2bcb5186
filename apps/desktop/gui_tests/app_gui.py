"""What the tests that drive the application through WebKitWebDriver share: a fresh
profile in a temporary home, the session bus's services kept inside it, a throwaway
keyring, the development server, commands run through the page's bridge, leftover
instances ended, and the checks with the logs printed on failure."""
import fcntl
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "desktop-kit", "gui_tests"))

from qx_webdriver import WebDriver, descendants, process_children, scaled, wait_for  # noqa: E402,F401 - re-exported for the tests

# Saves a PNG of the X display.
SCREENSHOT = os.path.join(HERE, "..", "..", "..", "tools", "devserver", "screenshot")

TITLE = "Orvandelle"
# The development server's meeting script in English (a meeting's language by default)
# and in Chinese (a new user's language by default).
DEVSERVER_SCRIPT_ZH = ("大家早上好，感谢各位参加。", "我们先从发布计划开始。", "测试版周五就可以开始测试了。",
                       "你能分享一下最新的数据吗？", "上个月注册人数增长了百分之十二。", "很好，我们下周再开会。")
DEVSERVER_SCRIPT = ("Good morning, everyone, thanks for joining.", "Let's start with the release schedule.",
                    "The beta is ready for testing on Friday.", "Could you share the latest numbers?",
                    "Sign-ups grew by twelve percent last month.", "Great, let's meet again next week.")


def profile_env(home, **extra):
    """The application's environment for a fresh profile in `home`: its folders, the
    fake audio backend, update checks only towards a closed port on 127.0.0.1 (an
    installed application would otherwise ask the product's server)."""
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
           "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "XDG_RUNTIME_DIR": home, "QX_FAKE_AUDIO": "1", "QX_UPDATE_ENDPOINT": "https://127.0.0.1:9/update"}
    env.update(extra)
    return env


def road_env(home, server, follower, app, **extra):
    """The environment of a fresh profile in `home` driven through WebKitWebDriver along
    the main road: automation allowed, the development server `server` as the product's
    site, `follower` as the link opener (sign-in goes through the server's authorize page
    and straight back), English."""
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return profile_env(home, XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=runtime,
                       QX_TEST_AUTOMATION="1", QX_SITE_URL=server.url, QX_URL_OPENER=follower, QX_DESKTOP=app,
                       LANG="en_US.UTF-8", LANGUAGE="en", **extra)


def data_dir(env):
    return os.path.join(env["XDG_DATA_HOME"], "io.orvandelle.desktop")


def log_dir(env):
    return os.path.join(env["XDG_STATE_HOME"], "io.orvandelle.desktop", "logs")


def keep_bus_services_in(env):
    """Services the session bus starts on demand (the key store) get the profile's
    folders."""
    subprocess.run(["dbus-update-activation-environment"] + [f"{k}={v}" for k, v in env.items()],
                   check=False, capture_output=True)


def stop_process(process, timeout=10):
    """Ends a process this test started: asked first, killed when it does not listen."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)


def start_keyring(env):
    """A throwaway login keyring, created and unlocked, on this D-Bus session, with the
    profile's folders: without one the first stored secret would wait for a password
    prompt. End it with stop_process."""
    keep_bus_services_in(env)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, **env))
    daemon.stdin.write(b"qx-test")
    daemon.stdin.close()
    try:
        wait_for("the keyring", lambda: _bus_call("NameHasOwner", "org.freedesktop.secrets") == "(true,)",
                 timeout=20)
    except AssertionError:
        stop_process(daemon)
        raise
    return daemon


def fake_browser(env):
    """Registers, in the profile, a browser that only records the links it is asked to
    open; returns the file it records them in."""
    home = env["HOME"]
    opened = os.path.join(home, "opened-links")
    script = os.path.join(home, "record-link")
    with open(script, "w") as f:
        # Also what it was started with of what the application sets for itself alone.
        f.write(f'#!/bin/sh\nprintf "%s\\n" "${{GDK_BACKEND-unset}}" "${{JSC_useFTLJIT-unset}}" > "{opened}.env"\n'
                f'printf "%s\\n" "$1" >> "{opened}"\n')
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


def sign_in(d, check, server, env, opened, exe, follower):
    """Signs the application in through the development server: the browser (see
    fake_browser) gets the site's authorize link; the site's answer, a redirect into the
    sign-in link, comes back as a launch with that link."""
    kind, state = invoke(d, "sign_in")
    check("sign_in answered", kind == "ok", state)
    link = wait_for("the authorize link in the browser",
                    lambda: os.path.exists(opened) and open(opened).read().split(), timeout=30)[0]
    check("authorize link on the product server", link.startswith(server.url), link)
    # The browser runs with the environment the application was started with, not the
    # GDK_BACKEND and script engine option it set for itself and its web processes.
    started_backend = env.get("GDK_BACKEND", os.environ.get("GDK_BACKEND", "unset"))
    started_tier = env.get("JSC_useFTLJIT", os.environ.get("JSC_useFTLJIT", "unset"))
    browser_backend, browser_tier = (open(opened + ".env").read().splitlines() + ["", ""])[:2]
    check("the browser has the GDK_BACKEND the application started with", browser_backend == started_backend,
          browser_backend)
    check("the browser has the script engine option the application started with", browser_tier == started_tier,
          browser_tier)
    followed = subprocess.run([follower, link], env=dict(os.environ, **env, QX_DESKTOP=exe),
                              capture_output=True, text=True, timeout=scaled(90))
    check("sign-in link handed over", followed.returncode == 0, followed.stderr[-800:])

    def signed_in():
        kind, account = invoke(d, "get_account")
        return kind == "ok" and account.get("status") == "signedIn" and account
    account = wait_for("the signed-in account", signed_in, timeout=60, interval=0.3)
    check("signed in", account.get("status") == "signedIn", account)


def open_signed_in(d, launch, check, server, env, opened, exe, follower):
    """Starts the application (`launch`, the executable `exe` or what starts it) under the
    driver `d`, waits for its main page and signs it in through the development server
    (see sign_in)."""
    d.new_session(launch, [])
    wait_for("the main page", lambda: d.script("return window.location.hash;").startswith("#/"), timeout=60)
    sign_in(d, check, server, env, opened, exe, follower)


def start_signed_in(d_env, check, server, env, opened, exe, follower, launch=None):
    """Starts a throwaway keyring and the application (`launch`, else `exe`) under the
    driver, and signs it in through the development server: (keyring, driver). What was
    started is ended again when a step fails."""
    keyring = start_keyring(env)
    d = None
    try:
        d = WebDriver(env=d_env)
        open_signed_in(d, launch or exe, check, server, env, opened, exe, follower)
    except Exception:
        if d:
            d.close()
        stop_process(keyring)
        raise
    return keyring, d


def start_translating(d, check):
    """Starts a session that keeps its transcript and waits for two translated lines on
    the page; the page records the session's segments."""
    record_events(d, ["session:segment"])
    kind, snapshot = invoke(d, "start_session", {"request": session_request(save_transcript=True)})
    check("start_session answered", kind == "ok", snapshot)
    wait_for("two translated lines on the page", lambda: len(translated(recorded_events(d))) >= 2,
             timeout=90, interval=0.3)


def session_request(save_transcript):
    """start_session's request: English and German, subtitles only."""
    return {"meetingBundleId": None, "languages": {"mine": "en", "theirs": "de"},
            "channels": {"subtitles": True, "listen": False, "speakMode": "off", "pushToTalkPressed": False,
                         "originalVolumePercent": 100, "micMuted": False},
            "saveTranscript": save_transcript}


def record_events(d, names):
    """Makes the page record every event of these names (recorded_events reads them)."""
    d.async_script("""
        const [names, done] = arguments;
        window.seen = {};
        Promise.all(names.map((name) => window.__qxIpc.listen(name, (p) => {
          (window.seen[name] ??= []).push(p);
        }))).then(() => done(true));""", names)


def recorded_events(d):
    return d.script("return window.seen;") or {}


def translated(got):
    """The other side's lines translated into the user's language, from recorded events."""
    return [s["segment"]["targetText"] for s in got.get("session:segment", [])
            if s.get("segment", {}).get("stream") == "them"
            and any(line in s["segment"].get("targetText", "") for line in DEVSERVER_SCRIPT)]


# A metered session's credentials and its end, as the development server logs them.
METER_CREDENTIALS = re.compile(r"POST /api/v1/app/meter/sessions/([^/ ]+)/credentials -> 200")
METER_END = re.compile(r"POST /api/v1/app/meter/sessions/([^/ ]+)/end -> (200|no answer)")


class DevServer:
    """The development server (qx-devserver) for one test, its output in `folder`, with
    its command-line `flags` (such as --refuse-meter-open): `url` is the site's address
    (the value for QX_SITE_URL), `requests()` the requests it
    answered so far, `stop()` ends it and returns its whole output."""

    def __init__(self, exe, folder, *flags):
        self.log_path = os.path.join(folder, "devserver.log")
        url_file = os.path.join(folder, "devserver-url")
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.process = subprocess.Popen([exe, "--url-file", url_file, *flags], stdout=log,
                                            stderr=subprocess.STDOUT)
        try:
            wait_for("the development server", lambda: os.path.exists(url_file) or self.process.poll() is not None,
                     timeout=30)
            if not os.path.exists(url_file):
                raise RuntimeError(f"the development server ended early:\n{self.output()}")
        except Exception:
            self.stop()
            raise
        with open(url_file, encoding="utf-8") as f:
            self.url = f.read().strip()

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def requests(self):
        """The requests answered so far, one "METHOD /path -> status" each."""
        return [line for line in self.output().splitlines()
                if re.fullmatch(r"[A-Z]+ /\S* -> (\d{3}|no answer)", line)]

    def stop(self):
        stop_process(self.process)
        return self.output()

    def metered_ends(self):
        """The ends of the metered sessions whose credentials were used."""
        requests = self.requests()
        used = {m.group(1) for m in map(METER_CREDENTIALS.fullmatch, requests) if m}
        return [m.group(0) for m in map(METER_END.fullmatch, requests) if m and m.group(1) in used]

    @staticmethod
    def lines_answered(output):
        """The number of lines its live-translation service answered, from the summary
        it prints when it stops; None without one."""
        found = re.search(r"stopping \(.*?(\d+) lines\)", output)
        return int(found.group(1)) if found else None


def tear_down(d, exe, home, keyring, server):
    """Ends what a test started: the driver, leftover instances, the keyring and the
    development server; returns the server's whole output."""
    if d:
        d.close()
    end_leftovers(exe, home)
    if keyring is not None:
        stop_process(keyring)
    return server.stop()


class RoadRun:
    """One run of a fresh profile in `home` along the main road: the development server
    (with its command-line `flags`) and the profile's environment `env` (road_env, with
    `extra`) from the start; `open()` then starts a throwaway keyring and the application
    under the driver `d`, and `stop()` ends what was started and returns the server's whole
    output. `d`, `keyring` and `road` are None until `open()` has started them."""

    def __init__(self, app, devserver, follower, home, *flags, shots=None, **extra):
        self.app, self.home, self.shots = app, home, shots
        self.server = DevServer(devserver, home, *flags)
        try:
            self.env = road_env(home, self.server, follower, app, **extra)
        except Exception:
            self.server.stop()
            raise
        self.keyring = self.d = self.road = self.process = self.inspector = None
        self.first_view_s = None

    def open(self, inspector_port=None):
        """Starts the keyring and the application, waits for the sign-in screen and
        returns the Road; `first_view_s` is then the time from the launch to that screen.
        With `inspector_port` the application also serves WebKit's remote inspector over
        HTTP on that port and `inspector` is then connected to the main window's page
        (inspector.launch starts the application, and the driver attaches to it)."""
        self.keyring = start_keyring(self.env)
        self.d = WebDriver(env=self.env)
        self.road = Road(self.d, self.shots)
        launched = time.monotonic()
        if inspector_port is None:
            self.d.new_session(self.app, [])
        else:
            import inspector
            self.process, automation, self.inspector = inspector.launch(
                self.app, self.env, inspector_port, lambda url: url.split("#")[0].endswith("/index.html"))
            self.d.attach_session(automation)
        self.road.wait_present("the sign-in screen", "[data-testid=sign-in-start]")
        self.first_view_s = time.monotonic() - launched
        return self.road

    def open_onboarded(self, **how):
        """open(**how), then signs in and passes onboarding (Road.sign_in_and_onboard): on
        home."""
        road = self.open(**how)
        road.sign_in_and_onboard()
        return road

    def print_failure(self, e, chars=4000):
        """Prints the failure `e` with the driver's and the application's output."""
        print(f"FAILED: {type(e).__name__}: {e}")
        if self.d is not None:
            print("driver and application output:\n" + self.d.output(chars))

    def stop(self):
        if self.inspector is not None:
            self.inspector.close()
        if self.process is not None:  # started here, not by the driver: ended here
            if self.d:
                self.d.close()
                self.d = None
            stop_process(self.process)
        return tear_down(self.d, self.app, self.home, self.keyring, self.server)


def fresh_road_run(app, devserver, follower, body, **extra):
    """Runs `body(run, failures)` on a RoadRun of a fresh profile (`extra` goes to its
    environment), which notes what failed in the list `failures`; an exception ends it
    with the driver's and the application's output. Stops the run, prints each failure
    and PASS or their count, and returns the exit code."""
    failures = []
    with tempfile.TemporaryDirectory() as home:
        run = RoadRun(app, devserver, follower, home, **extra)
        try:
            body(run, failures)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the output
            failures.append(f"{type(e).__name__}: {e}")
            run.print_failure(e)
        finally:
            run.stop()
    for f in failures:
        print(f"FAILED: {f}")
    print("PASS" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


def cmake_install(build_dir, prefix):
    """`cmake --install` of the build into `prefix`. The install writes into the build
    folder too (its manifest, the desktop entry made at install time), so tests that
    install at the same time take turns here."""
    with open(os.path.join(build_dir, ".qx-install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], capture_output=True, text=True,
                              timeout=scaled(300))


def launch(exe, env, *args):
    """A later launch of the application; it hands over to the running one and ends."""
    return subprocess.run([exe, *args], env=dict(os.environ, **env), timeout=scaled(30), capture_output=True)


def invoke(d, command, args=None):
    """Runs a command through the page's bridge: ("ok", value) or ("err", error)."""
    return d.async_script(
        "const [cmd, args, done] = arguments;"
        "window.__qxIpc.invoke(cmd, args).then((v) => done(['ok', v]), (e) => done(['err', e]));",
        command, args or {})


def read_logs(env):
    logs = log_dir(env)
    text = ""
    if os.path.isdir(logs):
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
    return text


class Checks:
    """Named checks; `finish` prints what failed with the driver's and the
    application's output and returns the exit code."""

    def __init__(self):
        self.failures = []

    def __call__(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + str(detail) if detail and not ok else ''}", flush=True)
        if not ok:
            self.failures.append(f"{name}: {detail}")

    def error(self, e):
        self.failures.append(f"{type(e).__name__}: {e}")

    def finish(self, d, env, extra=""):
        if self.failures:
            if extra:
                print(extra)
            if d:
                print("driver and application output:\n" + d.output(3000))
            print("--- application log (last lines)\n" + "\n".join(read_logs(env).splitlines()[-60:]))
        for f in self.failures:
            print("FAILED:", f)
        if self.failures:
            return 1
        print("all checks passed")
        return 0


def _bus_call(method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", f"org.freedesktop.DBus.{method}", *args],
                         capture_output=True, text=True)
    return out.stdout.strip()


def wait_until_gone(timeout=30.0):
    """Waits until no instance of the application holds its name on the session bus, so
    that the next start is a first launch; ends a lingering instance after `timeout`."""
    name = "io.orvandelle.desktop"
    timeout = scaled(timeout)
    end = time.monotonic() + timeout
    while _bus_call("NameHasOwner", name) == "(true,)":
        if time.monotonic() > end:
            pid = _bus_call("GetConnectionUnixProcessID", name).strip("(),u ")
            if pid.isdigit():
                os.kill(int(pid), signal.SIGTERM)
            end = time.monotonic() + timeout
        time.sleep(0.2)


def processes_of(exe, home):
    """Pids of `exe` running with this HOME (this test's), and every process's children
    (process_children)."""
    mine, children = [], process_children()
    for pid in sorted(p for kids in children.values() for p in kids):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(exe) and _runs_with_home(pid, home):
                mine.append(pid)
        except OSError:
            continue
    return mine, children


def _runs_with_home(pid, home):
    """Whether process `pid` runs with this HOME (raises OSError once it has gone)."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f"HOME={home}".encode() in f.read().split(b"\0")


def display_screenshot(path):
    """Saves the whole display as a PNG: the windows as the user sees them, one over the
    other. (WebDriver's Take Screenshot gives one window's page: WebDriver.screenshot.)"""
    subprocess.run([SCREENSHOT, path], check=True, timeout=scaled(30), capture_output=True)


def from_script(texts):
    """Whether the texts show the development server's script: the other side's lines
    in the meeting's language (English by default) or translated into a new user's
    language (Chinese); a row that is no longer the newest shows the translation alone."""
    return any(line in text for text in texts for line in DEVSERVER_SCRIPT + DEVSERVER_SCRIPT_ZH)


class Road:
    """The main window's pages driven as a user drives them, through the WebDriver `d`;
    screenshots of the stages go to `shots` (none without it)."""

    def __init__(self, d, shots=None):
        self.d = d
        self.shots = shots
        self.count = 0

    def shot(self, name):
        if not self.shots:
            return
        self.count += 1
        display_screenshot(os.path.join(self.shots, f"{self.count:02d}-{name}.png"))

    def present(self, css):
        return self.d.script("return document.querySelector(arguments[0]) !== null;", css)

    def wait_present(self, what, css, timeout=60):
        wait_for(what, lambda: self.present(css), timeout=timeout)

    def click(self, css):
        self.d.click(self.d.find(css))

    def texts(self, css):
        return self.d.script("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", css)

    def expect_script_lines(self, what, css, failures, timeout=60):
        """Waits for rows matching `css` and notes a failure unless they show the script."""
        self.wait_present(what, css, timeout=timeout)
        texts = self.texts(css)
        if not from_script(texts):
            failures.append(f"{what}: {texts!r}")

    def go(self, route):
        self.d.script("window.location.hash = arguments[0];", "#" + route)

    def sign_in_and_onboard(self):
        """From a fresh profile's sign-in screen: signs in through the browser flow (the
        link opener follows the redirect into the link), passes onboarding step by step
        and waits for home."""
        self.click("[data-testid=sign-in-start] button.primary")
        self.wait_present("the onboarding after sign-in", "[data-testid=onboarding]")
        self.shot("onboarding")
        for _ in range(8):
            if not self.present("[data-testid=onboarding]"):
                break
            step = self.d.script("return document.querySelector('[data-testid=onboarding]').dataset.step;")
            self.click(".onboarding-footer button.primary")
            wait_for("the next onboarding step", lambda: not self.present(
                f"[data-testid=onboarding][data-step={step}]"), timeout=20)
        self.wait_present("home", "[data-testid=home-view]")
        self.shot("home")

    def start_session_from_live_view(self):
        """Opens the live view and starts a session there; a new user keeps the standard
        voice when asked once whether their translated voice may imitate their own."""
        self.go("/live")
        self.wait_present("the live view", "[data-testid=live-view][data-state=empty] [data-control=start]")
        if self.present("[data-control=useStandard]"):
            self.click("[data-control=useStandard]")
            wait_for("the consent to close", lambda: not self.present("[data-control=useStandard]"), timeout=20)
        self.click("[data-control=start]")


def process_name(pid):
    """The command name of a process ("?" once it is gone)."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rss_kib(pid):
    """The resident memory of a process, KiB (0 once it is gone)."""
    return _status_kib(f"/proc/{pid}/status", "VmRSS:")


def pss_kib(pid):
    """The proportional set size of a process, KiB: its private pages, and its share of
    the pages it shares (0 once it is gone)."""
    return _status_kib(f"/proc/{pid}/smaps_rollup", "Pss:")


def dirty_kib(pid):
    """The pages this process wrote and shares with no other (its heaps), KiB: unlike
    Pss and the unique set it does not move when other programs that map the same
    libraries start or end."""
    return _status_kib(f"/proc/{pid}/smaps_rollup", "Private_Dirty:")


def _status_kib(path, key):
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _web_processes_with_home(home):
    """Pids of WebKit's helper processes (web, network) that run with this HOME: the
    application's, which may outlive it for a moment."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if process_name(entry).startswith("WebKit") and _runs_with_home(entry, home):
                out.append(int(entry))
        except OSError:
            continue
    return out


def end_leftovers(exe, home):
    """Ends instances of the application this test started that outlived the driver, and
    then the web processes they left behind in the test's home (still writing their caches
    there), so that the home can be removed."""
    deadline = time.monotonic() + 5
    while processes_of(exe, home)[0] and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid in processes_of(exe, home)[0]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    while _web_processes_with_home(home) and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid in _web_processes_with_home(home):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass



def drive_fresh_profile(exe, checks_body):
    """Runs `checks_body(d, check, env, home)` against the application started through
    WebKitWebDriver on a fresh profile, once its main page is there; any failure ends the
    run with the logs. The exit code of the checks."""
    check = Checks()
    d = None
    with tempfile.TemporaryDirectory() as home:
        env = profile_env(home)
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            d.new_session(exe, [])
            wait_for("the main page", lambda: d.script("return window.location.hash;").startswith("#/"), timeout=60)
            checks_body(d, check, env, home)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            if d:
                d.close()
        result = check.finish(d, env)
        end_leftovers(exe, home)
        return result


def seed_meeting(env, meeting_id, rows, spacing_ms=1500):
    """Stores an ended meeting of `rows` final lines (the n-th starting at n * spacing_ms)
    straight into the running application's database, as a long session would leave it;
    returns the lines' start times."""
    db = sqlite3.connect(os.path.join(data_dir(env), "qx.db"), timeout=30)
    try:
        db.execute("INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count,"
                   " status, ended_at, updated_at) VALUES (?, 'A long meeting', 'Zoom', ?, ?, ?, 2, 'ended', ?, ?)",
                   (meeting_id, 1_700_000_000_000, rows * spacing_ms, json.dumps({"mine": "zh", "theirs": "en"}),
                    1_700_000_000_000 + rows * spacing_ms, 1_700_000_000_000))
        starts = [n * spacing_ms for n in range(rows)]
        db.executemany(
            "INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver) VALUES (?, ?, ?, ?, 1, 1)",
            [(meeting_id, n, json.dumps({
                "id": f"them-{n}", "stream": "me" if n % 5 == 4 else "them", "speaker": None, "sourceLang": "en",
                "targetLang": "zh", "sourceText": f"Line {n} of the long meeting.", "targetText": f"长会议的第 {n} 行。",
                "stability": "final", "startMs": start, "endMs": start + spacing_ms - 100, "glossaryHits": [],
                "spoken": False}), f"them-{n}") for n, start in enumerate(starts)])
        db.commit()
    finally:
        db.close()
    return starts


# Whether the transcript row that starts at arguments[0] is highlighted and on screen:
# the point at its middle hits the row itself (inside every scrolling box, not covered).
_ROW_LANDED = """
const row = document.querySelector(`.transcript-row[data-start="${arguments[0]}"]`);
if (row === null || row.dataset.focused !== "true") return false;
const box = row.getBoundingClientRect();
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height / 2, 8));
return hit !== null && row.contains(hit);
"""


def jump_result(road, meeting_id, start_ms, timeout=30, hold_s=1.0):
    """Opens the meeting page from elsewhere with ?at=`start_ms` (as the summary's links
    do) and waits for that line to be highlighted and in view; then checks that it stays
    so `hold_s` later. Returns (landed, seconds until it landed or None)."""
    road.go("/meetings")
    road.wait_present("the meetings list", "[data-testid=meetings-view]", timeout=timeout)
    began = time.monotonic()
    road.go(f"/meetings/{meeting_id}?at={start_ms}")
    deadline = began + scaled(timeout)
    while time.monotonic() < deadline:
        if road.d.script(_ROW_LANDED, start_ms):
            took = time.monotonic() - began
            time.sleep(hold_s)
            return road.d.script(_ROW_LANDED, start_ms), took
        time.sleep(0.05)
    return False, None
