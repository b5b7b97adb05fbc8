#!/usr/bin/python3
"""remote-env-health-check.py: records the environment an application starts
in, and reads that record back.

  --log_file LOG [-p PORT]             write the health log LOG (JSON): the site
                                       variables, the ports in use on this host,
                                       the host and the application's port
  --log_file LOG --decode [--max-wait-time S]
                                       print the health log LOG as JSON, waiting
                                       up to S seconds (default 0) for it
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

SITE_VARS = ("PROJECTS_HOME", "WORKDIR", "BC_HOST", "HOME", "USER", "PBS_JOBID", "SLURM_JOB_ID", "LSB_JOBID")


def ports_in_use():
    r = subprocess.run(["ss", "-Htln"], capture_output=True, text=True)
    ports = set()
    for line in r.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            tail = fields[3].rsplit(":", 1)[-1]
            if tail.isdigit():
                ports.add(int(tail))
    return sorted(ports)


def write_log(path, port):
    record = {
        "Timestamp": time.strftime("%Y-%m-%d %H:%M:%S"),
        "Host": socket.gethostname(),
        "Port": port,
        "EnvVars": {k: os.environ.get(k, "") for k in SITE_VARS},
        "PortsInUse": ports_in_use(),
    }
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=1)
    os.replace(tmp, path)


def decode(path, max_wait):
    deadline = time.time() + max_wait
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.5)
    try:
        with open(path) as f:
            record = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"remote-env-health-check.py: cannot read {path}: {e}\n")
        return 1
    print(json.dumps(record))
    return 0


def main(argv):
    ap = argparse.ArgumentParser(prog="remote-env-health-check.py",
                                 description="Record or read an application's environment health log.")
    ap.add_argument("--log_file", required=True)
    ap.add_argument("-p", "--port", type=int)
    ap.add_argument("--decode", action="store_true")
    ap.add_argument("--max-wait-time", type=float, default=0.0)
    a = ap.parse_args(argv)
    if a.decode:
        return decode(a.log_file, a.max_wait_time)
    write_log(a.log_file, a.port)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
