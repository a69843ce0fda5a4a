#!/usr/bin/env python3
"""Turns the raw lines of bench/peers/run ("round peer figure value") into one
table: per figure and peer the median over the rounds with min-max, and the
median as a ratio to the direct row, to the plain SOCKS5 hop row and to the
ssh -D row."""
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
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ratio(value, ref):
    if value is None or ref is None or ref == 0:
        return "—"
    return f"{value / ref:.2f}"


def main(path):
    samples = {}  # (peer, figure) -> [values in round order]
    by_round = {}  # (round, peer, figure) -> value
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            rnd, peer, figure, value = parts
            try:
                v = float(value)
            except ValueError:
                continue
            samples.setdefault((peer, figure), []).append(v)
            by_round[(rnd, peer, figure)] = v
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
    main(sys.argv[1])
