#!/bin/bash
# job-cleanup.sh SHELL_PID JOB_ID: waits until the job's batch shell SHELL_PID
# ends, then stops what the job's applications left running on this host (the
# sessions recorded in ~/.Vantrel/sessions/JOB_ID-Session) and removes the job's
# Vantrel files. Started in the background by the batch script.
usage() { echo "usage: job-cleanup.sh SHELL_PID JOB_ID" >&2; exit 2; }
[ $# -eq 2 ] || usage
pid=$1 job=$2
case $pid in ''|*[!0-9]*) usage ;; esac
case $job in ''|*[!A-Za-z0-9._-]*) usage ;; esac
while kill -0 "$pid" 2>/dev/null; do sleep 5; done
sessions="$HOME/.Vantrel/sessions/$job-Session"
if [ -f "$sessions" ]; then
  while read -r sid; do
    case $sid in ''|*[!0-9]*) continue ;; esac
    pkill -TERM -s "$sid" -u "$(id -u)" 2>/dev/null
  done < "$sessions"
fi
rm -f "$sessions" "$HOME/.Vantrel/env/$job.txt" "$HOME/.Vantrel/launch/launch-$job.sh"
exit 0
