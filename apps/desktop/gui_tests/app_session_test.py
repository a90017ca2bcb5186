#!/usr/bin/env python3
"""A real translation session in the running application, driven from its main page
through WebKitWebDriver on a virtual display, against the development server
(qx-devserver) on 127.0.0.1: its product server routes (sign-in code exchange,
profile, metered sessions and their credentials), reached through QX_SITE_URL, and its
live-translation service, whose address the meter hands out.

The page signs in (the browser is a recording stand-in registered for https links; the
authorize page's redirect is followed into the sign-in link, which comes back as a
second launch), starts a session on the fake audio backend with start_session, and must
receive "session:state", "session:segment", "session:levels" and "session:metrics" from
the engine; on stop_session the metered session ends on the server.

    app_session_test.py <qx-desktop> <qx-devserver> <follow-sign-in>      (run under run-gui.sh)
"""
import json
import os
import sys
import tempfile

from app_gui import Checks, DevServer, WebDriver, fake_browser, invoke, profile_env, recorded_events, \
    record_events, session_request, sign_in, start_keyring, tear_down, translated, wait_for

def main():
    exe, devserver, follower = (os.path.abspath(a) for a in sys.argv[1:4])
    check = Checks()
    d = None
    with tempfile.TemporaryDirectory() as home:
        server = DevServer(devserver, home)
        env = profile_env(home, QX_SITE_URL=server.url)
        opened = fake_browser(env)
        keyring = None
        server_output = ""
        try:
            keyring = start_keyring(env)
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            d.new_session(exe, [])
            wait_for("the main page", lambda: d.script("return window.location.hash;").startswith("#/"), timeout=60)

            sign_in(d, check, server, env, opened, exe, follower)

            # The session, started from the page; the page records every session event.
            names = ["session:state", "session:segment", "session:levels", "session:metrics"]
            record_events(d, names)
            kind, snapshot = invoke(d, "start_session", {"request": session_request(save_transcript=False)})
            check("start_session answered", kind == "ok", snapshot)

            def seen():
                return recorded_events(d)
            try:
                wait_for("every session event on the page and a translated line",
                         lambda: all(seen().get(n) for n in names) and translated(seen()), timeout=90, interval=0.3)
            except AssertionError:
                pass  # reported name by name below
            got = seen()
            for name in names:
                check(f"{name} delivered to the page", bool(got.get(name)), sorted(got))
            states = [s.get("status") for s in got.get("session:state", [])]
            check("the session went live", "live" in states, states)
            check("the translated line arrived", bool(translated(got)),
                  json.dumps(got.get("session:segment", []))[:400])

            kind, _ = invoke(d, "stop_session")
            check("stop_session answered", kind == "ok")
            try:
                wait_for("the metered session to end", server.metered_ends, timeout=60)
            except AssertionError:
                pass  # reported below
            check("the metered session ended on the server", bool(server.metered_ends()), server.requests()[-10:])
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            server_output = tear_down(d, exe, home, keyring, server)
        # The live-translation service answers only once it has heard audio.
        lines = DevServer.lines_answered(server_output)
        check("the service got audio", bool(lines), lines)
        return check.finish(d, env, "development server:\n" + server_output[-3000:])


if __name__ == "__main__":
    sys.exit(main())
