#!/usr/bin/env python3
"""Every control within reach in the application's real WebKit window at its minimum
width, at the width that just shows the sidebar and at a wide one: a fresh profile signs
in against the development server and passes onboarding; then every onboarding step,
Home, the live view without a session, the meetings list, a meeting (stored straight into
the profile's database), its ended and summary pages, the glossary, every settings
section and the live view of a running session each have all their controls inside the
window (the same check the UI's browser tests run, from
apps/desktop/ui/tests/browser/unreachable-controls.js). Screenshots of each page are kept
in the given folder.

    app_layout_test.py <qx-desktop> <qx-devserver> <follow-sign-in> <screenshot folder>

Run under run-gui.sh (a virtual display and a D-Bus session).
"""
import os
import sys

from app_gui import fresh_road_run, seed_meeting, wait_for

WIDTHS, HEIGHT = (400, 560, 820), 600
MEETING = "layout-meeting"
ONBOARDING_STEPS = ("permissions", "device", "languages", "try", "connect")
SETTINGS_SECTIONS = ("account", "general", "listen", "speak", "subtitles", "records", "devices", "hotkeys", "about")
# The pages after onboarding, each as its route and what shows once its contents are in.
PAGES = (
    ("home", "/", "[data-testid=home-view]"),
    ("live view without a session", "/live", "[data-testid=live-view][data-state=empty] [data-control=start]"),
    ("meetings", "/meetings", f"[data-testid=meetings-view] [data-key={MEETING}]"),
    ("a meeting", f"/meetings/{MEETING}", "[data-testid=meeting-page] .transcript-row"),
    ("a meeting's ended page", f"/meetings/{MEETING}/ended", "[data-testid=ended-page]:not([aria-busy])"),
    ("a meeting's summary", f"/meetings/{MEETING}/summary", "[data-testid=summary-section]"),
    ("glossary", "/glossary", "[data-testid=glossary-view]"),
) + tuple((f"settings {section}", f"/settings/{section}", f".settings-view[data-section={section}] .settings-group")
          for section in SETTINGS_SECTIONS)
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

        for step in ONBOARDING_STEPS:
            road.go(f"/onboarding?step={step}")
            check(f"onboarding {step}", f"[data-testid=onboarding][data-step={step}]")
        seed_meeting(run.env, MEETING, 40)
        for name, route, ready in PAGES:
            road.go(route)
            road.wait_present(name, ready)
            # The live view first asks a new user once whether their voice may be imitated:
            # the modal question covers the page on purpose, so it is answered first.
            if road.present("[data-control=useStandard]"):
                road.click("[data-control=useStandard]")
                wait_for("the voice question to close", lambda: not road.present("[data-control=useStandard]"), timeout=20)
            check(name, ready)
        road.start_session_from_live_view()
        check("live view", "[data-testid=live-view][data-state=session] [data-control=end]")

    return fresh_road_run(app, devserver, follower, layout)


if __name__ == "__main__":
    sys.exit(main())
