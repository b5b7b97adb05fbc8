"""Makes a folder a ready workstation home for Vantrel against the sandbox: the
user catalogue of the sandbox systems, the user settings (sandbox Kerberos kit,
PKI credentials, cloud user), the PKI key and the cloud key."""
import json
import os
import shutil
import sys

import sbx

CATALOGUE_VERSION = 1000   # above any packaged catalogue, so it is kept


def write_json(path, obj, mode=0o644):
    tmp = path + ".new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        json.dump(obj, f, indent=1)
    os.replace(tmp, path)


def copy_secret(src, dst):
    """Copies a private key; the copy is created with mode 0600."""
    with open(src, "rb") as f:
        data = f.read()
    fd = os.open(dst + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(dst + ".new", dst)


NODES = {
    "SandSlurm": [{"name": "cpu", "batch_opts": "-N ${num_nodes} -p ${partition}"},
                  {"name": "gpu", "batch_opts": "-N ${num_nodes} -p ${partition} -C gpu"}],
    "SandPBS": [{"name": "cpu", "batch_opts": "-l select=${num_nodes}:ncpus=2"},
                {"name": "gpu", "batch_opts": "-l select=${num_nodes}:ncpus=2:ngpus=1"}],
    "SandLSF": [{"name": "cpu", "batch_opts": "-n ${num_nodes}*2 -m sandlsf"}],
    "SandCloud": [{"name": "cpu", "batch_opts": "select=${num_nodes}"}],
}


def catalogue(d):
    systems, queues = {}, {}
    for name, s in sbx.SYSTEMS.items():
        low = name.lower()
        queues[low] = [{"name": q[0], "max_walltime_minutes": q[1]} for q in s["queues"]]
        projects = os.path.join(d, "sites", name, "projects")
        rec = {
            "name": name,
            "active": True,
            "auth_type": s["auth"],
            "dns": [h[1] for h in sbx.hosts(name, "login")],
            "scheduler": s["scheduler"],
            "scheduler_path": "",
            "queues": "${{" + low + "}}",
            "nodes": NODES[name],
        }
        for n in NODES[name]:
            rec[n["name"]] = len([h for h in sbx.hosts(name, "node") if (h[5] or "cpu") == n["name"]]) or 1
        rec.update({
            "bashrc_path": os.path.join(d, "sites", name, "etc", "bashrc"),
            "projects_home": projects,
            "subproject": {"required": s["auth"] == "KAVROKerberos", "system": low,
                           "prefix": os.path.join(projects, "datools", "utils")},
            "cray": 0,
            "X_enabled": False,
            "internal_ssh_ip_prefix": sbx.NET + ".",
        })
        systems[name] = rec
    return {
        "version": CATALOGUE_VERSION,
        "queues": queues,
        "systems": systems,
        "groups": {"Sandbox": list(sbx.SYSTEMS),
                   "Kerberos": [n for n, s in sbx.SYSTEMS.items() if s["auth"] == "KAVROKerberos"]},
    }


def main():
    d, home = sys.argv[1], os.path.abspath(sys.argv[2])
    data = os.path.join(home, ".Vantrel")
    for sub in ("logs", "plugins", "systems", "user", "file_manager"):
        os.makedirs(os.path.join(data, sub), exist_ok=True)
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700, exist_ok=True)
    os.makedirs(os.path.join(home, ".tickets"), mode=0o700, exist_ok=True)
    pki_key = os.path.join(home, ".ssh", "id_rsa_SandPBS")
    copy_secret(os.path.join(d, "keys", "pki_key"), pki_key)
    shutil.copy(os.path.join(d, "keys", "pki_key.pub"), pki_key + ".pub")
    copy_secret(os.path.join(d, "keys", "cloud_key"), os.path.join(data, ".SandCloud-key"))
    write_json(os.path.join(data, "systems", "systems.json"), catalogue(d))
    settings_path = os.path.join(data, "user", "user.json")
    settings = {}
    if os.path.exists(settings_path):
        with open(settings_path) as f:
            settings = json.load(f)
    base = {"accounts": [], "cloud_users": {}, "pki_creds": {}, "kerberos_dir": "", "ssh_dir": "",
            "version": "1.0", "logging_level": "INFO", "threshold": 2, "job_expire": "5",
            "system_status_check": True, "web_browser": "", "timeout_frequency": "15",
            "control_persist": "15"}
    for k, v in base.items():
        settings.setdefault(k, v)
    settings["cloud_users"]["SandCloud"] = sbx.CLOUD_USER
    settings["pki_creds"]["SandPBS"] = {"username": sbx.USER, "private_key": pki_key}
    settings["kerberos_dir"] = os.path.join(d, "kit")
    write_json(settings_path, settings)


if __name__ == "__main__":
    main()
