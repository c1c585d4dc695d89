#!/usr/bin/env bash
# Network namespaces for the W5500 model's --net netns:NAME mode, and the peers
# on the other end of the board's cable. Needs root (ip netns).
#
#   tools/netns.sh up NAME          namespace NAME holds the board's end (eth0,
#                                   no address until the board has a lease);
#                                   NAME-peer holds the other end (eth0,
#                                   10.77.0.1/24). Nothing routes further.
#   tools/netns.sh down NAME        stops the peers started here, removes both
#   tools/netns.sh guard NAME       reads standard input to its end, then does
#                                   "down NAME": an owner holding the pipe's
#                                   other end has them removed when it ends,
#                                   however it ends
#   tools/netns.sh dnsmasq NAME [OPTION...]
#                                   dnsmasq on the peer: DHCP 10.77.0.100-150
#                                   with 2-minute leases, DNS without upstream
#                                   (no-resolv), log-dhcp; extra options as
#                                   dnsmasq takes them (host-record=NAME,IP,
#                                   cname=ALIAS,NAME, dhcp-range=..., ...).
#                                   Its log: /run/vexora-netns/NAME/dnsmasq.log
#   tools/netns.sh echo NAME tcp|udp PORT
#                                   a socat echo server on the peer
#   tools/netns.sh peer NAME PROGRAM [ARG...]
#                                   any other peer program, in the background
#   tools/netns.sh exec NAME PROGRAM [ARG...]
#                                   a program on the peer, in the foreground
#   tools/netns.sh stop NAME PROGRAM
#                                   stops the peers of that program name
#
# Peers' process ids are kept in /run/vexora-netns/NAME/pids ("pid program").
set -euo pipefail

peer_ip=10.77.0.1
state_root=/run/vexora-netns

die() {
  echo "netns.sh: $*" >&2
  exit 1
}

[ $# -ge 2 ] || die "usage: netns.sh up|down|guard|dnsmasq|echo|peer|exec|stop NAME ..."
cmd=$1
name=$2
shift 2
case "$name" in
  */* | "" | -*) die "bad namespace name '$name'" ;;
esac
peer="$name-peer"
state="$state_root/$name"

start_peer() { # program args...
  mkdir -p "$state"
  ip netns exec "$peer" "$@" >>"$state/$(basename "$1").out" 2>&1 &
  echo "$! $(basename "$1")" >>"$state/pids"
}

stop_peers() { # [program]
  [ -f "$state/pids" ] || return 0
  local keep=()
  while read -r pid prog; do
    if [ -z "${1:-}" ] || [ "$prog" = "$1" ]; then
      kill "$pid" 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
    else
      keep+=("$pid $prog")
    fi
  done <"$state/pids"
  if [ ${#keep[@]} -gt 0 ]; then printf '%s\n' "${keep[@]}" >"$state/pids"; else rm -f "$state/pids"; fi
}

case "$cmd" in
  up)
    # A pair half made is removed again (only what this call made).
    made=()
    trap 'rc=$?; if [ $rc -ne 0 ]; then for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done; fi' EXIT
    ip netns add "$name"
    made+=("$name")
    ip netns add "$peer"
    made+=("$peer")
    ip -n "$name" link add eth0 type veth peer name eth0 netns "$peer"
    for ns in "$name" "$peer"; do
      ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
      ip -n "$ns" link set lo up
    done
    ip netns exec "$name" sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
    ip netns exec "$peer" sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1
    ip -n "$peer" link set eth0 address 02:76:78:00:00:01
    ip -n "$peer" addr add "$peer_ip/24" dev eth0
    ip -n "$peer" link set eth0 up
    ip -n "$name" link set eth0 up
    mkdir -p "$state"
    ;;
  down)
    stop_peers
    ip netns del "$peer" 2>/dev/null || true
    ip netns del "$name" 2>/dev/null || true
    rm -rf "$state"
    ;;
  guard)
    cat >/dev/null 2>&1 || true
    exec "$0" down "$name"
    ;;
  dnsmasq)
    command -v dnsmasq >/dev/null || die "dnsmasq is not installed (tools/install-deps.sh)"
    mkdir -p "$state"
    : >"$state/dnsmasq.log"
    args=(--keep-in-foreground --conf-file=/dev/null --no-hosts --no-resolv --log-dhcp --log-queries
      --log-facility="$state/dnsmasq.log" --user=root --group=root --interface=eth0 --bind-interfaces
      --except-interface=lo --dhcp-authoritative --dhcp-leasefile="$state/dnsmasq.leases"
      --pid-file="$state/dnsmasq.pid")
    have_range=0
    for o in "$@"; do
      case "$o" in dhcp-range=* | --dhcp-range=*) have_range=1 ;; esac
    done
    [ $have_range = 1 ] || args+=(--dhcp-range=10.77.0.100,10.77.0.150,2m)
    for o in "$@"; do
      case "$o" in --*) args+=("$o") ;; *) args+=("--$o") ;; esac
    done
    start_peer "$(command -v dnsmasq)" "${args[@]}"
    # Ready once it has bound its DHCP and DNS sockets.
    for _ in $(seq 1 100); do
      if ip netns exec "$peer" ss -uln 2>/dev/null | grep -q ':67 '; then exit 0; fi
      sleep 0.05
    done
    die "dnsmasq did not start: $(cat "$state/dnsmasq.out" 2>/dev/null || true)"
    ;;
  echo)
    [ $# -eq 2 ] || die "usage: netns.sh echo NAME tcp|udp PORT"
    command -v socat >/dev/null || die "socat is not installed"
    case "$1" in
      tcp) start_peer "$(command -v socat)" "TCP-LISTEN:$2,reuseaddr,fork" PIPE ;;
      udp) start_peer "$(command -v socat)" "UDP-RECVFROM:$2,reuseaddr,fork" PIPE ;;
      *) die "echo: tcp or udp" ;;
    esac
    for _ in $(seq 1 100); do
      if ip netns exec "$peer" ss -ln 2>/dev/null | grep -q ":$2 "; then exit 0; fi
      sleep 0.05
    done
    die "socat did not start"
    ;;
  peer)
    [ $# -ge 1 ] || die "usage: netns.sh peer NAME PROGRAM [ARG...]"
    prog=$(command -v "$1") || die "no program $1"
    shift
    start_peer "$prog" "$@"
    ;;
  exec)
    [ $# -ge 1 ] || die "usage: netns.sh exec NAME PROGRAM [ARG...]"
    exec ip netns exec "$peer" "$@"
    ;;
  stop)
    [ $# -eq 1 ] || die "usage: netns.sh stop NAME PROGRAM"
    stop_peers "$1"
    ;;
  *) die "unknown command $cmd" ;;
esac
