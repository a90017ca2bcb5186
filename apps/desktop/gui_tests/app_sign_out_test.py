#!/usr/bin/env python3
"""A sign-out during a live session while the server never answers the metered
session's end (qx-devserver --meter-end-unanswered): the running application, signed in
to the development server and translating on the fake audio backend, is signed out from
its page.

sign_out must answer within the quit's bound (it gives up waiting for the session's stop
after 5 s, as the quit does, and tells the server after the local sign-out): the reply
is signedOut with the reason userSignedOut, the sign-in token is gone from the keyring,
the meeting is ended with every line the page showed, and the server still hears of the
sign-out.

    app_sign_out_test.py <qx-desktop> <qx-devserver> <follow-sign-in>      (run under run-gui.sh)
"""
import os
import subprocess
import sys
import tempfile
import time

from app_gui import Checks, DevServer, fake_browser, invoke, profile_env, read_logs, recorded_events, scaled, \
    start_signed_in, start_translating, tear_down, wait_for
from app_quit_test import shown_lines, stored_meetings

# The bound: the stop's 5 s and the keyring's removal, with room for a busy machine.
SIGN_OUT_BOUND_S = 7


def stored_token_items(env):
    """The keyring's items of the application's sign-in token, unlocked and locked."""
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                          "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
                          "{'service': 'io.orvandelle.desktop', 'account': 'account.token'}"],
                         capture_output=True, text=True, env=dict(os.environ, **env), timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"the keyring cannot be searched: {out.stderr}")
    return out.stdout.count("/org/freedesktop/secrets/collection/")


def main():
    exe, devserver, follower = (os.path.abspath(a) for a in sys.argv[1:4])
    check = Checks()
    d = None
    with tempfile.TemporaryDirectory() as home:
        server = DevServer(devserver, home, "--meter-end-unanswered")
        env = profile_env(home, QX_SITE_URL=server.url)
        opened = fake_browser(env)
        keyring = None
        server_output = ""
        try:
            keyring, d = start_signed_in(dict(env, QX_TEST_AUTOMATION="1"), check, server, env, opened, exe, follower)
            wait_for("the sign-in token in the keyring", lambda: stored_token_items(env) == 1, timeout=30)
            start_translating(d, check)
            shown = shown_lines(recorded_events(d))

            asked = time.monotonic()
            kind, state = invoke(d, "sign_out", {"request": {"deleteLocalData": False}})
            took = time.monotonic() - asked
            check("sign_out answered", kind == "ok", state)
            check("sign_out answered within the quit's bound", took < scaled(SIGN_OUT_BOUND_S), f"{took:.1f} s")
            check("signed out by the user", kind == "ok" and state.get("status") == "signedOut"
                  and state.get("signedOutReason") == "userSignedOut", state)
            check("the sign-in token is gone from the keyring", stored_token_items(env) == 0)

            meetings, segments = stored_meetings(env)
            check("one meeting, ended", [m[1] for m in meetings] == ["ended"], meetings)
            missing = sorted(i for i in shown if i not in segments)
            check("every shown line stored", bool(shown) and not missing, f"{len(missing)} of {len(shown)}: {missing}")
            check("the server took the metered session's end", bool(server.metered_ends()), server.requests()[-10:])
            wait_for("the server told of the sign-out",
                     lambda: "POST /api/v1/auth/app/logout -> 200" in server.requests(), timeout=60)
            logs = read_logs(env)
            check("the sign-out gave up waiting for the stop", "sign-out: session did not stop in time" in logs,
                  logs[-1500:])
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            server_output = tear_down(d, exe, home, keyring, server)
        return check.finish(d, env, "development server:\n" + server_output[-3000:])


if __name__ == "__main__":
    sys.exit(main())
