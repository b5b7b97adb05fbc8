#!/bin/bash
# is-socket-in-use.sh NODE SOCKET: answers {"socket": 1} between Vantrel-json-token
# markers when a process listens on the unix socket file SOCKET on NODE,
# {"socket": 0} when none does. NODE "localhost" is answered here, any other
# node is asked over ssh with the Vantrel node key.
usage() { echo "usage: is-socket-in-use.sh NODE SOCKET" >&2; exit 2; }
[ $# -eq 2 ] && [ -n "$2" ] || usage
node=$1 sock=$2
case $node in ''|-*|*[!A-Za-z0-9._-]*) usage ;; esac
if [ "$node" = localhost ] || [ "$node" = login ] || [ "$node" = "$(hostname)" ]; then
  if [ -S "$sock" ] && ss -Hxl 2>/dev/null | awk '{print $5}' | grep -qxF -- "$sock"; then
    echo 'Vantrel-json-token{"socket": 1}Vantrel-json-token'
  else
    echo 'Vantrel-json-token{"socket": 0}Vantrel-json-token'
  fi
  exit 0
fi
key_opt=()
[ -f "$HOME/.ssh/Vantrel" ] && key_opt=(-i "$HOME/.ssh/Vantrel")
exec ssh "${key_opt[@]}" -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o LogLevel=ERROR -o ConnectTimeout=10 \
  "$node" "$(cd "$(dirname "$0")" && pwd)/is-socket-in-use.sh" localhost "$(printf '%q' "$sock")"
