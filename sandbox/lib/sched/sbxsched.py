"""Common part of the PBS and LSF commands of the sandbox site. Jobs really run
on the site's Slurm, in the hidden partitions that carry the system's queues
(partition = prefix + queue); these commands only speak the other schedulers'
languages and output formats."""
import json
import os
import shlex
import subprocess
import sys
import time


def load_site(path):
    with open(path) as f:
        site = json.load(f)
    os.environ.setdefault("SLURM_CONF", site["slurm_conf"])
    if site.get("slurm_bin"):
        os.environ["PATH"] = site["slurm_bin"] + os.pathsep + os.environ.get("PATH", "")
    return site


def slurm(args, input_text=None):
    return subprocess.run(args, capture_output=True, text=True, input=input_text)


# squeue fields, '|' separated: id, name, user, partition, state, elapsed (s
# via %M parse), time limit, node count, node list, cpus, submit time, start time,
# reason, account, batch host
SQUEUE_FORMAT = "%i|%j|%u|%P|%T|%M|%l|%D|%N|%C|%V|%S|%r|%a|%B"
FIELDS = ["id", "name", "user", "partition", "state", "elapsed", "limit", "nodes", "nodelist",
          "cpus", "submit", "start", "reason", "account", "batch_host"]


def slurm_seconds(text):
    """Slurm durations: [days-]hours:minutes:seconds, minutes:seconds, or UNLIMITED."""
    if text in ("UNLIMITED", "INVALID", "NOT_SET", ""):
        return None
    days = 0
    if "-" in text:
        d, text = text.split("-", 1)
        days = int(d)
    parts = [int(p) for p in text.split(":")]
    while len(parts) < 3:
        parts.insert(0, 0)
    h, m, s = parts
    return days * 86400 + h * 3600 + m * 60 + s


def jobs(site, user=None, job_ids=None, all_states=False):
    """The site's jobs as dicts, from squeue, in job id order."""
    parts = [site["partition_prefix"] + q["name"] for q in site["queues"]]
    args = ["squeue", "--all", "-h", "-o", SQUEUE_FORMAT, "-p", ",".join(parts)]
    if user:
        args += ["-u", user]
    if job_ids:
        args += ["-j", ",".join(job_ids)]
    if all_states:
        args += ["-t", "all"]
    r = slurm(args)
    if r.returncode != 0:
        if "Invalid job id" in r.stderr:
            return []
        raise RuntimeError(r.stderr.strip() or "squeue failed")
    out = []
    for line in r.stdout.splitlines():
        vals = line.split("|")
        if len(vals) != len(FIELDS):
            continue
        j = dict(zip(FIELDS, vals))
        j["queue"] = j["partition"][len(site["partition_prefix"]):]
        j["elapsed_s"] = slurm_seconds(j["elapsed"]) or 0
        j["limit_s"] = slurm_seconds(j["limit"])
        j["hosts"] = hostnames(j["nodelist"]) if j["state"] in ("RUNNING", "COMPLETING", "SUSPENDED") else []
        out.append(j)
    out.sort(key=lambda j: int(j["id"]))
    return out


def hostnames(nodelist):
    if not nodelist or nodelist.startswith("("):
        return []
    r = slurm(["scontrol", "show", "hostnames", nodelist])
    return r.stdout.split()


def queue_names(site):
    return [q["name"] for q in site["queues"]]


def default_queue(site):
    return next((q["name"] for q in site["queues"] if q.get("default")), site["queues"][0]["name"])


def node_type(site, host):
    return next((n["type"] for n in site["nodes"] if n["name"] == host), "cpu")


def submit(site, script_text, *, name, queue, nodes, cpus_per_node, minutes, account, out, err, env_extra, wrapper):
    """Submits a job whose batch script first sets up the scheduler's variables
    (wrapper: shell text run before the user's script) and then runs the user's
    script from a private copy. Returns the Slurm job id or raises with the
    Slurm error text."""
    body = ["#!/bin/bash", wrapper,
            'script="${TMPDIR:-/tmp}/sbx-job-$SLURM_JOB_ID.sh"',
            "cat > \"$script\" <<'SANDBOX_JOB_SCRIPT_END'",
            script_text.rstrip("\n"),
            "SANDBOX_JOB_SCRIPT_END",
            'chmod 700 "$script"',
            '"$script"; rc=$?',
            'rm -f "$script"',
            "exit $rc", ""]
    args = ["sbatch", "--parsable", "-J", name, "-p", site["partition_prefix"] + queue, "-N", str(nodes),
            "--ntasks-per-node", "1", "-c", str(cpus_per_node), "-o", out, "-e", err]
    if minutes is not None:
        args += ["-t", str(minutes)]
    if account:
        args += ["--account", account]
    exports = ["ALL"] + [f"{k}={v}" for k, v in env_extra.items()]
    args += ["--export", ",".join(exports)]
    r = slurm(args, input_text="\n".join(body))
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip().replace("sbatch: error: ", ""))
    return r.stdout.strip().split(";")[0]


def cancel(job_id):
    return slurm(["scancel", job_id])


def fmt_hms(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def fmt_hm(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}"


def ctime(text):
    """Slurm's ISO time as PBS and LSF print times: Tue Dec 15 12:00:00 2026."""
    try:
        return time.strftime("%a %b %d %H:%M:%S %Y", time.strptime(text, "%Y-%m-%dT%H:%M:%S"))
    except ValueError:
        return text


def quote(s):
    return shlex.quote(s)


def fail(prog, message, code):
    sys.stderr.write(f"{prog}: {message}\n" if prog else message + "\n")
    sys.exit(code)
