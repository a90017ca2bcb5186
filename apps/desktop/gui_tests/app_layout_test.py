#!/usr/bin/env python3
"""Every control within reach in the application's real WebKit window at its minimum
width: a fresh profile signs in against the development server and passes onboarding;
then, with the main window 400 px wide, the onboarding steps and the live view of a
running session each have all their controls inside the window (the same check the UI's
browser tests run, from apps/desktop/ui/tests/browser/unreachable-controls.js).
Screenshots of each page are kept in the given folder.

    app_layout_test.py <qx-desktop> <qx-devserver> <follow-sign-in> <screenshot folder>

Run under run-gui.sh (a virtual display and a D-Bus session).
"""
import os
import sys

from app_gui import fresh_road_run, wait_for

WIDTHS, HEIGHT = (400, 560), 600
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "tests", "browser", "unreachable-controls.js")


def main():
    app, devserver, follower, shots = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(shots, exist_ok=True)
    with open(PROBE, encoding="utf-8") as f:
        probe = f"return ({f.read()})();"

    def layout(run, failures):
        road = run.open_onboarded()
        d = run.d

        def resize(width):
            d.s("POST", "/window/rect", {"width": width, "height": HEIGHT})
            wait_for(f"a window {width} px wide", lambda: d.script("return window.innerWidth;") == width, timeout=20)

        def check(name, ready):
            road.wait_present(name, ready)
            for width in WIDTHS:
                resize(width)
                # Two frames: the views that measure their width lay themselves out again.
                d.async_script("const done = arguments[0];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
                problems = d.script(probe)
                d.screenshot(os.path.join(shots, f"{name.replace(' ', '-')}-{width}.png"))
                print(f"{name} at {width} px: {'all controls within reach' if not problems else problems}", flush=True)
                if problems:
                    failures.append(f"{name} at {width} px: {problems}")

        for step in ("permissions", "languages"):
            road.go(f"/onboarding?step={step}")
            check(f"onboarding {step}", f"[data-testid=onboarding][data-step={step}]")
        road.start_session_from_live_view()
        check("live view", "[data-testid=live-view][data-state=session] [data-control=end]")

    return fresh_road_run(app, devserver, follower, layout)


if __name__ == "__main__":
    sys.exit(main())
