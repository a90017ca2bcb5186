#!/usr/bin/env python3
"""The application's main road, as a new user meets it, through its real WebKit windows:
a fresh profile signs in against the development server (the link opener follows the
authorize page's redirect into the deep link), passes onboarding, starts a session from
the live view, sees the other side's subtitles in the live view and in the overlay,
stops, lands on the ended page, and finds the meeting with its lines in the meetings
list. Screenshots of each stage are kept in the given folder.

    main_road_e2e_test.py <qx-desktop> <qx-devserver> <follow-sign-in> <screenshot folder>

Run under run-gui.sh (a virtual display and a D-Bus session). Also prints the time from
launch to the main window's first view and the application's resident memory.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "desktop-kit",
                                "gui_tests"))
from qx_webdriver import WebDriver, wait_for  # noqa: E402

# The development server's script in the meeting's language (English by default); the
# other side's lines show these with their translations.
SCRIPT = ("Good morning, everyone, thanks for joining.", "Let's start with the release schedule.",
          "The beta is ready for testing on Friday.", "Could you share the latest numbers?",
          "Sign-ups grew by twelve percent last month.", "Great, let's meet again next week.")


def from_script(texts):
    return any(line in text for text in texts for line in SCRIPT)


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def processes_of(exe, home):
    """Pids of `exe` running with this HOME (this test's), and every process's children."""
    mine, children = [], {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
            if os.path.realpath(f"/proc/{entry}/exe") != os.path.realpath(exe):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    mine.append(int(entry))
        except OSError:
            continue
    return mine, children


def end_leftovers(exe, home):
    """Ends instances of the application this test started that outlived the driver."""
    deadline = time.monotonic() + 5
    while processes_of(exe, home)[0] and time.monotonic() < deadline:
        time.sleep(0.2)
    for pid in processes_of(exe, home)[0]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def start_keyring(env):
    """A throwaway login keyring, created and unlocked, on this D-Bus session: without one
    the first stored secret would wait for a password prompt."""
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, **env))
    daemon.stdin.write(b"qx-test")
    daemon.stdin.close()

    def owned():
        reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], capture_output=True, text=True)
        return "boolean true" in reply.stdout
    wait_for("the keyring", owned, timeout=20)
    return daemon


class Road:
    def __init__(self, d, shots):
        self.d = d
        self.shots = shots
        self.count = 0

    def shot(self, name):
        self.count += 1
        self.d.screenshot(os.path.join(self.shots, f"{self.count:02d}-{name}.png"))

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


def main():
    app, devserver, follower, shots = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(shots, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory() as home:
        url_file = os.path.join(home, "devserver-url")
        server_log = open(os.path.join(home, "devserver.log"), "w+", encoding="utf-8")
        server = subprocess.Popen([devserver, "--url-file", url_file], stdout=server_log, stderr=subprocess.STDOUT)
        d = None
        keyring = None
        try:
            wait_for("the development server", lambda: os.path.exists(url_file), timeout=30)
            site = open(url_file, encoding="utf-8").read().strip()
            env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                   "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                   "XDG_CACHE_HOME": os.path.join(home, "cache"), "QX_FAKE_AUDIO": "1", "QX_TEST_AUTOMATION": "1",
                   "QX_UPDATE_ENDPOINT": "", "QX_SITE_URL": site, "QX_URL_OPENER": follower, "QX_DESKTOP": app,
                   "QX_FOLLOW_LOG": os.path.join(home, "follow.log"), "LANG": "en_US.UTF-8", "LANGUAGE": "en"}
            runtime = os.path.join(home, "runtime")
            os.makedirs(runtime, mode=0o700)
            env["XDG_RUNTIME_DIR"] = runtime
            keyring = start_keyring(env)
            d = WebDriver(env=env)
            road = Road(d, shots)

            # Launch: the main window comes up with the sign-in screen of a fresh profile.
            launched = time.monotonic()
            d.new_session(app, [])
            road.wait_present("the sign-in screen", "[data-testid=sign-in-start]")
            first_view = time.monotonic() - launched
            road.shot("sign-in")

            # Sign-in through the browser flow: the opener follows the redirect into the link.
            road.click("[data-testid=sign-in-start] button.primary")
            road.wait_present("the onboarding after sign-in", "[data-testid=onboarding]")
            road.shot("onboarding")

            # Onboarding, step by step to its end.
            for _ in range(8):
                if not road.present("[data-testid=onboarding]"):
                    break
                step = d.script("return document.querySelector('[data-testid=onboarding]').dataset.step;")
                road.click(".onboarding-footer button.primary")
                wait_for("the next onboarding step", lambda: not road.present(
                    f"[data-testid=onboarding][data-step={step}]"), timeout=20)
            road.wait_present("home", "[data-testid=home-view]")
            road.shot("home")

            # A session from the live view; the other side's lines arrive.
            road.go("/live")
            road.wait_present("the live view", "[data-testid=live-view][data-state=empty] [data-control=start]")
            # A new user is asked once whether their translated voice may imitate their own;
            # they keep the standard voice.
            if road.present("[data-control=useStandard]"):
                road.click("[data-control=useStandard]")
                wait_for("the consent to close", lambda: not road.present("[data-control=useStandard]"), timeout=20)
            road.click("[data-control=start]")
            road.expect_script_lines("the other side's final line in the live view",
                                     ".live-row[data-stream=them][data-stability=final]", failures)
            road.shot("live")

            # The overlay window shows the same line.
            main_window = d.s("GET", "/window")
            overlay = d.s("POST", "/window/new", {"type": "window"})["handle"]
            d.s("POST", "/window", {"handle": overlay})
            road.expect_script_lines("the other side's line in the overlay", "[data-stream=them]", failures, timeout=30)
            road.shot("overlay")
            d.s("POST", "/window", {"handle": main_window})

            # Memory with the windows open.
            pids, children = processes_of(app, home)
            app_pid = pids[0] if pids else None
            app_rss = rss_kib(app_pid) if app_pid else 0
            engine_rss = sum(rss_kib(c) for c in children.get(app_pid, []))

            # Stop: the ended page.
            road.click("[data-control=end]")
            road.wait_present("the ended page", "[data-testid=ended-page]:not([aria-busy])", timeout=60)
            ended = d.script("return window.location.hash;")
            meeting_id = ended.split("/")[2] if ended.count("/") >= 3 else ""
            road.shot("ended")

            # The meeting in the list, and its lines.
            road.go("/meetings")
            row = f".meeting-row[data-key='{meeting_id}']"
            road.wait_present("the meeting in the list", row, timeout=30)
            road.shot("meetings")
            road.click(row)
            road.expect_script_lines("the meeting's lines", ".transcript-row", failures, timeout=30)
            road.shot("meeting")

            print(f"launch to the main window's first view: {first_view:.2f} s")
            print(f"resident memory with the windows open: application {app_rss // 1024} MiB, "
                  f"its web processes {engine_rss // 1024} MiB")
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            failures.append(f"{type(e).__name__}: {e}")
            if d is not None:
                try:
                    d.screenshot(os.path.join(shots, "failure.png"))
                except Exception:  # noqa: BLE001
                    pass
        finally:
            if d is not None:
                d.close()
            end_leftovers(app, home)
            if keyring is not None:
                keyring.terminate()
                keyring.wait(timeout=10)
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
        if failures:
            if d is not None:
                print("driver and application output:\n" + d.output(6000))
            server_log.seek(0)
            print("development server:\n" + server_log.read()[-3000:])
            for name in ("follow.log",):
                path = os.path.join(home, name)
                if os.path.exists(path):
                    print(name + ":\n" + open(path, encoding="utf-8").read()[-2000:])
            logs = os.path.join(home, "state", "io.orvandelle.desktop", "logs")
            if os.path.isdir(logs):
                for f in sorted(os.listdir(logs)):
                    print(f"{f}:\n" + open(os.path.join(logs, f), encoding="utf-8").read()[-5000:])
            for f in failures:
                print("FAILED:", f)
            return 1
    print("PASS the main road")
    return 0


if __name__ == "__main__":
    sys.exit(main())
