"""The sandbox site's layout: hosts, systems, queues, accounts. One source for
the shell scripts (through the command line below) and the python helpers."""
import os
import sys

NET = "10.213.0"
GATEWAY = NET + ".1"
REALM = "SANDBOX.TEST"
ANALYTICS_PORT = 8090
USER = "sbxuser"
CLOUD_USER = "sbxcloud"
# A second user of the PKI system whose login shell is tcsh, as many sites
# give: the remote commands must not depend on a POSIX login shell.
TCSH_USER = "sbxtcsh"
TCSH_SYSTEM = "SandPBS"
EXPIRED_USER = "sbxexpired"
NODE_CPUS = 2
# What Slurm believes each node has (slurmd is told to accept more than the
# machine's cores): enough for many small jobs side by side, as when twenty
# notebooks start at once, five on one node, PBS's taking two CPUs each.
# The PBS and LSF personalities still size their nodes by NODE_CPUS.
SLURM_NODE_CPUS = 16

# short name, catalogue name, address, system, role, node features
HOSTS = [
    ("ctl", "ctl.sandbox", NET + ".2", "-", "ctl", ""),
    ("login1", "login1.sandslurm.sandbox", NET + ".11", "SandSlurm", "login", ""),
    ("login2", "login2.sandslurm.sandbox", NET + ".12", "SandSlurm", "login", ""),
    ("node01", "node01", NET + ".21", "SandSlurm", "node", "cpu"),
    ("node02", "node02", NET + ".22", "SandSlurm", "node", "gpu"),
    ("pbs01", "pbs01.sandpbs.sandbox", NET + ".31", "SandPBS", "login", ""),
    ("pnode01", "pnode01", NET + ".41", "SandPBS", "node", "cpu"),
    ("pnode02", "pnode02", NET + ".42", "SandPBS", "node", "gpu"),
    ("lsf01", "lsf01.sandlsf.sandbox", NET + ".51", "SandLSF", "login", ""),
    ("lnode01", "lnode01", NET + ".61", "SandLSF", "node", "cpu"),
    ("lnode02", "lnode02", NET + ".62", "SandLSF", "node", "cpu"),
    ("gw01", "gw01.sandcloud.sandbox", NET + ".71", "SandCloud", "login", ""),
    ("gnode01", "gnode01", NET + ".81", "SandCloud", "node", "cpu"),
]

# Queues of each system: name, maximum wall time (minutes), maximum jobs per user
# (None: no limit), nodes (None: all of the system's nodes), default.
STD_QUEUES = [
    ("standard", 7 * 24 * 60, None, None, True),
    ("HIE", 24 * 60, 2, None, False),
    ("debug", 60, 1, None, False),
]
SYSTEMS = {
    "SandSlurm": dict(scheduler="Slurm", auth="KAVROKerberos", user=USER, prefix="",
                      queues=[("standard", 7 * 24 * 60, None, None, True),
                              ("debug", 60, 1, None, False),
                              ("gpu", 2 * 24 * 60, 4, ["node02"], False)]),
    "SandPBS": dict(scheduler="PBS", auth="PKI", user=USER, prefix="pbs_", server="pbs01",
                    queues=STD_QUEUES + [("gpu", 2 * 24 * 60, 4, ["pnode02"], False)]),
    "SandLSF": dict(scheduler="LSF", auth="KAVROKerberos", user=USER, prefix="lsf_",
                    host_groups=["sandlsf", "inference"], queues=STD_QUEUES),
    "SandCloud": dict(scheduler="PBS", auth="DravoGateway", user=CLOUD_USER, prefix="gw_",
                      server="gw01", queues=STD_QUEUES),
}
# Allocations per system: subproject, hours allocated, hours used before today.
ACCOUNTS = {
    "SandSlurm": [("SBXS0001", 250000, 18250), ("SBXS0002", 40000, 39990)],
    "SandPBS": [("SBXP0001", 100000, 1500)],
    "SandLSF": [("SBXL0001", 75000, 5000)],
    "SandCloud": [("SBXC0001", 10000, 0)],
}


def sandbox_dir():
    return os.environ.get("VANTREL_SANDBOX_DIR", "/tmp/vantrel-sandbox")


def hosts(system=None, role=None):
    return [h for h in HOSTS if (system is None or h[3] == system) and (role is None or h[4] == role)]


def lower(system):
    return system.lower()


def main(argv):
    if argv[1:] == ["hosts"]:
        for h in HOSTS:
            print("|".join(h[:5]))
    elif argv[1:] == ["systems"]:
        for name, s in SYSTEMS.items():
            print("|".join([name, s["scheduler"], s["auth"], s["user"], s["prefix"]]))
    else:
        sys.exit("usage: sbx.py hosts|systems")


if __name__ == "__main__":
    main(sys.argv)
