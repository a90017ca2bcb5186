"""What the tests that drive the application through WebKitWebDriver share: a fresh
profile in a temporary home, the session bus's services kept inside it, commands run
through the page's bridge, and the checks with the logs printed on failure."""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "desktop-kit", "gui_tests"))

from qx_webdriver import WebDriver, wait_for  # noqa: E402,F401 - re-exported for the tests

TITLE = "Orvandelle"


def profile_env(home, **extra):
    """The application's environment for a fresh profile in `home`: its folders, the
    fake audio backend, no update checks."""
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
           "XDG_STATE_HOME": os.path.join(home, "state"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "XDG_RUNTIME_DIR": home, "QX_FAKE_AUDIO": "1", "QX_UPDATE_ENDPOINT": ""}
    env.update(extra)
    return env


def data_dir(env):
    return os.path.join(env["XDG_DATA_HOME"], "io.orvandelle.desktop")


def log_dir(env):
    return os.path.join(env["XDG_STATE_HOME"], "io.orvandelle.desktop", "logs")


def keep_bus_services_in(env, open_keyring=False):
    """Services the session bus starts on demand (the key store) get the profile's
    folders. With `open_keyring`, the key store starts with an open login keyring (a
    throwaway password), so that saving an item never waits for a password prompt."""
    subprocess.run(["dbus-update-activation-environment"] + [f"{k}={v}" for k, v in env.items()],
                   check=False, capture_output=True)
    if open_keyring:
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"local-test-keyring",
                       env=dict(os.environ, **env), check=False, capture_output=True, timeout=30)


def launch(exe, env, *args):
    """A later launch of the application; it hands over to the running one and ends."""
    return subprocess.run([exe, *args], env=dict(os.environ, **env), timeout=30, capture_output=True)


def invoke(d, command, args=None):
    """Runs a command through the page's bridge: ("ok", value) or ("err", error)."""
    return d.async_script(
        "const [cmd, args, done] = arguments;"
        "window.__qxIpc.invoke(cmd, args).then((v) => done(['ok', v]), (e) => done(['err', e]));",
        command, args or {})


def read_logs(env):
    logs = log_dir(env)
    text = ""
    if os.path.isdir(logs):
        for name in sorted(os.listdir(logs)):
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
    return text


class Checks:
    """Named checks; `finish` prints what failed with the driver's and the
    application's output and returns the exit code."""

    def __init__(self):
        self.failures = []

    def __call__(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + str(detail) if detail and not ok else ''}", flush=True)
        if not ok:
            self.failures.append(f"{name}: {detail}")

    def error(self, e):
        self.failures.append(f"{type(e).__name__}: {e}")

    def finish(self, d, env, extra=""):
        if self.failures:
            if extra:
                print(extra)
            if d:
                print("driver and application output:\n" + d.output(3000))
            print("--- application log (last lines)\n" + "\n".join(read_logs(env).splitlines()[-60:]))
        for f in self.failures:
            print("FAILED:", f)
        if self.failures:
            return 1
        print("all checks passed")
        return 0


def _bus_call(method, *args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", f"org.freedesktop.DBus.{method}", *args],
                         capture_output=True, text=True)
    return out.stdout.strip()


def wait_until_gone(timeout=30.0):
    """Waits until no instance of the application holds its name on the session bus, so
    that the next start is a first launch; ends a lingering instance after `timeout`."""
    name = "io.orvandelle.desktop"
    end = time.monotonic() + timeout
    while _bus_call("NameHasOwner", name) == "(true,)":
        if time.monotonic() > end:
            pid = _bus_call("GetConnectionUnixProcessID", name).strip("(),u ")
            if pid.isdigit():
                os.kill(int(pid), signal.SIGTERM)
            end = time.monotonic() + timeout
        time.sleep(0.2)
