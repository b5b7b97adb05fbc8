#!/bin/bash
# start-vantrel-connect.sh: starts, inside a batch job, the job's own ssh server
# on a free port of the job's first host, for the user's terminals and tunnels,
# and writes that port as the first line of ~/.ssh/vantrel-connect-$PBS_JOBID.
# Runs in the background until the job ends.
if [ $# -ne 0 ] || [ -z "${PBS_JOBID:-}" ]; then
  echo "usage: start-vantrel-connect.sh   (inside a batch job, with PBS_JOBID set)" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
dir="$HOME/.ssh/vantrel-connect.d/$PBS_JOBID"
umask 077
mkdir -p "$dir"
[ -s "$dir/host_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
start=$(( 20000 + RANDOM % 20000 ))
port=$("$here/get-free-port.sh" localhost "$start" | sed -n 's/.*"port": \([0-9]*\).*/\1/p')
[ -n "$port" ] || { echo "start-vantrel-connect.sh: no free port" >&2; exit 1; }
cat > "$dir/sshd_config" <<CONF
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile .ssh/authorized_keys .ssh/Vantrel.pub
UsePAM no
StrictModes no
PasswordAuthentication no
AllowTcpForwarding yes
AllowStreamLocalForwarding yes
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
echo "$port" > "$HOME/.ssh/vantrel-connect-$PBS_JOBID"
exec /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>>"$dir/sshd.log"
