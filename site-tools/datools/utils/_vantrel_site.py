"""Shared helpers of the Vantrel site tools: the site settings, the JSON-token
answer, the report tables and the scheduler's queue state."""
import json
import os
import subprocess
import sys

TOKEN = "Vantrel-json-token"
HERE = os.path.dirname(os.path.abspath(__file__))


def site():
    """The site settings, datools/etc/site.json beside this folder."""
    path = os.path.join(os.path.dirname(HERE), "etc", "site.json")
    try:
        with open(path) as f:
            conf = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"cannot read site settings {path}: {e}\n")
        sys.exit(3)
    if conf.get("slurm_conf"):
        os.environ.setdefault("SLURM_CONF", conf["slurm_conf"])
    # A site whose Slurm commands live outside the search path names them.
    if conf.get("slurm_bin"):
        os.environ["PATH"] = conf["slurm_bin"] + os.pathsep + os.environ.get("PATH", "")
    return conf


def answer(obj):
    """Prints obj as the one JSON object between the two token markers."""
    sys.stdout.write(TOKEN + json.dumps(obj) + TOKEN + "\n")


def usage(text, code=2):
    sys.stderr.write("usage: " + text + "\n")
    sys.exit(code)


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def table(columns, rows, gap=1):
    """A report table: first header line, second header line, rule line of
    dashes (one group per column, groups `gap` blanks apart), then the rows.
    columns: (top title, bottom title, width). Every column is at least as wide
    as its widest text."""
    widths = []
    for k, (top, bottom, w) in enumerate(columns):
        cells = [len(top), len(bottom), w] + [len(str(r[k])) for r in rows]
        widths.append(max(cells))
    sep = " " * gap

    def line(vals):
        return sep.join(str(v).ljust(w) for v, w in zip(vals, widths)).rstrip()

    out = [line([c[0] for c in columns]), line([c[1] for c in columns]),
           sep.join("-" * w for w in widths)]
    out += [line(r) for r in rows]
    return out


def slurm_partitions(conf):
    """Queue name -> dict of the partition's state, for this site's queues."""
    prefix = conf.get("partition_prefix", "")
    r = run(["sinfo", "-a", "-h", "-o", "%P|%l|%D|%a"])
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip() or "sinfo failed")
    parts = {}
    for line in r.stdout.splitlines():
        name, limit, nodes, avail = line.split("|")
        name = name.rstrip("*")
        if prefix and not name.startswith(prefix):
            continue
        parts[name[len(prefix):]] = {"limit": limit, "nodes": nodes, "avail": avail}
    return parts


def slurm_job_counts(conf):
    """Queue name -> {"run": n, "pend": n} over every user's jobs."""
    prefix = conf.get("partition_prefix", "")
    r = run(["squeue", "-a", "-h", "-o", "%P|%T"])
    counts = {}
    for line in r.stdout.splitlines():
        part, state = line.split("|")
        if prefix and not part.startswith(prefix):
            continue
        c = counts.setdefault(part[len(prefix):], {"run": 0, "pend": 0})
        if state == "RUNNING":
            c["run"] += 1
        elif state == "PENDING":
            c["pend"] += 1
    return counts


def slurm_node_usage(conf):
    """Node type -> (nodes, cores per node, cores allocated, cores idle) over the
    site's nodes that are up."""
    names = {n["name"]: n["type"] for n in conf["nodes"]}
    r = run(["sinfo", "-a", "-h", "-N", "-o", "%N|%C|%t"])
    usage = {}
    seen = set()
    for line in r.stdout.splitlines():
        node, cpus, state = line.split("|")
        if node not in names or node in seen:
            continue
        seen.add(node)
        alloc, idle, _other, total = (int(x) for x in cpus.split("/"))
        u = usage.setdefault(names[node], [0, int(total), 0, 0])
        if state.rstrip("*~#") in ("down", "drain", "drng", "fail", "maint", "unk") or state.endswith("*"):
            continue
        u[0] += 1
        u[2] += alloc
        u[3] += idle
    return usage


def walltime(limit):
    """Slurm's partition limit as hours:minutes:seconds."""
    if limit in ("infinite", "UNLIMITED"):
        return "--"
    days = 0
    if "-" in limit:
        d, limit = limit.split("-", 1)
        days = int(d)
    parts = [int(p) for p in limit.split(":")]
    while len(parts) < 3:
        parts.insert(0, 0)
    return f"{days * 24 + parts[0]}:{parts[1]:02d}:{parts[2]:02d}"


def queue_report(conf, title="Queue Information:", typ="Batch"):
    """The queue and node sections of a queue report, as text lines."""
    parts = slurm_partitions(conf)
    counts = slurm_job_counts(conf)
    rows = []
    for q in conf["queues"]:
        p = parts.get(q["name"])
        if p is None:
            continue
        c = counts.get(q["name"], {"run": 0, "pend": 0})
        rows.append([q["name"], typ, walltime(p["limit"]), q["max_jobs"] if q["max_jobs"] else "--",
                     c["run"], c["pend"], p["nodes"], "up" if p["avail"] == "up" else "down"])
    cols = [("", "Queue Name", 10), ("Queue", "Type", 5), ("Max", "Walltime", 9), ("Max", "Jobs", 4),
            ("Jobs", "Run", 4), ("Jobs", "Pend", 4), ("Max", "Nodes", 5), ("", "Status", 6)]
    out = [title] + table(cols, rows, gap=1)
    usage = slurm_node_usage(conf)
    nrows = [[t, u[0], u[1], u[2], u[3]] for t, u in sorted(usage.items())]
    ncols = [("", "Node Type", 9), ("Nodes", "Available", 9), ("Cores", "Per Node", 8),
             ("Cores", "Running", 7), ("Cores", "Free", 5)]
    out += ["", "Node Information:"] + table(ncols, nrows, gap=3)
    return out
