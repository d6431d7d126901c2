#!/usr/bin/env python3
"""Compressed replies and resumed downloads from quarnix_gui's HTTP control port, as curl, wget
and Python's standard library get them.

    http_compression_test.py <quarnix_gui> <bios.bin>

The program runs offscreen in a temporary folder with a FAT16 hard disk made here (mkfs.fat,
mcopy) that holds files of random bytes, read back as hex by hdd/fs/read: replies of 6 MB and
50 MB that hardly compress. A client that asks for brotli never gets it (the library took it at
its slowest setting: minutes for the 50 MB reply); one that names gzip gets gzip, which decodes
to the reply. A download cut short and resumed from the bytes the client has, with
`curl --compressed -C -`, plain `curl -C -`, `wget -c` (when installed) or a Range sent from
Python, rebuilds the reply byte for byte. SIGTERM while a brotli-asking client waits for the
50 MB reply, whole or a range of it, ends the program within a few seconds. Only the processes
started here are signalled, by their PIDs. Loopback only.
"""

import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

from control_client import Program, Session, check, free_port, run

START_LIMIT = 20.0  # seconds until the server listens
EXIT_AFTER_SIGNAL = 4.0  # about one second is expected; the brotli reply held it two minutes
DOWNLOAD_LIMIT = 120.0  # seconds for a 50 MB reply at full speed on a loaded host
CURL_ALL = "deflate, gzip, br, zstd"  # what curl --compressed asks for
SMALL_FILE = 3_000_000  # 6 MB as hex
LARGE_FILE = 25_000_000  # 50 MB as hex


def make_disk(folder):
    """A 64 MiB FAT16 volume without a partition table, holding SMALL.BIN and LARGE.BIN."""
    image = os.path.join(folder, "hd.img")
    run(["mkfs.fat", "-F", "16", "-C", image, str(64 * 1024)])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for name, size in (("SMALL.BIN", SMALL_FILE), ("LARGE.BIN", LARGE_FILE)):
        source = os.path.join(folder, name.lower())
        with open(source, "wb") as f:
            f.write(os.urandom(size))
        run(["mcopy", "-i", image, source, "::" + name], env)
        os.remove(source)
    return image


def read_url(port, name):
    return "http://127.0.0.1:%d/api/v1/hdd/fs/read?drive=c&path=/%s&format=hex" % (port, name)


