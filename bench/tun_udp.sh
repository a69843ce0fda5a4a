#!/usr/bin/env bash
# Game UDP through TUN mode, against the same round trip without the client,
# in one run: a program in the "machine" namespace pings an echo host behind
# the gateway (a) before the client starts (the kernel's own path), then,
# with the client capturing, (b) over native UDP, (c) through a tunnel UDP
# association and (d) direct through a host route. Round-trip latency
# (median, p99, lost) at a game's rate (60/s) and in a burst (1000/s);
# one-way packets/s at 1200 bytes and the client's CPU per packet.
#
# Usage: scripts/in-private-netns bench/tun_udp.sh [build] [packets at 60/s] [packets at 1000/s] [one-way seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
slow_count="${2:-10000}"
burst_count="${3:-10000}"
oneway_secs="${4:-5}"
client_bin="$build/vorn-client"
server_bin="$build/vorn-server"
# Always in a network namespace of its own: the routes made here must never
# touch a real machine's table, nor the world of a test running beside it.
if [ "${VORN_TUN_WORLD:-}" != "1" ]; then
  exec env VORN_IN_NETNS= VORN_TUN_WORLD=1 "$root/scripts/in-private-netns" "$0" "$@"
fi
big_mib=1
source "$root/tests/integration/tun_world.sh"
direct_ip=203.0.113.40
ip addr add "$direct_ip/32" dev lo

# Echo hosts: 5000 (association), 3478 (a realtime port: native UDP), 7777
# on the direct address; sinks one port up count what arrives.
cat >"$work/udp_hosts.py" <<'EOF'
import socket, sys, threading
counts = {}
def echo(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((address, port))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)
def sink(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((address, port))
    counts[port] = 0
    while True:
        s.recvfrom(65535)
        counts[port] += 1
def report():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.0.2.1", 9999))
    while True:
        data, peer = s.recvfrom(100)
        s.sendto(str(counts.get(int(data), 0)).encode(), peer)
for a, p in [("203.0.113.10", 5000), ("203.0.113.10", 3478), ("203.0.113.40", 7777)]:
    threading.Thread(target=echo, args=(a, p), daemon=True).start()
    threading.Thread(target=sink, args=(a, p + 1), daemon=True).start()
threading.Thread(target=report, daemon=True).start()
threading.Event().wait()
EOF
python3 "$work/udp_hosts.py" &
pids+=($!)

# ping.py HOST PORT COUNT RATE: round trips of 100-byte datagrams, one
# socket; prints "median_us p99_us lost".
cat >"$work/ping.py" <<'EOF'
import os, socket, sys, time
host, port, count, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((host, port))
s.settimeout(1)
rtts, lost, gap = [], 0, 1.0 / rate
# Until the echo host answers (it may still be starting).
for _ in range(50):
    try:
        s.send(b"warm" * 25)
        s.recv(2048)
        break
    except OSError:
        time.sleep(0.1)
start = time.perf_counter()
for i in range(count):
    payload = i.to_bytes(4, "big") + os.urandom(96)
    t0 = time.perf_counter_ns()
    s.send(payload)
    while True:
        try:
            data = s.recv(2048)
        except socket.timeout:
            lost += 1
            break
        if data == payload:
            rtts.append((time.perf_counter_ns() - t0) / 1000)
            break
    wait = start + (i + 1) * gap - time.perf_counter()
    if wait > 0:
        time.sleep(wait)
rtts.sort()
med = rtts[len(rtts) // 2] if rtts else float("nan")
p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))] if rtts else float("nan")
print("%.0f %.0f %d" % (med, p99, lost))
EOF
# oneway.py HOST PORT SECONDS: 1200-byte datagrams as fast as one socket
# sends them; prints how many were sent.
cat >"$work/oneway.py" <<'EOF'
import socket, sys, time
host, port, secs = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((host, port))
payload, sent, end = b"x" * 1200, 0, time.perf_counter() + secs
while time.perf_counter() < end:
    for _ in range(64):
        try:
            s.send(payload)
            sent += 1
        except OSError:
            time.sleep(0.0005)
print(sent)
EOF
received() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(2); s.sendto(sys.argv[1].encode(),("192.0.2.1",9999)); print(s.recv(100).decode())' "$1"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$client_pid/stat"; }

# (a) Before the client: the kernel's own path.
base_slow="$(in_machine python3 "$work/ping.py" "$direct_ip" 7777 "$slow_count" 60)"
base_burst="$(in_machine python3 "$work/ping.py" "$direct_ip" 7777 "$burst_count" 1000)"
before="$(received 7778)"
base_sent="$(in_machine python3 "$work/oneway.py" "$direct_ip" 7778 "$oneway_secs")"
sleep 1
base_got=$(($(received 7778) - before))

cat >"$work/client.toml" <<EOF
mixed_listen = "127.0.0.1:1080"
default_upstream = "edge"
native_udp_enabled = true
native_udp_max_payload = 1400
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
[[routing.rules]]
match_cidr = ["$direct_ip/32"]
action = { kind = "direct" }
EOF
start_client
wait_line "$work/client.out" "routes applied" "$client_pid" || {
  cat "$work/client.err" >&2
  exit 1
}
hz="$(getconf CLK_TCK)"

row() {
  local label="$1" host="$2" port="$3"
  local slow burst before sent got t0 t1 cpu_us
  slow="$(in_machine python3 "$work/ping.py" "$host" "$port" "$slow_count" 60)"
  burst="$(in_machine python3 "$work/ping.py" "$host" "$port" "$burst_count" 1000)"
  before="$(received $((port + 1)))"
  t0="$(cpu_ticks)"
  sent="$(in_machine python3 "$work/oneway.py" "$host" $((port + 1)) "$oneway_secs")"
  sleep 1
  t1="$(cpu_ticks)"
  got=$(($(received $((port + 1))) - before))
  cpu_us="$(awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$got" 'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }')"
  printf '%-22s %8s %8s %6s   %8s %8s %6s   %9s %9s %8s\n' "$label" $slow $burst \
    "$((got / oneway_secs))" "$((sent / oneway_secs))" "$cpu_us"
}

printf '%-22s %8s %8s %6s   %8s %8s %6s   %9s %9s %8s\n' "" "60/s" "" "" "1000/s" "" "" "one-way" "" "client"
printf '%-22s %8s %8s %6s   %8s %8s %6s   %9s %9s %8s\n' "path" "med us" "p99 us" "lost" "med us" "p99 us" "lost" \
  "recv pk/s" "sent pk/s" "us/pkt"
printf '%-22s %8s %8s %6s   %8s %8s %6s   %9s %9s %8s\n' "kernel, no client" $base_slow $base_burst \
  "$((base_got / oneway_secs))" "$((base_sent / oneway_secs))" "-"
row "native UDP" 203.0.113.10 3478
row "tunnel association" 203.0.113.10 5000
row "direct (host route)" "$direct_ip" 7777
