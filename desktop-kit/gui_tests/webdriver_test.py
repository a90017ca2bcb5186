#!/usr/bin/env python3
"""Drives a kit application's real window through WebKitWebDriver (W3C WebDriver over
plain HTTP, standard library only). Usage, inside a display and a D-Bus session:

    webdriver_test.py <application>

The application is started by the driver with --automation. Exit code 0 only when every
check passed; the driver's and the application's output is printed on failure.
"""
import os
import sys

from qx_webdriver import WebDriver, wait_for


def main():
    app = os.path.abspath(sys.argv[1])
    failures = []
    d = None
    try:
        d = WebDriver()
        d.new_session(app, ["--automation"])

        def check(name, got, want):
            if got != want:
                failures.append(f"{name}: got {got!r}, want {want!r}")
            print(f"{'ok  ' if got == want else 'FAIL'} {name}", flush=True)

        url = wait_for("the first page", lambda: d.s("GET", "/url"))
        check("served from the application origin", url, "qx://localhost/index.html")
        check("title", d.s("GET", "/title"), "Fixture main")
        check("bridge injected", d.script("return typeof window.__qxIpc.invoke;"), "function")

        # Real typing and a real click; the page's command reply lands in #reply.
        d.type(d.find("#text"), "WebDriver")
        d.click(d.find("#send"))
        reply = d.find("#reply")
        text = wait_for("the reply", lambda: d.text(reply))
        check("command reply shown", text, "echo: WebDriver")

        refused = d.async_script("const done = arguments[0]; window.__qxIpc.invoke('window:close', {})"
                                 ".then(() => done('allowed'), (e) => done(e.code));")
        check("ungranted built-in refused", refused, "not_allowed")
    except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        if d:
            d.close()
    if failures:
        if d:
            print("driver and application output:\n" + d.output(4000))
        for f in failures:
            print("FAILED:", f)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
