#!/usr/bin/env python3
"""A session with quarnix_gui driven over its HTTP control port alone, as a user's script drives
it: the screen read as text and as a picture, the mouse moved, the hard disk read and patched
byte by byte and file by file, the floppy changed, keys typed at a DOS prompt, and the program
ended by SIGTERM with every acknowledged write in the image; then FreeDOS writes its floppy and
the program ends by SIGHUP and by SIGKILL with the write in the image both times.

    dos_session_test.py <quarnix_gui> <bios.bin> <boot_sector.bin> <FreeDOS floppy image>

The disks are made here, in a temporary folder: a FAT16 hard disk (mpartition, mformat, mcopy)
and 1.44 MB floppies (mformat), one of them with the project's own boot sector. The first run
boots that sector. When the FreeDOS floppy exists, a second run boots FreeDOS from a copy of it
on the same hard disk, lists C: and types a patched file at its prompt, and lets it write a file;
without it those steps are skipped. Loopback only, a free port, every wait bounded; only the
programs started here are signalled, by their PIDs. Python standard library only.
"""

import hashlib
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from control_client import Program, Session, check, fail, free_port, run

START_LIMIT = 20.0  # seconds until the control port listens
BOOT_LIMIT = 60.0  # until the boot sector's line or the DOS prompt shows
SCREEN_LIMIT = 15.0  # until typed text has its effect on the screen
EXIT_LIMIT = 10.0  # from SIGTERM to the end of the program

SECTOR = 512
HEADS, SECTORS_PER_TRACK, CYLINDERS = 16, 63, 65  # the geometry the machine gives the disk
FLOPPY_BYTES = 1474560
VOLUME_LABEL = "QUARNIXHD"
HELLO = b"HELLO FROM HOST\r\n"
PATCHED_HELLO = b"PATCHED BY HTTP\r\n"  # the same length: DOS may keep the folder's sector
NOTES = b"Notes kept on drive C.\r\n"
NEW_NOTES = b"These notes were rewritten over HTTP; they still fit the file's cluster.\r\n" * 4
MARKER_OFFSET = 10 * SECTOR  # between the partition table and the partition: never used
MARKER = b"written over HTTP before SIGTERM"
BOOT_LINE = "QUARNIX BOOT SECTOR READY"


# ---- fixtures ----

