#!/usr/bin/env python3
"""Starts that cannot go on say why on standard error, in one line, and end: one
without a display, one whose log folder is a file, one whose database another
program holds locked and one whose database the user cannot write (these two with a
status of their own). A fresh profile's folders and its database are then the user's
alone.

    app_start_refused_test.py <qx-desktop>      (run under run-gui.sh)
"""
import os
import pwd
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

from app_gui import Checks, data_dir, log_dir, profile_env, read_logs, scaled, stop_process


def as_user(user):
    """subprocess's arguments that run a program as `user` (a pwd entry), none for None."""
    return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []} if user else {}


def launch(exe, env, user=None):
    """Runs the application to its end, as `user` when given; its exit status (None when
    it was still running after a minute, and was ended) and the lines of standard error
    that are the application's own."""
    try:
        done = subprocess.run([exe], env=env, timeout=scaled(60), capture_output=True, text=True, **as_user(user))
    except subprocess.TimeoutExpired as e:
        said = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else e.stderr or ""
        return None, "\n".join(application_lines(said, env))
    return done.returncode, "\n".join(application_lines(done.stderr, env))


def file_modes_user(exe):
    """The user for whom a file's mode decides what it may write, able to run `exe`:
    None for this run's user unless it is root, which writes whatever a mode says; for
    root the unprivileged "nobody". A reason instead where root cannot become nobody or
    nobody cannot run `exe`."""
    if os.geteuid() != 0:
        return None, None
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        return None, "this system has no user nobody"
    try:
        runs = subprocess.run(["test", "-x", exe], **as_user(user)).returncode == 0
    except OSError as e:
        return None, f"root cannot become nobody here ({e})"
    if not runs:
        return None, f"nobody cannot run {exe} (a folder on its way is closed to others)"
    return user, None


def give_profile(home, env, user):
    """Gives the profile in `home` to `user`, with a copy of this display's X
    authorisation; `user` gets no session bus (this run's takes root's connections
    only), which the application does without."""
    if "XAUTHORITY" in env:
        own = os.path.join(home, "Xauthority")
        shutil.copyfile(env["XAUTHORITY"], own)
        env["XAUTHORITY"] = own
    env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={os.path.join(home, 'no-bus')}"
    for folder, _, files in os.walk(home):
        for path in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(path, user.pw_uid, user.pw_gid)


def first_start(exe, env, user):
    """Starts the application on the profile of `env` as `user` and ends it once its
    store is open (the log says it starts), leaving the profile's database as a start
    leaves it: whether it got so far."""
    proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **as_user(user))
    try:
        deadline = time.monotonic() + scaled(60)
        while time.monotonic() < deadline and proc.poll() is None:
            if "qx_desktop_lib: starting " in read_logs(env):
                return True
            time.sleep(0.2)
        return False
    finally:
        stop_process(proc, timeout=scaled(30))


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
    check(f"{name}: the launch ends with a failure status", status is not None and status > 0,
          "still running after a minute" if status is None else status)
    check(f"{name}: one line on standard error names the cause",
          len(lines) == 1 and all(w in lines[0] for w in words), stderr)


def names_file_once(check, name, stderr, db):
    """The database line names the file once, in the application's words: no kind
    prefix of the store's ("io: ", "sqlite: ") before the reason."""
    check(f"{name}: the line names the file once", stderr.count(db) == 1, stderr)
    check(f"{name}: the reason without the store's kind prefix",
          not any(f": {kind}: " in stderr for kind in ("io", "sqlite")), stderr)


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
        names_file_once(check, "database locked", stderr, db)
        check("database locked: its own exit status, not a signal", status == 3, status)

    user, no_user = file_modes_user(exe)
    if no_user:
        print(f"skip database read-only: {no_user}", flush=True)
    else:
        with tempfile.TemporaryDirectory() as home:
            # A database the user cannot write, in a folder the user can: SQLite would open
            # it read-only and the application run with nothing saved. A start has left it at
            # the current schema, so the open needs no migration, whose write would fail too.
            env = dict(os.environ, **profile_env(home))
            if user:
                give_profile(home, env, user)
            started = first_start(exe, env, user)
            check("database read-only: a first start opened the store", started, read_logs(env)[-1500:])
            db = os.path.join(data_dir(env), "qx.db")
            if started:
                runs_as = user.pw_uid if user else os.geteuid()
                check("database read-only: the first start ran as the user", os.stat(db).st_uid == runs_as,
                      (os.stat(db).st_uid, runs_as))
                os.chmod(db, 0o444)
                with open(db, "rb") as f:
                    before = f.read()
                status, stderr = launch(exe, env, user)
                said_why(check, "database read-only", status, stderr, ("database", db, "cannot write"))
                names_file_once(check, "database read-only", stderr, db)
                check("database read-only: its own exit status, not a signal", status == 3, status)
                with open(db, "rb") as f:
                    check("database read-only: the file is as it was", f.read() == before)
                check("database read-only: its mode is as it was",
                      stat.S_IMODE(os.stat(db).st_mode) == 0o444, oct(os.stat(db).st_mode))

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
