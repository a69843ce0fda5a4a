# Sourced by bench/peers/run --sharing, after its set-up (origin, peer_talk,
# ssh keys, start_peer): flows that share one tunnel connection, and load,
# each workload on the tunnel and on ssh -D in turn, round by round, every
# peer started afresh. Prints one table with the ratio to ssh -D, then the
# targets. Every wait is bounded.

paused_bound=20  # seconds flow B may wait for its echo
held_bound=30    # seconds the held CONNECTs may wait for their answers
held_in_flight=10
slow_mb_s=100    # the slow reader beside the ping-pong
shipped_max="$(shipped_key pool_max_size 4)"
shipped_streams="$(shipped_key pool_max_streams_per_conn 8)"

"$root/bench/peers/sharing_probe.py" echo >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for "$work/echo.out" "listening on"
echo_target="127.0.0.1:$(port_in "$work/echo.out")"

# The load client and the origin get cores of their own, away from the
# proxies' 0-5, when the machine has them.
cores="$(nproc)"
if [ "$cores" -ge 9 ]; then
  load_cores="6-$((cores - 2))" load_procs=$((cores - 7 > 8 ? 8 : cores - 7))
  taskset -a -pc "$((cores - 1))" "$origin_pid" >/dev/null
  load_pin=(taskset -c "$load_cores")
  placement="load client on cores $load_cores ($load_procs processes), origin on core $((cores - 1))"
else
  load_procs=2 load_pin=()
  placement="load client and origin not pinned (only $cores cores)"
fi
core_sets=("0,1")
[ "$cores" -ge 6 ] && core_sets+=("0-5")

field() {  # line key: the value of key= in the line
  tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"
}
established() {  # port: ESTABLISHED TCP connections to it
  ss -Htn state established "( dport = :$1 )" | grep -c . || true
}

# Flow A stops reading a large download; flow B on the same connection sends
# 5 bytes to the echo target: B's answer time (its CONNECT included).
measure_paused() {
  local line conns
  line="$(timeout $((paused_bound + 30)) "$root/bench/peers/sharing_probe.py" paused "$proxy" "$origin" \
    "$echo_target" --max-secs "$paused_bound" 2>&1 || true)"
  conns="$(established "$tunnel_port")"
  case "$(field "$line" answer_ms)" in
    "" | failed) echo "round $round $peer: paused download: $line" >>"$notes"; return 0 ;;
  esac
  record paused_answer_ms "$(field "$line" answer_ms)"
  record paused_connect_ms "$(field "$line" connect_ms)"
  [ "$conns" = 1 ] || echo "round $round $peer: paused download: $conns connections to the far end, not one" >>"$notes"
}

# 32-byte ping-pong alone, then beside a download on the same connection:
# one read as fast as it goes, one read at $slow_mb_s MB/s (the path's
# buffers full, as behind a reader that writes to disk).
measure_beside() {
  local line key dl="$work/download.out" dl_pid conns kind rate
  line="$("$build/bench/peer_load" --mode pingpong --target "$talk" --socks "$proxy" --requests "$pingpong" \
    --max-secs 60 || true)"
  case "$line" in *" failed=0 "*) ;; *) echo "round $round $peer: ping-pong alone: $line" >>"$notes" ;; esac
  for key in p50_us p99_us; do record "pp_alone_$key" "$(field "$line" "$key")"; done
  for kind in beside slow; do
    rate=0
    [ "$kind" = slow ] && rate="$slow_mb_s"
    "$root/bench/peers/sharing_probe.py" download "$proxy" "$origin" --mb-s "$rate" --max-secs 120 >"$dl" 2>&1 &
    dl_pid=$!
    pids+=("$dl_pid")
    sleep 0.5  # the download under way first
    line="$("$build/bench/peer_load" --mode pingpong --target "$talk" --socks "$proxy" --requests "$pingpong" \
      --max-secs 60 || true)"
    conns="$(established "$tunnel_port")"
    stop "$dl_pid"
    case "$line" in *" failed=0 "*) ;; *) echo "round $round $peer: ping-pong $kind: $line" >>"$notes" ;; esac
    for key in p50_us p99_us; do record "pp_${kind}_$key" "$(field "$line" "$key")"; done
    if grep -q '^bytes=' "$dl"; then
      record "download_${kind}_mb_s" "$(field "$(cat "$dl")" mb_s)"
    else
      echo "round $round $peer: download beside the ping-pong ($kind): $(tr '\n' ' ' <"$dl")" >>"$notes"
    fi
    [ "$conns" = 1 ] || echo "round $round $peer: ping-pong $kind: $conns connections to the far end, not one" >>"$notes"
  done
}

