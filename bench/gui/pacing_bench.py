#!/usr/bin/env python3
"""Pacing of the windowed front end, with FreeDOS at its prompt.

For each target speed: quarnix_gui boots the FreeDOS floppy of ../shared/testdata (a copy, in a
temporary folder with its own settings file, offscreen, loopback HTTP control port), waits for
the A:\\> prompt and then, over the measuring time, compares the guest's clock with the host's:
the BIOS tick count at 0040:006C (18.2065 a second) in guest seconds against host seconds,
which is 1.00 when guest time keeps host time. It also prints the guest instructions (ticks)
run per second and the processor time (from /proc) of the whole process and of its threads,
by name ("emu-core", "gui-main", Mesa's "llvmpipe-N" and the rest), each as a share of one core.
At the last speed it then types single keys through the control port and times each from the
request to its character on the guest's screen (the latency includes the HTTP requests).

    bench/gui/pacing_bench.py BUILD [--seconds S] [--keys N] [--window] [MHZ ...]

BUILD is the build folder (bin/quarnix_gui, data/bios286.bin); MHZ defaults to 4 8 12, and 0
runs uncapped. With --window the program runs in its default window on $DISPLAY (as `make run`
does) instead of offscreen: the whole process's share is then what an idle prompt costs a user.
Not a test: it only prints figures.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "launcher"))
from control_client import Program, Session, free_port  # noqa: E402

FREEDOS = os.path.join(HERE, "..", "..", "..", "shared", "testdata", "freedos",
                       "freedos-boot-1440k.img")
BIOS_TICKS_PER_SECOND = 1193182 / 65536
PROMPT = "A:\\>"
BOOT_LIMIT = 180.0
# Letters and their make codes for the latency keys.
KEYS = [("q", 0x10), ("w", 0x11), ("e", 0x12), ("r", 0x13), ("t", 0x14), ("y", 0x15),
        ("u", 0x16), ("i", 0x17), ("o", 0x18), ("p", 0x19)]


def screen(s):
    return [line.rstrip() for line in s.get("frontend/getscreen")[1]["lines"]]


def bios_ticks(s):
    data = s.get("memory/dbg/read?address=0x46C&size=4")[1]["data"]
    return data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24


def find(reply, key):
    """The first value named `key` anywhere in a parsed reply."""
    if isinstance(reply, dict):
        if key in reply:
            return reply[key]
        for value in reply.values():
            found = find(value, key)
            if found is not None:
                return found
    return None


def machine_ticks(s):
    return find(s.get("cpu/dbg/state")[1], "ticks")


def cpu_seconds(stat_path):
    """User and system time in a /proc stat file (a process's counts all its threads)."""
    with open(stat_path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_seconds(pid):
    """User and system time of the process's threads, added up by thread name; Mesa's
    rasteriser threads (llvmpipe-0, -1, ...) count as one name."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                name = comm.read().strip()
            seconds = cpu_seconds("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue  # a thread that ended meanwhile
        name = "llvmpipe" if name.startswith("llvmpipe") else name
        times[name] = times.get(name, 0.0) + seconds
    return times


def shares(before, after, host):
    """Each thread name's processor time over the span, in percent of one core, largest first."""
    spent = {name: after[name] - before.get(name, 0.0) for name in after}
    return sorted(((100 * t / host, name) for name, t in spent.items()), reverse=True)


def key_latency(s, letter, scan):
    """Seconds from the key's request to its character at the end of the prompt's line."""
    def typed():
        return any(line.startswith(PROMPT) and line.endswith(letter) for line in screen(s))

    start = time.monotonic()
    s.post("frontend/sendinput?ascii=%d&scancode=%d" % (ord(letter), scan))
    s.post("frontend/sendinput?ascii=0&scancode=%d&keyup=1" % scan)
    while not typed():
        if time.monotonic() - start > 10:
            return None
    return time.monotonic() - start


def measure(build, mhz, seconds, keys, window):
    folder = tempfile.mkdtemp(prefix="quarnix_pacing_")
    try:
        shutil.copyfile(FREEDOS, os.path.join(folder, "freedos.img"))
        port = free_port()
        args = ["--bios", os.path.join(build, "data", "bios286.bin"), "--floppy", "freedos.img",
                "--target-mhz", str(mhz), "--without-hdd-sounds", "--http-control",
                "--http-control-port", str(port)]
        # Not as a context manager, which prints the program's output at the end.
        gui = Program(os.path.join(build, "bin", "quarnix_gui"), args, folder, "pacing.txt",
                      window)
        try:
            s = Session(port)
            gui.wait_listening(s, 30)
            s.wait_for(lambda: any(line.startswith(PROMPT) for line in screen(s)), "the prompt",
                       BOOT_LIMIT)
            time.sleep(1.0)
            pid = gui.process.pid
            process = "/proc/%d/stat" % pid
            bios0, ticks0 = bios_ticks(s), machine_ticks(s)
            all0, threads0 = cpu_seconds(process), thread_seconds(pid)
            host0 = time.monotonic()
            time.sleep(seconds)
            all1, threads1 = cpu_seconds(process), thread_seconds(pid)
            host = time.monotonic() - host0
            bios1, ticks1 = bios_ticks(s), machine_ticks(s)
            guest = ((bios1 - bios0) % (1 << 32)) / BIOS_TICKS_PER_SECOND
            by_thread = shares(threads0, threads1, host)
            emu = next((share for share, name in by_thread if name == "emu-core"), 0.0)
            line = ("%-9s guest s / host s %.3f   instructions/s %7.2f M   "
                    "emu-core %5.1f%% of a core   whole process %5.1f%%" %
                    ("uncapped" if mhz == 0 else "%g MHz" % mhz, guest / host,
                     (ticks1 - ticks0) / host / 1e6, emu, 100 * (all1 - all0) / host))
            print(line, flush=True)
            print("%-9s threads: %s" % ("", ", ".join("%s %.1f%%" % (name, share)
                                                       for share, name in by_thread
                                                       if share >= 0.05)), flush=True)
            if keys:
                times = [key_latency(s, *KEYS[i % len(KEYS)]) for i in range(keys)]
                done = [t * 1000 for t in times if t is not None]
                if done:
                    print("%-9s key to screen: median %.1f ms, max %.1f ms over %d keys%s" %
                          ("", statistics.median(done), max(done), len(done),
                           "" if len(done) == keys else " (%d lost)" % (keys - len(done))),
                          flush=True)
            gui.terminate(20)
        finally:
            if gui.running():
                gui.process.kill()
                gui.process.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("mhz", nargs="*", type=float, default=[4, 8, 12])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--keys", type=int, default=10)
    parser.add_argument("--window", action="store_true",
                        help="run in the default window on $DISPLAY instead of offscreen")
    a = parser.parse_args()
    if not os.path.exists(FREEDOS):
        print("pacing_bench: no FreeDOS floppy at %s" % os.path.normpath(FREEDOS))
        return
    for i, mhz in enumerate(a.mhz):
        measure(os.path.abspath(a.build), mhz, a.seconds, a.keys if i == len(a.mhz) - 1 else 0,
                a.window)


if __name__ == "__main__":
    main()
