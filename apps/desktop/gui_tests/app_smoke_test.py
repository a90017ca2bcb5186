#!/usr/bin/env python3
"""The application on a virtual display: the first start creates its folders and its
database and shows the main window; a second launch hands its arguments to the running
instance and ends, without a second set of windows.

    app_smoke_test.py <path of qx-desktop>      (run under run-gui.sh)
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

from app_gui import scaled


def wait_for(what, predicate, timeout=60.0):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def window_tree():
    """The display's window tree. A walk that meets a window just as it goes away fails;
    it is walked again then."""
    for _ in range(20):
        walk = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True)
        if walk.returncode == 0:
            return walk.stdout
        time.sleep(0.1)
    walk.check_returncode()


def mapped_windows(title):
    """Top-level windows with this title that are mapped (viewable) on the display."""
    tree = window_tree()
    ids = [line.split()[0] for line in tree.splitlines() if f'"{title}"' in line]
    viewable = []
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            viewable.append(wid)
    return viewable


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def request_close(window_id):
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    event = ClientMessage(type=33, send_event=1, display=dpy, window=window_id,
                          message_type=x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0), format=32)
    event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"), XDG_RUNTIME_DIR=home, QX_FAKE_AUDIO="1",
                   QX_UPDATE_ENDPOINT="")
        data = os.path.join(home, "data", "io.orvandelle.desktop")
        logs = os.path.join(home, "state", "io.orvandelle.desktop", "logs")
        first = subprocess.Popen([exe, "orvandelle://app/first-launch"], env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "err"), "w"))
        try:
            wait_for("the database", lambda: os.path.exists(os.path.join(data, "qx.db")))
            wait_for("the log file", lambda: any(f.startswith("qx.log.") for f in os.listdir(logs)))
            # Not onboarded yet: the main window comes forward on its own.
            wait_for("the main window", lambda: len(mapped_windows("Orvandelle")) == 1)
            def log_text():
                return "".join(open(os.path.join(logs, f)).read() for f in os.listdir(logs))
            assert "starting" in log_text(), log_text()
            assert "aoq unavailable" in log_text(), log_text()
            # The link the application was launched with is handled during start-up.
            wait_for("the launch link", lambda: "first-launch" in log_text())

            # Refused links are logged at most once a second: the next one is handed over
            # after that second, so that its own line is written.
            time.sleep(1.2)
            second = subprocess.run([exe, "orvandelle://app/second-launch", "--ignored"], env=env, timeout=scaled(30),
                                    capture_output=True)
            assert second.returncode == 0, second
            assert first.poll() is None, "the running instance ended"
            # Its link reaches the running instance's deep-link handler.
            wait_for("the handed-over link", lambda: "second-launch" in log_text())
            time.sleep(1.0)
            assert len(mapped_windows("Orvandelle")) == 1, "a second main window appeared"

            # A launch whose link carries a byte that is not UTF-8 (a program that hands a
            # link on unencoded): the running instance refuses that link and goes on with
            # the next one, which the once-a-second log counts as left out.
            time.sleep(1.2)
            raw = subprocess.run([exe, b"orvandelle://auth/callback?state=\xff", "orvandelle://app/after-raw-byte"],
                                 env=env, timeout=scaled(30), capture_output=True)
            assert raw.returncode == 0, raw
            wait_for("the raw link's refusal", lambda: log_text().count("ignoring malformed deep link") >= 1)
            wait_for("the link after it counted", lambda: "refused deep links left out of the log" in log_text())
            assert first.poll() is None, "a link with a raw byte ended the running instance"
            time.sleep(1.2)
            again = subprocess.run([exe, "orvandelle://app/after-the-raw-launch"], env=env, timeout=scaled(30),
                                   capture_output=True)
            assert again.returncode == 0, again
            wait_for("the next launch's link", lambda: "after-the-raw-launch" in log_text())

            # Closing the main window hides it; the application keeps running.
            request_close(int(mapped_windows("Orvandelle")[0], 16))
            wait_for("the main window to hide", lambda: not mapped_windows("Orvandelle"), timeout=20)
            time.sleep(0.5)
            assert first.poll() is None, "closing the main window ended the application"
            # The same window comes back with another launch (it was hidden, not destroyed).
            again = subprocess.run([exe], env=env, timeout=scaled(30), capture_output=True)
            assert again.returncode == 0, again
            wait_for("the main window to come back", lambda: len(mapped_windows("Orvandelle")) == 1, timeout=20)
            print("PASS first start, second launch, close hides")
        finally:
            first.terminate()
            try:
                first.wait(timeout=10)
            except subprocess.TimeoutExpired:
                first.kill()
        if first.returncode not in (0, -15):
            sys.stderr.write(open(os.path.join(home, "err")).read())


if __name__ == "__main__":
    main()
