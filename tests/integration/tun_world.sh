# The world TUN mode is tried in, sourced by the end-to-end test and the
# bench (which set client_bin, server_bin and root first): a "machine"
# network namespace, held by a sleeping process, with a veth link to this
# namespace, which plays the physical gateway (192.0.2.1) and hosts the
# tunnel server and the HTTP origins on addresses of its own. Nothing here
# leaves the two namespaces. Exits 77 where namespaces or tun devices
# cannot be made.

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
skip() {
  echo "skipped: $*"
  exit 77
}

[ -c /dev/net/tun ] && [ -r /dev/net/tun ] && [ -w /dev/net/tun ] || skip "/dev/net/tun is not usable here"

# The machine: a namespace held open by a sleeping process.
unshare --net sleep 3600 &
holder=$!
pids+=("$holder")
for _ in $(seq 50); do
  [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.02
done
in_machine() { nsenter --net="/proc/$holder/ns/net" "$@"; }
ip link add veth-n type veth peer name veth-m 2>/dev/null || skip "no veth links here"
ip link set veth-m netns "$holder"
ip addr add 192.0.2.1/24 dev veth-n
ip link set veth-n up
# The far side's hosts: the tunnel server and the origins.
server_ip=198.51.100.5
origin_ip=203.0.113.10
blocked_ip=203.0.113.20
for a in "$server_ip" "$origin_ip" "$blocked_ip"; do ip addr add "$a/32" dev lo; done
in_machine ip link set lo up
in_machine ip addr add 192.0.2.10/24 dev veth-m
in_machine ip link set veth-m up
in_machine ip route add default via 192.0.2.1

# Waits until `file` has a line matching `pattern`, or the process ends.
wait_line() {
  local file="$1" pattern="$2" pid="$3"
  for _ in $(seq 300); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_gone() {
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Origins: one HTTP server on two addresses, over a big body ($big_mib MiB,
# 64 by default) and a small one.
mkdir -p "$work/www"
head -c $((${big_mib:-64} * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
head -c 70001 /dev/urandom >"$work/www/odd.bin"
for a in "$origin_ip" "$blocked_ip"; do
  python3 - "$a" "$work/www" >/dev/null 2>&1 <<'EOF' &
import functools, http.server, sys
# A backlog deep enough for hundreds of connections at once (the module's
# default is 5, after which the kernel drops SYNs).
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 4096
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
Server((sys.argv[1], 80), handler).serve_forever()
EOF
  pids+=($!)
done

# The tunnel server resolves names through the system: a hosts file of its
# own, in a mount namespace of its own.
"$root/scripts/make-test-cert" "$work/certs" localhost >/dev/null
printf '127.0.0.1 localhost\n%s origin.test python.test\n' "$origin_ip" >"$work/hosts"
uuid="6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13"
cat >"$work/server.toml" <<EOF
listen = "$server_ip:8443"
users = ["$uuid"]
mode = "standard"
certificate_file = "$work/certs/server.pem"
private_key_file = "$work/certs/server.key"
# The targets live in this world's namespaces, on private addresses.
allow_private_targets = true
allow_loopback_targets = true
EOF
server_pid=""
start_server() {
  unshare --mount sh -c "mount --bind '$work/hosts' /etc/hosts && exec '$server_bin' --config '$work/server.toml'" \
    >"$work/server.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_line "$work/server.out" "listening on" "$server_pid" || {
    cat "$work/server.out" >&2
    echo "vorn-server did not start" >&2
    exit 1
  }
}
start_server

# nsenter and env exec the client: $! is the client itself. The
# configuration is "$work/client.toml".
client_pid=""
start_client() {
  nsenter --net="/proc/$holder/ns/net" env VORN_CONTROL_SOCKET="$work/ctl.sock" "$client_bin" --config "$work/client.toml" \
    >"$work/client.out" 2>"$work/client.err" &
  client_pid=$!
  pids+=("$client_pid")
}
