#!/usr/bin/env bash
# Runs a test program against a real gnome-keyring: a private session bus
# (dbus-run-session), a temporary home and runtime folder, and a fresh login keyring
# created and unlocked with a throwaway password (with an empty one the daemon creates
# no login keyring, and every store would wait for a password prompt). Nothing of the
# user's own keyring is touched.
# Usage: with_keyring.sh <program> [args...]
set -euo pipefail

if [ -z "${QX_KEYRING_INNER:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/runtime" "$work/config" "$work/data" "$work/cache"
  chmod 700 "$work/runtime"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" \
         XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" QX_KEYRING_INNER=1
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private bus: start the keyring's secrets component in the foreground,
# creating and unlocking the login keyring.
printf 'qx-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

# Wait (up to 10 s) until the daemon owns org.freedesktop.secrets.
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- gnome-keyring-daemon output:" >&2
  cat "$XDG_RUNTIME_DIR/keyring.log" >&2 || true
fi
exit "$status"
