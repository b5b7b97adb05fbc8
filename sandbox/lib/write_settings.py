"""Writes what the workstation side needs to know about the sandbox:
deployment.json (the product's deployment settings for this site) and
credentials.json (how tests sign in; readable by root only)."""
import json
import os
import sys

import sbx


def write_json(path, obj, mode):
    tmp = path + ".new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        json.dump(obj, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def secret(d, name):
    with open(os.path.join(d, "secrets", name)) as f:
        return f.read().strip()


def main():
    d = sys.argv[1]
    logins = sbx.hosts(role="login")
    deployment = {
        "KERBEROS_REALM": sbx.REALM,
        "VANTREL_ANALYTICS_URL": f"http://{sbx.GATEWAY}:{sbx.ANALYTICS_PORT}",
        "HPC_DNS_CACHE_DICT": {h[1]: h[2] for h in logins},
        "HELP_DESK_CONTACT": "sandbox-help@sandbox.test",
        "SITE_BANNER_WORD": "",
        "SSO_HOSTNAME_PREFIX": "",
        "FIXED_COLUMN_QUEUES_SITE_MARKER": "",
        "QUEUE_HEADER_FIX_SYSTEM": "",
        "STANDARD_QUEUE_SYSTEM_MARKERS": [],
        "STANDARD_QUEUE_HOST_MARKERS": [],
        "GPU_QUEUE_HOST_MARKER": "",
        "PBS_VNODE_HOSTS_SYSTEM": "",
        "JOB_CLEANUP_SYSTEM": "SandSlurm",
        "DIRECT_NODE_DOMAIN_MARKER": "",
        "FORCE_TTY_HOST_MARKER": "",
    }
    write_json(os.path.join(d, "deployment.json"), deployment, 0o644)
    keys = os.path.join(d, "keys")
    credentials = {
        "realm": sbx.REALM,
        "remote_user": sbx.USER,
        "kerberos_principal": f"{sbx.USER}@{sbx.REALM}",
        "kerberos_password": secret(d, "kerberos_password"),
        "expired_principal": f"{sbx.EXPIRED_USER}@{sbx.REALM}",
        "expired_password": secret(d, "expired_password"),
        "unknown_principal": f"nosuchuser@{sbx.REALM}",
        "card_pin": secret(d, "card_pin"),
        "passcode_command": os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "passcode"),
        "pki_user": sbx.USER,
        "pki_password": secret(d, "pki_password"),
        "pki_private_key": os.path.join(keys, "pki_key"),
        "pki_public_key": os.path.join(keys, "pki_key.pub"),
        "cloud_user": sbx.CLOUD_USER,
        "cloud_key": os.path.join(keys, "cloud_key"),
        "tcsh_user": sbx.TCSH_USER,
        "tcsh_system": sbx.TCSH_SYSTEM,
        "tcsh_key": os.path.join(keys, "tcsh_key"),
        "kit_dir": os.path.join(d, "kit"),
        "krb5_config": os.path.join(d, "krb5", "krb5.conf"),
        "locale_dir": os.path.join(d, "locale"),
    }
    write_json(os.path.join(d, "credentials.json"), credentials, 0o600)


if __name__ == "__main__":
    main()
