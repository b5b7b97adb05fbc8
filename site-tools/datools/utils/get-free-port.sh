#!/bin/bash
# get-free-port.sh NODE PORT: answers {"port": n} between Vantrel-json-token
# markers, n being PORT when nothing listens on it on NODE, else the next free
# port above it. NODE "localhost" (or "login", or this host) is answered here;
# any other node is asked over ssh with the Vantrel node key. An unreachable
# node fails with ssh's error ("Connection refused") and a non-zero status.
# IS_CRAY (0, 1 or 2) selects the Cray nodes' ssh port for remote nodes.
usage() { echo "usage: get-free-port.sh NODE PORT" >&2; exit 2; }
[ $# -eq 2 ] || usage
node=$1 port=$2
case $port in ''|*[!0-9]*) usage ;; esac
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || usage
case $node in ''|-*|*[!A-Za-z0-9._-]*) usage ;; esac

if [ "$node" = localhost ] || [ "$node" = login ] || [ "$node" = "$(hostname)" ]; then
  in_use=$(ss -Htln 2>/dev/null | awk '{print $4}' | sed 's/.*://' | sort -un)
  p=$port
  while [ "$p" -le 65535 ] && grep -qx "$p" <<<"$in_use"; do p=$((p + 1)); done
  [ "$p" -le 65535 ] || { echo "no free port at or above $port" >&2; exit 1; }
  echo "Vantrel-json-token{\"port\": $p}Vantrel-json-token"
  exit 0
fi
ssh_port=22
if [ "${IS_CRAY:-0}" = 1 ] || { [ "${IS_CRAY:-0}" = 2 ] && [[ $node != *-g* ]]; }; then ssh_port=203; fi
key_opt=()
[ -f "$HOME/.ssh/Vantrel" ] && key_opt=(-i "$HOME/.ssh/Vantrel")
exec ssh -p "$ssh_port" "${key_opt[@]}" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=10 \
  "$node" "$(cd "$(dirname "$0")" && pwd)/get-free-port.sh" localhost "$port"
