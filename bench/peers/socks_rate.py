#!/usr/bin/env python3
"""A load client that shares no code with the project: N HTTP GETs, K at a
time, each on a new SOCKS5 connection (greeting, CONNECT, request, response,
close, as curl does), spread over P processes with an asyncio loop each.
Prints one line: ok= failed= secs= rps= p50_ms= p99_ms= max_ms=. Latency runs
from the TCP connect to the proxy to the last byte of the response.
Loopback use only.
Usage: socks_rate.py --target IP:PORT [--socks IP:PORT] [--requests N]
                     [--parallel K] [--procs P] [--path /one] [--max-secs S]"""
import argparse
import asyncio
import ipaddress
import multiprocessing
import struct
import sys
import time


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


async def socks5_connect(reader, writer, host, port):
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise ConnectionError("SOCKS5 method refused")
    writer.write(b"\x05\x01\x00\x01" + ipaddress.IPv4Address(host).packed + struct.pack("!H", port))
    head = await reader.readexactly(4)
    if head[1] != 0:
        raise ConnectionError(f"SOCKS5 reply {head[1]}")
    address = {1: 4, 4: 16}.get(head[3])
    if address is None:
        address = (await reader.readexactly(1))[0]
    await reader.readexactly(address + 2)


async def one_request(options, request):
    start = time.monotonic()
    via = options.socks or options.target
    reader, writer = await asyncio.open_connection(*via)
    try:
        if options.socks:
            await socks5_connect(reader, writer, *options.target)
        writer.write(request)
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
        length = 0
        for line in head.lower().split(b"\r\n"):
            if line.startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        await reader.readexactly(length)
    finally:
        writer.close()
    return time.monotonic() - start


async def worker_loop(options, count, parallel, deadline):
    request = (f"GET {options.path} HTTP/1.1\r\nHost: {options.target[0]}\r\n"
               "Connection: close\r\n\r\n").encode()
    latencies, failed = [], 0
    remaining = count

    async def lane():
        nonlocal remaining, failed
        while remaining > 0 and time.monotonic() < deadline:
            remaining -= 1
            try:
                latencies.append(await asyncio.wait_for(one_request(options, request),
                                                        max(0.001, deadline - time.monotonic())))
            except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError,
                    ValueError):
                failed += 1

    started = time.monotonic()
    await asyncio.gather(*(lane() for _ in range(parallel)))
    return latencies, failed + remaining, started, time.monotonic()


def worker(options, count, parallel, deadline, barrier, results):
    barrier.wait()
    results.put(asyncio.run(worker_loop(options, count, parallel, deadline)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=endpoint, required=True)
    parser.add_argument("--socks", type=endpoint)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--parallel", type=int, default=100)
    parser.add_argument("--procs", type=int, default=4)
    parser.add_argument("--path", default="/one")
    parser.add_argument("--max-secs", type=float, default=60)
    options = parser.parse_args()
    procs = max(1, min(options.procs, options.parallel, options.requests))
    barrier = multiprocessing.Barrier(procs + 1)
    results = multiprocessing.Queue()
    deadline = time.monotonic() + options.max_secs
    workers = []
    for i in range(procs):  # requests and lanes shared out as evenly as they go
        count = options.requests // procs + (i < options.requests % procs)
        parallel = options.parallel // procs + (i < options.parallel % procs)
        workers.append(multiprocessing.Process(target=worker,
                                               args=(options, count, parallel, deadline, barrier, results)))
        workers[-1].start()
    barrier.wait()
    latencies, failed, first, last = [], 0, float("inf"), 0.0
    for _ in workers:
        lat, fail, started, ended = results.get()
        latencies += lat
        failed += fail
        first, last = min(first, started), max(last, ended)
    for w in workers:
        w.join()
    latencies.sort()
    secs = max(last - first, 1e-9)

    def pct(q):
        return latencies[min(len(latencies) - 1, int(len(latencies) * q))] * 1000 if latencies else float("nan")

    print(f"ok={len(latencies)} failed={failed} secs={secs:.3f} rps={len(latencies) / secs:.1f} "
          f"p50_ms={pct(0.5):.3f} p99_ms={pct(0.99):.3f} max_ms={pct(1.0):.3f}")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
