# Bad links of the sandbox hosts. Sourced after common.sh, never run.
# shellcheck shell=bash

LINK_CHAIN=vsbx-link   # the host's mangle chain that hands packets to the wire

in_netns() { local s=$1; shift; nsenter --net="/run/netns/$(netns_of "$s")" "$@"; }

has_netem() {
  [ -z "${SBX_NO_NETEM:-}" ] || return 1
  in_netns "$1" tc qdisc replace dev lo root netem delay 0ms >/dev/null 2>&1 || return 1
  in_netns "$1" tc qdisc del dev lo root >/dev/null 2>&1 || true
}

# link_clean SHORT: no queue discipline, no wire, no firewall rule left.
link_clean() {
  local s=$1
  tc qdisc del dev "vh-$s" root >/dev/null 2>&1 || true
  in_netns "$s" tc qdisc del dev eth0 root >/dev/null 2>&1 || true
  if in_netns "$s" iptables -t mangle -n -L "$LINK_CHAIN" >/dev/null 2>&1; then
    in_netns "$s" iptables -t mangle -D PREROUTING -i eth0 -j "$LINK_CHAIN" 2>/dev/null || true
    in_netns "$s" iptables -t mangle -D POSTROUTING -o eth0 -j "$LINK_CHAIN" 2>/dev/null || true
    in_netns "$s" iptables -t mangle -F "$LINK_CHAIN"
    in_netns "$s" iptables -t mangle -X "$LINK_CHAIN"
  fi
  stop_pidfile "$SBX_RUN/wire-$s.pid"
}

# link_bad SHORT DELAY_MS RATE_KBIT LOSS: each way; RATE 0 is no limit, LOSS
# a fraction (1 loses everything).
link_bad() {
  local s=$1 delay=$2 rate=$3 loss=$4
  link_clean "$s"
  if has_netem "$s"; then
    local args=(netem delay "${delay}ms")
    [ "$rate" = 0 ] || args+=(rate "${rate}kbit")
    [ "$loss" = 0 ] || args+=(loss "$(awk -v l="$loss" 'BEGIN { printf "%g%%", l * 100 }')")
    tc qdisc replace dev "vh-$s" root "${args[@]}"
    in_netns "$s" tc qdisc replace dev eth0 root "${args[@]}"
    return 0
  fi
  command -v iptables >/dev/null || die "missing package iptables (no netem in this kernel, so the wire needs it)"
  if [ "$rate" != 0 ]; then
    # Both ends of the veth: out of the host, and out of the bridge to it.
    local tbf=(tbf rate "${rate}kbit" burst 32kbit latency 2s)
    tc qdisc replace dev "vh-$s" root "${tbf[@]}"
    in_netns "$s" tc qdisc replace dev eth0 root "${tbf[@]}"
  fi
  local log="$SBX_LOG/wire-$s.log"
  : > "$log"
  (close_inherited_fds; exec setsid nsenter --net="/run/netns/$(netns_of "$s")" \
     "$PY" "$SBX_SRC/lib/wire.py" --delay-in-ms "$((delay * 2))" --loss "$loss") \
     </dev/null >>"$log" 2>&1 &
  echo $! > "$SBX_RUN/wire-$s.pid"
  for _ in $(seq 50); do grep -q '^wire: bound' "$log" && break; sleep 0.05; done
  grep -q '^wire: bound' "$log" || { cat "$log" >&2; stop_pidfile "$SBX_RUN/wire-$s.pid"; die "the wire of $s did not start"; }
  in_netns "$s" iptables -t mangle -N "$LINK_CHAIN"
  in_netns "$s" iptables -t mangle -A "$LINK_CHAIN" -j NFQUEUE --queue-num 0
  in_netns "$s" iptables -t mangle -I PREROUTING -i eth0 -j "$LINK_CHAIN"
  in_netns "$s" iptables -t mangle -I POSTROUTING -o eth0 -j "$LINK_CHAIN"
}

# Every host's link clean (down and up).
links_clean_all() {
  local e s c a y r
  for e in "${SBX_HOSTS[@]}"; do
    IFS='|' read -r s c a y r <<<"$e"
    if [ -e "/run/netns/$(netns_of "$s")" ]; then link_clean "$s"; else stop_pidfile "$SBX_RUN/wire-$s.pid"; fi
  done
}
