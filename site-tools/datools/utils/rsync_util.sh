#!/bin/bash
# rsync_util.sh SOURCE DESTINATION [IDENTITY_FILE]: copies SOURCE over
# DESTINATION with rsync, showing progress. Either side may be remote
# (user@host:path); IDENTITY_FILE is the ssh key for the remote side.
if [ $# -lt 2 ] || [ $# -gt 3 ] || [ -z "$1" ] || [ -z "$2" ]; then
  echo "usage: rsync_util.sh SOURCE DESTINATION [IDENTITY_FILE]" >&2
  exit 2
fi
src=$1 dst=$2
ssh_cmd=(ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new)
if [ $# -eq 3 ]; then
  [ -r "$3" ] || { echo "rsync_util.sh: identity file '$3' is not readable" >&2; exit 2; }
  ssh_cmd+=(-i "$3")
fi
exec rsync -a --partial --progress -e "${ssh_cmd[*]}" -- "$src" "$dst"
