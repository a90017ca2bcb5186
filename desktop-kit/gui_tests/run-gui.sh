#!/usr/bin/env bash
# Runs a command under its own virtual display and D-Bus session; installs the
# display server, D-Bus and the WebDriver through the setup script when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in xvfb-run xauth dbus-run-session WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null; then
    "$root/scripts/setup"
    break
  fi
done
exec xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- "$@"
