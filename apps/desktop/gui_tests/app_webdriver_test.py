#!/usr/bin/env python3
"""The application's real windows driven through WebKitWebDriver on a virtual display:

- the first start on a fresh profile creates its folders and database and shows the
  main window on the onboarding route, read from the page itself;
- the virtual-microphone commands are answered by the running application;
- the main-window watcher tells the engine when the main window leaves the screen
  (closed, which hides it; or minimized) and when it comes back (a second launch), with
  the measured delay printed.

- installed with `cmake --install` into a prefix, the application finds the plug-in it
  carries among its resources, and that plug-in and its installer script pass the
  digests the build recorded (the install then stops only at the elevated run).

    app_webdriver_test.py <path of qx-desktop> [<build folder to install from>]
                                                    (run under run-gui.sh)

Exit code 0 only when every check passed; the driver's and the application's output is
printed on failure.
"""
import ctypes
import os
import re
import sys
import tempfile
import time

from app_gui import TITLE, Checks, WebDriver, cmake_install, data_dir, invoke, keep_bus_services_in, launch, log_dir, profile_env, \
    read_logs, wait_for, wait_until_gone
from app_smoke_test import mapped_windows, request_close

# Generous: the watcher probes every 500 ms, but a loaded machine may be slow to deliver.
WATCH_BOUND_S = 30.0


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

    def __init__(self, env):
        self.env = env

    def answers(self):
        return [m.group(1) == "true" for m in self.LINE.finditer(read_logs(self.env))]

    def after(self, action, expected):
        """Runs `action` and returns the seconds until the engine is told `expected`."""
        seen = len(self.answers())
        start = time.monotonic()
        action()
        wait_for(f"the engine to be told on_screen={expected}",
                 lambda: expected in self.answers()[seen:], timeout=WATCH_BOUND_S, interval=0.02)
        return time.monotonic() - start


def installed_layout_checks(build_dir, check):
    """Installs the build into a temporary prefix and asks the installed application
    about the plug-in it carries."""
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home:
        installed = cmake_install(build_dir, prefix)
        check("cmake --install", installed.returncode == 0, installed.stderr[-800:])
        exe = os.path.join(prefix, "bin", "qx-desktop")
        check("desktop entry registers the link scheme", "x-scheme-handler/orvandelle" in open(
            os.path.join(prefix, "share", "applications", "io.orvandelle.desktop.desktop")).read())
        env = profile_env(home)
        wait_until_gone()
        d = None
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            d.new_session(exe, [])
            wait_for("the installed application's page", lambda: d.script("return window.location.hash;"), timeout=60)
            kind, status = invoke(d, "get_driver_status")
            check("installed: the carried plug-in is found", kind == "ok" and status["bundledVersion"] == "0.1.9",
                  (kind, status))
            if not os.path.exists("/usr/bin/pkexec"):
                # Without pkexec nothing can run elevated: reaching it shows that the
                # carried plug-in and the script matched the digests built in.
                kind, error = invoke(d, "install_virtual_mic", {"prompt": "Install the virtual microphone"})
                message = error.get("message", "") if isinstance(error, dict) else str(error)
                check("installed: the plug-in passes its digest checks", kind == "err" and "pkexec" in message,
                      (kind, error))
        except Exception:
            if d:
                print("installed application's output:\n" + d.output(3000))
            raise
        finally:
            if d:
                d.close()


def main():
    exe = os.path.abspath(sys.argv[1])
    check = Checks()
    d = None
    with tempfile.TemporaryDirectory() as home:
        env = profile_env(home, QX_LOG="info,qx_desktop_lib::windows=debug")
        keep_bus_services_in(env)
        data, logs = data_dir(env), log_dir(env)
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
                  kind == "err" and "not available" not in message and "not an installed application folder" in message, (kind, error))

            # The watcher on the real display. The engine starts out holding "on
            # screen", so the window being shown logs nothing; an "off screen" told
            # before the window was mapped must be followed by "on screen".
            watch = Watch(env)
            time.sleep(1.0)
            wait_for("the engine to hold on screen", lambda: False not in watch.answers()[-1:], timeout=WATCH_BOUND_S)

            window = int(mapped_windows(TITLE)[0], 16)
            took = watch.after(lambda: request_close(window), False)
            print(f"     closed (hidden): engine told off screen after {took * 1000:.0f} ms", flush=True)
            check("closing hides the main window", not mapped_windows(TITLE))

            def second_launch():
                done = launch(exe, env)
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
            check.error(e)
        finally:
            if d:
                d.close()
        if len(sys.argv) > 2:
            try:
                installed_layout_checks(sys.argv[2], check)
            except Exception as e:  # noqa: BLE001
                check.error(e)
        return check.finish(d, env)


if __name__ == "__main__":
    sys.exit(main())