# $held SOCKS5 CONNECTs held open: time until all are answered, and the
# connections to the far end while they wait. Opened all at once, or
# ("paced") with at most $held_in_flight waiting for an answer at a time, as
# a browser opens them: then a pool that has dialled its limit shows what
# the next flow meets.
measure_held() {  # "" or paced
  local line key="held${1:+_$1}" pace=()
  [ "$1" = paced ] && pace=(--in-flight "$held_in_flight")
  line="$(timeout $((held_bound + 30)) "$root/bench/peers/sharing_probe.py" held "$proxy" "$origin" "$held" \
    "${pace[@]}" --max-secs "$held_bound" --count-port "$tunnel_port" 2>&1 || true)"
  if [ -z "$(field "$line" answered)" ]; then
    echo "round $round $peer: held CONNECTs${1:+ ($1)}: $line" >>"$notes"
    return 0
  fi
  record "${key}_all_ms" "$(field "$line" all_ms)"
  [ "$(field "$line" all_ms)" = refused ] && echo "round $round $peer: held CONNECTs${1:+ ($1)}: $line" >>"$notes"
  record "${key}_unanswered" "$(field "$line" unanswered)"
  record "${key}_refused" "$(field "$line" refused)"
  record "${key}_peak_conns" "$(field "$line" peak_conns)"
  [ "$peer" = shipped ] && record "${key}_pool_max" "$shipped_max"
  sleep 0.5
}

# Request rate from socks_rate.py, a new SOCKS5 connection per request.
measure_rate() {  # label of the core set
  local line via=()
  [ -n "$proxy" ] && via=(--socks "$proxy")
  line="$("${load_pin[@]}" "$root/bench/peers/socks_rate.py" --target "$origin" "${via[@]}" --requests "$requests" \
    --parallel "$in_flight" --procs "$load_procs" --max-secs 120 || true)"
  case "$line" in *" failed=0 "*) ;; *) echo "round $round $peer ($1): load: $line" >>"$notes" ;; esac
  local key
  for key in rps p50_ms p99_ms; do record "rate_${key}_$1" "$(field "$line" "$key")"; done
}

start_or_retry() {  # peer
  if ! start_peer "$1"; then
    echo "round $round $1: start failed once, restarted" >>"$notes"
    stop_peer
    start_peer "$1" || { echo "peers: $1 would not start twice" >&2; exit 1; }
  fi
}
run_workload() {  # function peer...: each peer started afresh for it
  local what="$1" p
  shift
  for p in "$@"; do
    peer="$p"
    echo "peers: round $round, $what, $peer${pin[*]:+ (${pin[*]})}" >&2
    start_or_retry "$peer"
    "$what" "${label:-}"
    stop_peer
  done
}

started="$(date -u '+%F %H:%M UTC')"
echo "peers: $rounds round(s) of the sharing workloads, ssh -D and the tunnel; this takes a few minutes" >&2
rate_peers=(direct ssh standard-0rtt)
[ -n "$base_build" ] && rate_peers+=(base)
for round in $(seq "$rounds"); do
  if [ "$rate_only" = 0 ]; then
    label=""
    run_workload measure_paused ssh one
    run_workload measure_beside ssh one
    run_workload measure_held ssh shipped
    label=paced
    run_workload measure_held ssh shipped
  fi
  for set in "${core_sets[@]}"; do
    pin=(taskset -c "$set")
    label="$(($(tr ',-' '\n\n' <<<"$set" | tail -1) - $(tr ',-' '\n\n' <<<"$set" | head -1) + 1))c"
    run_workload measure_rate "${rate_peers[@]}"
    pin=()
  done
done

{
  echo "Flows sharing a connection, and load, $started, $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))," \
    "Linux $(uname -r), load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$rounds round(s), interleaved, every peer started afresh per workload; peers: $ssh_version (ssh -D, aes128-gcm@openssh.com)"
  [ "$rate_only" = 1 ] || echo "paused download: flow A reads 64 KiB of a ${bulk_mib} MiB body and stops; 1 s later flow B sends 5 bytes to an echo target" \
    "(bound ${paused_bound} s); tunnel: pool_min_size = pool_max_size = 1, zero_rtt_max = 0, so A and B share one connection"
  [ "$rate_only" = 1 ] || echo "ping-pong: $pingpong rounds of 32 bytes (peer_load), alone and beside a download on the same connection (same tunnel config)," \
    "read as fast as it goes and read at $slow_mb_s MB/s"
  [ "$rate_only" = 1 ] || echo "held: $held SOCKS5 CONNECTs at once (bound ${held_bound} s) with deploy/vorn-client.toml" \
    "(pool_max_size = $shipped_max, pool_max_streams_per_conn = $shipped_streams; loopback out of its direct rule);" \
    "connections: most ESTABLISHED to the far end's port seen while waiting (ss); paced: $held_in_flight at a time"
  echo "rate: socks_rate.py (Python asyncio, new SOCKS5 connection per request), $requests requests, $in_flight in flight;" \
    "proxy processes under taskset -c ${core_sets[*]}; $placement (the direct row: the load client's own ceiling);" \
    "tunnel: pool_max_size = 8, pool_max_streams_per_conn = 256, zero_rtt_max = 0${base_build:+; base: the tunnel built in $base_build}"
  echo
  python3 "$root/bench/peers/summarise.py" --sharing "$results"
  if [ -s "$notes" ]; then echo; echo "Notes:"; cat "$notes"; fi
}
