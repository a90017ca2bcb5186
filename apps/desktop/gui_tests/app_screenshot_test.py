#!/usr/bin/env python3
"""WebDriver's Take Screenshot on each of the application's windows, and a quit while one
is pending:

- the main window (shown), the overlay and the tray window (neither shown: no session
  runs, and the tray window never is) each answer with a PNG of the window's page, at
  the page's size, the main window's also after the page drew two frames;
- SIGTERM while a screenshot is on its way (the main window's page draws nothing, so the
  picture waits) ends the application through its quit sequence with status 0.

    app_screenshot_test.py <qx-desktop> [<folder for the pictures>]   (run under run-gui.sh)
"""
import base64
import os
import signal
import struct
import sys
import tempfile
import threading
import time

from app_gui import Checks, WebDriver, processes_of, profile_env, read_logs, scaled, wait_for, wait_until_gone
from app_quit_test import status_wrapper
from app_smoke_test import mapped_windows

# A screenshot answers within a frame or two; this only bounds a hang.
SHOT_BOUND_S = 30


def png_size(png):
    """(width, height) from a PNG's header; None when the bytes are not a PNG."""
    if len(png) < 24 or png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", png[16:24])


def screenshot(d):
    return base64.b64decode(d.s("GET", "/screenshot", timeout=SHOT_BOUND_S))


def start(exe, env, wrapper=None):
    d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
    d.new_session(wrapper or exe, [])
    wait_for("the main page", lambda: d.script("return window.location.hash;").startswith("#/"), timeout=60)
    return d


def each_window(d, check, shots):
    """The three windows through the driver, in the order the application hands them
    over (main, overlay, tray), each with its picture."""
    handles = [d.s("GET", "/window")]
    for _ in range(2):
        handles.append(d.s("POST", "/window/new", {"type": "window"})["handle"])
    check("three windows", len(set(handles)) == 3, handles)
    for name, handle in zip(("main", "overlay", "tray"), handles):
        d.s("POST", "/window", {"handle": handle})
        wait_for(f"the {name} page", lambda: d.script("return document.readyState;") == "complete", timeout=60)
        size = d.script("return [window.innerWidth, window.innerHeight, window.devicePixelRatio];")
        started = time.monotonic()
        try:
            png = screenshot(d)
        except Exception as e:  # noqa: BLE001 - a hang ends as the client's timeout
            check(f"{name}: Take Screenshot answers", False, f"{type(e).__name__}: {e}")
            continue
        took = time.monotonic() - started
        print(f"     {name}: {len(png)} bytes after {took * 1000:.0f} ms", flush=True)
        want = (round(size[0] * size[2]), round(size[1] * size[2]))
        check(f"{name}: a PNG of the page's size", png_size(png) == want, (png_size(png), want))
        if shots:
            with open(os.path.join(shots, f"{name}.png"), "wb") as f:
                f.write(png)
    d.s("POST", "/window", {"handle": handles[0]})
    # As the tests that keep their pictures take them: after two frames of the page.
    path = d.screenshot(os.path.join(shots or tempfile.gettempdir(), "main-after-frames.png"))
    with open(path, "rb") as f:
        check("main: Take Screenshot after two frames", png_size(f.read()) is not None)
    check("the overlay and the tray window stay off the display",
          not mapped_windows("Subtitles") and not mapped_windows("Menu"),
          (mapped_windows("Subtitles"), mapped_windows("Menu")))


def quit_while_pending(exe, home, env, check):
    """SIGTERM while the driver waits for a picture of the main window, whose page does
    not draw, so that the picture cannot come before the quit."""
    wrapper, status_file = status_wrapper(home, exe)
    d = start(exe, env, wrapper)
    try:
        # A page that keeps nothing but its head and body under its root element draws
        # nothing while it stands still, and its picture waits for a frame.
        d.script("const sweep = () => { for (const e of [...document.documentElement.children])"
                 " if (e !== document.head && e !== document.body) e.remove(); };"
                 "sweep(); new MutationObserver(sweep).observe(document.documentElement, {childList: true});")
        answer = {}

        def take():
            try:
                answer["png"] = screenshot(d)
            except Exception as e:  # noqa: BLE001 - the application went away first
                answer["error"] = e
        # A picture the page was still drawing for may come; the next one waits.
        for _ in range(5):
            answer.clear()
            shot = threading.Thread(target=take, daemon=True)
            shot.start()
            shot.join(scaled(1.0))
            if shot.is_alive():
                break
        check("a screenshot is pending at the quit", shot.is_alive(), sorted(answer))
        pids = processes_of(exe, home)[0]
        check("one application process", len(pids) == 1, pids)
        os.kill(pids[0], signal.SIGTERM)
        wait_for("the application to exit", lambda: os.path.exists(status_file), timeout=60, interval=0.2)
        with open(status_file) as f:
            status = f.read().strip()
        check("quit with a screenshot pending: exit status 0", status == "0", status)
        check("the quit went through the quit sequence", "quit requested by the system" in read_logs(env))
        shot.join(scaled(SHOT_BOUND_S))
        check("the pending screenshot ended", not shot.is_alive())
    finally:
        d.sid = None  # the application is gone; the driver only needs to stop
        d.close()
    return d


def main():
    exe = os.path.abspath(sys.argv[1])
    shots = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    check = Checks()
    d = None
    with tempfile.TemporaryDirectory() as home:
        env = profile_env(home)
        try:
            d = start(exe, env)
            each_window(d, check, shots)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            if d:
                d.close()
        wait_until_gone()
        try:
            d = quit_while_pending(exe, home, env, check)
        except Exception as e:  # noqa: BLE001
            check.error(e)
        return check.finish(d, env)


if __name__ == "__main__":
    sys.exit(main())
