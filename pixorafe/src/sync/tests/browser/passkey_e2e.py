#!/usr/bin/python3
"""Passkeys end to end in headless Chromium with a virtual authenticator.

    passkey_e2e.py <pixoraserver binary> <passkey-login-probe binary>

Starts the real server on 127.0.0.1 (free port, private data dir, bootstrap admin), registers a
passkey on the hand-off page, signs the login probe in through the page, and checks the stored
row. Chromium is driven over the DevTools protocol; pages load from http://localhost:PORT because
Chromium refuses WebAuthn on IP-address origins. Exit status 77 when chromium is missing.
"""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

TIMEOUT = 60.0


class Failure(Exception):
    pass


def wait_for(what, probe, timeout=TIMEOUT, interval=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


class Server:
    def __init__(self, binary, work):
        self.data = os.path.join(work, "data")
        env = {k: v for k, v in os.environ.items()
               if k not in ("PORT", "PIXORASERVER_PORT", "PIXORASERVER_ORIGIN", "PIXORASERVER_BLOB_DIR")}
        env.update(PIXORASERVER_PORT="0", PIXORASERVER_LISTEN="127.0.0.1", PIXORASERVER_DATA_DIR=self.data,
                   PIXORASERVER_BOOTSTRAP_USER="admin", LOG_LEVEL="info")
        self.out = open(os.path.join(work, "server.out"), "w+")
        self.err = open(os.path.join(work, "server.err"), "w+")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.out, stderr=self.err)
        prefix = "pixoraserver: listening on 127.0.0.1:"

        def listening():
            if self.proc.poll() is not None:
                raise Failure("server ended early: " + open(self.err.name).read())
            for line in open(self.err.name):
                if line.startswith(prefix):
                    return int(line[len(prefix):].strip())
            return None

        self.port = wait_for("the server to listen", listening)
        out = wait_for("the bootstrap line", lambda: open(self.out.name).read())
        marker = "one-time password: "
        if marker not in out:
            raise Failure("unexpected standard output: " + out)
        self.password = out.split(marker, 1)[1].strip()
        self.base = f"http://localhost:{self.port}"

    def call(self, method, path, body=None, token=None):
        data = json.dumps(body).encode() if body is not None else b""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        req.add_header("Host", f"localhost:{self.port}")
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=30) as res:
            return json.loads(res.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Browser:
    def __init__(self, work):
        self.profile = os.path.join(work, "profile")
        os.makedirs(self.profile, mode=0o700)
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "--host-resolver-rules=MAP localhost 127.0.0.1", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "chromium.err"), "w"),
            start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")

        def devtools_port():
            if self.proc.poll() is not None:
                raise Failure("chromium ended early")
            try:
                lines = open(port_file).read().split("\n")
                return int(lines[0]) if lines and lines[0].strip() else None
            except (FileNotFoundError, ValueError):
                return None

        self.port = wait_for("DevToolsActivePort", devtools_port)

        def page_target():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=5) as res:
                    pages = [t for t in json.loads(res.read()) if t.get("type") == "page"]
                return pages[0]["webSocketDebuggerUrl"] if pages else None
            except OSError:
                return None

        self.ws = websocket.create_connection(wait_for("a page target", page_target), timeout=TIMEOUT,
                                              suppress_origin=True)
        self.next_id = 0

    def send(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise Failure(f"{method}: {msg['error']}")
                return msg.get("result", {})

    def evaluate(self, expression):
        r = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise Failure(f"script failed: {expression}: {r['exceptionDetails']}")
        return r.get("result", {}).get("value")

    def open(self, url):
        self.send("Page.navigate", url=url)
        wait_for("the page to load",
                 lambda: self.evaluate("location.href") == url and self.evaluate("document.readyState") == "complete")

    def text(self, element_id):
        return self.evaluate(f"(document.getElementById({json.dumps(element_id)}) || {{}}).textContent")

    def wait_text(self, element_id, want):
        seen = []

        def probe():
            t = self.text(element_id)
            if not seen or seen[-1] != t:
                seen.append(t)
            return t == want

        try:
            wait_for(f"#{element_id} to read {want!r}", probe)
        except Failure as e:
            raise Failure(f"{e}; #{element_id} read {seen}")

    def stop(self):
        try:
            self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def run(server_bin, probe_bin, work):
    server = Server(server_bin, work)
    browser = None
    probe = None
    try:
        browser = Browser(work)
        browser.send("Page.enable")
        browser.send("Runtime.enable")
        browser.send("WebAuthn.enable", enableUI=False)
        browser.send("WebAuthn.addVirtualAuthenticator", options={
            "protocol": "ctap2", "transport": "internal", "hasResidentKey": True,
            "hasUserVerification": True, "isUserVerified": True, "automaticPresenceSimulation": True})

        # Without ?session= the page says so and shows neither form.
        browser.open(server.base + "/passkey/")
        browser.wait_text("status", "Missing session.")
        if browser.evaluate("document.getElementById('login').hidden && document.getElementById('register').hidden") is not True:
            raise Failure("a form is shown without a session")

        # Registration, in a session opened with the password sign-in's token.
        token = server.call("POST", "/api/auth/login",
                            {"username": "admin", "password": server.password, "device_name": "e2e"})["token"]
        reg = server.call("POST", "/api/passkey/register/session", token=token)["session"]
        browser.open(f"{server.base}/passkey/?session={reg}")
        browser.wait_text("intro", "Registering a passkey for admin.")
        browser.evaluate("document.getElementById('label').value = 'e2e key'")
        browser.evaluate("document.getElementById('register-button').click()")
        browser.wait_text("status", "Passkey registered. You can close this window.")

        # Sign-in through the client: the probe opens the session and waits for the page.
        probe = subprocess.Popen([probe_bin, server.base], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = probe.stdout.readline().strip()
        if not line.startswith("open: "):
            raise Failure(f"probe printed {line!r}; stderr: {probe.stderr.read()}")
        browser.open(line[len("open: "):])
        browser.wait_text("intro", "Sign in with a passkey.")
        browser.evaluate("document.getElementById('username').value = 'admin'")
        browser.evaluate("document.getElementById('login-button').click()")
        browser.wait_text("status", "Login complete. Return to the Pixora app.")
        out, err = probe.communicate(timeout=TIMEOUT)
        lines = out.splitlines()
        want = ["username: admin", "token: works", "next poll: 404 session not found or expired"]
        if lines != want or probe.returncode != 0:
            raise Failure(f"probe said {lines} (exit {probe.returncode}); stderr: {err}")

        db = sqlite3.connect(f"file:{os.path.join(server.data, 'pixora.sqlite')}?mode=ro", uri=True)
        rows = db.execute("SELECT username, label, last_used_at FROM passkeys").fetchall()
        db.close()
        if len(rows) != 1 or rows[0][0] != "admin" or rows[0][1] != "e2e key" or rows[0][2] is None:
            raise Failure(f"passkeys table holds {rows}")
    finally:
        if probe and probe.poll() is None:
            probe.kill()
            probe.wait()
        if browser:
            browser.stop()
        server.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("chromium") is None:
        print("chromium is not installed", file=sys.stderr)
        return 77
    work = tempfile.mkdtemp(prefix="passkey-e2e-")
    os.chmod(work, 0o700)
    try:
        run(sys.argv[1], sys.argv[2], work)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        for name in ("server.err", "chromium.err"):
            p = os.path.join(work, name)
            if os.path.exists(p):
                print(f"--- {name} (tail)", file=sys.stderr)
                print("".join(open(p, errors="replace").readlines()[-20:]), file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passkey browser end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
