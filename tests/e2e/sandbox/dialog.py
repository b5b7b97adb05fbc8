#!/usr/bin/python3
"""dialog.py [--answers-from FILE] PROGRAM ARG...: runs PROGRAM in a pseudo-terminal
and answers its prompts with the lines of FILE (one per prompt: a password,
then a passcode or a PIN), the way Vantrel drives the Kerberos kit. Answers
never appear on a command line. Prints everything the program wrote and exits
with its exit status."""
import os
import pty
import re
import select
import sys
import time

PROMPT = re.compile(rb"(Password for [^:]*: |YubiKey Passcode: |PIN: |Enter new password: )$")


def main(argv):
    answers = []
    if argv[:1] == ["--answers-from"]:
        with open(argv[1]) as f:
            answers = [l.rstrip("\n") for l in f]
        argv = argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    out = b""
    pending = b""
    deadline = time.time() + 30
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if fd in r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            pending += chunk
            if PROMPT.search(pending):
                pending = b""
                if answers:
                    os.write(fd, answers.pop(0).encode() + b"\n")
                else:
                    os.write(fd, b"\x04")
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(out.decode("utf-8", "replace").replace("\r", ""))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
