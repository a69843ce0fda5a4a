#!/usr/bin/env python3
"""Names the TLS 1.3 cipher suite a server on loopback agrees to: watches lo
for the first ServerHello sent from the given port and prints its suite.
Needs a packet socket, which the private namespace of bench/peers/run grants;
prints "unknown" when it cannot watch or sees nothing within the time limit.
Usage: suite_probe.py <server-port> [seconds]"""
import socket
import struct
import sys
import time

SUITES = {0x1301: "TLS_AES_128_GCM_SHA256", 0x1302: "TLS_AES_256_GCM_SHA384",
          0x1303: "TLS_CHACHA20_POLY1305_SHA256"}
ETH_P_ALL = 0x0003


def server_hello_suite(frame, port):
    """The suite of a ServerHello carried in this Ethernet frame from `port`."""
    if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 6:
        return None
    ip = frame[14:]
    tcp = ip[(ip[0] & 0x0F) * 4:]
    if len(tcp) < 20 or struct.unpack("!H", tcp[0:2])[0] != port:
        return None
    tls = tcp[(tcp[12] >> 4) * 4:]
    # record header (5), handshake header (4), legacy version (2), random (32)
    if len(tls) < 44 or tls[0] != 0x16 or tls[5] != 0x02:
        return None
    at = 5 + 4 + 2 + 32
    at += 1 + tls[at]  # legacy session id
    if len(tls) < at + 2:
        return None
    return struct.unpack("!H", tls[at:at + 2])[0]


def main():
    port = int(sys.argv[1])
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    try:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(ETH_P_ALL))
        s.bind(("lo", 0))
    except OSError:
        print("unknown", flush=True)
        return
    print("watching", flush=True)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            frame = s.recv(65536)
        except socket.timeout:
            break
        suite = server_hello_suite(frame, port)
        if suite is not None:
            print(SUITES.get(suite, f"0x{suite:04x}"), flush=True)
            return
    print("unknown", flush=True)


if __name__ == "__main__":
    main()
