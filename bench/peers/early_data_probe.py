#!/usr/bin/env python3
"""First byte of a 1-byte HTTP answer through a SOCKS5 port, for the two kinds
of client the early-data window tells apart: one that sends its request right
behind the CONNECT (`eager`), and one that waits for the CONNECT reply first
(`waiting`, as curl and browsers do). Prints one line per kind:
"kind median_ms p99_ms" over N sequential connections, or "kind failed
reason" when a connection of that kind gets no answer (a proxy that drops
what came behind the CONNECT request, say).

usage: early_data_probe.py SOCKS_PORT ORIGIN_PORT N"""
import socket
import statistics
import struct
import sys
import time


def connect_request(port):
    return b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)


def read_exactly(s, n):
    got = b""
    while len(got) < n:
        more = s.recv(n - len(got))
        if not more:
            raise ConnectionError("closed after %d of %d bytes" % (len(got), n))
        got += more
    return got


def first_byte_ms(socks_port, origin_port, eager):
    request = b"GET /one HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n"
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", socks_port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"\x05\x01\x00")
        read_exactly(s, 2)
        if eager:
            s.sendall(connect_request(origin_port) + request)
            read_exactly(s, 10)
        else:
            s.sendall(connect_request(origin_port))
            read_exactly(s, 10)
            s.sendall(request)
        read_exactly(s, 1)
        return (time.perf_counter() - start) * 1000


def main():
    socks_port, origin_port, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    for kind, eager in (("eager", True), ("waiting", False)):
        try:
            values = sorted(first_byte_ms(socks_port, origin_port, eager) for _ in range(runs))
        except (OSError, ConnectionError) as e:
            print("%s failed %s" % (kind, e or type(e).__name__))
            continue
        p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
        print("%s %.3f %.3f" % (kind, statistics.median(values), p99))


if __name__ == "__main__":
    main()
