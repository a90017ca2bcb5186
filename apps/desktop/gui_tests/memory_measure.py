#!/usr/bin/env python3
"""Measures the application's memory as a user meets it: the proportional set size (Pss
in /proc/<pid>/smaps_rollup) of the application and of every process below it (the
WebKit web and network processes), summed, idle on home once signed in, and through a
session on the fake audio backend against the development server, driven through the
real windows with WebKitWebDriver. Pss counts each shared page once across the
processes that share it, so the sum is what the application costs the machine.

    memory_measure.py <qx-desktop> <qx-devserver> <follow-sign-in>    (run under run-gui.sh)

Environment: QX_MEASURE_IDLE_S (default 60) seconds on home before the idle figure,
QX_MEASURE_WARM_S (default 60) seconds of the session before its reference figure (the
session's first minute fills what it keeps for good: the script engine's compiled code,
the fake backend's last second of what it played),
QX_MEASURE_SESSION_S (default 600) seconds of the session after that, QX_MEASURE_EVERY_S
(default 60) between two figures. Prints one line per figure with each process's Pss,
private dirty memory (what it wrote itself: its heaps) and resident size, then the
summary: idle, at the session's start, at its reference figure and at its end, the
growth from the reference to the end, and the least-squares trend of all the figures from
the reference on over the session's length. Pss moves when other programs that map the WebKit
libraries start or end (each figure says how many other web processes run); private
dirty memory does not.
"""
import os
import sys
import tempfile
import time

from app_gui import RoadRun, descendants, dirty_kib, process_name, processes_of, pss_kib, rss_kib


def seconds(name, default):
    value = os.environ.get(name)
    return float(value) if value else default


def other_web_processes(tree):
    """WebKit web processes on the machine outside the application's tree: they share the
    WebKit libraries' pages, which lowers the application's Pss while they run."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in tree and process_name(entry).startswith("WebKitWebProces"):
            count += 1
    return count


def figure(app, home, label):
    """The Pss and the private dirty memory of the application and every process below
    it, KiB, printed per process."""
    pids, children = processes_of(app, home)
    if not pids:
        raise RuntimeError("the application is not running")
    tree = [pids[0]] + descendants(pids[0], children)
    parts = [(process_name(pid), pss_kib(pid), dirty_kib(pid), rss_kib(pid)) for pid in tree]
    parts = [p for p in parts if p[1] or p[3]]  # helpers that ended meanwhile
    pss = sum(p[1] for p in parts)
    dirty = sum(p[2] for p in parts)
    detail = ", ".join(f"{name} {p // 1024}/{u // 1024}/{r // 1024}" for name, p, u, r in parts)
    others = other_web_processes(set(tree))
    print(f"{label}: Pss {pss / 1024:.1f} MiB, private dirty {dirty / 1024:.1f} MiB in {len(parts)} processes "
          f"(Pss/dirty/RSS MiB: {detail}; {others} web processes of other programs)", flush=True)
    return pss, dirty


def trend(points, index):
    """The least-squares slope of figure[index] over time, KiB per second (0 with fewer
    than two points)."""
    if len(points) < 2:
        return 0.0
    xs = [t for t, _ in points]
    ys = [f[index] for _, f in points]
    mx = sum(xs) / len(xs)
    my = sum(ys) / len(ys)
    var = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / var if var else 0.0


def main():
    app, devserver, follower = (os.path.abspath(a) for a in sys.argv[1:4])
    idle_s = seconds("QX_MEASURE_IDLE_S", 60)
    session_s = seconds("QX_MEASURE_SESSION_S", 600)
    every_s = seconds("QX_MEASURE_EVERY_S", 60)
    warm_s = seconds("QX_MEASURE_WARM_S", 60)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as home:
        run = RoadRun(app, devserver, follower, home)
        try:
            road = run.open_onboarded()

            # Idle on home.
            time.sleep(idle_s)
            idle = figure(app, home, f"idle on home after {idle_s:.0f} s")

            # A session from the live view, figures along the way. The session's reference
            # figure comes once its first minute has filled what it keeps (compiled code,
            # the fake backend's last second of what it played), and its last one
            # `session_s` later.
            road.start_session_from_live_view()
            road.wait_present("the session's first line", ".live-row[data-stream=them]", timeout=90)
            started = time.monotonic()
            first = figure(app, home, "session at 0 s")
            warm = None
            measured = []  # (seconds, figure) from the reference figure on
            while True:
                time.sleep(every_s if warm is None else min(every_s, max(1.0, warm_s + session_s - elapsed)))
                elapsed = time.monotonic() - started
                last = figure(app, home, f"session at {elapsed:.0f} s")
                if warm is None and elapsed >= warm_s:
                    warm = last
                if warm is not None:
                    measured.append((elapsed, last))
                if elapsed >= warm_s + session_s:
                    break
            print(f"Pss idle {idle[0] / 1024:.1f} MiB; in the session {first[0] / 1024:.1f} MiB at its start, "
                  f"{warm[0] / 1024:.1f} MiB after {warm_s:.0f} s and {last[0] / 1024:.1f} MiB {session_s:.0f} s later "
                  f"(growth {(last[0] - warm[0]) / 1024:.1f} MiB); private dirty idle {idle[1] / 1024:.1f} MiB, "
                  f"in the session {first[1] / 1024:.1f}, {warm[1] / 1024:.1f} and {last[1] / 1024:.1f} MiB "
                  f"(growth {(last[1] - warm[1]) / 1024:.1f} MiB)")
            # One figure swings by several MiB (a garbage collection in the web process,
            # a child process sharing pages for a moment): the trend of all the figures
            # from the reference on says more than the difference of two.
            print(f"trend from the reference on, over {len(measured)} figures (least squares): "
                  f"Pss {trend(measured, 0) * session_s / 1024:+.1f} MiB, "
                  f"private dirty {trend(measured, 1) * session_s / 1024:+.1f} MiB per {session_s:.0f} s")
            road.click("[data-control=end]")
            road.wait_present("the ended page", "[data-testid=ended-page]", timeout=60)
            return 0
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the output
            run.print_failure(e)
            return 1
        finally:
            run.stop()


if __name__ == "__main__":
    sys.exit(main())
