#!/usr/bin/env python3
"""Turns the raw lines of bench/peers/run ("round peer figure value") into one
table: per figure and peer the median over the rounds with min-max, and the
median as a ratio to the direct row, to the plain SOCKS5 hop row and to the
ssh -D row. With --sharing (bench/peers/run --sharing): the ssh -D ratio
only, then each target with its verdict. A value "timeout" or "refused" (a
wait that ran out) counts as infinite and prints as "timeout"."""
import math
import statistics
import sys

PEERS = [
    ("direct", "direct (no proxy)"),
    ("microsocks", "microsocks (plain SOCKS5)"),
    ("hop", "SOCKS5 hop, route direct"),
    ("ssh", "ssh -D (OpenSSH, AES-128-GCM)"),
    ("standard", "tunnel, standard"),
    ("reality", "tunnel, reality"),
    ("standard-0rtt", "tunnel, standard, zero_rtt_max=0"),
]
FIGURES = [
    ("bulk_mb_s", "bulk MB/s"),
    ("ttfb_median_ms", "first byte median ms"),
    ("ttfb_p99_ms", "first byte p99 ms"),
    ("ttfb_added_ms", "first byte added ms"),
    ("eager_ttfb_ms", "first byte, eager ms"),
    ("waiting_ttfb_ms", "first byte, waiting ms"),
    ("load_rps", "requests/s"),
    ("load_p50_ms", "load latency p50 ms"),
    ("load_p99_ms", "load latency p99 ms"),
    ("talk_first_p50_ms", "greeting first byte ms"),
    ("talk_first_p99_ms", "greeting first byte p99 ms"),
    ("talk_greeting_p50_ms", "greeting complete ms"),
    ("talk_greeting_p99_ms", "greeting complete p99 ms"),
    ("talk_reply_p50_us", "answer after greeting us"),
    ("talk_reply_p99_us", "answer after greet. p99 us"),
    ("pingpong_p50_us", "ping-pong median us"),
    ("pingpong_p99_us", "ping-pong p99 us"),
    ("pingpong_split_p50_us", "ping-pong 2 writes us"),
    ("pingpong_split_p99_us", "ping-pong 2 writes p99 us"),
    ("cpu_client_s_per_gib", "CPU s/GiB, client"),
    ("cpu_server_s_per_gib", "CPU s/GiB, server"),
    ("cpu_both_s_per_gib", "CPU s/GiB, both ends"),
    ("idle_rss_kib_per_conn", "RSS KiB/idle conn"),
]
# Against direct these say nothing: it has no proxy process and adds nothing.
NO_DIRECT_RATIO = {"ttfb_added_ms", "cpu_client_s_per_gib", "cpu_server_s_per_gib", "cpu_both_s_per_gib",
                   "idle_rss_kib_per_conn"}


def number(v):
    if math.isinf(v):
        return "timeout"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio(value, ref):
    if value is None or ref is None or ref == 0 or math.isinf(value) or math.isinf(ref):
        return "—"
    return f"{value / ref:.2f}"


SHARING_PEERS = [
    ("direct", "direct (no proxy)"),
    ("ssh", "ssh -D (OpenSSH, AES-128-GCM)"),
    ("one", "tunnel, pool_max_size = 1"),
    ("shipped", "tunnel, deploy/vorn-client.toml"),
    ("standard-0rtt", "tunnel, 8 x 256, zero_rtt_max=0"),
    ("base", "the same, the --base build"),
]
SHARING_FIGURES = [
    ("paused_answer_ms", "2nd flow by paused dl ms"),
    ("paused_connect_ms", "  its CONNECT answered ms"),
    ("pp_alone_p50_us", "ping-pong alone us"),
    ("pp_alone_p99_us", "ping-pong alone p99 us"),
    ("pp_beside_p50_us", "ping-pong beside dl us"),
    ("pp_beside_p99_us", "ping-pong beside dl p99 us"),
    ("download_beside_mb_s", "download beside MB/s"),
    ("pp_slow_p50_us", "ping-pong, slow dl us"),
    ("pp_slow_p99_us", "ping-pong, slow dl p99 us"),
    ("download_slow_mb_s", "slow download MB/s"),
    ("held_all_ms", "held: all answered ms"),
    ("held_unanswered", "held: unanswered"),
    ("held_refused", "held: refused"),
    ("held_peak_conns", "held: connections"),
    ("held_pool_max", "held: pool_max_size"),
    ("held_paced_all_ms", "paced: all answered ms"),
    ("held_paced_unanswered", "paced: unanswered"),
    ("held_paced_refused", "paced: refused"),
    ("held_paced_peak_conns", "paced: connections"),
    ("held_paced_pool_max", "paced: pool_max_size"),
    ("rate_rps_2c", "requests/s, 2 cores"),
    ("rate_p50_ms_2c", "load p50 ms, 2 cores"),
    ("rate_p99_ms_2c", "load p99 ms, 2 cores"),
    ("rate_rps_6c", "requests/s, 6 cores"),
    ("rate_p50_ms_6c", "load p50 ms, 6 cores"),
    ("rate_p99_ms_6c", "load p99 ms, 6 cores"),
]
SHARING_COUNTS = {"held_unanswered", "held_refused", "held_peak_conns", "held_pool_max", "held_paced_unanswered",
                  "held_paced_refused", "held_paced_peak_conns", "held_paced_pool_max"}


