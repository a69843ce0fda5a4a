#!/usr/bin/env bash
# curl through the client's SOCKS5 port (client -> vorn-server -> loopback
# origin) next to the same request made directly, both in this run: bulk
# MB/s for one large body, and time to first byte of a 1-byte body over
# sequential new connections (median and p99). Everything stays on loopback;
# run it inside scripts/in-private-netns to be sure.
# Usage: bench/proxy_vs_direct.sh [build-dir] [bulk-MiB] [small-requests]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
mib="${2:-1024}"
small="${3:-200}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# The first number after "listening on 127.0.0.1:" in a process's output.
wait_port() {  # file
  for _ in $(seq 200); do
    if port="$(grep -o 'listening on 127.0.0.1:[0-9]*' "$1" | head -1 | cut -d: -f2)" && [ -n "$port" ]; then
      echo "$port"; return 0
    fi
    sleep 0.05
  done
  echo "no listening line in $1" >&2; return 1
}

"$root/scripts/make-test-cert" "$work/certs" localhost >/dev/null
uuid="6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13"
printf 'listen = "127.0.0.1:0"\nusers = ["%s"]\ncertificate_file = "certs/server.pem"\nprivate_key_file = "certs/server.key"\nallow_loopback_targets = true\n' \
  "$uuid" >"$work/server.toml"
"$build/vorn-server" --config "$work/server.toml" >"$work/server.out" 2>/dev/null &
pids+=($!)
server_port="$(wait_port "$work/server.out")"

printf 'mixed_listen = "127.0.0.1:0"\n[[upstreams]]\nid = "edge"\nserver = "127.0.0.1:%s"\nsni = "localhost"\nuuid = "%s"\ntrusted_cert_der_path = "%s"\n' \
  "$server_port" "$uuid" "$work/certs/ca.der" >"$work/client.toml"
VORN_CONTROL_SOCKET="$work/ctl.sock" "$build/vorn-client" --config "$work/client.toml" >"$work/client.out" 2>/dev/null &
pids+=($!)
proxy_port="$(wait_port "$work/client.out")"
for _ in $(seq 200); do grep -q "warm pool" "$work/client.out" && break; sleep 0.05; done

mkdir -p "$work/www"
truncate -s "${mib}M" "$work/www/big"
printf x >"$work/www/one"
(cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 0 >"$work/origin.out" 2>&1) &
pids+=($!)
for _ in $(seq 200); do grep -q "port" "$work/origin.out" && break; sleep 0.05; done
origin_port="$(grep -o 'port [0-9]*' "$work/origin.out" | head -1 | cut -d' ' -f2)"
base="http://127.0.0.1:$origin_port"

bulk() {  # curl-args...: MB/s
  curl -s -o /dev/null -w '%{speed_download}' "$@" "$base/big" | awk '{printf "%.1f", $1 / 1e6}'
}
ttfb() {  # curl-args...: "median p99" in ms
  for _ in $(seq "$small"); do curl -s -o /dev/null -w '%{time_starttransfer}\n' "$@" "$base/one"; done |
    sort -n | awk '{v[NR] = $1 * 1000} END {m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.99 + 0.999)]; printf "%.2f %.2f", m, p}'
}

direct_bulk="$(bulk)"
tunnel_bulk="$(bulk --socks5 "127.0.0.1:$proxy_port")"
read -r direct_med direct_p99 <<<"$(ttfb)"
read -r tunnel_med tunnel_p99 <<<"$(ttfb --socks5 "127.0.0.1:$proxy_port")"

echo "bulk ${mib} MiB, first byte over ${small} sequential requests ($(date -u +%F), $(nproc) cores)"
printf '%-28s %12s %14s %14s\n' "" "bulk MB/s" "TTFB median" "TTFB p99"
printf '%-28s %12s %12s ms %12s ms\n' "direct" "$direct_bulk" "$direct_med" "$direct_p99"
printf '%-28s %12s %12s ms %12s ms\n' "SOCKS5 -> vorn-server" "$tunnel_bulk" "$tunnel_med" "$tunnel_p99"
awk -v d="$direct_bulk" -v t="$tunnel_bulk" -v dm="$direct_med" -v tm="$tunnel_med" \
  'BEGIN {printf "tunnel/direct bulk ratio %.2f, added first-byte time %.2f ms\n", t / d, tm - dm}'
