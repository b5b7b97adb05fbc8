#!/bin/bash
# vantrel-desktop.sh: starts the remote desktop of Vantrel's desktop plugin.
#
#   vantrel-desktop.sh --port PORT [--geometry WIDTHxHEIGHT] [ENDPOINT PASSWORD]
#
# A TigerVNC X server with openbox and an xterm, shown in the browser by noVNC,
# which websockify serves on 127.0.0.1:PORT (the SSH tunnel's end). Vantrel
# appends the port and the password it generated for this start; the browser
# hands that password to noVNC, so the VNC server must ask for exactly it.
# The password is turned into the VNC password file by `vncpasswd -f` through
# its standard input into a file only its owner can read; it never appears on
# a command line. The VNC server listens on an owner-only Unix socket, not on
# TCP, so only websockify (and the owner) can reach it.
# Without a password the desktop would be open to every user of the node, so
# the script refuses to start it.

vantrel_desktop_fail() { echo "vantrel-desktop.sh: $*" >&2; }

vantrel_desktop_main() {
  local port="" geometry=1280x800 endpoint="" password="" program
  # Vantrel's launch file reads the generated password from the tunnel's
  # input into VANTREL_APP_PASSWORD; it is in no file and on no command line.
  # A password given as the last argument (older launchers) still works.
  password=${VANTREL_APP_PASSWORD:-}
  unset VANTREL_APP_PASSWORD
  while [ $# -gt 0 ]; do
    case $1 in
      --port) port=$2; shift 2 ;;
      --geometry) geometry=$2; shift 2 ;;
      -*) vantrel_desktop_fail "unknown option '$1'"; return 2 ;;
      *)
        if [ -z "$endpoint" ]; then endpoint=$1
        elif [ -z "$password" ]; then password=$1
        else vantrel_desktop_fail "unexpected argument"; return 2
        fi
        shift ;;
    esac
  done
  [ -z "$port" ] && port=$endpoint
  case $port in ''|*[!0-9]*) vantrel_desktop_fail "no port to serve on ('$port')"; return 2 ;; esac
  [[ $geometry =~ ^[0-9]{3,5}x[0-9]{3,5}$ ]] || { vantrel_desktop_fail "bad geometry '$geometry'"; return 2; }
  if [ -z "$password" ]; then
    vantrel_desktop_fail "no password was passed; refusing to start a desktop that anyone on $(hostname) could open"
    return 2
  fi
  for program in Xtigervnc vncpasswd openbox xterm websockify; do
    command -v "$program" >/dev/null || { vantrel_desktop_fail "$program is not installed on $(hostname)"; return 127; }
  done
  local web=/usr/share/novnc
  [ -f "$web/vnc.html" ] || { vantrel_desktop_fail "noVNC is not installed on $(hostname) ($web)"; return 127; }

  umask 077
  mkdir -p "$HOME/.Vantrel"
  local run
  run=$(mktemp -d "$HOME/.Vantrel/desktop.XXXXXX") || return 1
  printf '%s\n' "$password" | vncpasswd -f > "$run/passwd" || { vantrel_desktop_fail "vncpasswd failed"; return 1; }

  Xtigervnc -displayfd 3 -geometry "$geometry" -depth 24 -rfbport -1 -rfbunixpath "$run/vnc.sock" \
    -rfbunixmode 0600 -SecurityTypes VncAuth -PasswordFile "$run/passwd" -AlwaysShared -nolisten tcp \
    3>"$run/display" </dev/null >"$run/xvnc.log" 2>&1 &
  local xvnc=$! tries=0
  while [ ! -s "$run/display" ] || [ ! -S "$run/vnc.sock" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 $xvnc 2>/dev/null; then
      vantrel_desktop_fail "the VNC server did not start:"; cat "$run/xvnc.log" >&2
      kill $xvnc 2>/dev/null; rm -rf "$run"
      return 1
    fi
    sleep 0.1
  done
  local display
  display=:$(head -1 "$run/display")
  DISPLAY=$display openbox </dev/null >"$run/openbox.log" 2>&1 &
  DISPLAY=$display xterm -geometry 100x30+20+20 -e /bin/bash -l </dev/null >/dev/null 2>&1 &

  # Once websockify (this process, after exec) ends, the X server and the
  # password file go too.
  local main=$$
  ( trap '' HUP
    while kill -0 $main 2>/dev/null; do sleep 5; done
    kill $xvnc 2>/dev/null; sleep 1; kill -9 $xvnc 2>/dev/null; rm -rf "$run" ) </dev/null >/dev/null 2>&1 &

  echo "Desktop $display of $(hostname) served by noVNC on 127.0.0.1:$port"
  exec websockify --web "$web" "127.0.0.1:$port" --unix-target="$run/vnc.sock"
}

vantrel_desktop_main "$@"
