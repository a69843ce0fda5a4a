#!/usr/bin/env bash
# TUN mode against the proxy port, one client, one tunnel server, in the
# same run: curl in the "machine" namespace fetches from an origin behind
# the tunnel once through the adapter (no proxy configured) and once
# through the SOCKS5 port. Bulk MB/s, time to first byte, requests/s
# (a new connection per request), and the client's RSS per idle captured
# TCP flow. Early data is off, so both paths wait for the tunnel's answer
# before the first request byte goes out.
#
# Usage: scripts/in-private-netns bench/tun_vs_proxy.sh [build] [MiB] [requests] [idle flows]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
big_mib="${2:-256}"
requests="${3:-200}"
idle_flows="${4:-500}"
client_bin="$build/vorn-client"
server_bin="$build/vorn-server"
# Always in a network namespace of its own: the routes made here must never
# touch a real machine's table, nor the world of a test running beside it.
if [ "${VORN_TUN_WORLD:-}" != "1" ]; then
  exec env VORN_IN_NETNS= VORN_TUN_WORLD=1 "$root/scripts/in-private-netns" "$0" "$@"
fi
source "$root/tests/integration/tun_world.sh"
printf 'x' >"$work/www/tiny.bin"

cat >"$work/client.toml" <<EOF
mixed_listen = "127.0.0.1:1080"
default_upstream = "edge"
zero_rtt_max = 0
pool_min_size = 2
[[upstreams]]
id = "edge"
server = "$server_ip:8443"
sni = "localhost"
uuid = "$uuid"
trusted_cert_der_path = "$work/certs/ca.der"
[dns]
listen = "127.0.0.1:53"
upstream_direct = "192.0.2.1:53"
upstream_proxy = "192.0.2.1:53"
[tun]
enabled = true
interface_name = "vorn-bench"
address = "10.7.0.2/24"
dns_servers = ["127.0.0.1"]
[routing.default_action]
kind = "proxy"
upstream = "edge"
EOF
start_client
wait_line "$work/client.out" "warm pool" "$client_pid" || {
  cat "$work/client.out" "$work/client.err" >&2
  exit 1
}
wait_line "$work/client.out" "routes applied" "$client_pid" || {
  cat "$work/client.err" >&2
  exit 1
}

socks=(--socks5-hostname 127.0.0.1:1080)
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
bulk() { # MB/s of one download, median of three
  for _ in 1 2 3; do
    in_machine curl -sS -o /dev/null -w '%{speed_download}\n' "$@" "http://$origin_ip/big.bin"
  done | median | awk '{printf "%.0f", $1 / 1e6}'
}
first_byte() { # median ms to the first byte over $requests requests
  for _ in $(seq "$requests"); do
    in_machine curl -sS -o /dev/null -w '%{time_starttransfer}\n' "$@" "http://$origin_ip/tiny.bin"
  done | median | awk '{printf "%.2f", $1 * 1000}'
}
rate() { # requests per second, one curl, a new connection for each URL
  local urls=() start end
  for i in $(seq "$requests"); do urls+=(-o /dev/null "http://$origin_ip/tiny.bin?$i"); done
  start=$(date +%s.%N)
  in_machine curl -sS "$@" "${urls[@]}"
  end=$(date +%s.%N)
  awk -v n="$requests" -v s="$start" -v e="$end" 'BEGIN {printf "%.0f", n / (e - s)}'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$client_pid/status"; }

tun_bulk=$(bulk)
proxy_bulk=$(bulk "${socks[@]}")
tun_ttfb=$(first_byte)
proxy_ttfb=$(first_byte "${socks[@]}")
tun_rate=$(rate)
proxy_rate=$(rate "${socks[@]}")

# Idle captured flows: connections held open, nothing sent.
cat >"$work/idle.py" <<EOF
import socket, sys, time
held = [socket.create_connection(("$origin_ip", 80), timeout=30) for _ in range($idle_flows)]
print("open", flush=True)
sys.stdin.read()
EOF
rss_before=$(rss_kib)
coproc IDLE { in_machine python3 "$work/idle.py"; }
read -r _ <&"${IDLE[0]}"
sleep 2
rss_held=$(rss_kib)
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true
per_flow=$(awk -v a="$rss_before" -v b="$rss_held" -v n="$idle_flows" 'BEGIN {printf "%.1f", (b - a) / n}')

printf '\n%-34s %12s %12s %8s\n' "" "TUN" "proxy port" "TUN/proxy"
printf '%-34s %12s %12s %8s\n' "bulk MB/s ($big_mib MiB, median of 3)" "$tun_bulk" "$proxy_bulk" \
  "$(awk -v a="$tun_bulk" -v b="$proxy_bulk" 'BEGIN {printf "%.2f", a / b}')"
printf '%-34s %12s %12s %8s\n' "first byte ms (median of $requests)" "$tun_ttfb" "$proxy_ttfb" \
  "$(awk -v a="$tun_ttfb" -v b="$proxy_ttfb" 'BEGIN {printf "%+.2f ms", a - b}')"
printf '%-34s %12s %12s %8s\n' "requests/s (new connection each)" "$tun_rate" "$proxy_rate" \
  "$(awk -v a="$tun_rate" -v b="$proxy_rate" 'BEGIN {printf "%.2f", a / b}')"
printf '%-34s %12s\n' "RSS KiB per idle captured flow" "$per_flow"
printf '(%d idle flows: RSS %d KiB before, %d KiB held)\n' "$idle_flows" "$rss_before" "$rss_held"
