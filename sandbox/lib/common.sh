# Shared definitions of the sandbox scripts. Sourced, never run.
# shellcheck shell=bash

SBX_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)   # sandbox/ in the project
PROJECT_DIR=$(cd "$SBX_SRC/.." && pwd)
SBX=$(realpath -m "${VANTREL_SANDBOX_DIR:-/tmp/vantrel-sandbox}")
SBX_UP_MARK=/run/vantrel-sandbox.state   # the state folder of the sandbox that is up
SBX_RUN=$SBX/run          # pid files
SBX_LOG=$SBX/log
SBX_BRIDGE=vsbx0
SBX_NET=10.213.0
# The range the sandbox's addresses come from. While the sandbox is down it
# is a blackhole route, so that a test started against a stopped sandbox
# sends nothing out through the default route; the bridge's own /24,
# added by up, is more specific and wins while the sandbox is up.
SBX_RANGE=10.213.0.0/16
SBX_GW=$SBX_NET.1
SBX_REALM=SANDBOX.TEST
SBX_ANALYTICS_PORT=8090
SBX_USER=sbxuser          # remote user of the Kerberos and PKI systems
SBX_CLOUD_USER=sbxcloud   # remote user of the gateway system
SBX_TCSH_USER=sbxtcsh     # a second PKI user of SandPBS whose login shell is tcsh
SBX_TCSH_SYSTEM=SandPBS
SBX_USERS=("$SBX_USER" "$SBX_CLOUD_USER" "$SBX_TCSH_USER")
SBX_EXPIRED=sbxexpired    # Kerberos principal whose password has expired
PY=/usr/bin/python3       # the site's own python, not whatever is first on PATH

# Hosts and systems come from lib/sbx.py, the one description of the site.
# A host: "short name|catalogue name|address|system|role"; the catalogue name
# is what systems.json writes and what `host stop` takes.
mapfile -t SBX_HOSTS < <("$PY" "$SBX_SRC/lib/sbx.py" hosts)
declare -A SBX_AUTH=() SBX_SYS_USER=() SBX_SCHED=()
SBX_SYSTEMS=()
while IFS='|' read -r _n _sched _auth _user _prefix; do
  SBX_SYSTEMS+=("$_n"); SBX_AUTH[$_n]=$_auth; SBX_SYS_USER[$_n]=$_user; SBX_SCHED[$_n]=$_sched
done < <("$PY" "$SBX_SRC/lib/sbx.py" systems)

die() { echo "sandbox: $*" >&2; exit 1; }
note() { echo "sandbox: $*"; }

# host_field SHORT N -> field N (1-based) of that host's entry.
host_field() {
  local e
  for e in "${SBX_HOSTS[@]}"; do
    IFS='|' read -r s c a y r <<<"$e"
    if [ "$s" = "$1" ]; then
      case $2 in 1) echo "$s";; 2) echo "$c";; 3) echo "$a";; 4) echo "$y";; 5) echo "$r";; esac
      return 0
    fi
  done
  return 1
}

# resolve_host NAME -> short name, for a short or catalogue name.
resolve_host() {
  local e
  for e in "${SBX_HOSTS[@]}"; do
    IFS='|' read -r s c a y r <<<"$e"
    if [ "$1" = "$s" ] || [ "$1" = "$c" ]; then echo "$s"; return 0; fi
  done
  return 1
}

hosts_of() {  # hosts_of SYSTEM ROLE -> short names
  local e
  for e in "${SBX_HOSTS[@]}"; do
    IFS='|' read -r s c a y r <<<"$e"
    if [ "$y" = "$1" ] && [ "$r" = "$2" ]; then echo "$s"; fi
  done
}

netns_of() { echo "vsbx-$1"; }

# A live process (a zombie left for a parent that never reaps it does not count).
pid_alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null || return 1
  ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
pid_from() { [ -s "$1" ] && cat "$1" 2>/dev/null || true; }

# Stop the process named in a pid file: TERM, then KILL after a short grace.
stop_pidfile() {
  local f=$1 pid
  pid=$(pid_from "$f")
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do pid_alive "$pid" || break; sleep 0.1; done
    pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

# Every process that lives in a host's network namespace: the host's daemons,
# their sessions and the jobs they run. Nothing outside the sandbox is in there.
netns_pids() { ip netns pids "$(netns_of "$1")" 2>/dev/null || true; }

kill_netns_procs() {
  local pids
  pids=$(netns_pids "$1")
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    # An `if`, not `&&`: a dead last pid must not fail the substitution,
    # which under `set -e` would end the caller without a word.
    pids=$(for p in $(netns_pids "$1"); do if pid_alive "$p"; then echo "$p"; fi; done)
    [ -z "$pids" ] && return 0; sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

# The live processes of a local user, one pid a line (none for an unknown user).
user_pids() {
  local p
  for p in $(ps -u "$1" -o pid= 2>/dev/null); do if pid_alive "$p"; then echo "$p"; fi; done
}

# Ends every process of the sandbox's users: sessions and jobs that outlived
# their host (a crash, a host namespace removed under them). TERM, then KILL
# after a short grace.
kill_user_procs() {
  local pids u
  pids=$(for u in "${SBX_USERS[@]}"; do user_pids "$u"; done)
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(for u in "${SBX_USERS[@]}"; do user_pids "$u"; done)
    [ -z "$pids" ] && return 0; sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

# forget_stale_host_keys KNOWN_HOSTS OWNER: removes the entries for the
# sandbox hosts' addresses and names whose key is not the host's key in this
# state folder; entries that match stay. Runs ssh-keygen as the file's owner,
# so the rewritten file keeps its owner.
forget_stale_host_keys() {
  local kh=$1 owner=$2 e s c a y r n key pairs=() stale forgot=0
  [ -f "$kh" ] || return 0
  local as=(); [ "$owner" = "$(id -un)" ] || as=(runuser -u "$owner" --)
  for e in "${SBX_HOSTS[@]}"; do
    IFS='|' read -r s c a y r <<<"$e"
    [ "$r" = ctl ] && continue
    key=$(cut -d' ' -f2 "$SBX/ssh/hostkeys/$s/ssh_host_ed25519_key.pub")
    for n in "$a" "$c" "$s"; do pairs+=("$n=$key"); done
  done
  stale=$("${as[@]}" "$PY" "$SBX_SRC/lib/stale_host_keys.py" "$kh" "${pairs[@]}") \
    || die "could not read $kh"
  for n in $stale; do
    "${as[@]}" ssh-keygen -q -R "$n" -f "$kh" >/dev/null 2>&1 || true
    forgot=$((forgot + 1))
  done
  rm -f "$kh.old"
  [ $forgot = 0 ] || note "forgot the remembered host keys of $forgot sandbox names and addresses that are not this state's, in $kh"
}

# Closes every open file of this (sub)shell but the standard three.
close_inherited_fds() {
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
  done
}
