#!/usr/bin/env bash
# Game UDP through TUN mode, against the same round trip without the client,
# in one run: a program in the "machine" namespace pings an echo host behind
# the gateway (a) before the client starts (the kernel's own path), then,
# with the client capturing, (b) over native UDP, (c) through a tunnel UDP
# association and (d) direct through a host route. Round-trip latency
# (median, p99, lost) at a game's rate (60/s) and in a burst (1000/s);
# one-way packets/s at 1200 bytes and the client's CPU per packet. Then, in
# the same world: native UDP under 1, 5 and 10 % random loss on the tunnel
# link (nftables), with and without native_udp_duplicate; and, with the
# client stopped, the same round trips through OpenVPN (userspace, UDP,
# AES-256-GCM) and wireguard-go between the machine and the gateway.
# Everything runs on the CPUs of VORN_BENCH_CPUS (default 0,1).
#
# Peers (installed by nobody here; their rows are left out without them):
#   apt-get install -y openvpn wireguard-go wireguard-tools
#
# Usage: scripts/in-private-netns bench/tun_udp.sh [build] [packets at 60/s] [packets at 1000/s] [one-way seconds] [packets per loss row]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
slow_count="${2:-10000}"
burst_count="${3:-10000}"
oneway_secs="${4:-5}"
loss_count="${5:-3000}"
cpus="${VORN_BENCH_CPUS:-0,1}"
client_bin="$build/vorn-client"
server_bin="$build/vorn-server"
# Always in a network namespace of its own: the routes made here must never
# touch a real machine's table, nor the world of a test running beside it.
if [ "${VORN_TUN_WORLD:-}" != "1" ]; then
  exec taskset -c "$cpus" env VORN_IN_NETNS= VORN_TUN_WORLD=1 "$root/scripts/in-private-netns" "$0" "$@"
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

write_client_config() {
  cat >"$work/client.toml" <<EOF
mixed_listen = "127.0.0.1:1080"
default_upstream = "edge"
native_udp_enabled = true
native_udp_max_payload = 1400
native_udp_duplicate = $1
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
}
write_client_config false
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
  echo "$label|$slow|$burst" >>"$work/latency"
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
sed -i '/^direct/d' "$work/latency"

row_latency() {
  local label="$1" host="$2" port="$3" slow burst
  slow="$(in_machine python3 "$work/ping.py" "$host" "$port" "$slow_count" 60)"
  burst="$(in_machine python3 "$work/ping.py" "$host" "$port" "$burst_count" 1000)"
  printf '%-22s %8s %8s %6s   %8s %8s %6s   %9s %9s %8s\n' "$label" $slow $burst - - -
  echo "$label|$slow|$burst" >>"$work/latency"
}

# Loss on the tunnel link: nftables drops N % of native UDP each way on
# the server's side; a game's numbered datagrams at 200/s.
game="$root/tests/integration/udp_game.py"
python3 "$game" echo 203.0.113.10 3480 &
pids+=($!)
loss_rows=()
run_id=1
loss_row() {
  local copies="$1" n="$2" figures
  nft delete table ip lossy 2>/dev/null || true
  if [ "$n" -gt 0 ]; then
    nft -f - <<NFT
table ip lossy {
  chain up { type filter hook input priority 0; udp dport 8443 numgen random mod 100 < $n drop; }
  chain down { type filter hook output priority 0; udp sport 8443 numgen random mod 100 < $n drop; }
}
NFT
  fi
  run_id=$((run_id + 1))
  figures="$(in_machine python3 "$game" play 203.0.113.10 3480 "$loss_count" 200 "$run_id")"
  nft delete table ip lossy 2>/dev/null || true
  loss_rows+=("$copies|$n|$figures")
}
if command -v nft >/dev/null; then
  for n in 0 1 5 10; do loss_row off "$n"; done
  kill -TERM "$client_pid"
  wait_gone "$client_pid" || true
  write_client_config true
  start_client
  wait_line "$work/client.out" "routes applied" "$client_pid" || exit 1
  for n in 0 1 5 10; do loss_row on "$n"; done
fi
kill -TERM "$client_pid"
wait_gone "$client_pid" || true

