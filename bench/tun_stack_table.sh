#!/usr/bin/env bash
# The TUN stack's table, every row a ratio measured in this run: one client
# in TUN mode in the namespace world of tests/integration/tun_world.sh, the
# same transfers once through the adapter (a program with no proxy
# settings) and once through the SOCKS5 port (the kernel's TCP to the
# client), to a raw TCP sink/source behind vorn-server:
#   - upload and download, no loss;
#   - upload with 0.5 % and 2 % of the program's packets dropped between it
#     and the client (nftables: on the adapter for TUN, on the SOCKS5 port's
#     loopback hop for the proxy port), with the longest second without
#     progress;
#   - upload with the tunnel's link shaped to 100 Mbit/s (tc tbf);
#   - a SYN flood of forged four-tuples through the adapter: a real fetch
#     beside it, the client's RSS idle, at the flood's peak and after the
#     handshake deadline;
#   - KernelPeer.BulkBothWaysAtOnce on two cores (taskset -c 0,1);
#   - the no-loss rows again through wireguard-go between the machine and
#     the gateway's namespace, the peer a gamer would otherwise run.
# Every transfer stops by itself (a size and a time cap).
#
# Usage: scripts/in-private-netns bench/tun_stack_table.sh [build] [MiB] [flood SYNs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
mib="${2:-256}"
flood="${3:-100000}"
client_bin="$build/vorn-client"
server_bin="$build/vorn-server"
big_mib=1
# Bench-only peers, installed here and never by the tests.
install_peers() {
  local missing=()
  command -v wireguard-go >/dev/null || missing+=(wireguard-go)
  command -v wg >/dev/null || missing+=(wireguard-tools)
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "peers: installing ${missing[*]}" >&2
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2
}
if [ "${VORN_TUN_WORLD:-}" != "1" ]; then
  install_peers || echo "peers: wireguard-go unavailable, its rows are left out" >&2
  exec env VORN_IN_NETNS= VORN_TUN_WORLD=1 "$root/scripts/in-private-netns" "$0" "$@"
fi
source "$root/tests/integration/tun_world.sh"

# The raw sink/source behind the tunnel: "U" then bytes to the end (answered
# with their count), or "D" and an 8-byte size (that many bytes back).
sink_port=9000
cat >"$work/sink.py" <<'EOF'
import socket, struct, sys, threading
block = bytes(1 << 20)
def serve(c):
    with c:
        kind = c.recv(1)
        if kind == b"U":
            n, buf = 0, bytearray(1 << 20)
            while True:
                got = c.recv_into(buf)
                if not got: break
                n += got
            c.sendall(struct.pack("!Q", n))
        elif kind == b"D":
            size = struct.unpack("!Q", c.recv(8, socket.MSG_WAITALL))[0]
            while size > 0:
                size -= c.send(memoryview(block)[: min(size, len(block))])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(64)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
python3 "$work/sink.py" "$origin_ip" "$sink_port" >/dev/null 2>&1 &
pids+=($!)

# One transfer from the machine: prints MB/s, the longest second without
# progress and the bytes moved (short of the size when the cap ended it).
cat >"$work/transfer.py" <<'EOF'
import socket, struct, sys, time
host, port, kind, size, cap = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
socks = sys.argv[6] if len(sys.argv) > 6 else ""
if socks:
    h, p = socks.split(":")
    s = socket.create_connection((h, int(p)), timeout=cap)
    s.sendall(b"\x05\x01\x00"); s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    if s.recv(10)[1] != 0: sys.exit("socks refused")
else:
    s = socket.create_connection((host, port), timeout=cap)
start = last = time.monotonic()
stall, moved, deadline = 0.0, 0, start + cap
s.settimeout(max(1.0, cap / 2))
def tick():
    global last, stall
    now = time.monotonic()
    stall = max(stall, now - last); last = now
    return now < deadline
