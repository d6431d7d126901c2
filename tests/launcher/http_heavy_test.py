#!/usr/bin/env python3
"""quarnix_gui under requests built to hold it, over its HTTP control port.

    http_heavy_test.py <quarnix_gui> <rom.bin>

The program runs offscreen in a temporary folder on the remote-control test ROM. SIGTERM while
the largest evaluation body the server takes is in flight, the evaluation with the largest
reply, while clients read large replies slowly, or while many evaluations of large replies are
in hand, must end the program within a few seconds.
Many hard-disk information requests at once share one load of the image. Only the process started here is signalled, by its PID. Loopback only, Python
standard library only.
"""

import contextlib
import os
import socket
import sys
import tempfile
import threading
import time

from control_client import Program, Session, check, fail, free_port

START_LIMIT = 20.0  # seconds until the server listens
EXIT_AFTER_SIGNAL = 3.0
# Replies still being written get a second once the program stops, then the rest of the ending.
SLOW_READERS_EXIT_LIMIT = 6.0
BODY_BYTES = 100 * 1024 * 1024  # the largest body the server takes
DISK_LIMIT = 60.0  # seconds for an hdd/info that loads 200 MiB (fresh memory is slow on some hosts)
EVALUATIONS = 8
# A reply made just before the signal is written; its first bytes may reach a busy host's client
# a moment after it.
REPLY_GRACE = 0.5
SHUTTING_DOWN = b'{"ok":false,"error":"front end is shutting down"}'


