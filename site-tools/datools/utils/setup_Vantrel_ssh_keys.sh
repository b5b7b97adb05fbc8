#!/bin/bash
# setup_Vantrel_ssh_keys.sh: makes sure the key pair ~/.ssh/Vantrel exists and
# opens logins to this site's compute nodes (which share the home folder).
set -euo pipefail
if [ $# -ne 0 ]; then
  echo "usage: setup_Vantrel_ssh_keys.sh" >&2
  exit 2
fi
umask 077
mkdir -p "$HOME/.ssh"
chmod 700 "$HOME/.ssh"
key="$HOME/.ssh/Vantrel"
if [ ! -s "$key" ] || [ ! -s "$key.pub" ]; then
  rm -f "$key" "$key.pub"
  ssh-keygen -q -t ed25519 -N '' -C "Vantrel@$(hostname)" -f "$key"
fi
auth="$HOME/.ssh/authorized_keys"
touch "$auth"
pub=$(cat "$key.pub")
grep -qxF "$pub" "$auth" || echo "$pub" >> "$auth"
chmod 600 "$auth" "$key"
echo "Vantrel node key ready: $key"
