#!/bin/bash
# user_checks_json.sh: checks the user's environment on this site before Vantrel
# launches anything, and reports the values of the site variables that
# application commands use, as JSON between two Vantrel-json-token markers.
# Exit status non-zero: the environment has a problem, described on the output.
# A home folder near its quota gives a WARNING (exit status 0).
if [ $# -ne 0 ]; then
  echo "usage: user_checks_json.sh" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
projects=$(cd "$here/../.." && pwd)
# Where Vantrel copied its own tools (a cluster without site tools), their
# profile gives what a site profile would.
if [ -f "$projects/datools/etc/profile.sh" ]; then . "$projects/datools/etc/profile.sh"; fi
problems=()
[ -n "${HOME:-}" ] && [ -d "$HOME" ] || problems+=("Home folder '${HOME:-}' does not exist.")
[ -d "$HOME" ] && [ ! -w "$HOME" ] && problems+=("Home folder '$HOME' is not writable.")
: "${PROJECTS_HOME:=$projects}"
[ -d "$PROJECTS_HOME/datools/utils" ] || problems+=("PROJECTS_HOME '$PROJECTS_HOME' does not hold datools/utils.")
if [ -z "${WORKDIR:-}" ]; then
  problems+=("WORKDIR is not defined.")
elif ! mkdir -p "$WORKDIR" 2>/dev/null || [ ! -w "$WORKDIR" ]; then
  problems+=("WORKDIR '$WORKDIR' is not writable.")
fi
if [ ${#problems[@]} -gt 0 ]; then
  echo "Vantrel cannot run on $(hostname) until these are fixed:"
  printf '  %s\n' "${problems[@]}"
  exit 1
fi
esc() { local s=${1//\\/\\\\}; s=${s//\"/\\\"}; printf '%s' "$s"; }
quota_mb=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("home_quota_mb", 0))' \
  "$projects/datools/etc/site.json" 2>/dev/null || echo 0)
used_mb=$(du -sm "$HOME" 2>/dev/null | cut -f1)
if [ "${quota_mb:-0}" -gt 0 ] && [ "$((used_mb * 100))" -ge "$((quota_mb * 90))" ]; then
  # The warning's text follows '"ERROR" : ' unquoted, up to the closing brace.
  echo "Vantrel-json-token{\"WARNING\" : \"home quota\", \"ERROR\" : Warning: $HOME uses ${used_mb} MB of its ${quota_mb} MB quota}Vantrel-json-token"
  exit 0
fi
printf 'Vantrel-json-token{"$HOME": "%s", "$USER": "%s", "$PROJECTS_HOME": "%s", "$WORKDIR": "%s", "$BC_HOST": "%s"}Vantrel-json-token\n' \
  "$(esc "$HOME")" "$(esc "$(id -un)")" "$(esc "$PROJECTS_HOME")" "$(esc "$WORKDIR")" "$(esc "${BC_HOST:-$(hostname)}")"
