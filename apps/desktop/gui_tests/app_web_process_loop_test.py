#!/usr/bin/env python3
"""The web process that holds the pages keeps dying: each new one is killed 1.5 s after it
appears. The application reloads the pages at most three times a minute, then pauses its
reloads and says so in its log, and it keeps running (a second launch is answered).

    app_web_process_loop_test.py <path of qx-desktop>      (run under run-gui.sh)
"""
import os
import signal
import sys
import time

from app_gui import drive_fresh_profile, launch, read_logs, wait_for
from app_web_process_test import web_processes

KILLS = 5


def checks(d, check, env, home):
    exe = os.path.abspath(sys.argv[1])
    killed = set()
    for _ in range(KILLS):
        pids = wait_for("a new web process", lambda: [p for p in web_processes(exe, home) if p not in killed],
                        timeout=30)
        time.sleep(1.5)
        ended = read_logs(env).count("web process ended")
        for pid in pids:
            killed.add(pid)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # The application has heard of this ending before its log is read.
        wait_for("the ending logged", lambda: read_logs(env).count("web process ended") > ended, timeout=30)
        if "web process keeps ending" in read_logs(env):
            break
    logs = read_logs(env)
    check("the reloads pause once the web process keeps ending", "web process keeps ending" in logs, logs[-1500:])
    time.sleep(2)
    check("no new web process starts during the pause",
          not [p for p in web_processes(exe, home) if p not in killed])
    done = launch(exe, env)
    check("the application still answers a second launch", done.returncode == 0, done)


if __name__ == "__main__":
    sys.exit(drive_fresh_profile(os.path.abspath(sys.argv[1]), checks))
