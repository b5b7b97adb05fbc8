"""Prints the host names and addresses that a known_hosts file remembers with
a key other than the given one, one a line. Reads the file once; hashed
entries (|1|salt|hash) are matched as ssh does, with HMAC-SHA1 of the name.

usage: stale_host_keys.py KNOWN_HOSTS NAME=KEY...   (KEY: the base64 blob)"""
import base64
import hashlib
import hmac
import sys


def names_of(pattern_field, wanted):
    """The wanted names that one line's host field names."""
    if pattern_field.startswith("|1|"):
        try:
            _, _, salt, digest = pattern_field.split("|")
            salt, digest = base64.b64decode(salt), base64.b64decode(digest)
        except ValueError:
            return []
        return [n for n in wanted if hmac.compare_digest(hmac.new(salt, n.encode(), hashlib.sha1).digest(), digest)]
    patterns = pattern_field.split(",")
    return [n for n in wanted if n in patterns]


def main():
    path, pairs = sys.argv[1], sys.argv[2:]
    wanted = dict(p.split("=", 1) for p in pairs)
    stale = set()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return 0
    for line in lines:
        fields = line.split()
        if len(fields) < 3 or fields[0].startswith("#") or fields[0].startswith("@"):
            continue
        for name in names_of(fields[0], wanted):
            if fields[2] != wanted[name]:
                stale.add(name)
    for name in sorted(stale):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