try:
    if kind == "U":
        s.sendall(b"U"); block = bytes(1 << 16)
        while moved < size and tick():
            moved += s.send(block[: min(len(block), size - moved)])
        s.shutdown(socket.SHUT_WR)
        s.recv(8, socket.MSG_WAITALL)
    else:
        s.sendall(b"D" + struct.pack("!Q", size)); buf = bytearray(1 << 20)
        while moved < size and tick():
            got = s.recv_into(buf)
            if not got: break
            moved += got
except OSError:
    tick()  # a wait that ran out is a stall, and the transfer's end
end = time.monotonic()
print("%.0f %.1f %d" % (moved / (end - start) / 1e6, stall, moved))
EOF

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
wait_line "$work/client.out" "routes applied" "$client_pid" || {
  cat "$work/client.out" "$work/client.err" >&2
  exit 1
}
bytes=$((mib * 1024 * 1024))
transfer() { in_machine python3 "$work/transfer.py" "${sink_ip:-$origin_ip}" "$sink_port" "$@"; }
tun() { transfer "$1" "$bytes" "${2:-60}"; }
proxy() { transfer "$1" "$bytes" "${2:-60}" 127.0.0.1:1080; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
row() { printf '%-40s %10s %10s %8s %s\n' "$@"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$client_pid/status"; }

printf '\n'
row "" "TUN" "proxy" "ratio" "(MB/s; longest stall s)"
read -r tun_down t_stall _ < <(tun D)
read -r proxy_down p_stall _ < <(proxy D)
row "download, no loss ($mib MiB)" "$tun_down" "$proxy_down" "$(ratio "$tun_down" "$proxy_down")" "stall $t_stall / $p_stall"
read -r tun_up t_stall _ < <(tun U)
read -r proxy_up p_stall _ < <(proxy U)
row "upload, no loss ($mib MiB)" "$tun_up" "$proxy_up" "$(ratio "$tun_up" "$proxy_up")" "stall $t_stall / $p_stall"

# Loss between the program and the client, both ways, at the same rate on
# either path's hop.
for per_mille in 5 20; do
  in_machine nft -f - <<EOF
table ip lossy {
  chain out {
    type filter hook output priority 0;
    oifname "vorn-bench" numgen random mod 1000 < $per_mille counter drop
    tcp dport 1080 numgen random mod 1000 < $per_mille counter drop
    tcp sport 1080 numgen random mod 1000 < $per_mille counter drop
  }
  chain in { type filter hook input priority 0; iifname "vorn-bench" numgen random mod 1000 < $per_mille counter drop; }
}
EOF
  read -r t t_stall _ < <(tun U 30)
  read -r p p_stall _ < <(proxy U 30)
  drops=$(in_machine nft list table ip lossy | grep -o 'packets [0-9]*' | awk '{n += $2} END {print n}')
  row "upload, $(awk -v m="$per_mille" 'BEGIN {printf "%.1f", m / 10}') % loss (30 s cap)" "$t" "$p" "$(ratio "$t" "$p")" \
    "stall $t_stall / $p_stall; $drops packets dropped"
  in_machine nft delete table ip lossy
done

# The tunnel's own link at 100 Mbit/s, both directions of the machine's veth.
in_machine tc qdisc add dev veth-m root tbf rate 100mbit burst 64kb latency 50ms
tc qdisc add dev veth-n root tbf rate 100mbit burst 64kb latency 50ms
shaped=$((64 * 1024 * 1024))
read -r t t_stall t_moved < <(transfer U "$shaped" 30)
read -r p p_stall p_moved < <(transfer U "$shaped" 30 127.0.0.1:1080)
row "upload, link at 100 Mbit/s (64 MiB)" "$t" "$p" "$(ratio "$t" "$p")" \
  "stall $t_stall / $p_stall; $((t_moved >> 20)) / $((p_moved >> 20)) MiB moved"
in_machine tc qdisc del dev veth-m root
tc qdisc del dev veth-n root

# The SYN flood: forged sources, each SYN to the origin's HTTP port through
# the adapter, while a real fetch is made beside it.
cat >"$work/flood.py" <<'EOF'
import socket, struct, sys
dst, n = sys.argv[1], int(sys.argv[2])
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
d = socket.inet_aton(dst)
for i in range(n):
    src = socket.inet_aton("10.7.%d.%d" % (1 + (i >> 16) % 200, 2 + (i >> 8) % 250))
    sport = 1024 + i % 60000
    tcp = struct.pack("!HHIIBBHHH", sport, 80, i * 7919 & 0xFFFFFFFF, 0, 5 << 4, 0x02, 65535, 0, 0)
    tcp = tcp[:16] + struct.pack("!H", csum(src + d + struct.pack("!BBH", 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, i & 0xFFFF, 0, 64, 6, 0, src, d)
    raw.sendto(ip + tcp, (dst, 0))
EOF
rss_idle=$(rss_kib)
in_machine python3 "$work/flood.py" "$origin_ip" "$flood" &
flooder=$!
sleep 0.3
fetch_s=$(in_machine curl -sS -o /dev/null --max-time 30 -w '%{time_total}' "http://$origin_ip/big.bin" || echo failed)
wait "$flooder"
rss_peak=$(rss_kib)
sleep 12
rss_after=$(rss_kib)
row "SYN flood, $flood four-tuples" "" "" "" "fetch beside it ${fetch_s} s; RSS KiB idle $rss_idle, after the flood $rss_peak, 12 s later $rss_after"

bulk=$(
  cd "$build" && /usr/bin/time -f %e taskset -c 0,1 env VORN_IN_NETNS=1 tests/unit/tun/tun_kernel_peer_test \
    --gtest_filter=KernelPeer.BulkBothWaysAtOnce 2>&1 >/dev/null | tail -1
)
row "KernelPeer.BulkBothWaysAtOnce, 2 cores" "" "" "" "$bulk s"

# wireguard-go: the machine (10.99.0.2) and the gateway's namespace
# (10.99.0.1) over the veth, the sink on the gateway's end; its traffic
# leaves the machine beside the client's routes (the /24 is more specific).
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  key_g=$(wg genkey) key_m=$(wg genkey)
  WG_PROCESS_FOREGROUND=1 wireguard-go wgg >/dev/null 2>&1 &
  pids+=($!)
  # nsenter itself, not a subshell around in_machine: its pid is
  # wireguard-go's, so the cleanup stops it.
  nsenter --net="/proc/$holder/ns/net" env WG_PROCESS_FOREGROUND=1 wireguard-go wgm >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do ip link show wgg >/dev/null 2>&1 && in_machine ip link show wgm >/dev/null 2>&1 && break; sleep 0.1; done
  wg set wgg private-key <(echo "$key_g") listen-port 51820 peer "$(echo "$key_m" | wg pubkey)" allowed-ips 10.99.0.2/32
  in_machine wg set wgm private-key <(echo "$key_m") \
    peer "$(echo "$key_g" | wg pubkey)" endpoint 192.0.2.1:51820 allowed-ips 10.99.0.1/32
  ip addr add 10.99.0.1/24 dev wgg && ip link set wgg mtu 1420 up
  in_machine ip addr add 10.99.0.2/24 dev wgm && in_machine ip link set wgm mtu 1420 up
  python3 "$work/sink.py" 10.99.0.1 "$sink_port" >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  # Through wgm or not at all: elsewhere it would ride the client's adapter.
  in_machine ip route get 10.99.0.1 | grep -q "dev wgm" || {
    echo "wireguard-go did not come up; its rows are left out" >&2
    exit 0
  }
  read -r wg_down _ < <(sink_ip=10.99.0.1 tun D)
  read -r wg_up _ < <(sink_ip=10.99.0.1 tun U)
  row "" "TUN" "wg-go" "ratio"
  row "download, no loss ($mib MiB)" "$tun_down" "$wg_down" "$(ratio "$tun_down" "$wg_down")"
  row "upload, no loss ($mib MiB)" "$tun_up" "$wg_up" "$(ratio "$tun_up" "$wg_up")"
fi