def exchange(port, name, headers):
    """(status, headers in lower case, body as sent) of one GET with exactly `headers`."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DOWNLOAD_LIMIT)
    try:
        connection.putrequest("GET", read_url(port, name)[len("http://127.0.0.1:%d" % port):],
                              skip_accept_encoding=True)
        for key, value in headers.items():
            connection.putheader(key, value)
        connection.endheaders()
        reply = connection.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        connection.close()


def which_encodings(port, plain):
    """Brotli is never sent; gzip, to clients that name it, decodes to the reply."""
    for accept, coding in (("br", None), (CURL_ALL, "gzip"), ("gzip", "gzip"),
                           ("br;q=1, gzip;q=0", None)):
        status, headers, body = exchange(port, "SMALL.BIN", {"Accept-Encoding": accept})
        check(status == 200, "Accept-Encoding %s: status %d" % (accept, status))
        check(headers.get("content-encoding") == coding,
              "Accept-Encoding %s: Content-Encoding %s" % (accept, headers.get("content-encoding")))
        if coding == "gzip":
            body = zlib.decompress(body, 16 + zlib.MAX_WBITS)
        check(body == plain, "Accept-Encoding %s: not the reply" % accept)


def cut_short(command, path):
    """Runs `command` (a rate-limited download into `path`) until a second after its first
    bytes are on disk, then stops it: the reply, made and compressed before it is sent, may take
    seconds to start on a loaded host. The bytes it left."""
    client = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + DOWNLOAD_LIMIT
        while client.poll() is None and time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                time.sleep(1.0)
                break
            time.sleep(0.05)
    finally:
        if client.poll() is None:
            client.terminate()
        client.wait(timeout=10)
    return os.path.getsize(path) if os.path.exists(path) else 0


def cut_and_resume(port, folder, name, plain, cut, resume, what):
    """`cut` (a command writing to the file) is stopped part of the way (cut_short); `resume`
    then finishes the file, which must be the reply byte for byte."""
    path = os.path.join(folder, "download")
    if os.path.exists(path):
        os.remove(path)
    had = cut_short(cut + [path], path)
    check(0 < had < len(plain), "%s: the cut download holds %d of %d bytes" % (what, had,
                                                                                len(plain)))
    result = subprocess.run(resume + [path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=DOWNLOAD_LIMIT)
    check(result.returncode == 0, "%s: resuming failed: %s" % (what, result.stdout.decode()))
    with open(path, "rb") as f:
        got = f.read()
    check(got == plain, "%s: %d bytes resumed from %d, not the reply of %d" % (what, len(got), had,
                                                                             len(plain)))
    print("%s: resumed from %d of %d bytes" % (what, had, len(plain)))


def resumed_downloads(port, folder, plain):
    url = read_url(port, "LARGE.BIN")
    # Read at a limited rate, then stopped: part of the reply is on disk (decoded, for
    # --compressed).
    curl_cut = ["curl", "-s", "--limit-rate", "2M", url, "-o"]
    cut_and_resume(port, folder, "LARGE.BIN", plain, curl_cut[:1] + ["--compressed"] + curl_cut[1:],
                   ["curl", "-s", "-f", "--compressed", "-C", "-", url, "-o"],
                   "curl --compressed -C -")
    cut_and_resume(port, folder, "LARGE.BIN", plain, curl_cut,
                   ["curl", "-s", "-f", "-C", "-", url, "-o"], "curl -C -")
    if shutil.which("wget"):
        cut_and_resume(port, folder, "LARGE.BIN", plain,
                       ["wget", "-q", "--limit-rate=2m", url, "-O"],
                       ["wget", "-q", "-c", url, "-O"], "wget -c")
    else:
        print("wget not installed: its resumed download not tried")

    # Python: the first 10 MB, then the rest by a Range from there, asking for gzip both times.
    request = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(request, timeout=DOWNLOAD_LIMIT) as reply:
        check(reply.headers.get("Content-Encoding") == "gzip", "Python: no gzip reply")
        decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
        had = b""
        while len(had) < 10_000_000:
            had += decoder.decompress(reply.read(1 << 20))
    request = urllib.request.Request(url, headers={"Accept-Encoding": "gzip",
                                                   "Range": "bytes=%d-" % len(had)})
    with urllib.request.urlopen(request, timeout=DOWNLOAD_LIMIT) as reply:
        check(reply.status == 206, "Python: status %d" % reply.status)
        check(reply.headers.get("Content-Encoding") is None, "Python: a compressed part")
        check(had + reply.read() == plain, "Python: the resumed reply is not the reply")
    print("Python: resumed from %d of %d bytes" % (len(had), len(plain)))


def sigterm_during_brotli_request(program, bios, folder, image, range_header):
    """SIGTERM while the reply to a client asking for brotli (among others) for the 50 MB reply,
    or a range of it, is being made: once the time the plain reply takes has passed (its reading
    of the file and its writing as hex are done by then). The program ends within
    EXIT_AFTER_SIGNAL with status 0."""
    port = free_port()
    args = ["--bios", bios, "--hdimg", image, "--without-hdd-sounds", "--http-control",
            "--http-control-port", str(port)]
    what = "a range of the 50 MB reply" if range_header else "the whole 50 MB reply"
    with Program(program, args, folder, log_name="sigterm.txt") as gui:
        gui.wait_listening(Session(port), START_LIMIT)
        started = time.monotonic()
        check(exchange(port, "LARGE.BIN", {})[0] == 200, "the plain reply")
        plain_time = time.monotonic() - started
        sock = socket.create_connection(("127.0.0.1", port), timeout=30.0)
        try:
            target = read_url(port, "LARGE.BIN")[len("http://127.0.0.1:%d" % port):]
            sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept-Encoding: %s\r\n%s\r\n"
                          % (target, port, CURL_ALL,
                             "Range: bytes=1000-\r\n" if range_header else "")).encode())
            took = gui.end_after(plain_time, EXIT_AFTER_SIGNAL)
        finally:
            sock.close()
        print("exited %.2f s after SIGTERM %.2f s into a request for %s" % (took, plain_time,
                                                                           what))


def main():
    program, bios = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="quarnix_http_compression_") as folder:
        image = make_disk(folder)
        port = free_port()
        args = ["--bios", bios, "--hdimg", image, "--without-hdd-sounds", "--http-control",
                "--http-control-port", str(port)]
        with Program(program, args, folder) as gui:
            gui.wait_listening(Session(port), START_LIMIT)
            status, headers, small = exchange(port, "SMALL.BIN", {})
            check(status == 200 and len(small) > 2 * SMALL_FILE, "hdd/fs/read: %d" % status)
            check("content-encoding" not in headers, "a reply nobody asked to compress")
            which_encodings(port, small)
            status, _, large = exchange(port, "LARGE.BIN", {})
            check(status == 200 and len(large) > 2 * LARGE_FILE, "hdd/fs/read: %d" % status)
            resumed_downloads(port, folder, large)
            check(gui.terminate(EXIT_AFTER_SIGNAL) == 0, "exit status after SIGTERM")
        sigterm_during_brotli_request(program, bios, folder, image, range_header=False)
        sigterm_during_brotli_request(program, bios, folder, image, range_header=True)
    print("http compression: passed")


if __name__ == "__main__":
    main()
