"""Shared parts of the sandbox kit's kinit and pkinit: prompts on the terminal,
the one-time passcodes and the smart card state, and the real MIT programs."""
import fcntl
import hashlib
import os
import subprocess
import sys
import termios
import time

SBX = "@SBX@"
REALM = "SANDBOX.TEST"
REAL_KINIT = "/usr/bin/kinit"
PASSCODES = os.path.join(SBX, "secrets", "passcodes")
CARD_DIR = os.path.join(SBX, "card")
CARD_KEYTAB = os.path.join(SBX, "secrets", "card.keytab")
CARD_OWNER = "sbxuser@" + REALM


def principal_from(argv, prog):
    args = argv[1:]
    if len(args) > 1 or (args and args[0].startswith("-")):
        sys.stderr.write(f"Usage: {prog} [principal]\n")
        sys.exit(2)
    p = args[0] if args else os.environ.get("USER", "root")
    return p if "@" in p else p + "@" + REALM


def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def ask(prompt):
    """Prompt and read one line from the terminal without echo, as MIT's
    prompter does. Returns None at end of input."""
    fd = sys.stdin.fileno()
    old = termios.tcgetattr(fd) if os.isatty(fd) else None
    try:
        # Echo goes off before the prompt shows, so an answer typed (or sent) at
        # once is never echoed.
        if old is not None:
            new = termios.tcgetattr(fd)
            new[3] &= ~termios.ECHO
            termios.tcsetattr(fd, termios.TCSANOW, new)
        say(prompt)
        line = sys.stdin.readline()
    finally:
        if old is not None:
            termios.tcsetattr(fd, termios.TCSADRAIN, old)
            say("\n")
    if not line:
        return None
    return line.rstrip("\r\n")


def ccache_env():
    """The caller's environment; a DIR: cache collection gets its folder."""
    env = dict(os.environ)
    cc = env.get("KRB5CCNAME", "")
    if cc.startswith("DIR:"):
        path = cc[4:].lstrip(":")
        os.makedirs(path, mode=0o700, exist_ok=True)
    return env


def real_kinit(args, secret=None, env=None):
    """Runs MIT kinit; the secret goes through its standard input only.
    Returns (exit status, output without the password prompt)."""
    p = subprocess.run([REAL_KINIT] + args, input=(secret + "\n") if secret is not None else "",
                       capture_output=True, text=True, env=env)
    out = (p.stdout + p.stderr).replace("\r", "")
    lines = [l for l in out.split("\n") if l.strip()]
    clean = []
    for l in lines:
        # drop MIT's own prompts, which ran against a pipe
        while l.startswith("Password for ") and ": " in l:
            l = l.split(": ", 1)[1]
        if l.strip():
            clean.append(l)
    return p.returncode, clean


def use_passcode(code):
    """True when code is an issued, unused, unexpired passcode; it is used up."""
    if not code or not os.path.exists(PASSCODES):
        return False
    with open(PASSCODES, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        now = time.time()
        keep, found = [], False
        for line in f.read().splitlines():
            parts = line.split()
            if len(parts) != 2 or float(parts[1]) < now:
                continue
            if parts[0] == code and not found:
                found = True
                continue
            keep.append(line)
        f.seek(0)
        f.truncate()
        f.write("".join(l + "\n" for l in keep))
    return found


def card_state():
    try:
        with open(os.path.join(CARD_DIR, "state")) as f:
            return f.read().strip()
    except OSError:
        return "removed"


def card_pin_matches(pin):
    try:
        with open(os.path.join(CARD_DIR, "pin")) as f:
            want = f.read().strip()
    except OSError:
        return False
    return hashlib.sha256(pin.encode()).hexdigest() == want
