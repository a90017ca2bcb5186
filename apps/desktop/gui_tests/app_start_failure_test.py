#!/usr/bin/env python3
"""A start that fails after "starting", as a user offline meets it, through the real
WebKit windows: the development server refuses every metered session's open (403), so
the engine publishes "starting" and then idle with the failure. A fresh profile signs in
and passes onboarding, presses Start on Home, and must find Home again with the start's
failure and its text, which stays there.

    app_start_failure_test.py <qx-desktop> <qx-devserver> <follow-sign-in>

Run under run-gui.sh (a virtual display and a D-Bus session).
"""
import json
import os
import sys
import tempfile
import time

from app_gui import Checks, RoadRun, invoke, wait_for

NOTICE = ".home-notice[data-notice=startFailed]"
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "src", "i18n", "locales")


def text_of(key, locale="zh-CN"):
    """A text of the string tables (a new user's interface is in Chinese)."""
    with open(os.path.join(LOCALES, f"{locale}.json"), encoding="utf-8") as f:
        value = json.load(f)
    for part in key.split("."):
        value = value[part]
    return value


def main():
    app, devserver, follower = (os.path.abspath(a) for a in sys.argv[1:4])
    check = Checks()
    with tempfile.TemporaryDirectory() as home:
        run = RoadRun(app, devserver, follower, home, "--refuse-meter-open")
        server = run.server
        try:
            road = run.open_onboarded()
            d = run.d

            road.wait_present("an enabled start button on Home", "[data-testid=home-view] .home-start:not([disabled])")
            road.click("[data-testid=home-view] .home-start")

            # The engine's own account of the start: it fell back to idle with the refusal.
            def failed_state():
                kind, snapshot = invoke(d, "get_session_snapshot")
                state = snapshot.get("state", {}) if kind == "ok" else {}
                return state.get("status") == "idle" and state.get("lastError") and state
            state = wait_for("the engine idle after the refused start", failed_state, timeout=60, interval=0.3)
            check("the start failed with translation.unavailable",
                  (state.get("lastError") or {}).get("code") == "translation.unavailable", state)
            check("the meter's open was refused", any(r == "POST /api/v1/app/meter/sessions -> 403"
                                                      for r in server.requests()), server.requests()[-10:])

            road.wait_present("Home with the start's failure", f"[data-testid=home-view] {NOTICE}", timeout=30)
            # It stays: neither the move to the live view and back nor time takes it away.
            time.sleep(2)
            check("the window is on Home", d.script("return window.location.hash;") == "#/",
                  d.script("return window.location.hash;"))
            texts = road.texts(NOTICE)
            check("the failure shows once, with its text",
                  len(texts) == 1 and text_of("home.notice.startFailed") in texts[0]
                  and text_of("errors.translation.unavailable") in texts[0], texts)
            check("the start button offers another start",
                  road.present("[data-testid=home-view] .home-start:not([disabled])")
                  and text_of("session.start") in " ".join(road.texts("[data-testid=home-view] .home-start")),
                  road.texts("[data-testid=home-view] .home-start"))
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            server_output = run.stop()
        return check.finish(run.d, run.env, "development server:\n" + server_output[-3000:])


if __name__ == "__main__":
    sys.exit(main())
