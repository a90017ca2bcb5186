#!/usr/bin/env python3
"""The application on a virtual display: the first start creates its folders and its
database and shows the main window; a second launch hands its arguments to the running
instance and ends, without a second set of windows.

    app_smoke_test.py <path of qx-desktop>      (run under run-gui.sh)
"""
import os
import subprocess
import sys
import tempfile
import time


def wait_for(what, predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def mapped_windows(title):
    """Top-level windows with this title that are mapped (viewable) on the display."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    ids = [line.split()[0] for line in tree.splitlines() if f'"{title}"' in line]
    viewable = []
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            viewable.append(wid)
    return viewable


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

            second = subprocess.run([exe, "orvandelle://app/second-launch", "--ignored"], env=env, timeout=30,
                                    capture_output=True)
            assert second.returncode == 0, second
            assert first.poll() is None, "the running instance ended"
            # Its link reaches the running instance's deep-link handler.
            wait_for("the handed-over link", lambda: "second-launch" in log_text())
            time.sleep(1.0)
            assert len(mapped_windows("Orvandelle")) == 1, "a second main window appeared"
            print("PASS first start and second launch")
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
