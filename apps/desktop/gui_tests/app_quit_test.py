#!/usr/bin/env python3
"""A quit from the system during a live session: the running application, signed in to
the development server (qx-devserver) and translating on the fake audio backend, is
ended from outside, either way:

  signal    it gets SIGTERM;
  display   its display goes away: it runs on an X server of its own (Xvfb), which the
            test ends, as a logout on a desktop without a session manager does.

It must leave through its quit sequence: exit with status 0, the meeting ended in its
database with every line the page showed stored, and the metered session ended on the
server.

With "unanswered-end" the server takes the metered session's end and never answers it
(a captive portal, a server that answers late): the quit gives up on the meter's close
after its own limit, and the meeting must still be ended with every shown line, as the
stop writes it before it waits for the close.

With "slow-commit" the store holds its segment commits (a development build's hook: while
the file QX_TEST_STORE_COMMIT_GATE names exists) from the session's start, so that the
quit's stop outlasts its limit while the first line's commit runs and the later lines wait
behind it; the test lets the commits go on 2 s after the quit has given up on the stop. Every
final line the page showed must be stored all the same, for the next start to recover,
however the process ends: the last step of every end waits for the store's work.

    app_quit_test.py signal|display <qx-desktop> <qx-devserver> <follow-sign-in> [unanswered-end|slow-commit]
    (under run-gui.sh)
"""
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

from app_gui import Checks, DevServer, data_dir, fake_browser, processes_of, profile_env, read_logs, \
    recorded_events, start_signed_in, start_translating, stop_process, tear_down, wait_for

# How long the store's commits stay held once the quit has given up on the stop.
COMMITS_HELD_PAST_GIVE_UP = 2

# What the application logs on its way out, each way.
QUIT_LOG = {"signal": ("quit requested by the system", "quitting: stopping the session first"),
            "display": ("the display is gone; quitting without it", "exiting: stopping the session first")}


def start_display():
    """An X server of the test's own: (its process, its display name)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number.isdigit():
        stop_process(server)
        raise RuntimeError("the X server did not start")
    return server, ":" + number


def status_wrapper(home, exe):
    """A program that runs the application with its arguments and writes its exit status
    to a file: the driver starts the application, so the test cannot wait for it."""
    status = os.path.join(home, "exit-status")
    wrapper = os.path.join(home, "run-and-record")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{exe}" "$@"\necho $? > "{status}.part" && mv "{status}.part" "{status}"\n')
    os.chmod(wrapper, 0o755)
    return wrapper, status


def shown_lines(got):
    """The ids of the subtitle lines the page showed (a line with text on either side)."""
    return {s["segment"]["id"] for s in got.get("session:segment", [])
            if s.get("segment", {}).get("sourceText") or s.get("segment", {}).get("targetText")}


def final_lines(got):
    """The ids of the final subtitle lines the page showed (those the store writer gets)."""
    return {s["segment"]["id"] for s in got.get("session:segment", [])
            if s.get("segment", {}).get("stability") == "final"
            and (s["segment"].get("sourceText") or s["segment"].get("targetText"))}


def stored_meetings(env):
    db = sqlite3.connect(f"file:{os.path.join(data_dir(env), 'qx.db')}?mode=ro", uri=True)
    try:
        meetings = db.execute("SELECT id, status FROM meetings").fetchall()
        segments = {row[0]: row[1] for row in db.execute("SELECT segment_id, meeting_id FROM segments")}
    finally:
        db.close()
    return meetings, segments


def main():
    way = sys.argv[1]
    exe, devserver, follower = (os.path.abspath(a) for a in sys.argv[2:5])
    unanswered_end = sys.argv[5:] == ["unanswered-end"]
    slow_commit = sys.argv[5:] == ["slow-commit"]
    check = Checks()
    d = None
    display = None
    with tempfile.TemporaryDirectory() as home:
        server = DevServer(devserver, home, *(["--meter-end-unanswered"] if unanswered_end else []))
        extra = {}
        if way == "display":
            display, extra["DISPLAY"] = start_display()
        gate = os.path.join(home, "commit-gate")
        if slow_commit:
            extra["QX_TEST_STORE_COMMIT_GATE"] = gate
        env = profile_env(home, QX_SITE_URL=server.url, **extra)
        opened = fake_browser(env)
        wrapper, status_file = status_wrapper(home, exe)
        keyring = None
        server_output = ""
        try:
            keyring, d = start_signed_in(dict(env, QX_TEST_AUTOMATION="1"), check, server, env, opened, exe, follower,
                                         launch=wrapper)
            if slow_commit:
                open(gate, "w").close()
            start_translating(d, check)
            if slow_commit:
                wait_for("two final lines on the page", lambda: len(final_lines(recorded_events(d))) >= 2,
                         timeout=90, interval=0.3)
            shown = (final_lines if slow_commit else shown_lines)(recorded_events(d))

            # The system ends the application, in the middle of the session.
            pids = processes_of(exe, home)[0]
            check("one application process", len(pids) == 1, pids)
            if way == "display":
                stop_process(display)
            else:
                os.kill(pids[0], signal.SIGTERM)
            asked = time.monotonic()
            if slow_commit:
                # The commits go on 2 s after the quit has given up on the stop: the
                # process's last step must wait for them, within its own bound (5 s).
                wait_for("the quit to give up on the stop",
                         lambda: "quit: session did not stop in time" in read_logs(env), timeout=30, interval=0.1)
                time.sleep(COMMITS_HELD_PAST_GIVE_UP)
                os.remove(gate)
            wait_for("the application to exit", lambda: os.path.exists(status_file), timeout=60, interval=0.2)
            took = time.monotonic() - asked
            with open(status_file) as f:
                status = f.read().strip()
            check("the application exited with status 0", status == "0", status)

            meetings, segments = stored_meetings(env)
            if slow_commit:
                # The stop was cut: the meeting is left for the next start to recover.
                check("one meeting", len(meetings) == 1, meetings)
            else:
                check("one meeting, ended", [m[1] for m in meetings] == ["ended"], meetings)
            missing = sorted(i for i in shown if i not in segments)
            check("every shown line stored", bool(shown) and not missing, f"{len(missing)} of {len(shown)}: {missing}")
            if not slow_commit:
                check("the metered session ended on the server", bool(server.metered_ends()),
                      server.requests()[-10:])
            logs = read_logs(env)
            check("the quit went through the quit sequence", all(line in logs for line in QUIT_LOG[way]),
                  logs[-1500:])
            if slow_commit:
                check("the quit gave up on the held commit", "quit: session did not stop in time" in logs,
                      logs[-1500:])
            if unanswered_end:
                # The quit waits for the stop 5 s at most; the meter's own limits (two
                # requests of 15 s each) must not hold the exit.
                check("the quit gave up on the unanswered end", "quit: session did not stop in time" in logs,
                      logs[-1500:])
                check("the application exited within the quit's limit", took < 20, f"{took:.1f} s")
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            server_output = tear_down(d, exe, home, keyring, server)
            if display is not None:
                stop_process(display)
        return check.finish(d, env, "development server:\n" + server_output[-3000:])


if __name__ == "__main__":
    sys.exit(main())
