#!/usr/bin/env python3
"""Every command that docs/http_control.md and docs/debug_eval.md show, run as written against
quarnix_gui: the curl lines with bash (the port 7070 replaced by a free one), the expression
bodies through the curl line the docs give for them, and the Python script.

    http_docs_test.py <quarnix_gui> <bios.bin> <docs folder> <FreeDOS floppy image>

Each command must answer JSON with "ok" true, and with at least the keys of the reply the docs
show under it; a JSON body goes with its content type, and a memory read shows more than zeros.
Each block runs in the program started as the docs say before it ("started as `quarnix_gui
...`"). The first examples and the expressions run on any machine, and the first examples leave
it running; the debugging session and the Python script are written for FreeDOS at its prompt,
and run only when the FreeDOS floppy of the outside test material exists (skipped, and said so,
otherwise). A user
pastes one command after another, so each waits half a second for the one before to take
effect. Loopback only, a free port, every wait bounded; only the program started here is
signalled, by its PID. Python standard library only.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from control_client import Program, Session, check, fail, free_port

DOCS_PORT = 7070
START_LIMIT = 20.0  # seconds until the control port listens
BOOT_LIMIT = 60.0  # until the DOS prompt shows
COMMAND_LIMIT = 30.0  # for one command or the script
PASTE_PAUSE = 0.5  # between two commands, as a user pastes them
EXIT_LIMIT = 10.0  # from SIGTERM to the end of the program
DISK_BYTES = 16 * 63 * 20 * 512  # a small hard disk, for the raw write


# ---- reading the docs ----

def code_blocks(text):
    """(language, lines) of each fenced block and of each block indented by four spaces."""
    blocks, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            blocks.append((line[3:].strip(), lines[i + 1:end]))
            i = end + 1
        elif line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            blocks.append(("indented", [l[4:] for l in lines[i:end]]))
            i = end
        else:
            i += 1
    return blocks


def shell_steps(lines):
    """The block's steps: ("set", assignment), ("run", command, shown reply or None)."""
    steps, joined = [], []
    for line in lines:
        if joined and joined[-1].endswith("\\"):
            joined[-1] = joined[-1][:-1] + " " + line.strip()
        else:
            joined.append(line.strip())
    for line in joined:
        line = line[2:] if line.startswith("$ ") else line
        if line.startswith("{") and steps and steps[-1][0] == "run":
            steps[-1] = ("run", steps[-1][1], line)
        elif re.match(r"[A-Z]+=", line):
            steps.append(("set", line))
        elif line.startswith("curl "):
            steps.append(("run", line, None))
    return steps


def json_documents(lines):
    """The JSON documents written one after another in a block."""
    text, documents, decoder = "\n".join(lines).strip(), [], json.JSONDecoder()
    while text:
        document, end = decoder.raw_decode(text)
        documents.append(document)
        text = text[end:].strip()
    return documents


# ---- running them ----

class Runner:
    def __init__(self, folder, port):
        self.folder, self.port, self.count = folder, port, 0

    def local(self, text):
        return text.replace(":%d" % DOCS_PORT, ":%d" % self.port)

    def run_steps(self, where, steps):
        assignments = []
        for step in steps:
            if step[0] == "set":
                assignments.append(self.local(step[1]))
                continue
            _, command, shown = step
            # curl's -d sends form encoding, which the server refuses past 8 KiB.
            check(" -d " not in command or "Content-Type: application/json" in command,
                  "%s: a JSON body sent without its content type: %s" % (where, command))
            script = "; ".join(assignments + [self.local(command)])
            result = subprocess.run(["bash", "-c", script], cwd=self.folder,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=COMMAND_LIMIT)
            output = result.stdout.decode(errors="replace")
            context = "%s: %s\n-> %s" % (where, command, output)
            check(result.returncode == 0, "exit status %d, %s" % (result.returncode, context))
            try:
                reply = json.loads(output)
            except ValueError:
                fail("not JSON, " + context)
            check(reply.get("ok") is True, "not ok, " + context)
            # A read that shows only zeros teaches nothing (RAM under the video window does).
            check(not reply.get("data") or any(reply["data"]), "only zeros, " + context)
            for key in re.findall(r'"([A-Za-z_0-9]+)":', shown or ""):
                check('"%s":' % key in output, "no %s in the reply, %s" % (key, context))
            self.count += 1
            time.sleep(PASTE_PAUSE)

    def run_python(self, where, lines):
        path = os.path.join(self.folder, "docs_script.py")
        with open(path, "w") as script:
            script.write(self.local("\n".join(lines)) + "\n")
        result = subprocess.run([sys.executable, path], cwd=self.folder, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=COMMAND_LIMIT)
        output = result.stdout.decode(errors="replace")
        check(result.returncode == 0, "%s: exit status %d\n%s" % (where, result.returncode, output))
        self.count += 1
        return output


