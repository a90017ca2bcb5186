#!/usr/bin/env python3
"""The application's main road, as a new user meets it, through its real WebKit windows:
a fresh profile signs in against the development server (the link opener follows the
authorize page's redirect into the deep link), passes onboarding, starts a session from
the live view, sees the other side's subtitles in the live view and in the overlay,
stops, lands on the ended page, and finds the meeting with its lines in the meetings
list. Screenshots of each stage are kept in the given folder.

    main_road_e2e_test.py <qx-desktop> <qx-devserver> <follow-sign-in> <screenshot folder>

Run under run-gui.sh (a virtual display and a D-Bus session). Also prints the time from
launch to the main window's first view and the application's resident memory.
"""
import os
import sys
import tempfile

from app_gui import RoadRun, display_screenshot, processes_of, rss_kib


def main():
    app, devserver, follower, shots = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(shots, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory() as home:
        run = RoadRun(app, devserver, follower, home, shots=shots, QX_FOLLOW_LOG=os.path.join(home, "follow.log"))
        try:
            # Launch: the main window comes up with the sign-in screen of a fresh profile.
            road = run.open()
            d = run.d
            first_view = run.first_view_s
            road.shot("sign-in")

            # Sign-in through the browser flow, then onboarding to its end: home.
            road.sign_in_and_onboard()

            # A session from the live view; the other side's lines arrive.
            road.start_session_from_live_view()
            road.expect_script_lines("the other side's final line in the live view",
                                     ".live-row[data-stream=them][data-stability=final]", failures)
            road.shot("live")

            # The overlay window shows the same line.
            main_window = d.s("GET", "/window")
            overlay = d.s("POST", "/window/new", {"type": "window"})["handle"]
            d.s("POST", "/window", {"handle": overlay})
            road.expect_script_lines("the other side's line in the overlay", "[data-stream=them]", failures, timeout=30)
            road.shot("overlay")
            d.s("POST", "/window", {"handle": main_window})

            # Memory with the windows open.
            pids, children = processes_of(app, home)
            app_pid = pids[0] if pids else None
            app_rss = rss_kib(app_pid) if app_pid else 0
            engine_rss = sum(rss_kib(c) for c in children.get(app_pid, []))

            # Stop: the ended page.
            road.click("[data-control=end]")
            road.wait_present("the ended page", "[data-testid=ended-page]:not([aria-busy])", timeout=60)
            ended = d.script("return window.location.hash;")
            meeting_id = ended.split("/")[2] if ended.count("/") >= 3 else ""
            road.shot("ended")

            # The meeting in the list, and its lines.
            road.go("/meetings")
            row = f".meeting-row[data-key='{meeting_id}']"
            road.wait_present("the meeting in the list", row, timeout=30)
            road.shot("meetings")
            road.click(row)
            road.expect_script_lines("the meeting's lines", ".transcript-row", failures, timeout=30)
            road.shot("meeting")

            print(f"launch to the main window's first view: {first_view:.2f} s")
            print(f"resident memory with the windows open: application {app_rss // 1024} MiB, "
                  f"its web processes {engine_rss // 1024} MiB")
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            failures.append(f"{type(e).__name__}: {e}")
            if run.d is not None:
                try:
                    display_screenshot(os.path.join(shots, "failure.png"))
                except Exception:  # noqa: BLE001
                    pass
        finally:
            server_output = run.stop()
        if failures:
            if run.d is not None:
                print("driver and application output:\n" + run.d.output(6000))
            print("development server:\n" + server_output[-3000:])
            for name in ("follow.log",):
                path = os.path.join(home, name)
                if os.path.exists(path):
                    print(name + ":\n" + open(path, encoding="utf-8").read()[-2000:])
            logs = os.path.join(home, "state", "io.orvandelle.desktop", "logs")
            if os.path.isdir(logs):
                for f in sorted(os.listdir(logs)):
                    print(f"{f}:\n" + open(os.path.join(logs, f), encoding="utf-8").read()[-5000:])
            for f in failures:
                print("FAILED:", f)
            return 1
    print("PASS the main road")
    return 0


if __name__ == "__main__":
    sys.exit(main())
