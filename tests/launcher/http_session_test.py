#!/usr/bin/env python3
"""A debugging session with quarnix_gui over its HTTP control port, as a script drives it.

    http_session_test.py <quarnix_gui> <rom.bin> <rom.lst>

The program runs offscreen in a temporary folder on the remote-control test ROM (its label
addresses come from nasm's listing) with the guest uncapped, its control port bound to
"localhost": health, pause, evaluation, a step, continue; then SIGTERM while a run-until holds
the GUI thread, a kept-alive client waits between requests and another client has connected
without sending anything must end the program within a few seconds. Only the process started
here is signalled, by its PID. Python standard library only.
"""

import http.client
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error

from control_client import Program, Session, check, fail, free_port

ROM_BASE = 0xF0000
START_LIMIT = 20.0  # seconds until the server listens
EXIT_AFTER_SIGNAL = 3.0  # the run-until, or an idle connection, would hold the exit 5 seconds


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


def main():
    program, rom, listing = sys.argv[1:4]
    labels = listing_labels(listing)
    main_at, read_port_at = ROM_BASE + labels["main"], ROM_BASE + labels["read_port"]

    with tempfile.TemporaryDirectory(prefix="quarnix_http_session_") as folder:
        port = free_port()
        args = ["--bios", rom, "--target-mhz", "0", "--http-control", "--http-control-host",
                "localhost", "--http-control-port", str(port)]
        with Program(program, args, folder) as gui:
            run_session(Session(port), gui, main_at, read_port_at)
    print("http session: passed")


def run_session(s, gui, main_at, read_port_at):
    process = gui.process
    gui.wait_listening(s, START_LIMIT)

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
    # Clients that wait: one kept alive after its request, one that never sent a byte.
    kept_alive = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    kept_alive.request("GET", "/api/v1/health")
    check(kept_alive.getresponse().read() != b"", "health on a kept-alive connection")
    silent = socket.create_connection(("127.0.0.1", s.port), timeout=10)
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
    kept_alive.close()
    silent.close()
    check(code == 0, "exit status %s after SIGTERM" % code)
    if "reply" in answer:
        check(answer["reply"][1].get("stop_reason") == "shutdown", "run-until: %s" % answer)
    print("exited %.2f s after SIGTERM during a run-until" % took)


if __name__ == "__main__":
    main()