def start_arguments(text):
    """The options of each "started as `quarnix_gui ...`" of a document, in order."""
    return [command.split()[1:] for command in re.findall(r"started as `(quarnix_gui [^`]*)`",
                                                           " ".join(text.split()))]


def at_dos_prompt(s):
    status, reply = s.get("frontend/getscreen")
    return status == 200 and any(line.rstrip() == "A:\\>" for line in reply["lines"])


def main():
    program, bios, docs, freedos = sys.argv[1:5]
    with open(os.path.join(docs, "http_control.md")) as f:
        control_text = f.read()
    control_blocks = code_blocks(control_text)
    with open(os.path.join(docs, "debug_eval.md")) as f:
        eval_blocks = code_blocks(f.read())
    shell = [shell_steps(lines) for lang, lines in control_blocks if lang == "indented"]
    shell = [steps for steps in shell if any(step[0] == "run" for step in steps)]
    check(len(shell) == 2, "expected the first examples and the session in http_control.md")
    first_examples, session = shell
    starts = start_arguments(control_text)
    check(len(starts) == 2, "expected how the first examples and the session start: %s" % starts)
    first_start, session_start = starts
    scripts = [lines for lang, lines in control_blocks if lang == "python"]
    check(len(scripts) == 1, "expected one Python script in http_control.md")
    eval_commands = [step for lang, lines in eval_blocks if lang == ""
                     for step in shell_steps(lines)]
    check(eval_commands, "no curl command in debug_eval.md")
    eval_bodies = [document for lang, lines in eval_blocks
                   if lang == "" and lines and lines[0].startswith('{"expr"')
                   for document in json_documents(lines)]
    check(len(eval_bodies) >= 5, "the expression examples of debug_eval.md: %d" % len(eval_bodies))
    # The curl line that sends a body kept in a file, as the docs say to send the examples.
    eval_file_command = ("curl -s -X POST -H 'Content-Type: application/json' "
                         "http://127.0.0.1:%d/api/v1/dbg/eval -d @expr.json" % DOCS_PORT)

    with_dos = os.path.exists(freedos)
    with tempfile.TemporaryDirectory(prefix="quarnix_http_docs_") as folder:
        port = free_port()
        with open(os.path.join(folder, "hd.img"), "wb") as disk:
            disk.truncate(DISK_BYTES)
        with open(os.path.join(folder, "sector.bin"), "wb") as sector:
            sector.write(bytes(range(256)) * 2)
        # What the tests add to the docs' own options: this ROM, a free port, no sound.
        extra = ["--bios", bios, "--font", "pixel", "--without-hdd-sounds", "--target-mhz", "0",
                 "--http-control-port", str(port)]
        runner = Runner(folder, port)
        with Program(program, first_start + extra, folder) as gui:
            s = Session(port)
            gui.wait_listening(s, START_LIMIT)
            runner.run_steps("http_control.md, first examples", first_examples)
            check(not s.get("cpu/dbg/state")[1]["paused"], "the first examples leave it paused")

            check(s.post("gdb/pause")[0] == 202, "pause for the expressions")
            s.wait_for(lambda: s.get("cpu/dbg/state")[1]["paused"], "the pause")
            runner.run_steps("debug_eval.md", eval_commands)
            for body in eval_bodies:
                with open(os.path.join(folder, "expr.json"), "w") as f:
                    json.dump(body, f)
                runner.run_steps("debug_eval.md, %s" % json.dumps(body),
                                 [("run", eval_file_command, '"value":')])
            check(gui.terminate(EXIT_LIMIT) == 0, "exit status after SIGTERM")
        if with_dos:
            shutil.copyfile(freedos, os.path.join(folder, "freedos.img"))
            os.chmod(os.path.join(folder, "freedos.img"), 0o644)
            with Program(program, session_start + extra, folder, "session.txt") as gui:
                s = Session(port)
                gui.wait_listening(s, START_LIMIT)
                s.wait_for(lambda: at_dos_prompt(s), "the A:\\> prompt", BOOT_LIMIT)
                runner.run_steps("http_control.md, the debugging session", session)
                output = runner.run_python("http_control.md, the Python script", scripts[0])
                check("FreeDOS" in output, "the script's screen shows no VER output:\n" + output)
                check(gui.terminate(EXIT_LIMIT) == 0, "exit status after SIGTERM")
        else:
            print("FreeDOS session and script skipped: no floppy at %s" % freedos)
    print("http docs: %d commands ran as written" % runner.count)


if __name__ == "__main__":
    main()
