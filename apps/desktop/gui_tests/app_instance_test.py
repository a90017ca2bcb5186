#!/usr/bin/env python3
"""Two launches on one data folder without a session bus: the second cannot hand over to
the running instance, so it must end at once with a non-zero status, saying why on
standard error and in the log, without touching the folder's database (whose live
meeting, the running instance's, stays live) or showing a window. Once the first
instance has ended, a launch starts again.

    app_instance_test.py <path of qx-desktop>      (run under run-gui.sh)
"""
import os
import sqlite3
import subprocess
import sys
import tempfile

from app_gui import Checks, data_dir, profile_env, read_logs, scaled, stop_process, wait_for
from app_smoke_test import mapped_windows

REFUSED = "the data folder is in use by another instance; this launch ends"
LIVE = "planted-live-meeting"


def plant_live_meeting(env):
    """A meeting the running instance would be recording: live, last written long ago."""
    db = sqlite3.connect(os.path.join(data_dir(env), "qx.db"), timeout=10)
    try:
        db.execute("INSERT INTO meetings (id, title, app_name, started_at, duration_ms, languages, speaker_count, "
                   "status, updated_at) VALUES (?, 'Weekly', 'Meet', 0, 0, '{}', 0, 'live', 0)", (LIVE,))
        db.commit()
    finally:
        db.close()


def meeting_status(env):
    db = sqlite3.connect(f"file:{os.path.join(data_dir(env), 'qx.db')}?mode=ro", uri=True, timeout=10)
    try:
        row = db.execute("SELECT status FROM meetings WHERE id = ?", (LIVE,)).fetchone()
    finally:
        db.close()
    return row[0] if row else None


def main():
    exe = os.path.abspath(sys.argv[1])
    check = Checks()
    with tempfile.TemporaryDirectory() as home:
        # No session bus: the address names a socket that is not there.
        env = dict(os.environ, **profile_env(home, QX_UPDATE_ENDPOINT=""),
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={os.path.join(home, 'no-bus')}")
        first = third = None
        try:
            with open(os.path.join(home, "first.err"), "w") as err:
                first = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=err)
            wait_for("the main window", lambda: len(mapped_windows("Orvandelle")) == 1, timeout=60)
            plant_live_meeting(env)

            try:
                second = subprocess.run([exe, "orvandelle://app/second-launch"], env=env, capture_output=True,
                                        text=True, timeout=scaled(60))
            except subprocess.TimeoutExpired:
                check("the second launch ended", False, "it ran on as a second application")
                raise
            check("the second launch ended with a non-zero status", second.returncode != 0, second.returncode)
            check("it said why on standard error", "already running" in second.stderr, second.stderr[-800:])
            check("it logged why", REFUSED in read_logs(env), read_logs(env)[-1500:])
            check("the first instance runs on", first.poll() is None, first.returncode)
            check("the running instance's meeting is still live", meeting_status(env) == "live", meeting_status(env))
            check("no second set of windows", len(mapped_windows("Orvandelle")) == 1, mapped_windows("Orvandelle"))
            check("one start in the log", read_logs(env).count("qx_desktop_lib: starting ") == 1, read_logs(env)[-1500:])

            # The lock goes with its process: once the first has ended, a launch starts.
            stop_process(first)
            with open(os.path.join(home, "third.err"), "w") as err:
                third = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=err)
            wait_for("the main window again", lambda: len(mapped_windows("Orvandelle")) == 1, timeout=60)
            check("the launch after the first ended runs", third.poll() is None, third.returncode)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            for process in (first, third):
                if process is not None:
                    stop_process(process)
        return check.finish(None, env)


if __name__ == "__main__":
    sys.exit(main())
