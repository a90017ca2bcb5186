#!/usr/bin/env python3
"""A kit application started on a Wayland desktop, inside an X display and a D-Bus session:

    wayland_session_test.py <application>

WAYLAND_DISPLAY names a socket that takes connections and never answers them (a
compositor that hangs), beside the X display. Without GDK_BACKEND the application, and
the web process that draws its page, open the X11 display (through XWayland on a real
desktop), where the global shortcuts and the display-loss handling work; with
GDK_BACKEND set, the user's choice stands. Exit code 0 only when every check passed.
"""
import os
import socket
import subprocess
import sys
import tempfile

from qx_webdriver import WebDriver, scaled, wait_for


def print_display(app, env):
    """The application's exit code and output with --print-display; None when it hangs."""
    try:
        done = subprocess.run([app, "--print-display"], env=env, capture_output=True, text=True,
                              timeout=scaled(60))
    except subprocess.TimeoutExpired:
        return None, ""
    return done.returncode, done.stdout + done.stderr


def main():
    app = os.path.abspath(sys.argv[1])
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, want {want!r}")
        print(f"{'ok  ' if got == want else 'FAIL'} {name}", flush=True)

    with tempfile.TemporaryDirectory() as runtime:
        os.chmod(runtime, 0o700)
        # Takes connections (the kernel's backlog) and never reads or writes.
        hung = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        hung.bind(os.path.join(runtime, "wayland-hung"))
        hung.listen(16)
        wayland = {"XDG_RUNTIME_DIR": runtime, "WAYLAND_DISPLAY": "wayland-hung", "XDG_SESSION_TYPE": "wayland"}
        env = dict(os.environ, **wayland)
        env.pop("GDK_BACKEND", None)

        code, out = print_display(app, env)
        check("starts on a Wayland desktop without GDK_BACKEND", code, 0)
        check("opens the X11 display", out.strip().splitlines()[:1], ["GdkX11Display"])

        # The page is drawn: the web process opened the X display too.
        saved = dict(os.environ)
        os.environ.update(wayland)
        os.environ.pop("GDK_BACKEND", None)
        d = None
        try:
            d = WebDriver()
            d.new_session(app, ["--automation"])
            url = wait_for("the first page", lambda: d.s("GET", "/url"), timeout=60)
            check("the page is served", url, "qx://localhost/index.html")
            check("and runs", d.script("return typeof window.__qxIpc.invoke;"), "function")
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            failures.append(f"the page: {e}")
            if d:
                print(d.output())
        finally:
            if d:
                d.close()
            os.environ.clear()
            os.environ.update(saved)

        # The user's GDK_BACKEND stands: a Wayland backend that cannot connect is not
        # replaced by the X11 one.
        gone = dict(env, GDK_BACKEND="wayland", WAYLAND_DISPLAY="wayland-none")
        code, out = print_display(app, gone)
        check("GDK_BACKEND=wayland is tried, not replaced", code not in (None, 0), True)
        check("and says it has no display", "cannot open a display" in out, True)
        hung.close()

    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
