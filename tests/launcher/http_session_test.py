#!/usr/bin/env python3
"""A debugging session with quarnix_gui over its HTTP control port, as a script drives it.

    http_session_test.py <quarnix_gui> <rom.bin> <rom.lst>

The program runs offscreen in a temporary folder on the remote-control test ROM (its label
addresses come from nasm's listing) with the guest uncapped: health, pause, evaluation, a step,
continue; then SIGTERM while a run-until holds the GUI thread must end the program within a few
seconds. Only the process started here is signalled, by its PID. Python standard library only.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROM_BASE = 0xF0000
START_LIMIT = 20.0  # seconds until the server listens
EXIT_AFTER_SIGNAL = 3.0  # the run-until alone would hold the GUI thread for 5 seconds


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def listing_labels(path):
    """Label -> offset: a label names the offset of the next listing line that has one."""
    labels, pending = {}, []
    with open(path, encoding="latin-1") as listing:
        for line in listing:
            offset = line[7:15]
            source = line[40:] if len(line) > 40 else ""
            match = re.match(r"([A-Za-z_][A-Za-z0-9_]*):", source)
            if match:
                pending.append(match.group(1))
            if re.fullmatch(r"[0-9A-F]{8}", offset):
                for label in pending:
                    labels[label] = int(offset, 16)
                pending = []
    return labels


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d/api/v1/" % port

    def call(self, method, path, body=None, timeout=10.0):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, json.loads(reply.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None):
        return self.call("POST", path, body if body is not None else {})

    def wait_for(self, done, what, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if done():
                return
            time.sleep(0.01)
        fail("timed out waiting for " + what)


def main():
    program, rom, listing = sys.argv[1:4]
    labels = listing_labels(listing)
    main_at, read_port_at = ROM_BASE + labels["main"], ROM_BASE + labels["read_port"]

    with tempfile.TemporaryDirectory(prefix="quarnix_http_session_") as folder:
        env = dict(os.environ, QUARNIX_SETTINGS_PATH=os.path.join(folder, "settings.json"),
                   SDL_AUDIODRIVER="dummy")
        port = free_port()
        args = [program, "--offscreen", "--bios", rom, "--target-mhz", "0", "--http-control",
                "--http-control-port", str(port)]
        with open(os.path.join(folder, "out.txt"), "w") as out:
            process = subprocess.Popen(args, cwd=folder, env=env, stdout=out,
                                       stderr=subprocess.STDOUT)
        try:
            run_session(Session(port), process, main_at, read_port_at)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            with open(os.path.join(folder, "out.txt")) as out:
                sys.stdout.write(out.read())
    print("http session: passed")


def run_session(s, process, main_at, read_port_at):
    def health():
        try:
            return s.get("health") == (200, {"ok": True, "running": True, "port": s_port(s)})
        except (urllib.error.URLError, ConnectionError):
            check(process.poll() is None, "quarnix_gui ended with %s" % process.poll())
            return False

    s.wait_for(health, "the control port", START_LIMIT)

    check(s.post("gdb/pause") == (202, {"ok": True, "accepted": True}), "pause")
    s.wait_for(lambda: s.get("cpu/dbg/state")[1]["paused"], "the pause")

    status, reply = s.post("dbg/eval", {"expr": {"reg": "cs"}})
    check(status == 200 and reply["value"] == 0xF000, "eval: %s %s" % (status, reply))

    status, reply = s.post("dbg/run-until?address=%d" % main_at)
    check(reply["stop_reason"] == "address", "run-until: %s" % reply)
    status, reply = s.post("dbg/step-retired?count=1")
    check(reply["final_phys"] == "0x%06X" % read_port_at, "step: %s" % reply)

    ticks = s.get("cpu/dbg/state")[1]["hardware"]["ticks"]
    check(s.post("gdb/continue")[0] == 202, "continue")
    s.wait_for(lambda: s.get("cpu/dbg/state")[1]["hardware"]["ticks"] > ticks + 100000,
               "the machine to run on")
    status, reply = s.post("dbg/eval", {"expr": 1})
    check((status, reply) == (409, {"ok": False, "error": "machine must be paused"}),
          "eval while running: %s %s" % (status, reply))

    # A run-until that never matches holds the GUI thread; SIGTERM ends it and the program.
    check(s.post("gdb/pause")[0] == 202, "pause again")
    s.wait_for(lambda: s.get("cpu/dbg/state")[1]["paused"], "the second pause")
    answer = {}

    def long_run():
        try:
            answer["reply"] = s.call("POST", "dbg/run-until?address=1", {}, timeout=30.0)
        except (urllib.error.URLError, ConnectionError) as error:
            answer["error"] = error

    runner = threading.Thread(target=long_run)
    runner.start()
    time.sleep(0.5)
    check(runner.is_alive(), "the run-until ended early: %s" % answer)
    signalled = time.monotonic()
    process.send_signal(signal.SIGTERM)
    try:
        code = process.wait(timeout=EXIT_AFTER_SIGNAL)
    except subprocess.TimeoutExpired:
        fail("quarnix_gui still ran %.1f s after SIGTERM during a run-until" % EXIT_AFTER_SIGNAL)
    took = time.monotonic() - signalled
    runner.join(timeout=10.0)
    check(code == 0, "exit status %s after SIGTERM" % code)
    if "reply" in answer:
        check(answer["reply"][1].get("stop_reason") == "shutdown", "run-until: %s" % answer)
    print("exited %.2f s after SIGTERM during a run-until" % took)


def s_port(session):
    return int(session.base.rsplit(":", 1)[1].split("/", 1)[0])


if __name__ == "__main__":
    main()
