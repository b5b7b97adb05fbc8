"""Lays out each sandbox system as a site would: home folders of its remote
user, the projects folder with the site tools (datools/utils) and the site's
settings, the site programs (the hosts' /usr/local/bin) and the site profile.
Run by `up` on every start, so that changed tools reach the site."""
import json
import os
import pwd
import shutil
import subprocess
import sys

import sbx


def chown_tree(path, user):
    pw = pwd.getpwnam(user)
    for root, dirs, files in os.walk(path):
        for n in [root] + [os.path.join(root, x) for x in dirs + files]:
            os.lchown(n, pw.pw_uid, pw.pw_gid)


def install_home(d, system, user):
    home = os.path.join(d, "sites", system, "home", user)
    if not os.path.isdir(home):
        shutil.copytree("/etc/skel", home)
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        if system == "SandCloud":
            # The cloud image comes with its own key between its hosts.
            key = os.path.join(home, ".ssh", "Vantrel")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"{user}@cloud", "-f", key],
                           check=True)
            shutil.copy(key + ".pub", os.path.join(home, ".ssh", "authorized_keys"))
        chown_tree(home, user)
    work = os.path.join(d, "sites", system, "work", user)
    if not os.path.isdir(work):
        os.makedirs(work)
        chown_tree(work, user)


def install_file(src, dst, mode, site_conf=None):
    """Writes dst next to itself and renames it into place (a running program
    keeps its old copy)."""
    with open(src) as f:
        text = f.read()
    if site_conf:
        text = text.replace("@SITE_CONF@", site_conf)
    with open(dst + ".new", "w") as f:
        f.write(text)
    os.chmod(dst + ".new", mode)
    os.replace(dst + ".new", dst)


def copy_tools(project, dest):
    src = os.path.join(project, "site-tools", "datools", "utils")
    os.makedirs(dest, exist_ok=True)
    for n in os.listdir(src):
        if n == "__pycache__":
            continue
        shutil.copy2(os.path.join(src, n), os.path.join(dest, n))


def site_conf(d, system):
    s = sbx.SYSTEMS[system]
    return {
        "system": system,
        "scheduler": s["scheduler"],
        "partition_prefix": s["prefix"],
        "server": s.get("server", ""),
        "host_groups": s.get("host_groups", []),
        "node_cpus": sbx.NODE_CPUS,
        "queues": [{"name": q, "max_walltime_minutes": m, "max_jobs": j, "default": df}
                   for q, m, j, _n, df in s["queues"]],
        "accounts": [{"subproject": a, "allocated": al, "used": u} for a, al, u in sbx.ACCOUNTS[system]],
        "nodes": [{"name": h[0], "address": h[2], "type": h[5] or "cpu"} for h in sbx.hosts(system, "node")],
        "home_quota_mb": 10240,
        "slurm_conf": os.path.join(d, "slurm", "etc", "slurm.conf"),
        # Slurm's commands are not installed on the PBS and LSF login hosts:
        # the personalities and tools there run these copies.
        "slurm_bin": os.path.join(d, "slurm", "client") if s["scheduler"] != "Slurm" else "",
    }


def install_site(d, project, sandbox_src, system):
    base = os.path.join(d, "sites", system)
    s = sbx.SYSTEMS[system]
    install_home(d, system, s["user"])
    if system == sbx.TCSH_SYSTEM:
        install_home(d, system, sbx.TCSH_USER)
    projects = os.path.join(base, "projects")
    utils = os.path.join(projects, "datools", "utils")
    copy_tools(project, utils)
    etc = os.path.join(projects, "datools", "etc")
    os.makedirs(etc, exist_ok=True)
    conf_path = os.path.join(etc, "site.json")
    with open(conf_path + ".new", "w") as f:
        json.dump(site_conf(d, system), f, indent=1)
    os.replace(conf_path + ".new", conf_path)
    # Cray-style name table: nidNNNNN aliases of the system's nodes.
    with open(os.path.join(utils, "etc-hosts"), "a") as f:
        for i, h in enumerate(sbx.hosts(system, "node"), start=1):
            f.write(f"{h[2]}\tnid{i:05d}\t{h[0]}\n")
    # Site programs: python, and the scheduler personality's commands.
    # The folder is bind-mounted on running hosts: update it in place, never replace it.
    binp = os.path.join(base, "bin")
    os.makedirs(binp, exist_ok=True)
    sched_src = os.path.join(sandbox_src, "lib", "sched")
    cmds = {"PBS": ["qsub", "qstat", "qdel"], "LSF": ["bsub", "bjobs", "bkill", "bqueues"]}.get(s["scheduler"], [])
    wanted = {"python", "sbxsched.py"} | set(cmds)
    for n in os.listdir(binp):
        if n not in wanted:
            p = os.path.join(binp, n)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)
    if not os.path.islink(os.path.join(binp, "python")):
        os.symlink("/usr/bin/python3", os.path.join(binp, "python"))
    install_file(os.path.join(sched_src, "sbxsched.py"), os.path.join(binp, "sbxsched.py"), 0o644)
    for c in cmds:
        install_file(os.path.join(sched_src, c), os.path.join(binp, c), 0o755, conf_path)
    etcs = os.path.join(base, "etc")
    os.makedirs(etcs, exist_ok=True)
    with open(os.path.join(etcs, "bashrc"), "w") as f:
        f.write(f"""# Site profile of {system}, sourced by batch scripts.
export PROJECTS_HOME={projects}
export WORKDIR={base}/work/$USER
export BC_HOST={system.lower()}
export KRB5_CONFIG={d}/krb5/krb5.conf
""")


def main():
    d, project, sandbox_src = sys.argv[1:4]
    for system in sbx.SYSTEMS:
        install_site(d, project, sandbox_src, system)


if __name__ == "__main__":
    main()