def read(path):
    samples = {}  # (peer, figure) -> [values in round order]
    by_round = {}  # (round, peer, figure) -> value
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            rnd, peer, figure, value = parts
            try:
                v = math.inf if value in ("timeout", "refused") else float(value)
            except ValueError:
                continue
            samples.setdefault((peer, figure), []).append(v)
            by_round[(rnd, peer, figure)] = v
    return samples, by_round


def sharing(path):
    samples, _ = read(path)

    def median(peer, figure):
        values = samples.get((peer, figure))
        return statistics.median(values) if values else None

    header = f"{'figure':<26} {'peer':<34} {'median':>8} {'min–max':>17} {'×ssh':>6}"
    print(header)
    print("-" * len(header))
    for figure, label in SHARING_FIGURES:
        for peer, peer_label in SHARING_PEERS:
            values = samples.get((peer, figure))
            if not values:
                continue
            m = median(peer, figure)
            shown = (lambda v: f"{v:.0f}") if figure in SHARING_COUNTS else number
            spread = f"{shown(min(values))}–{shown(max(values))}"
            to_ssh = ratio(m, median("ssh", figure)) if peer != "ssh" else "1.00"
            print(f"{label:<26} {peer_label:<34} {shown(m):>8} {spread:>17} {to_ssh:>6}")

    def show(v, unit=""):
        if v is None:
            return "none"
        return number(v) + ("" if math.isinf(v) else unit)

    def count(v):
        return "none" if v is None else f"{v:.0f}"

    def verdict(ok):
        return "—" if ok is None else ("yes" if ok else "no")

    print()
    print("Targets (medians of the rounds):")
    tunnel, ssh = median("one", "paused_answer_ms"), median("ssh", "paused_answer_ms")
    print(f"  second flow beside a paused download < 50 ms: {verdict(None if tunnel is None else tunnel < 50)}"
          f" (tunnel {show(tunnel, ' ms')}, ssh -D {show(ssh, ' ms')})")
    for peer, name in (("one", "tunnel"), ("ssh", "ssh -D")):
        for kind, what in (("beside", "a download"), ("slow", "a slow download")):
            alone, beside = median(peer, "pp_alone_p99_us"), median(peer, f"pp_{kind}_p99_us")
            ok = None if alone is None or beside is None else beside <= 2 * alone + 1000
            print(f"  {name}: ping-pong p99 beside {what} <= 2 x alone + 1 ms: {verdict(ok)}"
                  f" (beside {show(beside, ' us')}, alone {show(alone, ' us')})")
    for key, name in (("held", "at once"), ("held_paced", "paced")):
        all_ms, unanswered, refused, conns, limit = (
            median("shipped", f"{key}_{f}") for f in ("all_ms", "unanswered", "refused", "peak_conns", "pool_max"))
        ok = None if None in (all_ms, unanswered, refused, conns, limit) else (
            all_ms < 2000 and unanswered == 0 and refused == 0 and conns <= limit)
        print(f"  held CONNECTs ({name}) all answered < 2 s with at most pool_max_size connections: {verdict(ok)}"
              f" (all answered {show(all_ms, ' ms')}, unanswered {count(unanswered)}, connections {count(conns)},"
              f" pool_max_size {count(limit)})")
    for cores in ("2c", "6c"):
        rps, ssh_rps = median("standard-0rtt", f"rate_rps_{cores}"), median("ssh", f"rate_rps_{cores}")
        if rps is None or ssh_rps is None:
            continue
        p99, ssh_p99 = median("standard-0rtt", f"rate_p99_ms_{cores}"), median("ssh", f"rate_p99_ms_{cores}")
        print(f"  {cores[0]} cores: requests/s >= 1.5 x ssh -D: {verdict(rps >= 1.5 * ssh_rps)}"
              f" ({ratio(rps, ssh_rps)} x); load p99 <= ssh -D's: {verdict(p99 <= ssh_p99)}"
              f" ({show(p99, ' ms')} against {show(ssh_p99, ' ms')})")


def main(path):
    samples, by_round = read(path)
    # The first-byte time each peer adds over direct, paired within a round.
    for (rnd, peer, figure), v in sorted(by_round.items()):
        direct = by_round.get((rnd, "direct", "ttfb_median_ms"))
        if figure == "ttfb_median_ms" and direct is not None:
            samples.setdefault((peer, "ttfb_added_ms"), []).append(v - direct)

    def median(peer, figure):
        values = samples.get((peer, figure))
        return statistics.median(values) if values else None

    header = f"{'figure':<26} {'peer':<34} {'median':>8} {'min–max':>15} {'×direct':>8} {'×hop':>6} {'×ssh':>6}"
    print(header)
    print("-" * len(header))
    for figure, label in FIGURES:
        for peer, peer_label in PEERS:
            values = samples.get((peer, figure))
            if not values or (peer == "direct" and figure == "ttfb_added_ms"):
                continue
            m = median(peer, figure)
            spread = f"{number(min(values))}–{number(max(values))}"
            to_direct = "—" if figure in NO_DIRECT_RATIO else ratio(m, median("direct", figure))
            no_ratio = peer == "direct" and figure in NO_DIRECT_RATIO
            to_hop = "—" if no_ratio else ratio(m, median("hop", figure))
            to_ssh = "—" if no_ratio else ratio(m, median("ssh", figure))
            print(f"{label:<26} {peer_label:<34} {number(m):>8} {spread:>15} {to_direct:>8} {to_hop:>6} {to_ssh:>6}")


if __name__ == "__main__":
    if sys.argv[1] == "--sharing":
        sharing(sys.argv[2])
    else:
        main(sys.argv[1])
