#!/usr/bin/env python3
"""The one web process that holds the pages of the application's three windows (main,
overlay, tray) is killed by a signal while the application runs on a virtual display:
the application logs the ending for each window and loads each page again in a new web
process, and keeps running (a second launch is answered). WebDriver ends its session
when a page's process crashes, so the pages are read through it before the kill only;
the kit's own test (desktop_kit_gui_tests, EveryPageComesBackAfterItsWebProcessIsKilled)
reads each page after the kill.

    app_web_process_test.py <path of qx-desktop>      (run under run-gui.sh)

Exit code 0 only when every check passed; the driver's and the application's output is
printed on failure.
"""
import os
import re
import signal
import sys

from app_gui import descendants, drive_fresh_profile, launch, processes_of, read_logs, wait_for


def web_processes(exe, home):
    """The web processes below this test's instance of the application."""
    mine, children = processes_of(exe, home)
    out = []
    for app in mine:
        for pid in descendants(app, children):
            try:
                with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
                    if f.read().startswith("WebKitWebProces"):
                        out.append(pid)
            except OSError:
                continue
    return out


def checks(d, check, env, home):
    exe = os.path.abspath(sys.argv[1])
    # The windows in the order the application hands them over.
    handles = [d.s("GET", "/window")]
    for _ in range(2):
        handles.append(d.s("POST", "/window/new", {"type": "window"})["handle"])
    windows = list(zip(("main", "overlay", "tray"), handles))
    for name, handle in windows:
        d.s("POST", "/window", {"handle": handle})
        wait_for(f"the {name} page", lambda: d.script("return document.readyState;") == "complete", timeout=60)

    killed = web_processes(exe, home)
    check("one web process holds the pages", len(killed) == 1, killed)
    for pid in killed:
        os.kill(pid, signal.SIGKILL)

    # Each window reloads its page: logged once per window, in a new process.
    def reloaded():
        lines = [line for line in read_logs(env).splitlines() if "web process ended" in line]
        return len(lines) >= 3 and lines
    ended = wait_for("each window's reload", reloaded, timeout=60)
    check("each window reloads its page after the crash",
          sorted(re.search(r'window="([a-z]+)"', l).group(1) for l in ended) == ["main", "overlay", "tray"]
          and all("reason=crashed" in l for l in ended), ended)
    now = wait_for("a new web process", lambda: web_processes(exe, home), timeout=60)
    check("the pages run in a new web process", len(now) == 1 and not set(now) & set(killed), (killed, now))
    done = launch(exe, env)
    check("the application still answers a second launch", done.returncode == 0, done)


if __name__ == "__main__":
    sys.exit(drive_fresh_profile(os.path.abspath(sys.argv[1]), checks))
