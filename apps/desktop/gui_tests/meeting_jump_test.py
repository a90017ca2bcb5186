#!/usr/bin/env python3
"""Jumps to a time on a long meeting's page, through the application's real windows: a
signed-in profile holds an ended meeting of 5,000 lines, and opening its page at the
first, a middle and the last line's start (?at=, as the summary's links do) ends each
time with that line highlighted and on screen, and still there a moment later.

    meeting_jump_test.py <qx-desktop> <qx-devserver> <follow-sign-in>

Run under run-gui.sh (a virtual display and a D-Bus session).
"""
import os
import sys

from app_gui import fresh_road_run, jump_result, seed_meeting

ROWS = 5000


def main():
    app, devserver, follower = (os.path.abspath(a) for a in sys.argv[1:4])

    def jumps(run, failures):
        road = run.open_onboarded()
        starts = seed_meeting(run.env, "long-meeting", ROWS)
        for name, row in (("first", 0), ("middle", ROWS // 2), ("last", ROWS - 1)):
            landed, took = jump_result(road, "long-meeting", starts[row])
            print(f"jump to the {name} line (row {row}): {'landed' if landed else 'NOT landed'}"
                  + (f" after {took:.2f} s" if took is not None else ""), flush=True)
            if not landed:
                failures.append(f"the jump to row {row} did not land")

    return fresh_road_run(app, devserver, follower, jumps)


if __name__ == "__main__":
    sys.exit(main())
