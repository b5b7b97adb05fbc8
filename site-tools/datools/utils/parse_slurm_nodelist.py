#!/usr/bin/python3
"""parse_slurm_nodelist.py NODELIST: prints the node names of a Slurm node list
(such as "node[01-03,07],gpu2") joined by ":", as PBS_NODES holds them."""
import re
import sys


def split_top(text):
    """Splits at the commas that are not inside brackets."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
            if depth < 0:
                raise ValueError("unbalanced ']'")
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if depth != 0:
        raise ValueError("unbalanced '['")
    parts.append(cur)
    return parts


def expand(item):
    m = re.fullmatch(r"([^\[\]]*)\[([^\[\]]+)\]([^\[\]]*)", item)
    if not m:
        if "[" in item or "]" in item or not item:
            raise ValueError(f"bad node name '{item}'")
        return [item]
    prefix, ranges, suffix = m.groups()
    names = []
    for r in ranges.split(","):
        lo, sep, hi = r.partition("-")
        if not lo.isdigit() or (sep and not hi.isdigit()):
            raise ValueError(f"bad range '{r}'")
        if not sep:
            names.append(prefix + lo + suffix)
            continue
        width = len(lo)
        if int(hi) < int(lo):
            raise ValueError(f"bad range '{r}'")
        names += [f"{prefix}{n:0{width}d}{suffix}" for n in range(int(lo), int(hi) + 1)]
    return names


def main(argv):
    if len(argv) != 1 or not argv[0].strip():
        sys.stderr.write("usage: parse_slurm_nodelist.py NODELIST\n")
        return 2
    try:
        names = [n for item in split_top(argv[0].strip()) for n in expand(item)]
    except ValueError as e:
        sys.stderr.write(f"parse_slurm_nodelist.py: {e}\n")
        return 1
    print(":".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