def send_raw(port, path, body, content_type="application/json"):
    """A connected socket that has sent one POST with `body` whole; the reply is not read."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30.0)
    head = ("POST /api/v1/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (path, port, content_type, len(body)))
    sock.sendall(head.encode() + body)
    return sock


def escapes_body():
    """1 MiB of guest RAM above the first megabyte (NULs) doubled into 16 MiB and copied 8 times:
    within every bound on what an evaluation builds, but over 700 MB once written as \\u0000."""
    doubling = '{"set":"a","value":{"op":"concat","args":[{"var":"a"},{"var":"a"}]}},' * 4
    copies = ",".join(['{"var":"a"}'] * 8)
    return ('{"max_bytes":1048576,"vars":{"a":{"mem":{"address":1048576,"size":1048576,'
            '"format":"ascii"}}},"expr":{"do":[' + doubling + "[" + copies + "]]}}").encode()


@contextlib.contextmanager
def paused_program(program, rom):
    """(program, session, folder): the program started in a temporary folder on the ROM, its
    control port on a free port, the machine paused."""
    with tempfile.TemporaryDirectory(prefix="quarnix_http_heavy_") as folder:
        port = free_port()
        args = ["--bios", rom, "--target-mhz", "0", "--http-control", "--http-control-port",
                str(port)]
        with Program(program, args, folder) as gui:
            s = Session(port)
            gui.wait_listening(s, START_LIMIT)
            check(s.post("gdb/pause")[0] == 202, "pause")
            s.wait_for(lambda: s.get("cpu/dbg/state")[1]["paused"], "the pause")
            yield gui, s, folder


def sigterm_during(program, rom, what, body, delay):
    """Runs the program paused, sends `body` to dbg/eval, and `delay` seconds after it was sent
    whole signals SIGTERM: the program must end within EXIT_AFTER_SIGNAL."""
    with paused_program(program, rom) as (gui, s, _):
        sock = send_raw(s.port, "dbg/eval", body)
        try:
            took = gui.end_after(delay, EXIT_AFTER_SIGNAL)
        finally:
            sock.close()
        print("exited %.2f s after SIGTERM during %s" % (took, what))


def large_reply_body():
    """1 MiB of guest RAM above the first megabyte (NULs) four times: 24 MB once written as
    \\u0000, within every bound on what an evaluation builds."""
    return ('{"max_bytes":1048576,"vars":{"a":{"mem":{"address":1048576,"size":1048576,'
            '"format":"ascii"}}},"expr":[{"var":"a"},{"var":"a"},{"var":"a"},{"var":"a"}]}').encode()


class Reader:
    """A client that asks for one evaluation and reads its reply until the server closes the
    connection: at a steady 160 KB/s through a small receive buffer when `slow`, else as fast as
    it comes. `first` is when the reply's first bytes arrived (time.monotonic), `start` the
    reply's beginning."""

    def __init__(self, port, body, slow=True):
        self.slow = slow
        self.sock = socket.socket()
        if slow:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.sock.settimeout(30.0)
        self.sock.connect(("127.0.0.1", port))
        head = ("POST /api/v1/dbg/eval HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, len(body)))
        self.sock.sendall(head.encode() + body)
        self.start = b""
        self.first = None
        self.received = 0
        self.done = False
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        try:
            while not self.done:
                data = self.sock.recv(16 * 1024 if self.slow else 1024 * 1024)
                if not data:
                    break
                if self.first is None:
                    self.first = time.monotonic()
                if len(self.start) < 256:
                    self.start += data[:256]
                self.received += len(data)
                if self.slow:
                    time.sleep(0.1)
        except OSError:
            pass
        self.done = True

    def status_and_body(self):
        """The status line and the beginning of the body."""
        head, _, body = self.start.partition(b"\r\n\r\n")
        return head.split(b"\r\n")[0].decode(), body

    def close(self):
        self.done = True
        self.thread.join(timeout=35.0)
        self.sock.close()


def terminate_saving(gui, folder, limit):
    """SIGTERM: the program must end within `limit` seconds with status 0, having saved the CMOS
    state (removed here first) and the settings. (When the signal was sent, how long it took.)"""
    cmos = os.path.join(folder, "quarnix_cmos.json")
    if os.path.exists(cmos):
        os.remove(cmos)
    signalled = time.monotonic()
    code = gui.terminate(limit)
    took = time.monotonic() - signalled
    check(code == 0, "exit status %s after SIGTERM" % code)
    check(os.path.exists(cmos), "no CMOS state saved at the end")
    check(os.path.exists(os.path.join(folder, "settings.json")), "no settings saved")
    return signalled, took


def sigterm_with_slow_readers(program, rom):
    """Four clients read evaluation replies of 24 MB slowly but steadily when SIGTERM comes: the
    program ends within a few seconds all the same, with status 0 and the CMOS state and the
    settings saved."""
    with paused_program(program, rom) as (gui, s, folder):
        readers = [Reader(s.port, large_reply_body()) for _ in range(4)]
        try:
            s.wait_for(lambda: all(r.received > 0 for r in readers), "the replies", 30.0)
            for r in readers:
                check(r.start.startswith(b"HTTP/1.1 200 OK"), "eval: %r" % r.start)
            _, took = terminate_saving(gui, folder, SLOW_READERS_EXIT_LIMIT)
            check(all(r.received < 24 * 1024 * 1024 for r in readers),
                  "a slow reader had its whole reply")
            print("exited %.2f s after SIGTERM with 4 slow readers of 24 MB replies" % took)
        finally:
            for r in readers:
                r.close()


def reads_body(reads):
    """`reads` reads of 1 MiB of guest RAM above the first megabyte (NULs, mostly) as text: about
    6 MB of reply each once written as \\u0000."""
    read = '{"mem":{"address":1048576,"size":1048576,"format":"ascii"}}'
    return ('{"max_bytes":1048576,"expr":[' + ",".join([read] * reads) + "]}").encode()


def sigterm_with_evaluations_in_hand(program, rom):
    """Eight evaluations of 48 MB replies, SIGTERM once the first reply comes: the others stop
    where they are (in the evaluation, or writing their replies) and answer 503 (or their
    connections close); no reply is begun after the signal; the program ends within a few
    seconds with status 0 and the CMOS state and the settings saved."""
    with paused_program(program, rom) as (gui, s, folder):
        readers = [Reader(s.port, reads_body(8), slow=False) for _ in range(EVALUATIONS)]
        try:
            s.wait_for(lambda: any(r.first is not None for r in readers), "a reply", 60.0)
            signalled, took = terminate_saving(gui, folder, EXIT_AFTER_SIGNAL)
            for r in readers:
                r.thread.join(timeout=30.0)
            stopped = 0
            for r in readers:
                status, body = r.status_and_body()
                if r.first is None or body == SHUTTING_DOWN:
                    check(r.first is None or status.startswith("HTTP/1.1 503"),
                          "stopped by the end: %s" % status)
                    stopped += 1
                elif r.first > signalled + REPLY_GRACE:
                    fail("%s %r begun %.2f s after SIGTERM" % (status, body[:80],
                                                               r.first - signalled))
            check(stopped > 0, "no evaluation in hand was stopped by the end")
            print("exited %.2f s after SIGTERM with %d evaluations in hand, %d stopped" %
                  (took, EVALUATIONS, stopped))
        finally:
            for r in readers:
                r.close()


def memory_line(pid, name):
    """A memory figure of /proc/<pid>/status in bytes."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    fail("no %s in the status of %d" % (name, pid))


def date_back(path, seconds):
    """Dates the file `seconds` back, as an image in use mostly is: a version written a moment
    ago may be written again within the same modification time, so the program reads such a
    file again for each request that came after it was loaded."""
    then = time.time() - seconds
    os.utime(path, (then, then))


def concurrent_disk_information(program, rom):
    """24 hdd/info requests at once on the default 200 MiB image, whose loaded copy they share:
    their memory stays under a few image sizes, and they take about as long as one."""
    with tempfile.TemporaryDirectory(prefix="quarnix_http_heavy_") as folder:
        port = free_port()
        image = os.path.join(folder, "c.img")
        args = ["--bios", rom, "--target-mhz", "0", "--hdimg", image, "--http-control",
                "--http-control-port", str(port)]
        with Program(program, args, folder) as gui:
            s = Session(port)
            gui.wait_listening(s, START_LIMIT)
            pid = gui.process.pid
            image_bytes = os.path.getsize(image)
            date_back(image, 3600)

            with open("/proc/%d/clear_refs" % pid, "w") as clear:
                clear.write("5")  # the peak starts again from here
            before = memory_line(pid, "VmRSS")
            replies = []

            def info():
                replies.append(s.call("GET", "hdd/info", timeout=DISK_LIMIT))

            started = time.monotonic()
            threads = [threading.Thread(target=info) for _ in range(24)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=DISK_LIMIT)
            together = time.monotonic() - started
            peak = memory_line(pid, "VmHWM")
            check(len(replies) == 24, "%d of 24 replies" % len(replies))
            for status, reply in replies:
                check(status == 200 or reply == {
                    "ok": False, "error": "too many requests waiting for the machine"},
                    "hdd/info: %s %s" % (status, reply))
            check(any(status == 200 for status, _ in replies), "no hdd/info answered")

            date_back(image, 3700)  # another version of the file: the next request loads it
            started = time.monotonic()
            status, reply = s.call("GET", "hdd/info", timeout=DISK_LIMIT)
            alone = time.monotonic() - started
            check(status == 200, "hdd/info: %s %s" % (status, reply))
            print("24 hdd/info at once: %.2f s, %d MiB more at the peak; one alone: %.2f s" %
                  (together, (peak - before) >> 20, alone))
            check(peak - before < 3 * image_bytes,
                  "24 hdd/info took %d MiB beside a %d MiB image" % ((peak - before) >> 20,
                                                                     image_bytes >> 20))
            check(together < 3 * alone + 2.0,
                  "24 hdd/info took %.2f s, one alone %.2f s" % (together, alone))


def main():
    program, rom = sys.argv[1:3]
    # The largest body the server takes, small numbers all the way: the parser stops at its
    # bound and at the signal.
    flat = b'{"expr":{"literal":[' + b"0," * ((BODY_BYTES - 32) // 2) + b"0]}}"
    sigterm_during(program, rom, "a 100 MiB evaluation body", flat, 0.0)
    del flat
    # The largest reply: its evaluation and its writing both end at the signal.
    sigterm_during(program, rom, "an evaluation of a 700 MB reply", escapes_body(), 0.2)
    sigterm_with_slow_readers(program, rom)
    sigterm_with_evaluations_in_hand(program, rom)
    concurrent_disk_information(program, rom)
    print("http heavy requests: passed")


if __name__ == "__main__":
    main()