class HardDisk:
    """A partitioned FAT16 image, and the mtools and fsck.fat views of its partition."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "hd.img")
        with open(self.path, "wb") as image:
            image.truncate(CYLINDERS * HEADS * SECTORS_PER_TRACK * SECTOR)
        config = os.path.join(folder, "mtoolsrc")
        with open(config, "w") as rc:
            rc.write('drive c: file="%s" partition=1\n' % self.path)
        self.env = dict(os.environ, MTOOLSRC=config, MTOOLS_SKIP_CHECK="1")
        run(["mpartition", "-I", "c:"], self.env)
        run(["mpartition", "-c", "-t", str(CYLINDERS), "-h", str(HEADS), "-s",
             str(SECTORS_PER_TRACK), "c:"], self.env)
        with open(self.path, "rb") as image:
            mbr = image.read(SECTOR)
        self.lba, self.sectors = struct.unpack_from("<II", mbr, 446 + 8)
        self.volume = "%s@@%d" % (self.path, self.lba * SECTOR)
        run(["mformat", "-i", self.volume, "-T", str(self.sectors), "-h", str(HEADS), "-s",
             str(SECTORS_PER_TRACK), "-H", str(self.lba), "-v", VOLUME_LABEL, "::"], self.env)
        for name, contents in (("HELLO.TXT", HELLO), ("NOTES.TXT", NOTES)):
            source = os.path.join(folder, name.lower())
            with open(source, "wb") as f:
                f.write(contents)
            run(["mcopy", "-i", self.volume, source, "::" + name], self.env)

    def bytes(self):
        with open(self.path, "rb") as image:
            return image.read()

    def digest(self):
        return hashlib.sha256(self.bytes()).hexdigest()

    def mtype(self, name):
        return run(["mtype", "-i", self.volume, "::" + name], self.env)

    def paths(self):
        """The root folder's entries as mdir -b lists them, as paths from the root."""
        lines = run(["mdir", "-b", "-i", self.volume, "::"], self.env).decode().split()
        return sorted(line.replace("::", "", 1) for line in lines)

    def check_clean(self):
        partition = self.path + ".partition"
        with open(partition, "wb") as out:
            out.write(self.bytes()[self.lba * SECTOR:(self.lba + self.sectors) * SECTOR])
        result = subprocess.run(["fsck.fat", "-n", partition], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        os.remove(partition)
        check(result.returncode == 0, "fsck.fat -n: %s" % result.stdout.decode())


def make_floppy(path, label, boot_sector=None):
    with open(path, "wb") as image:
        image.truncate(FLOPPY_BYTES)
    run(["mformat", "-i", path, "-f", "1440", "-v", label, "::"],
        dict(os.environ, MTOOLSRC="/dev/null", MTOOLS_SKIP_CHECK="1"))
    if boot_sector is not None:
        # The boot sector's jump and code around the floppy's own BPB.
        with open(path, "r+b") as image:
            first = bytearray(image.read(SECTOR))
            first[0:3] = boot_sector[0:3]
            first[62:SECTOR] = boot_sector[62:SECTOR]
            image.seek(0)
            image.write(first)


# ---- what the session reads ----

def screen_text(s):
    status, reply = s.get("frontend/getscreen")
    check(status == 200 and reply["machine_ready"], "getscreen: %s %s" % (status, reply))
    return [line.rstrip() for line in reply["lines"]]


def wait_for_screen(s, found, what, limit=SCREEN_LIMIT):
    lines = []

    def shown():
        lines[:] = screen_text(s)
        return found(lines)

    try:
        s.wait_for(shown, what, limit)
    except AssertionError:
        fail("%s not on the screen:\n%s" % (what, "\n".join(lines)))
    return lines


def check_png(data, width, height):
    """A PNG of the given size whose chunks are whole and whose picture data inflates to the
    size its header promises."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack_from(">I", data, at + 8 + length)
        check(zlib.crc32(kind + body) == crc, "bad CRC in chunk %s" % kind)
        chunks.append((kind, body))
        at += 12 + length
    check(chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", "chunks: %s" % chunks)
    w, h, depth, colour = struct.unpack_from(">IIBB", chunks[0][1])
    check((w, h) == (width, height), "picture of %dx%d, not %dx%d" % (w, h, width, height))
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    row = 1 + (w * depth * channels + 7) // 8  # a filter byte, then the row
    check(len(pixels) == h * row, "picture data of %d bytes, not %d" % (len(pixels), h * row))


SCAN_ROWS = ((0x02, "1234567890-="), (0x10, "qwertyuiop[]"), (0x1E, "asdfghjkl;'`"),
             (0x2B, "\\zxcvbnm,./"))
SHIFTED = dict(zip('!@#$%^&*()_+{}:"~|<>?', "1234567890-=[];'`\\,./"))


def scan_code(char):
    """The US keyboard's make code of the key that types `char`."""
    if char == "\r":
        return 0x1C
    if char == " ":
        return 0x39
    key = SHIFTED.get(char, char.lower())
    for first, row in SCAN_ROWS:
        if key in row:
            return first + row.index(key)
    fail("no key types %r" % char)


def bios_key_buffer(s):
    """The head and tail offsets of the BIOS keyboard buffer (0040:001A and 0040:001C)."""
    status, reply = s.get("memory/dbg/read?address=0x41A&size=4")
    check(status == 200, "memory read: %s" % reply)
    data = reply["data"]
    return data[0] | data[1] << 8, data[2] | data[3] << 8


def type_text(s, text):
    """Each character as a key press and release, as the window sends them. The BIOS buffer
    holds 15 keys and a key that finds it full is lost, as on the machine, so each key waits
    until it has reached the buffer and the guest has taken it."""
    for char in text:
        code = scan_code(char)
        _, tail_before = bios_key_buffer(s)
        for query in ("ascii=%d&scancode=%d" % (ord(char), code),
                      "ascii=0&scancode=%d&keyup=1" % code):
            status, reply = s.post("frontend/sendinput?" + query)
            check(status == 202, "sendinput %r: %s %s" % (char, status, reply))

        def taken():
            head, tail = bios_key_buffer(s)
            return tail != tail_before and head == tail

        s.wait_for(taken, "the guest to take %r" % char)


def pause(s):
    check(s.post("gdb/pause")[0] == 202, "pause")
    s.wait_for(lambda: s.get("cpu/dbg/state")[1]["paused"], "the pause")


def resume(s):
    check(s.post("gdb/continue")[0] == 202, "continue")
    s.wait_for(lambda: not s.get("cpu/dbg/state")[1]["paused"], "the machine to run")


# ---- the two runs ----

def arguments(bios, floppy, port):
    """The guest uncapped, the pixel font (a 640 x 400 text screen), no disk sounds."""
    return ["--bios", bios, "--floppy", floppy, "--hdimg", "hd.img", "--font", "pixel",
            "--without-hdd-sounds", "--target-mhz", "0", "--http-control",
            "--http-control-port", str(port)]


def boot_sector_session(program, bios, folder, disk):
    port = free_port()
    with Program(program, arguments(bios, "boot.img", port), folder, "boot_sector_run.txt") as gui:
        s = Session(port)
        gui.wait_listening(s, START_LIMIT)
        wait_for_screen(s, lambda lines: BOOT_LINE in lines, "the boot sector's line",
                        BOOT_LIMIT)

        status, content_type, png = s.request("GET", "frontend/getscreenbitmap")
        check(status == 200 and content_type == "image/png", "picture: %s %s" % (status, png))
        check_png(png, 640, 400)

        # The mouse: the host-side driver follows the moves, the trace records them.
        check(s.post("frontend/mouse/trace/clear")[0] == 202, "trace clear")
        check(s.post("frontend/sendmouse?x=200&y=100&buttons=1")[0] == 202, "absolute move")
        check(s.post("frontend/sendmouse-relative?dx=-20&dy=10")[0] == 202, "relative move")
        driver = s.get("frontend/mouse/state")[1]["driver"]
        check((driver["x"], driver["y"], driver["buttons"]) == (180, 110, 1),
              "mouse driver: %s" % driver)
        entries = s.get("frontend/mouse/trace")[1]["entries"]
        check([(e["event"], e["x"], e["y"], e["dx"], e["dy"], e["success"]) for e in entries] ==
              [("absolute", 200, 100, 0, 0, True), ("delta", 0, 0, -20, 10, True)],
              "mouse trace: %s" % entries)

        pause(s)
        status, reply = s.get("memory/dbg/read?address=0x7C00&size=512")
        check(bytes(reply["data"]) == boot_sector_of(os.path.join(folder, "boot.img")),
              "0000:7C00 does not hold the boot sector: %s" % reply)
        image = disk.bytes()
        status, reply = s.get("hdd/read?offset=0&size=512")
        check(reply["data"] == image[:SECTOR].hex().upper(), "hdd/read: %s" % reply)
        info = s.get("hdd/info")[1]
        check(info["fat16"]["ok"] and info["fat16"]["fs_type"] == "FAT16" and
              info["fat16"]["volume_label"] == VOLUME_LABEL, "hdd/info: %s" % info)
        listed = sorted(e["path"] for e in s.get("hdd/fs/list")[1]["entries"])
        check(listed == disk.paths(), "fs/list %s, mdir -b %s" % (listed, disk.paths()))
        status, reply = s.get("hdd/fs/read?path=HELLO.TXT&format=hex")
        check(bytes.fromhex(reply["data"]) == HELLO, "fs/read: %s" % reply)

        # A patch inside the file's cluster is what mtools reads afterwards; the volume stays
        # clean. One byte more than the cluster holds is refused and changes nothing.
        status, reply = s.post_bytes("hdd/fs/write?path=NOTES.TXT", NEW_NOTES)
        check(status == 202 and reply["size"] == len(NEW_NOTES), "fs/write: %s" % reply)
        check(disk.mtype("NOTES.TXT") == NEW_NOTES, "mtype after the patch")
        disk.check_clean()
        cluster = info["fat16"]["sectors_per_cluster"] * SECTOR
        before = disk.digest()
        status, reply = s.post_bytes("hdd/fs/write?path=NOTES.TXT", b"x" * (cluster + 1))
        check((status, reply) == (409, {"ok": False, "error":
                                        "new file content exceeds allocated cluster chain"}),
              "fs/write past the cluster: %s %s" % (status, reply))
        check(disk.digest() == before, "a refused patch changed the image")

        status, reply = s.post_bytes("hdd/write?offset=%d" % MARKER_OFFSET, MARKER)
        check(status == 202, "hdd/write: %s" % reply)

        # The floppy: out, another in, and a file of no floppy size refused.
        info = s.get("floppy")[1]
        check(info["present"] and info["image_path"] == "boot.img", "floppy: %s" % info)
        check(s.post("floppy/eject")[1]["present"] is False, "eject")
        check(s.get("floppy")[1]["present"] is False, "the drive after the eject")
        status, reply = s.post("floppy/attach?path=data.img")
        check(status == 202 and reply["size_bytes"] == FLOPPY_BYTES, "attach: %s" % reply)
        status, reply = s.post("floppy/attach?path=wrong.img")
        check((status, reply) == (409, {"ok": False, "error": "failed to attach floppy image"}),
              "attach of a wrong size: %s %s" % (status, reply))
        check(s.get("floppy")[1]["image_path"] == "data.img", "the drive after the refusal")

        resume(s)
        check(gui.terminate(EXIT_LIMIT) == 0, "exit status after SIGTERM")
    image = disk.bytes()
    check(image[MARKER_OFFSET:MARKER_OFFSET + len(MARKER)] == MARKER, "the marker was lost")
    check(disk.mtype("NOTES.TXT") == NEW_NOTES, "the patch was lost")
    disk.check_clean()
    print("boot sector run: passed")


def freedos_session(program, bios, folder, disk, freedos):
    floppy = os.path.join(folder, "freedos.img")
    shutil.copyfile(freedos, floppy)
    os.chmod(floppy, 0o644)
    port = free_port()
    with Program(program, arguments(bios, "freedos.img", port), folder, "freedos_run.txt") as gui:
        s = Session(port)
        gui.wait_listening(s, START_LIMIT)
        wait_for_screen(s, lambda lines: "A:\\>" in lines, "the A:\\> prompt", BOOT_LIMIT)

        type_text(s, "DIR C:\r")
        wait_for_screen(s, lambda lines: any(l.startswith("HELLO") and "TXT" in l
                                             for l in lines), "HELLO.TXT in DIR C:")

        pause(s)
        status, reply = s.post_bytes("hdd/fs/write?path=HELLO.TXT", PATCHED_HELLO)
        check(status == 202, "fs/write: %s %s" % (status, reply))
        resume(s)
        type_text(s, "TYPE C:\\HELLO.TXT\r")
        wait_for_screen(s, lambda lines: PATCHED_HELLO.decode().strip() in lines,
                        "the patched file typed by DOS")

        # The guest's own write: in the image once DOS has closed the file, and after SIGTERM.
        type_text(s, "ECHO SAVED>C:\\SAVED.TXT\r")

        def saved():
            status, reply = s.get("hdd/fs/read?path=SAVED.TXT")
            return status == 200 and reply["data"] == "SAVED\r\n"

        s.wait_for(saved, "DOS to write C:\\SAVED.TXT", SCREEN_LIMIT)
        check(gui.terminate(EXIT_LIMIT) == 0, "exit status after SIGTERM")
    check(disk.mtype("SAVED.TXT") == b"SAVED\r\n", "the guest's file was lost")
    check(disk.mtype("HELLO.TXT") == PATCHED_HELLO, "the patch was lost")
    disk.check_clean()
    print("FreeDOS run: passed")


FLUSH_INTERVAL = 1.0  # a diskette write is in the image file at most this long after DOS made it


def floppy_writes_outlive_the_program(program, bios, folder, freedos, sig):
    """FreeDOS makes a folder on its own floppy; the program then ends by `sig`: SIGHUP (the
    terminal closed) ends it in order, SIGKILL at once. Either way the folder is in the image,
    and the image's file system is clean. Before SIGHUP another program puts a copy of the
    image in its place: DOS's next write fails (a general failure, answered with Abort) rather
    than going into the file nobody sees any more, and the log says why."""
    name = signal.Signals(sig).name
    floppy = os.path.join(folder, "freedos_%s.img" % name.lower())
    shutil.copyfile(freedos, floppy)
    os.chmod(floppy, 0o644)
    port = free_port()
    with Program(program, arguments(bios, os.path.basename(floppy), port), folder,
                 "freedos_%s_run.txt" % name.lower()) as gui:
        s = Session(port)
        gui.wait_listening(s, START_LIMIT)
        wait_for_screen(s, lambda lines: "A:\\>" in lines, "the A:\\> prompt", BOOT_LIMIT)
        type_text(s, "MD KEPT\rECHO MADE\r")
        wait_for_screen(s, lambda lines: "MADE" in lines, "the line after MD")
        time.sleep(FLUSH_INTERVAL)
        if sig == signal.SIGHUP:
            shutil.copyfile(floppy, floppy + ".copy")
            os.rename(floppy + ".copy", floppy)
            type_text(s, "MD LOST\r")
            wait_for_screen(s, lambda lines: any("general failure" in line for line in lines),
                            "DOS's question after the failed write")
            # Each Abort may meet the failure again while DOS lets go of what it held.
            for _ in range(6):
                last = [line for line in screen_text(s) if line][-1]
                if last == "A:\\>":
                    break
                if last.startswith("(A)bort"):
                    type_text(s, "A")
                time.sleep(0.2)
            wait_for_screen(s, lambda lines: [line for line in lines if line][-1] == "A:\\>",
                            "the prompt after Abort")
        status = gui.terminate(EXIT_LIMIT, sig)
        check(status == (0 if sig == signal.SIGHUP else -sig), "exit status after %s: %s"
              % (name, status))
    mtools = dict(os.environ, MTOOLSRC="/dev/null", MTOOLS_SKIP_CHECK="1")
    listing = run(["mdir", "-b", "-i", floppy, "::"], mtools).decode()
    check("::/KEPT/" in listing.split(), "the folder DOS made is not in the image after %s:\n%s"
          % (name, listing))
    if sig == signal.SIGHUP:
        check("::/LOST/" not in listing.split(), "a write went into the replaced image")
        with open(os.path.join(folder, "quarnix_gui.log")) as log:
            text = log.read()
        check("was changed or replaced by another program" in text,
              "the refused write is not in the log:\n" + text)
    result = subprocess.run(["fsck.fat", "-n", floppy], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    check(result.returncode == 0, "fsck.fat -n after %s: %s" % (name, result.stdout.decode()))
    print("FreeDOS floppy write, then %s: passed" % name)


def boot_sector_of(path):
    with open(path, "rb") as image:
        return image.read(SECTOR)


def main():
    program, bios, boot_sector_path, freedos = sys.argv[1:5]
    with open(boot_sector_path, "rb") as f:
        boot_sector = f.read()
    with tempfile.TemporaryDirectory(prefix="quarnix_dos_session_") as folder:
        disk = HardDisk(folder)
        make_floppy(os.path.join(folder, "boot.img"), "BOOT", boot_sector)
        make_floppy(os.path.join(folder, "data.img"), "DATA")
        with open(os.path.join(folder, "wrong.img"), "wb") as f:
            f.write(b"\0" * 1000)
        boot_sector_session(program, bios, folder, disk)
        if os.path.exists(freedos):
            freedos_session(program, bios, folder, disk, freedos)
            for sig in (signal.SIGHUP, signal.SIGKILL):
                floppy_writes_outlive_the_program(program, bios, folder, freedos, sig)
        else:
            print("FreeDOS steps skipped: no floppy at %s" % freedos)
    print("dos session: passed")


if __name__ == "__main__":
    main()
