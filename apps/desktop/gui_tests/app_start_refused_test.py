#!/usr/bin/env python3
"""Starts that cannot go on say why on standard error, in one line, and end: one
without a display, one whose log folder is a file, and one whose database another
program holds locked (with a status of its own). A fresh profile's folders and
its database are then the user's alone.

    app_start_refused_test.py <qx-desktop>      (run under run-gui.sh)
"""
import os
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

from app_gui import Checks, data_dir, log_dir, profile_env, scaled


def launch(exe, env):
    """Runs the application to its end; its exit status and the lines of standard error
    that are the application's own."""
    done = subprocess.run([exe], env=env, timeout=scaled(60), capture_output=True, text=True)
    return done.returncode, "\n".join(application_lines(done.stderr, env))


def application_lines(stderr, env):
    """The lines of `stderr` but the web engine's complaints about JSC_ variables of the
    environment that are not among its script engine's options. The sanitizer runs set
    one (JSC_SIGNAL_FOR_GC, read by the engine's threading code, which takes the signal
    the engine pauses its threads with from it); the engine's options code, which reads
    every JSC_ variable, then says that it knows no such option, as soon as the
    application creates its web context."""
    engine = {f"ERROR: invalid option: {k}={v}" for k, v in env.items() if k.startswith("JSC_")}
    return [line for line in stderr.splitlines() if line.strip() and line not in engine]


def said_why(check, name, status, stderr, words):
    lines = stderr.splitlines()
    check(f"{name}: the launch ends with a failure status", status > 0, status)
    check(f"{name}: one line on standard error names the cause",
          len(lines) == 1 and all(w in lines[0] for w in words), stderr)


def main():
    exe = os.path.abspath(sys.argv[1])
    check = Checks()
    with tempfile.TemporaryDirectory() as home:
        # No display: neither an X display nor a Wayland one is named.
        env = dict(os.environ, **profile_env(home))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        status, stderr = launch(exe, env)
        said_why(check, "no display", status, stderr, ("display",))

    with tempfile.TemporaryDirectory() as home:
        # The log folder's place holds a file.
        env = dict(os.environ, **profile_env(home))
        logs = log_dir(env)
        os.makedirs(os.path.dirname(logs))
        with open(logs, "w") as f:
            f.write("not a folder")
        status, stderr = launch(exe, env)
        said_why(check, "log folder is a file", status, stderr, ("log folder", logs))

    with tempfile.TemporaryDirectory() as home:
        # The database held locked by another program for the whole start: the start ends
        # with a status of its own (no panic, which a watched first start would take for a
        # crash), saying why.
        env = dict(os.environ, **profile_env(home))
        os.makedirs(data_dir(env), mode=0o700)
        db = os.path.join(data_dir(env), "qx.db")
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("CREATE TABLE held (x)")
        holder.execute("BEGIN EXCLUSIVE")
        try:
            status, stderr = launch(exe, env)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        said_why(check, "database locked", status, stderr, ("database", db))
        check("database locked: its own exit status, not a signal", status == 3, status)

    with tempfile.TemporaryDirectory() as home:
        # A start that goes on: its folders, its database and its log file.
        env = dict(os.environ, **profile_env(home))
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            db = os.path.join(data_dir(env), "qx.db")
            deadline_ok = False
            deadline = time.monotonic() + scaled(60)
            while time.monotonic() < deadline:
                logs_there = os.path.isdir(log_dir(env)) and os.listdir(log_dir(env))
                if os.path.exists(db) and logs_there:
                    deadline_ok = True
                    break
                time.sleep(0.2)
            check("the database and the log file exist", deadline_ok, os.listdir(home))
            if deadline_ok:
                for path in (data_dir(env), os.path.dirname(log_dir(env)), log_dir(env)):
                    check(f"{path} is the user's alone", stat.S_IMODE(os.stat(path).st_mode) == 0o700,
                          oct(os.stat(path).st_mode))
                for path in [db] + [os.path.join(log_dir(env), n) for n in os.listdir(log_dir(env))]:
                    check(f"{path} is the user's alone", stat.S_IMODE(os.stat(path).st_mode) == 0o600,
                          oct(os.stat(path).st_mode))
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=scaled(30))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return check.finish(None, env)


if __name__ == "__main__":
    sys.exit(main())
