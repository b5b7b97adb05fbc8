#!/bin/bash
# vantrel-custom-example.sh: the command of Vantrel's example custom plugin.
#
#   vantrel-custom-example.sh --port PORT [--queue QUEUE] [--minutes MINUTES]
#
# Runs on a login host and submits its own batch job to this site's
# scheduler (Slurm's sbatch, PBS's qsub or LSF's bsub, whichever is here). The
# job serves a small page about itself with `python3 -m http.server` on
# 127.0.0.1:PORT of its first node; Vantrel adopts the new job and tunnels to
# that port (the plugin's "remote_apps"). The page holds nothing but the job's
# name, node and start time, because any user of the node can open it.
# Prints the scheduler's answer; exit status non-zero when the job was not
# submitted.

usage() { echo "usage: vantrel-custom-example.sh --port PORT [--queue QUEUE] [--minutes MINUTES]" >&2; exit 2; }

port="" queue="" minutes=30
while [ $# -gt 0 ]; do
  case $1 in
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --queue) [ $# -ge 2 ] || usage; queue=$2; shift 2 ;;
    --minutes) [ $# -ge 2 ] || usage; minutes=$2; shift 2 ;;
    *) usage ;;
  esac
done
case $port in ''|*[!0-9]*) usage ;; esac
case $minutes in ''|*[!0-9]*) usage ;; esac
[ "$port" -ge 1024 ] && [ "$port" -le 65535 ] || usage
[ "$minutes" -ge 1 ] || usage
case $queue in -*|*[!A-Za-z0-9_.@-]*) echo "vantrel-custom-example.sh: bad queue name '$queue'" >&2; exit 2 ;; esac

umask 077
mkdir -p "$HOME/.Vantrel/launch" "$HOME/.Vantrel/logs" || exit 1
script=$(mktemp "$HOME/.Vantrel/launch/custom-example-XXXXXX.sh") || exit 1
cat > "$script" <<SCRIPT
#!/bin/bash -l
# Written by vantrel-custom-example.sh on $(hostname); submitted to the scheduler.
rm -f -- $(printf '%q' "$script")
job=\${SLURM_JOB_ID:-\${PBS_JOBID:-\${LSB_JOBID:-unknown}}}
page=\$(mktemp -d "\$HOME/.Vantrel/custom-example.XXXXXX") || exit 1
trap 'rm -rf "\$page"' EXIT
cat > "\$page/index.html" <<PAGE
<!doctype html>
<html><head><meta charset="utf-8"><title>Vantrel custom plugin example</title></head>
<body><h1>Vantrel custom plugin example</h1>
<p>Batch job \$job on \$(hostname), started \$(date -u '+%Y-%m-%d %H:%M:%S UTC').</p>
<p>This page was started by the job itself; Vantrel found the job and opened a tunnel to it.</p>
</body></html>
PAGE
cd "\$page" && python3 -m http.server --bind 127.0.0.1 $port
SCRIPT
chmod 700 "$script"

name=vantrel-custom-example
# PBS and LSF first: a site of theirs may carry Slurm's client programs too,
# and a job submitted past its own scheduler would never be found.
if command -v qsub >/dev/null; then
  args=(-N "$name" -l "walltime=$(printf '%02d:%02d:00' $((minutes / 60)) $((minutes % 60)))" -j oe
        -o "$HOME/.Vantrel/logs/$name.out")
  [ -n "$queue" ] && args+=(-q "$queue")
  qsub "${args[@]}" "$script"
elif command -v bsub >/dev/null; then
  args=(-J "$name" -W "$minutes" -o "$HOME/.Vantrel/logs/$name-%J.out")
  [ -n "$queue" ] && args+=(-q "$queue")
  bsub "${args[@]}" "$script"
elif command -v sbatch >/dev/null; then
  args=(--job-name="$name" --time="$minutes" --nodes=1 --output="$HOME/.Vantrel/logs/$name-%j.out")
  [ -n "$queue" ] && args+=(--partition="$queue")
  sbatch "${args[@]}" "$script"
else
  echo "vantrel-custom-example.sh: no batch scheduler (sbatch, qsub or bsub) on $(hostname)" >&2
  exit 1
fi
