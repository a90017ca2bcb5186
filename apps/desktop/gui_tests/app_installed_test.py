#!/usr/bin/env python3
"""The application installed with `cmake --install` into a prefix it shares with other
programs, run on a virtual display through WebKitWebDriver.

update:   a signed update, served over https on 127.0.0.1, is checked, downloaded and
          installed from the page (check_for_updates, install_update). Afterwards only the
          application's own folder (<prefix>/lib/orvandelle) holds the new files; every
          other file of the prefix is as it was, the staging folder an interrupted
          install left is gone; the old process is gone and a new qx-desktop process runs
          the new version's executable with the same arguments and holds the
          application's bus name. Quit right after its start-up has completed, the new
          version is not rolled back; started again, it asks for updates as the new
          version and removes the previous tree a minute after its start-up.

rollback: the same with a new version whose executable passes its check mode and then
          ends at once with status 1, the development build pointed at the test server
          with QX_SITE_URL and a blank QX_UPDATE_ENDPOINT: the checks reach that server
          (its /api/v1/app/update); after the install the previous version is put back
          and runs again (the same executable file, its bus name held), its log says
          why, no other tree is left beside it, and the version that failed is
          remembered with one failed try and downloaded again by the next check, to be
          tried again (only a version the loader cannot start is skipped at once).
          The installed executable trusts the update key of its configuration; for the
          test that key is replaced, in the installed copy, by the test key of
          tests/fixtures/update (same length), and the new version is the installed tree
          with its version text raised (same length).

on-quit:  the signed update of "update" installed on quit (SIGTERM): the next launch of
          <prefix>/bin/qx-desktop hands itself to the relaunch's waiter, which starts the
          new version under the same watch as a relaunch; once it has run its minute the
          previous tree goes.

on-quit-rollback: the same with the new version of "rollback", which runs none of the
          application's code: the launcher outside the tree hands the launch to the
          waiter, the previous version is put back and runs again with the launch's
          arguments, nothing is left beside the tree, and the failed version counts one
          failed try.

refused:  a new version whose executable needs a library the package does not carry:
          installed on quit (SIGTERM) and, with a later such version, through "Restart
          now", its check mode fails, the install is refused (update.invalid, the reason
          in the update state and the log), the installed tree stays, the installed
          version starts again with its window (and, after "Restart now", carries on),
          and neither version is downloaded again.

display:  a logout that asks the application to quit and then ends its display while
          the quit installs an update whose check mode never ends: the quit finishes,
          its install (refused after the check's limit) included, before the process
          ends with status 0; the meeting is stored, the tree is whole and no staging
          folder is left.

speakers: with the generated test model in the user's data folder
          ($XDG_DATA_HOME/io.orvandelle.desktop/models/voiceprint.onnx), a signed-in
          session against the development server labels the meeting's lines with a
          speaker, using the sherpa-onnx library installed beside the application.

    app_installed_test.py update <build folder> <fixtures/update folder>
    app_installed_test.py on-quit <build folder> <fixtures/update folder>
    app_installed_test.py on-quit-rollback <build folder> <fixtures/update folder> <broken version executable>
    app_installed_test.py rollback <build folder> <fixtures/update folder> <broken version executable>
    app_installed_test.py refused <build folder> <fixtures/update folder> <executable needing a missing library>
    app_installed_test.py display <build folder> <fixtures/update folder> <stand-in> <qx-devserver> <follow-sign-in>
    app_installed_test.py speakers <build folder> <qx-devserver> <follow-sign-in> <voiceprint.onnx>
                                                    (run under run-gui.sh)
"""
import base64
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import urllib.parse

from app_gui import Checks, DevServer, cmake_install, WebDriver, _bus_call, data_dir, end_leftovers, fake_browser, \
    invoke, keep_bus_services_in, open_signed_in, processes_of, profile_env, read_logs, recorded_events, \
    session_request, start_keyring, start_translating, tear_down, wait_for, wait_until_gone

TREE = os.path.join("lib", "orvandelle")
# Files of other programs (and a plug-in folder) sharing the prefix.
FOREIGN = {
    "bin/other-tool": "another program",
    "lib/libother.so.1": "another library",
    "lib/orvandelle-notes.txt": "a file beside the application's folder",
    "lib/Plug-Ins/HAL/QXVirtualMic.driver/Contents/Info.plist": "the installed plug-in",
    "share/other/data.txt": "another program's data",
}


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    raise AssertionError(f"{name} not in the build's cache")


def install(build_dir, prefix, check):
    done = cmake_install(build_dir, prefix)
    check("cmake --install", done.returncode == 0, done.stderr[-800:])
    tree = os.path.join(prefix, TREE)
    launcher = os.path.join(prefix, "bin", "qx-desktop")
    check("bin/qx-desktop is the launcher, outside the application's folder",
          not os.path.islink(launcher) and os.path.isfile(launcher) and os.access(launcher, os.X_OK), launcher)
    with open(os.path.join(tree, "qx-manifest"), encoding="utf-8") as f:
        listed = f.read().splitlines()
    files = sorted(os.path.relpath(os.path.join(root, n), tree) for root, _, names in os.walk(tree) for n in names)
    check("the manifest lists every installed file",
          listed[0] == "# qx-desktop installed files" and sorted(listed[1:]) == [f for f in files if f != "qx-manifest"],
          (listed[:3], files[:3]))
    return tree


