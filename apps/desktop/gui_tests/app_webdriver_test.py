#!/usr/bin/env python3
"""The application's real windows driven through WebKitWebDriver on a virtual display:

- the first start on a fresh profile creates its folders and database and shows the
  main window on the onboarding route, read from the page itself;
- the virtual-microphone commands are answered by the running application;
- the main-window watcher tells the engine when the main window leaves the screen
  (closed, which hides it; or minimized) and when it comes back (a second launch), with
  the measured delay printed.

    app_webdriver_test.py <path of qx-desktop>      (run under run-gui.sh)

Exit code 0 only when every check passed; the driver's and the application's output is
printed on failure.
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "desktop-kit", "gui_tests"))

from app_smoke_test import mapped_windows, request_close  # noqa: E402
from qx_webdriver import WebDriver, wait_for  # noqa: E402

TITLE = "Orvandelle"
# Generous: the watcher probes every 500 ms, but a loaded machine may be slow to deliver.
WATCH_BOUND_S = 30.0


def invoke(d, command, args=None):
    """Runs a command through the page's bridge: ("ok", value) or ("err", error)."""
    return d.async_script(
        "const [cmd, args, done] = arguments;"
        "window.__qxIpc.invoke(cmd, args).then((v) => done(['ok', v]), (e) => done(['err', e]));",
        command, args or {})


def unmap(window_id):
    """Withdraws the window from the display from outside the application, which the
    toolkit reads as a minimize when no window manager runs."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    x11.XUnmapWindow(dpy, window_id)
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


class Watch:
    """What the watcher told the engine, read from the application's log."""

    LINE = re.compile(r"main window on screen.*on_screen\W+(true|false)")

    def __init__(self, logs):
        self.logs = logs

    def answers(self):
        text = ""
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), errors="replace") as f:
                text += f.read()
        return [m.group(1) == "true" for m in self.LINE.finditer(text)]

    def after(self, action, expected):
        """Runs `action` and returns the seconds until the engine is told `expected`."""
        seen = len(self.answers())
        start = time.monotonic()
        action()
        wait_for(f"the engine to be told on_screen={expected}",
                 lambda: expected in self.answers()[seen:], timeout=WATCH_BOUND_S, interval=0.02)
        return time.monotonic() - start


def main():
    exe = os.path.abspath(sys.argv[1])
    failures = []

    def check(name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + str(detail) if detail and not ok else ''}", flush=True)
        if not ok:
            failures.append(f"{name}: {detail}")

    with tempfile.TemporaryDirectory() as home:
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
               "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_RUNTIME_DIR": home,
               "QX_FAKE_AUDIO": "1", "QX_UPDATE_ENDPOINT": "",
               "QX_LOG": "info,qx_desktop_lib::windows=debug"}
        data = os.path.join(home, "data", "io.orvandelle.desktop")
        logs = os.path.join(home, "state", "io.orvandelle.desktop", "logs")
        d = None
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            # No launch arguments: the automation switch is the environment's.
            d.new_session(exe, [])

            # First start: folders, database, and the main window on the onboarding route.
            route = wait_for("the onboarding route",
                             lambda: d.script("return window.location.hash;") == "#/onboarding" and "#/onboarding",
                             timeout=60)
            check("main window shows the onboarding route", route == "#/onboarding", route)
            check("window title", d.s("GET", "/title") == TITLE, d.s("GET", "/title"))
            check("database created", os.path.isfile(os.path.join(data, "qx.db")))
            check("log folder created", os.path.isdir(logs) and any(n.startswith("qx.log") for n in os.listdir(logs)))
            check("onboarding page drawn", d.script("return document.body.innerText.trim().length > 0;"))
            wait_for("the main window on the display", lambda: len(mapped_windows(TITLE)) == 1, timeout=30)

            # The virtual-microphone commands run in the application. This build runs
            # outside an installed layout, so the carried plug-in is not found and the
            # install stops before any elevated run.
            kind, status = invoke(d, "get_driver_status")
            check("get_driver_status answered", kind == "ok" and isinstance(status, dict)
                  and set(status) == {"installedVersion", "bundledVersion", "needsReinstall"}, (kind, status))
            check("no carried plug-in outside the installed layout",
                  kind == "ok" and status["bundledVersion"] is None and status["needsReinstall"] is False, status)
            kind, error = invoke(d, "install_virtual_mic", {"prompt": "Install the virtual microphone"})
            message = error.get("message", "") if isinstance(error, dict) else str(error)
            check("install_virtual_mic answered by its installer",
                  kind == "err" and "not available" not in message and "bin folder" in message, (kind, error))

            # The watcher on the real display.
            watch = Watch(logs)
            # The engine starts out holding "on screen", so the window being shown logs
            # nothing; no "off screen" may have been told once it is on the display.
            time.sleep(1.0)
            check("main window on screen from the start", False not in watch.answers()[-1:], watch.answers())

            window = int(mapped_windows(TITLE)[0], 16)
            took = watch.after(lambda: request_close(window), False)
            print(f"     closed (hidden): engine told off screen after {took * 1000:.0f} ms", flush=True)
            check("closing hides the main window", not mapped_windows(TITLE))

            def second_launch():
                done = subprocess.run([exe], env=dict(os.environ, **env), timeout=30, capture_output=True)
                check("second launch ends at once", done.returncode == 0, done)

            took = watch.after(second_launch, True)
            print(f"     shown by a second launch: engine told on screen after {took * 1000:.0f} ms", flush=True)
            wait_for("the main window back on the display", lambda: len(mapped_windows(TITLE)) == 1, timeout=30)

            window = int(mapped_windows(TITLE)[0], 16)
            took = watch.after(lambda: unmap(window), False)
            print(f"     minimized: engine told off screen after {took * 1000:.0f} ms", flush=True)
            took = watch.after(second_launch, True)
            print(f"     restored: engine told on screen after {took * 1000:.0f} ms", flush=True)
            check("the page survived hiding and showing",
                  d.script("return window.location.hash;") == "#/onboarding")
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            failures.append(f"{type(e).__name__}: {e}")
        finally:
            if d:
                d.close()
        if failures:
            if d:
                print("driver and application output:\n" + d.output(4000))
            if os.path.isdir(logs):
                for name in sorted(os.listdir(logs)):
                    with open(os.path.join(logs, name), errors="replace") as f:
                        print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-40:]))
    for f in failures:
        print("FAILED:", f)
    if failures:
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
