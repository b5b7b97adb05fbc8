#!/bin/bash
# vantrel-jupyter.sh: starts Jupyter Notebook for Vantrel's Jupyter plugins.
#
#   vantrel-jupyter.sh (--port PORT | --sock PATH) [--notebook-dir DIR] [ENDPOINT PASSWORD]
#
# Vantrel hands over the password it generated for this start on the launch
# file's input (VANTREL_APP_PASSWORD) and, for login-node jobs, appends the
# port; the browser opens the notebook with that password as its token, so
# the notebook must accept exactly it. The password reaches the notebook
# through its environment (JUPYTER_TOKEN), which only its owner can read, and
# never through a command line that other users of the node can list.
# Vantrel's launch file sources this script, so the password is not on any
# command line on the way in either. The notebook serves on 127.0.0.1 or on
# an owner-only (0600) Unix socket; the SSH tunnel brings it to the browser.
# Without a password the notebook would be open to every user of the node,
# so the script refuses to start it.

vantrel_jupyter_main() {
  local port="" sock="" dir="" endpoint="" password=""
  # Vantrel's launch file reads the generated password from the tunnel's
  # input into VANTREL_APP_PASSWORD; it is in no file and on no command line.
  # A password given as the last argument (older launchers) still works.
  password=${VANTREL_APP_PASSWORD:-}
  unset VANTREL_APP_PASSWORD
  while [ $# -gt 0 ]; do
    case $1 in
      --port) port=$2; shift 2 ;;
      --sock) sock=$2; shift 2 ;;
      --notebook-dir) dir=$2; shift 2 ;;
      --) shift ;;
      -*) echo "vantrel-jupyter.sh: unknown option '$1'" >&2; return 2 ;;
      *)
        if [ -z "$endpoint" ]; then endpoint=$1
        elif [ -z "$password" ]; then password=$1
        else echo "vantrel-jupyter.sh: unexpected argument" >&2; return 2
        fi
        shift ;;
    esac
  done
  if [ -z "$port" ] && [ -z "$sock" ]; then
    case $endpoint in
      '') ;;
      *[!0-9]*) sock=$endpoint ;;
      *) port=$endpoint ;;
    esac
  fi
  if [ -n "$port" ] && [ -n "$sock" ]; then
    echo "vantrel-jupyter.sh: give --port or --sock, not both" >&2; return 2
  fi
  if [ -z "$port" ] && [ -z "$sock" ]; then
    echo "vantrel-jupyter.sh: no port or socket to serve on" >&2; return 2
  fi
  case $port in *[!0-9]*) echo "vantrel-jupyter.sh: bad port '$port'" >&2; return 2 ;; esac
  if [ -z "$password" ]; then
    echo "vantrel-jupyter.sh: no password was passed; refusing to start a notebook that anyone on $(hostname) could open" >&2
    return 2
  fi
  local program
  program=$(command -v jupyter-notebook || command -v jupyter) || {
    echo "vantrel-jupyter.sh: jupyter-notebook is not installed on $(hostname)" >&2; return 127; }
  [ "$(basename "$program")" = jupyter ] && set -- notebook || set --
  set -- "$@" --no-browser --NotebookApp.open_browser=False
  if [ -n "$sock" ]; then
    mkdir -p "$(dirname "$sock")" && chmod 700 "$(dirname "$sock")"
    rm -f "$sock"
    set -- "$@" --sock="$sock" --sock-mode=0600
  else
    set -- "$@" --ip=127.0.0.1 --port="$port" --port-retries=0
  fi
  [ -n "$dir" ] && set -- "$@" --notebook-dir="$dir"
  # Runtime files (they name the token) in an owner-only folder.
  export JUPYTER_RUNTIME_DIR=${JUPYTER_RUNTIME_DIR:-$HOME/.Vantrel/jupyter-runtime}
  mkdir -p "$JUPYTER_RUNTIME_DIR" && chmod 700 "$JUPYTER_RUNTIME_DIR"
  umask 077
  # The notebook leaves its socket behind; it goes once the notebook (this
  # process, after exec) has ended.
  if [ -n "$sock" ]; then
    local main=$$
    ( trap '' HUP; while kill -0 $main 2>/dev/null; do sleep 5; done; rm -f "$sock" ) </dev/null >/dev/null 2>&1 &
  fi
  JUPYTER_TOKEN=$password exec "$program" "$@"
}

vantrel_jupyter_main "$@"
