#!/usr/bin/env python3
"""Turns the raw lines of bench/peers/run ("round peer figure value") into one
table: per figure and peer the median over the rounds with min-max, and the
median as a ratio to the direct row and to the plain SOCKS5 hop row."""
import statistics
import sys

PEERS = [
    ("direct", "direct (no proxy)"),
    ("hop", "SOCKS5 hop, route direct"),
    ("standard", "tunnel, standard"),
    ("reality", "tunnel, reality"),
    ("standard-0rtt", "tunnel, standard, zero_rtt_max=0"),
]
FIGURES = [
    ("bulk_mb_s", "bulk MB/s"),
    ("ttfb_median_ms", "first byte median ms"),
    ("ttfb_p99_ms", "first byte p99 ms"),
    ("ttfb_added_ms", "first byte added ms"),
    ("load_rps", "requests/s"),
    ("load_p50_ms", "load latency p50 ms"),
    ("load_p99_ms", "load latency p99 ms"),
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

    header = f"{'figure':<22} {'peer':<34} {'median':>8} {'min–max':>15} {'×direct':>8} {'×hop':>6}"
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
            to_hop = "—" if peer == "direct" and figure in NO_DIRECT_RATIO else ratio(m, median("hop", figure))
            print(f"{label:<22} {peer_label:<34} {number(m):>8} {spread:>15} {to_direct:>8} {to_hop:>6}")


if __name__ == "__main__":
    main(sys.argv[1])