# The peers, with the client stopped: the machine (x.x.x.2) and the
# gateway's namespace (x.x.x.1) over the veth, an echo host on the
# gateway's end of each tunnel.
cat >"$work/echo.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
if command -v openvpn >/dev/null; then
  for side in g m; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=bench-$side" \
      -keyout "$work/ovpn-$side.key" -out "$work/ovpn-$side.pem" 2>/dev/null
  done
  fp() { openssl x509 -in "$1" -noout -fingerprint -sha256 | cut -d= -f2; }
  # Userspace (no data channel offload), UDP, the default AES-256-GCM.
  common=(--dev-type tun --proto udp --disable-dco --tls-version-min 1.3 --data-ciphers AES-256-GCM --verb 3)
  openvpn "${common[@]}" --dev ovg --local 192.0.2.1 --lport 1194 --ifconfig 10.98.0.1 10.98.0.2 --tls-server \
    --dh none --cert "$work/ovpn-g.pem" --key "$work/ovpn-g.key" --peer-fingerprint "$(fp "$work/ovpn-m.pem")" \
    >"$work/ovpn-g.log" 2>&1 &
  pids+=($!)
  in_machine openvpn "${common[@]}" --dev ovm --nobind --remote 192.0.2.1 1194 --ifconfig 10.98.0.2 10.98.0.1 \
    --tls-client --cert "$work/ovpn-m.pem" --key "$work/ovpn-m.key" --peer-fingerprint "$(fp "$work/ovpn-g.pem")" \
    >"$work/ovpn-m.log" 2>&1 &
  pids+=($!)
  python3 "$work/echo.py" 10.98.0.1 7000 &
  pids+=($!)
  if wait_line "$work/ovpn-m.log" "Initialization Sequence Completed" "${pids[-2]}" &&
    in_machine ip route get 10.98.0.1 | grep -q "dev ovm"; then
    row_latency "OpenVPN" 10.98.0.1 7000
  else
    echo "OpenVPN did not come up; its rows are left out" >&2
    tail -5 "$work/ovpn-m.log" >&2
  fi
fi
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  # Names of this run's own: their control sockets share /var/run/wireguard
  # with every other namespace of the machine.
  wgg="vwg$$g" wgm="vwg$$m"
  key_g=$(wg genkey) key_m=$(wg genkey)
  WG_PROCESS_FOREGROUND=1 wireguard-go "$wgg" >/dev/null 2>&1 &
  pids+=($!)
  in_machine env WG_PROCESS_FOREGROUND=1 wireguard-go "$wgm" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do ip link show "$wgg" >/dev/null 2>&1 && in_machine ip link show "$wgm" >/dev/null 2>&1 && break; sleep 0.1; done
  wg set "$wgg" private-key <(echo "$key_g") listen-port 51820 peer "$(echo "$key_m" | wg pubkey)" allowed-ips 10.99.0.2/32
  in_machine wg set "$wgm" private-key <(echo "$key_m") \
    peer "$(echo "$key_g" | wg pubkey)" endpoint 192.0.2.1:51820 allowed-ips 10.99.0.1/32
  ip addr add 10.99.0.1/24 dev "$wgg" && ip link set "$wgg" mtu 1420 up
  in_machine ip addr add 10.99.0.2/24 dev "$wgm" && in_machine ip link set "$wgm" mtu 1420 up
  python3 "$work/echo.py" 10.99.0.1 7000 &
  pids+=($!)
  sleep 0.5
  if in_machine ip route get 10.99.0.1 | grep -q "dev $wgm"; then
    row_latency "wireguard-go" 10.99.0.1 7000
  else
    echo "wireguard-go did not come up; its rows are left out" >&2
  fi
fi

# Added over the kernel's own round trip, the same run.
echo
printf '%-22s %12s %12s   %12s %12s\n' "added over the kernel" "60/s med" "60/s p99" "1000/s med" "1000/s p99"
read -r kms kps _ kmb kpb _ <<<"$base_slow $base_burst"
while IFS='|' read -r label slow burst; do
  read -r ms ps _ <<<"$slow"
  read -r mb pb _ <<<"$burst"
  printf '%-22s %12s %12s   %12s %12s\n' "$label" "+$((ms - kms))" "+$((ps - kps))" "+$((mb - kmb))" "+$((pb - kpb))"
done <"$work/latency"

if [ ${#loss_rows[@]} -gt 0 ]; then
  echo
  printf 'native UDP under loss on the tunnel link (each way), %s numbered datagrams at 200/s\n' "$loss_count"
  printf '%-8s %6s   %10s %8s %8s %10s\n' "copies" "loss" "delivered" "med us" "p99 us" "repeats"
  for r in "${loss_rows[@]}"; do
    IFS='|' read -r copies n figures <<<"$r"
    read -r pct med p99 dups <<<"$figures"
    printf '%-8s %5s%%   %9s%% %8s %8s %10s\n' "$copies" "$n" "$pct" "$med" "$p99" "$dups"
  done
fi
