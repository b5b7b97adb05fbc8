"""Waits until the sandbox's Slurm runs jobs: every node that is not taken down
has registered, and each system runs a job already or a job submitted to its
first queue has run."""
import os
import subprocess
import sys
import time

import sbx


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


def main():
    d = sys.argv[1]
    down = set(os.listdir(os.path.join(d, "down"))) if os.path.isdir(os.path.join(d, "down")) else set()
    want = {h[0] for h in sbx.hosts(role="node")} - down
    deadline = time.time() + 60
    while time.time() < deadline:
        r = run("sinfo", "-a", "-h", "-N", "-o", "%N %t")
        ok = {l.split()[0] for l in r.stdout.splitlines() if l.split()[1] in ("idle", "mix", "alloc")}
        if want <= ok:
            break
        time.sleep(0.1)
    else:
        print("nodes not ready: " + " ".join(sorted(want)), file=sys.stderr)
        return 1
    # A system whose partitions already run a job (an up while users' jobs
    # run, which may hold every node) has shown that it runs jobs.
    r = run("squeue", "-a", "-h", "-t", "RUNNING", "-o", "%P")
    busy = set(r.stdout.split()) if r.returncode == 0 else set()
    jobs = []
    for name, s in sbx.SYSTEMS.items():
        nodes = {h[0] for h in sbx.hosts(name, "node")} - down
        if not nodes or busy & {s["prefix"] + q[0] for q in s["queues"]}:
            continue
        part = s["prefix"] + s["queues"][0][0]
        r = run("sbatch", "--parsable", "-p", part, "-N", "1", "-t", "1", "-J", "sandbox-ready",
                "-o", "/dev/null", "-e", "/dev/null", "--wrap", "true")
        if r.returncode != 0:
            print(r.stderr, file=sys.stderr)
            return 1
        jobs.append(r.stdout.strip().split(";")[0])
    while jobs and time.time() < deadline:
        r = run("squeue", "-a", "-h", "-j", ",".join(jobs), "-o", "%i %T")
        live = [l for l in r.stdout.splitlines() if l.split()[1] not in ("COMPLETED",)]
        if r.returncode == 0 and not live:
            return 0
        if r.returncode != 0 and "Invalid job id" in r.stderr:
            return 0
        time.sleep(0.1)
    if not jobs:
        return 0
    print("test jobs did not run: " + r.stdout + r.stderr, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
