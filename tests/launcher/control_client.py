"""What the scripted sessions with quarnix_gui share: a client of its HTTP control port, and the
program started in a temporary folder and ended by its own PID. Python standard library only."""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def run(args, env=None):
    """Runs a tool, which must succeed within a minute; its output (standard error too)."""
    result = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=60)
    check(result.returncode == 0, "%s failed: %s" % (" ".join(args), result.stdout.decode()))
    return result.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """Requests to one control port on the loopback address."""

    def __init__(self, port):
        self.port = port
        self.base = "http://127.0.0.1:%d/api/v1/" % port

    def request(self, method, path, data=None, content_type=None, timeout=10.0):
        """(status, content type, body bytes) of one request; `data` is sent as it is."""
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if content_type is not None:
            request.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, reply.headers.get("Content-Type"), reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Content-Type"), error.read()

    def call(self, method, path, body=None, timeout=10.0):
        """(status, parsed reply) with `body` sent as JSON."""
        data = None if body is None else json.dumps(body).encode()
        status, _, reply = self.request(method, path, data,
                                        None if data is None else "application/json", timeout)
        return status, json.loads(reply)

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None):
        return self.call("POST", path, body if body is not None else {})

    def post_bytes(self, path, data):
        """(status, parsed reply) with `data` as the raw body."""
        status, _, reply = self.request("POST", path, data, "application/octet-stream")
        return status, json.loads(reply)

    def listening(self):
        try:
            return self.get("health") == (200, {"ok": True, "running": True, "port": self.port})
        except (urllib.error.URLError, ConnectionError):
            return False

    def wait_for(self, done, what, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if done():
                return
            time.sleep(0.01)
        fail("timed out waiting for " + what)


class Program:
    """quarnix_gui run offscreen (or, with `window`, in a window on $DISPLAY) in `folder` with its
    own settings file and no sound device, its output kept in `log_name` there. Used as a
    context manager: a program still running at the end is killed, by its PID, and its output
    printed."""

    def __init__(self, program, args, folder, log_name="out.txt", window=False):
        env = dict(os.environ, QUARNIX_SETTINGS_PATH=os.path.join(folder, "settings.json"),
                   SDL_AUDIODRIVER="dummy")
        self.log = os.path.join(folder, log_name)
        with open(self.log, "w") as out:
            self.process = subprocess.Popen([program] + ([] if window else ["--offscreen"]) + args,
                                            cwd=folder, env=env, stdout=out,
                                            stderr=subprocess.STDOUT)

    def running(self):
        return self.process.poll() is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.running():
            self.process.kill()
            self.process.wait()
        with open(self.log) as out:
            print(out.read())
        return False

    def terminate(self, limit, sig=signal.SIGTERM):
        """The signal (SIGTERM unless told), then the exit status once the program has ended
        (within `limit` seconds); minus the signal's number when it ended by the signal."""
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            fail("quarnix_gui still ran %.1f s after %s" % (limit, signal.Signals(sig).name))

    def end_after(self, delay, limit):
        """SIGTERM `delay` seconds from now: the program must end within `limit` seconds with
        status 0. How long it took from the signal."""
        time.sleep(delay)
        signalled = time.monotonic()
        code = self.terminate(limit)
        took = time.monotonic() - signalled
        check(code == 0, "exit status %s after SIGTERM" % code)
        return took

    def wait_listening(self, session, limit):
        def up():
            check(self.running(), "quarnix_gui ended with %s" % self.process.poll())
            return session.listening()

        session.wait_for(up, "the control port", limit)