def patch_bytes(path, old, new, check, what, exactly_once=False):
    """Replaces `old` by `new` (the same length) in the file; checks it was there."""
    with open(path, "rb") as f:
        data = f.read()
    found = data.count(old)
    check(what, len(old) == len(new) and (found == 1 if exactly_once else found >= 1), (len(old), len(new), found))
    mode = os.stat(path).st_mode
    with open(path, "wb") as f:
        f.write(data.replace(old, new))
    os.chmod(path, mode)


def test_key_in_place_of(build_dir, fixtures):
    """The configuration's key and the test key as the same number of base64 bytes (blank
    lines, which the key reader skips, make up the length)."""
    configured = cache_value(build_dir, "QX_UPDATER_PUBKEY")
    length = len(base64.b64decode(configured))
    with open(os.path.join(fixtures, "test.pub"), "rb") as f:
        test = f.read()
    test += b"\n" * max(0, length - len(test))
    return configured.encode(), base64.b64encode(test)


def raised(version):
    """A newer version written with as many characters."""
    major, rest = version.split(".", 1)
    return f"{int(major) + 1}.{rest}"


def make_package(tree, version, new_version, folder, fixtures, executable=None, extra=None):
    """The installed tree as the next version: its version text raised (or its executable
    replaced by the file `executable`), its qx-version file saying so, a marker file and
    the files `extra` (path in the tree: text) added to it and to its manifest; archived
    (ustar) and signed with the test key."""
    staged = os.path.join(folder, "next")
    shutil.copytree(tree, staged, symlinks=True)
    exe = os.path.join(staged, "qx-desktop")
    if executable:
        with open(executable, "rb") as f:
            data = f.read()
    else:
        with open(exe, "rb") as f:
            data = f.read()
        data = re.sub(rb"(?<![0-9.])" + re.escape(version.encode()) + rb"\x00", new_version.encode() + b"\x00", data)
    with open(exe, "wb") as f:
        f.write(data)
    with open(os.path.join(staged, "resources", "next-version.txt"), "w", encoding="utf-8") as f:
        f.write(new_version + "\n")
    # The version the tree says it holds, which the launcher checks the install's mark against.
    with open(os.path.join(staged, "qx-version"), "w", encoding="utf-8") as f:
        f.write(new_version + "\n")
    with open(os.path.join(staged, "qx-manifest"), "a", encoding="utf-8") as f:
        f.write("resources/next-version.txt\n")
        for path, text in (extra or {}).items():
            with open(os.path.join(staged, path), "w", encoding="utf-8") as g:
                g.write(text)
            f.write(path + "\n")
    def owned_by_root(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info
    package = os.path.join(folder, f"qx-desktop-{new_version}.tar")
    with tarfile.open(package, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name in sorted(os.listdir(staged)):
            tar.add(os.path.join(staged, name), arcname=name, filter=owned_by_root)
    subprocess.run(["minisign", "-S", "-s", os.path.join(fixtures, "test.key"), "-m", package, "-x",
                    package + ".minisig", "-t", f"version:{new_version} target:linux"],
                   check=True, capture_output=True)
    with open(package + ".minisig", encoding="utf-8") as f:
        signature = f.read()
    return package, signature


def tls_files(folder):
    """A throwaway CA and a certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qx test ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


class UpdateServer:
    """The update endpoint on https://127.0.0.1: "/update" and the product server's
    "/api/v1/app/update" offer `version` with the package at "/package.tar"; `checks`
    are the versions the checks came from, `paths` the paths they asked."""

    def __init__(self, cert, key, version, package, signature):
        self.checks = []
        self.paths = []
        self.downloads = 0
        outer = self
        self.offer(version, package, signature)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the server's interface
                url = urllib.parse.urlsplit(self.path)
                if url.path in ("/update", "/api/v1/app/update"):
                    outer.checks.append(urllib.parse.parse_qs(url.query).get("version", ["?"])[0])
                    outer.paths.append(url.path)
                    reply = json.dumps({"version": outer.version, "notes": "test release",
                                        "pub_date": "2026-03-01T09:30:00Z",
                                        "url": f"https://127.0.0.1:{outer.port}/package.tar",
                                        "signature": outer.signature, "mandatory": False}).encode()
                    self.send(200, "application/json", reply)
                elif url.path == "/package.tar":
                    outer.downloads += 1
                    self.send(200, "application/x-tar", outer.body)
                else:
                    self.send(404, "text/plain", b"not found")

            def send(self, status, kind, data):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.site = f"https://127.0.0.1:{self.port}"
        self.url = f"{self.site}/update"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def offer(self, version, package, signature):
        """From now on the checks are offered `version`, its package and its signature."""
        with open(package, "rb") as f:
            self.body = f.read()
        self.version, self.signature = version, signature

    def stop(self):
        self.server.shutdown()


def serve_update(work, tree, version, new_version, fixtures, folder=None, **package):
    """Serves the signed package of `new_version` (make_package with `package`, made in
    `folder`, else in `work`) over TLS with a certificate made in `work`: (the update
    server, the certificate authority's file for SSL_CERT_FILE)."""
    archive, signature = make_package(tree, version, new_version, folder or work, fixtures, **package)
    ca, cert, key = tls_files(work)
    return UpdateServer(cert, key, new_version, archive, signature), ca


def alive(pid):
    """The process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")


def bus_owner_pid():
    """The pid holding the application's bus name ("(uint32 1234,)"), or None."""
    found = re.fullmatch(r"\(uint32 (\d+),\)", _bus_call("GetConnectionUnixProcessID", "io.orvandelle.desktop"))
    return int(found.group(1)) if found else None


def check_lib_left_clean(prefix, check):
    """Only the tree and the foreign files in lib/: no staging folder, no previous tree
    (removed in the background once the running version has started)."""
    lib = os.path.join(prefix, "lib")
    clean = ["Plug-Ins", "libother.so.1", "orvandelle", "orvandelle-notes.txt"]
    try:
        # A minute after the running version's start-up.
        wait_for("lib/ without the previous tree", lambda: sorted(os.listdir(lib)) == clean, timeout=150, interval=0.3)
    except AssertionError:
        pass  # reported below
    check("nothing else was left in lib/", sorted(os.listdir(lib)) == clean, os.listdir(lib))


def install_among_foreign_files(build_dir, prefix, check):
    """Installs the build into `prefix` beside other programs' files (FOREIGN), which an
    update must leave alone; returns the application's folder."""
    tree = install(build_dir, prefix, check)
    for path, text in FOREIGN.items():
        os.makedirs(os.path.dirname(os.path.join(prefix, path)), exist_ok=True)
        with open(os.path.join(prefix, path), "w", encoding="utf-8") as f:
            f.write(text)
    return tree


def update_scenario(build_dir, fixtures, check):
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryDirectory() as work:
        tree, exe, version = installed_with_test_key(build_dir, fixtures, prefix, check)
        # What an install cut short leaves beside the tree.
        os.makedirs(os.path.join(prefix, "lib", ".orvandelle.new-Ab12Cd", "resources"))
        with open(os.path.join(prefix, "lib", ".orvandelle.new-Ab12Cd", "qx-desktop"), "w", encoding="utf-8") as f:
            f.write("half unpacked")
        launcher = os.stat(os.path.join(prefix, "bin", "qx-desktop")).st_ino
        new_version = raised(version)
        server, ca = serve_update(work, tree, version, new_version, fixtures)

        env = installed_profile(home, QX_UPDATE_ENDPOINT=server.url, SSL_CERT_FILE=ca)
        d = None
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            old = open_installed(d, prefix, exe, home, ["orvandelle://app/update-test", "a b"])
            old_cmdline = cmdline(old)

            kind, state = invoke(d, "check_for_updates")
            check("check_for_updates answered", kind == "ok" and state.get("available", {}).get("version") == new_version,
                  (kind, state))
            state = wait_for("the update downloaded and verified",
                             lambda: (lambda s: s[1]["status"] in ("ready", "failed") and s[1])(
                                 invoke(d, "get_update_state")), timeout=60, interval=0.3)
            check("the update is ready", state["status"] == "ready", state)
            check("the check came from the running version", server.checks[:1] == [version], server.checks)
            try:
                invoke(d, "install_update")
            except Exception:  # noqa: BLE001 - the application may end before it replies
                pass

            wait_for("the old process to end", lambda: not alive(old), timeout=60)
            check("the old process is gone", not alive(old), old)
            def successor():
                return next((p for p in processes_of(exe, home)[0] if p != old and alive(p) and bus_owner_pid() == p),
                            None)
            try:
                new = wait_for("a new qx-desktop process holding the application's bus name", successor, timeout=60)
            except AssertionError:
                print("running:", processes_of(exe, home)[0], "bus name held by", bus_owner_pid())
                raise
            check("the new process has the old one's arguments",
                  cmdline(new)[1:] == old_cmdline[1:] and b"a b" in old_cmdline, (cmdline(new), old_cmdline))
            check("the new process runs the installed new executable",
                  os.stat(f"/proc/{new}/exe").st_ino == os.stat(exe).st_ino
                  and os.path.exists(os.path.join(tree, "resources", "next-version.txt")), new)
            new_exe = os.stat(exe).st_ino
            # Started with the environment the old process was started with: not with the
            # script engine option that process set for its own web processes.
            with open(f"/proc/{new}/environ", "rb") as f:
                relaunched = [e for e in f.read().split(b"\0") if e.startswith(b"JSC_useFTLJIT=")]
            started_tier = env.get("JSC_useFTLJIT", os.environ.get("JSC_useFTLJIT"))
            check("the new process has the script engine option the old one was started with",
                  relaunched == ([] if started_tier is None else [f"JSC_useFTLJIT={started_tier}".encode()]),
                  relaunched)

            # The user quits it as soon as its start-up has completed: a clean quit, which
            # puts nothing back; the previous tree stays until a version has run a minute.
            mark = os.path.join(prefix, "lib", ".orvandelle.started")
            wait_for("the new version's start-up completed", lambda: os.path.exists(mark), timeout=90, interval=0.1)
            os.kill(new, signal.SIGTERM)
            wait_for("the new version to end", lambda: not alive(new), timeout=60)
            wait_for("the relaunch's waiter to let go", lambda: not os.path.exists(mark), timeout=30, interval=0.2)
            check("a version quit right after its start-up is not rolled back",
                  os.stat(exe).st_ino == new_exe and not processes_of(exe, home)[0]
                  and "update rolled back" not in read_logs(env), processes_of(exe, home)[0])
            check("the previous tree is still kept",
                  os.path.isdir(os.path.join(prefix, "lib", ".orvandelle.previous")), os.listdir(os.path.join(prefix, "lib")))

            # Started again, it runs its minute and removes the previous tree.
            wait_until_gone()
            again = subprocess.Popen([os.path.join(prefix, "bin", "qx-desktop")], env=dict(os.environ, **env),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(f"a check from version {new_version} (20 s after its start)",
                     lambda: new_version in server.checks, timeout=90, interval=0.5)
            check("the new version runs and asks for updates as itself", new_version in server.checks, server.checks)

            # Only the application's folder changed.
            for path, text in FOREIGN.items():
                with open(os.path.join(prefix, path), encoding="utf-8") as f:
                    check(f"foreign file untouched: {path}", f.read() == text)
            check_lib_left_clean(prefix, check)
            check("bin/ still holds the launcher, not a file of the update",
                  os.stat(os.path.join(prefix, "bin", "qx-desktop")).st_ino == launcher)
            check("the user's data stayed", os.path.isfile(os.path.join(data_dir(env), "qx.db")))
            again.terminate()
            again.wait(timeout=60)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            end_installed_run(d, exe, home, server)
        return check.finish(d, env)


def end_installed_run(d, exe, home, server):
    """Closes the driver, asks every instance of the installed application to quit (then
    ends what outlives that) and stops the update server."""
    if d:
        d.close()
    for pid in processes_of(exe, home)[0]:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    end_leftovers(exe, home)
    server.stop()


def installed_with_broken_update(build_dir, fixtures, prefix, work, broken_exe, check):
    """The application installed into `prefix`, and a server offering the next version whose
    executable is `broken_exe` (an executable of this machine that passes its check mode,
    then ends at once). The tree, its executable, the installed version, the executable's
    inode, the new version, the server and its CA."""
    tree, exe, version = installed_with_test_key(build_dir, fixtures, prefix, check)
    original = os.stat(exe).st_ino
    new_version = raised(version)
    server, ca = serve_update(work, tree, version, new_version, fixtures, executable=broken_exe)
    return tree, exe, version, original, new_version, server, ca


def rollback_scenario(build_dir, fixtures, broken_exe, check):
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryDirectory() as work:
        tree, exe, version, original, new_version, server, ca = installed_with_broken_update(
            build_dir, fixtures, prefix, work, broken_exe, check)

        # A development build pointed at the test server; a blank endpoint follows it.
        env = installed_profile(home, QX_SITE_URL=server.site, QX_UPDATE_ENDPOINT=" ", SSL_CERT_FILE=ca)
        d = None
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            old = open_installed(d, prefix, exe, home, ["a b"])
            old_cmdline = cmdline(old)

            kind, state = invoke(d, "check_for_updates")
            check("check_for_updates answered", kind == "ok" and state.get("available", {}).get("version") == new_version,
                  (kind, state))
            check("the check went to the QX_SITE_URL server", server.paths[:1] == ["/api/v1/app/update"], server.paths)
            state = wait_for("the update downloaded and verified",
                             lambda: (lambda s: s[1]["status"] in ("ready", "failed") and s[1])(
                                 invoke(d, "get_update_state")), timeout=60, interval=0.3)
            check("the update is ready", state["status"] == "ready", state)
            try:
                invoke(d, "install_update")
            except Exception:  # noqa: BLE001 - the application may end before it replies
                pass

            wait_for("the old process to end", lambda: not alive(old), timeout=60)
            def successor():
                return next((p for p in processes_of(exe, home)[0] if p != old and alive(p) and bus_owner_pid() == p),
                            None)
            try:
                back = wait_for("the previous version running again, holding the bus name", successor, timeout=90)
            except AssertionError:
                print("running:", processes_of(exe, home)[0], "bus name held by", bus_owner_pid())
                raise
            check("the previous version's executable is back in the tree",
                  os.stat(exe).st_ino == original and os.stat(f"/proc/{back}/exe").st_ino == original
                  and not os.path.exists(os.path.join(tree, "resources", "next-version.txt")), back)
            check("it has the old process's arguments",
                  cmdline(back)[1:] == old_cmdline[1:] and b"a b" in old_cmdline, (cmdline(back), old_cmdline))
            log = wait_for("the log saying why", lambda: "update rolled back" in read_logs(env) and read_logs(env),
                           timeout=60, interval=0.3)
            check("the log says the new version ended at once",
                  "the new version ended with status 1 before completing its start-up" in log,
                  [line for line in log.splitlines() if "rolled back" in line][:2])
            check_lib_left_clean(prefix, check)
            wait_for(f"a check from version {version} again (20 s after its start)",
                     lambda: server.checks.count(version) >= 2, timeout=90, interval=0.5)
            check("the version put back asks the QX_SITE_URL server",
                  server.checks.count(version) >= 2 and set(server.paths) == {"/api/v1/app/update"},
                  (server.checks, server.paths))
            with open(os.path.join(data_dir(env), "update-skipped.json"), encoding="utf-8") as f:
                skipped = json.load(f)
            check("it remembers one failed try of that version, and why",
                  [s["version"] for s in skipped] == [new_version] and skipped[0].get("tries") == 1
                  and "before completing its start-up" in skipped[0]["reason"], skipped)
            try:
                wait_for("the version that failed downloaded again, to be tried again",
                         lambda: server.downloads >= 2, timeout=60, interval=0.3)
            except AssertionError:
                pass  # reported below
            check("an exit is no certain failure: the version is tried again", server.downloads >= 2, server.downloads)
            for path, text in FOREIGN.items():
                with open(os.path.join(prefix, path), encoding="utf-8") as f:
                    check(f"foreign file untouched: {path}", f.read() == text)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            end_installed_run(d, exe, home, server)
        return check.finish(d, env)


def installed_with_test_key(build_dir, fixtures, prefix, check):
    """The build installed among foreign files, its executable trusting the test update
    key: (the application's folder, its executable, the product version)."""
    tree = install_among_foreign_files(build_dir, prefix, check)
    exe = os.path.join(tree, "qx-desktop")
    configured, test_key = test_key_in_place_of(build_dir, fixtures)
    patch_bytes(exe, configured, test_key, check, "the configuration's update key is in the executable",
                exactly_once=True)
    return tree, exe, cache_value(build_dir, "CMAKE_PROJECT_VERSION")


def open_installed(d, prefix, exe, home, args=()):
    """Starts <prefix>/bin/qx-desktop through the driver `d`; its pid once its page is there."""
    d.new_session(os.path.join(prefix, "bin", "qx-desktop"), list(args))
    wait_for("the installed application's page", lambda: d.script("return window.location.hash;"), timeout=60)
    [pid] = wait_for("the running application", lambda: processes_of(exe, home)[0], timeout=30)
    return pid


def installed_profile(home, **extra):
    """The environment of a fresh profile in `home` for the installed application (see
    profile_env), its bus services kept inside it, once no earlier instance holds the
    application's bus name."""
    env = profile_env(home, **extra)
    keep_bus_services_in(env)
    wait_until_gone()
    return env


def quit_installed(d, pid):
    """Quits the application `pid` as a logout does (SIGTERM), waits for it to end and
    closes the driver `d` that started it."""
    os.kill(pid, signal.SIGTERM)
    wait_for("the application to end after its quit", lambda: not alive(pid), timeout=120)
    d.close()


def install_on_quit(prefix, tree, exe, home, env, new_version, check):
    """Starts the installed application, lets it download `new_version` and quits it (as
    a logout does), which installs that version; checks it was installed."""
    d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
    old = open_installed(d, prefix, exe, home)
    wait_for_ready(d, check, new_version)
    quit_installed(d, old)
    check("the new version was installed on quit",
          os.path.exists(os.path.join(tree, "resources", "next-version.txt"))
          and os.path.exists(os.path.join(prefix, "lib", ".orvandelle.unproven")),
          os.listdir(os.path.join(prefix, "lib")))


def first_launch_after_install(prefix, env, check):
    """The user's first launch of <prefix>/bin/qx-desktop "a b" after an install on quit:
    it hands itself to a waiter and ends at once with status 0."""
    wait_until_gone()
    first = subprocess.run([os.path.join(prefix, "bin", "qx-desktop"), "a b"], env=dict(os.environ, **env),
                           capture_output=True, timeout=60)
    check("the first launch ends at once with status 0", first.returncode == 0, (first.returncode, first.stderr))


def on_quit_scenario(build_dir, fixtures, check):
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryDirectory() as work:
        tree, exe, version = installed_with_test_key(build_dir, fixtures, prefix, check)
        new_version = raised(version)
        server, ca = serve_update(work, tree, version, new_version, fixtures)
        env = installed_profile(home, QX_UPDATE_ENDPOINT=server.url, SSL_CERT_FILE=ca)
        d = None
        try:
            install_on_quit(prefix, tree, exe, home, env, new_version, check)

            # The user starts it: the launch hands itself to a waiter and ends.
            first_launch_after_install(prefix, env, check)
            watched = wait_for("the new version started by the waiter, holding the bus name",
                               lambda: (lambda p: p if p in processes_of(exe, home)[0] else None)(bus_owner_pid()),
                               timeout=60, interval=0.3)
            with open(f"/proc/{watched}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            mark = os.path.join(prefix, "lib", ".orvandelle.started")
            check("it runs under the relaunch's watch, with its arguments",
                  f"QX_UPDATE_STARTED_MARK={mark}".encode() in environ and cmdline(watched)[1:] == [b"a b", b""],
                  cmdline(watched))
            wait_for("its start-up noted for the waiter", lambda: os.path.exists(mark), timeout=60, interval=0.2)
            check_lib_left_clean(prefix, check)
            check("it still runs", alive(watched), watched)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            end_installed_run(d, exe, home, server)
        return check.finish(d, env)


def on_quit_rollback_scenario(build_dir, fixtures, broken_exe, check, killed=False):
    """The new version ends at once with status 1 (or, `killed`, by SIGKILL): a failure
    that may pass, counted as one try, not skipped."""
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryDirectory() as work:
        tree, exe, version, original, new_version, server, ca = installed_with_broken_update(
            build_dir, fixtures, prefix, work, broken_exe, check)
        env = installed_profile(home, QX_UPDATE_ENDPOINT=server.url, SSL_CERT_FILE=ca)
        d = None
        try:
            install_on_quit(prefix, tree, exe, home, env, new_version, check)

            # The user starts it: the launcher hands the launch to a waiter and ends; the
            # new version ends at once, and the waiter puts the previous one back.
            first_launch_after_install(prefix, env, check)
            try:
                back = wait_for("the previous version running again, holding the bus name",
                                lambda: (lambda p: p if p in processes_of(exe, home)[0] else None)(bus_owner_pid()),
                                timeout=90, interval=0.3)
            except AssertionError:
                print("lib/:", os.listdir(os.path.join(prefix, "lib")), "running:", processes_of(exe, home)[0])
                raise
            check("the previous version's executable is back in the tree, with the launch's arguments",
                  os.stat(exe).st_ino == original and os.stat(f"/proc/{back}/exe").st_ino == original
                  and cmdline(back)[1:] == [b"a b", b""], cmdline(back))
            wait_for("the log saying why", lambda: "update rolled back" in read_logs(env), timeout=60, interval=0.3)
            check_lib_left_clean(prefix, check)
            skipped = wait_for("the failed version recorded",
                               lambda: (lambda p: os.path.exists(p) and json.load(open(p, encoding="utf-8")))(
                                   os.path.join(data_dir(env), "update-skipped.json")), timeout=30, interval=0.3)
            check("it remembers that version, and why",
                  [s["version"] for s in skipped] == [new_version]
                  and "before completing its start-up" in skipped[0]["reason"], skipped)
            # Ended by a signal or by an exit, a failure that may pass: one try, not skipped.
            check("it counts one try and is not skipped",
                  skipped[0].get("tries") == 1
                  and ("signal 9" if killed else "status 1") in skipped[0]["reason"], skipped)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            end_installed_run(d, exe, home, server)
        return check.finish(d, env)


def wait_for_ready(d, check, version):
    """Asks for updates from the page and waits for `version` to be downloaded and verified."""
    kind, state = invoke(d, "check_for_updates")
    check(f"check_for_updates offers {version}",
          kind == "ok" and (state.get("available") or {}).get("version") == version, (kind, state))
    state = wait_for("the update downloaded and verified",
                     lambda: (lambda s: s[1]["status"] in ("ready", "failed") and s[1])(invoke(d, "get_update_state")),
                     timeout=60, interval=0.3)
    check(f"{version} is ready", state["status"] == "ready", state)


def check_tree_untouched(prefix, tree, exe, original, check, what):
    """The installed tree is the one installed (its executable the same file, nothing of a
    new version in it) and nothing was left beside it."""
    check(f"{what}: the installed tree is untouched",
          os.stat(exe).st_ino == original and not os.path.exists(os.path.join(tree, "resources", "next-version.txt")),
          os.listdir(os.path.join(tree, "resources")))
    lib = os.path.join(prefix, "lib")
    check(f"{what}: no staging folder and no previous tree beside it",
          sorted(os.listdir(lib)) == ["Plug-Ins", "libother.so.1", "orvandelle", "orvandelle-notes.txt"],
          os.listdir(lib))


def refused_scenario(build_dir, fixtures, broken_exe, check):
    """A new version whose qx-desktop is an executable of this machine that needs a library
    the package does not carry. Installed on quit (SIGTERM), and then through "Restart now"
    (a later version of the same kind): each time its check mode fails, the install is
    refused with update.invalid and the reason, the installed tree stays as it was, and
    the version is not downloaded again. After the refusal on quit, launching
    <prefix>/bin/qx-desktop starts the installed version with its window; after the
    refusal of "Restart now", the running version carries on."""
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryDirectory() as work:
        tree, exe, version = installed_with_test_key(build_dir, fixtures, prefix, check)
        original = os.stat(exe).st_ino
        first, second = raised(version), raised(raised(version))
        os.makedirs(os.path.join(work, first))
        os.makedirs(os.path.join(work, second))
        server, ca = serve_update(work, tree, version, first, fixtures, folder=os.path.join(work, first),
                                  executable=broken_exe)

        env = installed_profile(home, QX_UPDATE_ENDPOINT=server.url, SSL_CERT_FILE=ca)
        d = None
        try:
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            old = open_installed(d, prefix, exe, home)
            wait_for_ready(d, check, first)

            # Installed on quit.
            quit_installed(d, old)
            d = None
            log = read_logs(env)
            refusals = [line for line in log.splitlines() if "install on quit failed" in line]
            check("the install on quit was refused as update.invalid",
                  len(refusals) == 1 and "update.invalid" in refusals[0] and "cannot start" in refusals[0], refusals)
            check("the log keeps what the new version's check said",
                  "the new version's self-check failed" in log and "error while loading shared libraries" in log,
                  [line for line in log.splitlines() if "self-check" in line][:2])
            check_tree_untouched(prefix, tree, exe, original, check, "after the refusal on quit")

            # The installed version starts again, with its window.
            wait_until_gone()
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            again = open_installed(d, prefix, exe, home)
            check("it is the installed executable", os.stat(f"/proc/{again}/exe").st_ino == original, again)
            downloads = server.downloads
            kind, state = invoke(d, "check_for_updates")
            check("a check finds the refused version skipped, and downloads nothing",
                  kind == "ok" and state["status"] == "upToDate" and state["available"] is None
                  and (state.get("skipped") or {}).get("version") == first
                  and "cannot start" in state["skipped"]["reason"] and server.downloads == downloads, (kind, state))

            # "Restart now" with a later version of the same kind.
            package, signature = make_package(tree, version, second, os.path.join(work, second), fixtures,
                                              executable=broken_exe)
            server.offer(second, package, signature)
            wait_for_ready(d, check, second)
            kind, error = invoke(d, "install_update")
            check("install_update is refused as update.invalid",
                  kind == "err" and error.get("code") == "update.invalid" and "cannot start" in error.get("message", ""),
                  (kind, error))
            kind, state = invoke(d, "get_update_state")
            check("the update state says why",
                  kind == "ok" and state["status"] == "failed" and state["errorCode"] == "update.invalid"
                  and (state.get("skipped") or {}).get("version") == second, state)
            check("the running version carries on", alive(again) and processes_of(exe, home)[0] == [again],
                  processes_of(exe, home)[0])
            check_tree_untouched(prefix, tree, exe, original, check, "after the refusal of Restart now")
            downloads = server.downloads
            kind, state = invoke(d, "check_for_updates")
            check("the refused later version is skipped too",
                  kind == "ok" and (state.get("skipped") or {}).get("version") == second
                  and server.downloads == downloads, (kind, state, server.downloads))
            for path, text in FOREIGN.items():
                with open(os.path.join(prefix, path), encoding="utf-8") as f:
                    check(f"foreign file untouched: {path}", f.read() == text)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            end_installed_run(d, exe, home, server)
        return check.finish(d, env)


def staging_folders(prefix):
    return [n for n in os.listdir(os.path.join(prefix, "lib")) if n.startswith(".orvandelle.new-")]


def end_processes_under(folder):
    """Ends every process whose executable lies under `folder` (what an install left running)."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe").startswith(folder + os.sep):
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass


def display_scenario(build_dir, fixtures, slow_exe, devserver, follower, check):
    """A logout that first asks the application to quit (SIGTERM) and then ends its display
    while the quit installs an update: the running application, on an X server of its own
    and signed in to the development server, translates a session; a downloaded update
    whose check mode never ends (the install gives up on it after its limit) is installed
    on quit. The quit under way must finish, its install included, before the process
    ends: it exits with status 0, the meeting is stored with every shown line, the log
    says the install was refused, the tree is the installed one, whole, and no staging
    folder is left, also after the next start."""
    import app_quit_test
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryDirectory() as work:
        tree, exe, version = installed_with_test_key(build_dir, fixtures, prefix, check)
        original = os.stat(exe).st_ino
        new_version = raised(version)
        updates, ca = serve_update(work, tree, version, new_version, fixtures, executable=slow_exe,
                                   extra={"resources/self-check.txt": "hang\n"})
        dev = DevServer(devserver, home)
        display, display_name = app_quit_test.start_display()
        env = profile_env(home, QX_SITE_URL=dev.url, QX_UPDATE_ENDPOINT=updates.url, SSL_CERT_FILE=ca,
                          DISPLAY=display_name)
        keep_bus_services_in(env)
        opened = fake_browser(env)
        link = os.path.join(prefix, "bin", "qx-desktop")
        wrapper, status_file = app_quit_test.status_wrapper(home, link)
        keyring = None
        d = None
        try:
            keyring = start_keyring(env)
            wait_until_gone()
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            open_signed_in(d, wrapper, check, dev, env, opened, link, follower)
            wait_for_ready(d, check, new_version)

            start_translating(d, check)
            shown = app_quit_test.shown_lines(recorded_events(d))

            [pid] = processes_of(exe, home)[0]
            os.kill(pid, signal.SIGTERM)
            wait_for("the install on quit under way", lambda: staging_folders(prefix), timeout=60, interval=0.05)
            app_quit_test.stop_process(display)
            display = None
            wait_for("the application to exit", lambda: os.path.exists(status_file), timeout=120, interval=0.2)
            with open(status_file) as f:
                status = f.read().strip()
            check("the application exited with status 0", status == "0", status)

            meetings, segments = app_quit_test.stored_meetings(env)
            check("one meeting, ended", [m[1] for m in meetings] == ["ended"], meetings)
            missing = sorted(i for i in shown if i not in segments)
            check("every shown line stored", bool(shown) and not missing, f"{len(missing)} of {len(shown)}: {missing}")
            log = read_logs(env)
            check("the display went while the quit ran, which was waited for",
                  "the display is gone; quitting without it" in log and "exiting: waiting for the quit under way" in log,
                  [line for line in log.splitlines() if "quit" in line][-6:])
            refusals = [line for line in log.splitlines() if "install on quit failed" in line]
            check("the install finished before the process ended (refused: its check never ended)",
                  len(refusals) == 1 and "update.invalid" in refusals[0] and "did not finish" in refusals[0], refusals)
            check("the tree is the installed one, whole",
                  os.stat(exe).st_ino == original and os.path.isfile(os.path.join(tree, "qx-manifest"))
                  and not os.path.exists(os.path.join(tree, "resources", "next-version.txt")))
            check("no staging folder is left", not staging_folders(prefix), os.listdir(os.path.join(prefix, "lib")))

            # The next start, on the test's display.
            d.close()
            d = None
            wait_until_gone()
            next_env = dict(env, DISPLAY=os.environ.get("DISPLAY", ""))
            again = subprocess.Popen([link], env=dict(os.environ, **next_env), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            wait_for("the next start", lambda: bus_owner_pid() == again.pid, timeout=60, interval=0.3)
            try:
                wait_for("the end of its start-up", lambda: not staging_folders(prefix), timeout=60, interval=0.3)
            except AssertionError:
                pass  # reported below
            check("no staging folder after the next start", not staging_folders(prefix),
                  os.listdir(os.path.join(prefix, "lib")))
            again.terminate()
            again.wait(timeout=60)
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            if d:
                d.close()
                d = None
            end_processes_under(os.path.join(prefix, "lib"))
            end_leftovers(exe, home)
            if keyring is not None:
                app_quit_test.stop_process(keyring)
            output = dev.stop()
            updates.stop()
            if display is not None:
                app_quit_test.stop_process(display)
        return check.finish(d, env, "development server:\n" + output[-3000:])


def speakers_scenario(build_dir, devserver, follower, model, check):
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as home:
        tree = install(build_dir, prefix, check)
        exe = os.path.join(tree, "qx-desktop")
        check("the sherpa-onnx libraries are installed beside the application",
              all(os.path.isfile(os.path.join(tree, "lib", n)) for n in ("libsherpa-onnx-c-api.so", "libonnxruntime.so")))
        server = DevServer(devserver, home)
        env = profile_env(home, QX_SITE_URL=server.url)
        models = os.path.join(data_dir(env), "models")
        os.makedirs(models)
        shutil.copy(model, os.path.join(models, "voiceprint.onnx"))
        opened = fake_browser(env)
        keyring = None
        d = None
        try:
            keyring = start_keyring(env)
            wait_until_gone()
            d = WebDriver(env=dict(env, QX_TEST_AUTOMATION="1"))
            link = os.path.join(prefix, "bin", "qx-desktop")
            open_signed_in(d, link, check, server, env, opened, link, follower)

            d.async_script("""
                const [done] = arguments;
                window.labelled = [];
                window.__qxIpc.listen("session:segment", (p) => {
                  if (p.segment && p.segment.speaker) window.labelled.push(p.segment);
                }).then(() => done(true));""")
            kind, snapshot = invoke(d, "start_session", {"request": session_request(True)})
            check("start_session answered", kind == "ok", snapshot)
            [pid] = processes_of(exe, home)[0]
            try:
                wait_for("a line labelled with a speaker", lambda: d.script("return window.labelled.length;"),
                         timeout=120, interval=0.5)
            except AssertionError:
                pass  # reported below
            labelled = d.script("return window.labelled;") or []
            check("lines are labelled with a speaker", bool(labelled), labelled[:2])
            with open(f"/proc/{pid}/maps", encoding="utf-8") as f:
                maps = f.read()
            check("the installed sherpa-onnx library is the one loaded",
                  os.path.join(tree, "lib", "libsherpa-onnx-c-api.so") in maps,
                  [line for line in maps.splitlines() if "sherpa" in line][:2])
            kind, _ = invoke(d, "stop_session")
            check("stop_session answered", kind == "ok")

            kind, page = invoke(d, "list_meetings", {"request": {"limit": 5, "offset": 0, "search": None}})
            meetings = page.get("items", []) if kind == "ok" else []
            check("the meeting was stored", len(meetings) == 1, (kind, page))
            if meetings:
                kind, segments = invoke(d, "list_meeting_segments",
                                        {"request": {"meetingId": meetings[0]["id"], "offset": 0, "limit": 500}})
                stored = [s for s in segments.get("items", []) if s.get("speaker")] if kind == "ok" else []
                check("the stored lines carry their speakers", bool(stored), (kind, str(segments)[:400]))
            check("the log says speaker labels were on", "speaker labels on" in read_logs(env))
        except Exception as e:  # noqa: BLE001 - any failure ends the run with the logs
            check.error(e)
        finally:
            output = tear_down(d, exe, home, keyring, server)
        return check.finish(d, env, "development server:\n" + output[-3000:])


def main():
    check = Checks()
    if sys.argv[1] == "update":
        return update_scenario(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), check)
    if sys.argv[1] == "rollback":
        return rollback_scenario(*(os.path.abspath(a) for a in sys.argv[2:5]), check)
    if sys.argv[1] == "on-quit":
        return on_quit_scenario(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), check)
    if sys.argv[1] == "on-quit-rollback":
        return on_quit_rollback_scenario(*(os.path.abspath(a) for a in sys.argv[2:5]), check)
    if sys.argv[1] == "on-quit-rollback-killed":
        return on_quit_rollback_scenario(*(os.path.abspath(a) for a in sys.argv[2:5]), check, killed=True)
    if sys.argv[1] == "display":
        return display_scenario(*(os.path.abspath(a) for a in sys.argv[2:7]), check)
    if sys.argv[1] == "refused":
        return refused_scenario(*(os.path.abspath(a) for a in sys.argv[2:5]), check)
    return speakers_scenario(*(os.path.abspath(a) for a in sys.argv[2:6]), check)


if __name__ == "__main__":
    sys.exit(main())
