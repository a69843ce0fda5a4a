#!/usr/bin/env bash
# Client memory per idle tunnelled connection: opens N SOCKS5 CONNECTs
# through the client (client -> vorn-server -> a loopback holder that keeps
# every connection open without sending), sends one request line on each so
# the stream is really open end to end, then compares the client's RSS with
# the figure before. Everything stays on loopback; run it inside
# scripts/in-private-netns. Usage: bench/idle_footprint.sh [build-dir] [N]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
count="${2:-1000}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
ulimit -n 8192

wait_port() {  # file
  for _ in $(seq 200); do
    if port="$(grep -o 'listening on 127.0.0.1:[0-9]*' "$1" | head -1 | cut -d: -f2)" && [ -n "$port" ]; then
      echo "$port"; return 0
    fi
    sleep 0.05
  done
  echo "no listening line in $1" >&2; return 1
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

"$root/scripts/make-test-cert" "$work/certs" localhost >/dev/null
uuid="6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13"
printf 'listen = "127.0.0.1:0"\nusers = ["%s"]\ncertificate_file = "certs/server.pem"\nprivate_key_file = "certs/server.key"\nallow_loopback_targets = true\n' \
  "$uuid" >"$work/server.toml"
"$build/vorn-server" --config "$work/server.toml" >"$work/server.out" 2>/dev/null &
pids+=($!)
server_port="$(wait_port "$work/server.out")"

# Enough streams per pool for every connection.
printf 'mixed_listen = "127.0.0.1:0"\npool_max_size = 8\npool_max_streams_per_conn = 256\n[[upstreams]]\nid = "edge"\nserver = "127.0.0.1:%s"\nsni = "localhost"\nuuid = "%s"\ntrusted_cert_der_path = "%s"\n' \
  "$server_port" "$uuid" "$work/certs/ca.der" >"$work/client.toml"
VORN_CONTROL_SOCKET="$work/ctl.sock" "$build/vorn-client" --config "$work/client.toml" >"$work/client.out" 2>/dev/null &
client_pid=$!
pids+=($client_pid)
proxy_port="$(wait_port "$work/client.out")"
for _ in $(seq 200); do grep -q "warm pool" "$work/client.out" && break; sleep 0.05; done

python3 - "$proxy_port" "$count" "$client_pid" <<'PY'
import os, socket, struct, sys, time
proxy, count, client = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    for line in open(f"/proc/{client}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
holder = socket.socket()
holder.bind(("127.0.0.1", 0))
holder.listen(4096)
port = holder.getsockname()[1]
held = []
# One connection through first, so start-up allocations are not counted.
def open_one():
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        part = s.recv(10 - len(reply))
        assert part, "proxy closed"
        reply += part
    assert reply[1] == 0, f"SOCKS5 reply {reply[1]}"
    s.sendall(b"hello\n")
    return s
def accept_all(n):
    got = []
    holder.settimeout(10)
    for _ in range(n):
        c, _ = holder.accept()
        got.append(c)
    return got
warm = open_one(); held += accept_all(1)
time.sleep(0.5)
before = rss()
apps = []
for i in range(count):
    apps.append(open_one())
    if len(apps) % 100 == 0:
        held += accept_all(100)
held += accept_all(count - (len(held) - 1))
# Let every early-data window and request reach the holder.
deadline = time.time() + 10
for c in held:
    c.settimeout(max(0.1, deadline - time.time()))
    c.recv(64)
time.sleep(1.0)
after = rss()
print(f"client RSS {before} KiB before, {after} KiB with {count} idle tunnelled connections: "
      f"{(after - before) * 1024 / count / 1024:.1f} KiB per connection ({time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores)")
PY
