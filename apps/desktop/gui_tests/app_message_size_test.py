#!/usr/bin/env python3
"""A page's command larger than the bridge takes (32 MiB of JSON) is refused before the
application copies it: the running application's peak memory stays where it was while
a page sends such calls, each call fails with "message too large", and the application
still answers the next command. A message posted past the page's bridge (straight to
the message handler) is still refused by the native side.

    app_message_size_test.py <path of qx-desktop>      (run under run-gui.sh)
"""
import os
import sys

from app_gui import _status_kib, drive_fresh_profile, invoke, processes_of, wait_for

MIB = 1024 * 1024
# How far the application's peak may rise while the oversized calls are refused: far
# below the size of one of them.
PEAK_RISE_KIB = 24 * 1024


def peak_kib(pid):
    """The process's peak resident memory, KiB."""
    return _status_kib(f"/proc/{pid}/status", "VmHWM:")


def checks(d, check, env, home):
    exe = os.path.abspath(sys.argv[1])
    apps, _ = wait_for("the application", lambda: processes_of(exe, home)[0] and processes_of(exe, home), timeout=30)
    check("one application process", len(apps) == 1, apps)
    app = apps[0]
    before = peak_kib(app)
    for size in (40 * MIB, 120 * MIB):
        got = d.async_script(
            "const [size, done] = arguments;"
            "window.__qxIpc.invoke('app:name', { blob: 'x'.repeat(size) })"
            ".then((v) => done(['ok', v]), (e) => done(['err', e]));", size)
        check(f"a {size // MIB} MiB call is refused as too large",
              got[0] == "err" and got[1].get("message") == "message too large", got)
    after = peak_kib(app)
    check("the refused calls do not raise the application's peak memory", after - before < PEAK_RISE_KIB,
          (before, after))
    check("the application still answers a command", invoke(d, "app:name")[0] == "ok")
    # Past the page's bridge, the native side's own limit holds.
    direct = d.async_script(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.qxIpc.postMessage("
        "JSON.stringify({ cmd: 'app:name', args: { blob: 'x'.repeat(33 * 1024 * 1024) } }))"
        ".then((text) => done(JSON.parse(text)), (e) => done({ thrown: String(e) }));")
    check("a message posted past the bridge is refused by the application",
          direct.get("err", {}).get("message") == "message too large", direct)


if __name__ == "__main__":
    sys.exit(drive_fresh_profile(os.path.abspath(sys.argv[1]), checks))
