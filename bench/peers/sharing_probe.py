#!/usr/bin/env python3
"""Flows that share one proxy connection, for bench/peers/run --sharing. Every
wait is bounded; loopback use only.
  echo                     an echo target on 127.0.0.1 (TCP_NODELAY); prints
                           "listening on 127.0.0.1:<port>", runs until killed
  paused SOCKS ORIGIN ECHO flow A fetches ORIGIN's /big and stops reading after
                           64 KiB; after --pause-secs flow B sends 5 bytes to
                           ECHO. Prints answer_ms= (B's CONNECT sent to its echo
                           back, or "timeout" after --max-secs) connect_ms=
                           echo_ms= a_read_kib=
  download SOCKS ORIGIN    GETs ORIGIN's /big again and again on one kept-alive
                           connection, as fast as it reads (or at --mb-s, a
                           reader slower than the path, so that the path's
                           buffers fill), until SIGTERM or --max-secs;
                           prints bytes= secs= mb_s=
  held SOCKS TARGET N      opens N SOCKS5 CONNECTs to TARGET at once (or with
                           --in-flight K, at most K waiting for their answer at
                           a time) and holds them; prints answered= refused=
                           unanswered= all_ms=
                           ("timeout" past --max-secs), and with --count-port
                           the ESTABLISHED TCP connections to that port (ss),
                           the most seen while waiting and at the end:
                           peak_conns= conns="""
import argparse
import asyncio
import ipaddress
import signal
import socket
import struct
import subprocess
import sys
import time


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def connect_request(target):
    return b"\x05\x01\x00\x01" + ipaddress.IPv4Address(target[0]).packed + struct.pack("!H", target[1])


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def socks_connect(proxy, target, timeout):
    """A blocking SOCKS5 CONNECT, the way curl does it (each step waits for its answer)."""
    sock = socket.create_connection(proxy, timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise ConnectionError("method refused")
    sock.sendall(connect_request(target))
    head = recv_exact(sock, 4)
    if head[1] != 0:
        raise ConnectionError(f"reply {head[1]}")
    recv_exact(sock, {1: 4, 4: 16}.get(head[3], 0) + 2)
    return sock


def run_echo(_options):
    async def serve(reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
        print(f"listening on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
        await server.serve_forever()

    asyncio.run(main())


def run_paused(o):
    a = socks_connect(o.socks, o.origin, o.max_secs)
    a.sendall(f"GET /big HTTP/1.1\r\nHost: {o.origin[0]}\r\n\r\n".encode())
    read = 0
    while read < 64 * 1024:
        chunk = a.recv(64 * 1024 - read)
        if not chunk:
            print("answer_ms=failed reason=flow-A-ended")
            return 1
        read += len(chunk)
    time.sleep(o.pause_secs)  # A's socket is left unread from here on
    start = time.monotonic()
    deadline = start + o.max_secs
    fields = {"answer_ms": "timeout", "connect_ms": "timeout", "echo_ms": "timeout"}
    try:
        b = socks_connect(o.socks, o.echo, o.max_secs)
        connected = time.monotonic()
        fields["connect_ms"] = f"{(connected - start) * 1000:.2f}"
        b.settimeout(max(0.001, deadline - connected))
        b.sendall(b"hello")
        if recv_exact(b, 5) != b"hello":
            raise ConnectionError("wrong echo")
        done = time.monotonic()
        fields["answer_ms"] = f"{(done - start) * 1000:.2f}"
        fields["echo_ms"] = f"{(done - connected) * 1000:.2f}"
    except socket.timeout:
        pass
    except (OSError, ConnectionError) as e:
        fields["answer_ms"] = "failed"
        fields["reason"] = str(e).replace(" ", "-")
    fields["a_read_kib"] = str(read // 1024)
    print(" ".join(f"{k}={v}" for k, v in fields.items()))
    return 0


def run_download(o):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sock = socks_connect(o.socks, o.origin, 10)
    sock.settimeout(1)
    buffer = memoryview(bytearray(1 << 20))
    chunk = 64 * 1024 if o.mb_s else len(buffer)
    request = f"GET /big HTTP/1.1\r\nHost: {o.origin[0]}\r\n\r\n".encode()
    start = time.monotonic()
    total = 0
    while not stop and time.monotonic() - start < o.max_secs:
        sock.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(4096)
        head, body = head.split(b"\r\n\r\n", 1)
        length = int(next(l for l in head.lower().split(b"\r\n") if l.startswith(b"content-length:")).split(b":")[1])
        left = length - len(body)
        total += len(body)
        while left > 0 and not stop:
            try:
                n = sock.recv_into(buffer, min(left, len(buffer), chunk))
            except socket.timeout:
                continue
            if n == 0:
                raise ConnectionError("closed")
            left -= n
            total += n
            if o.mb_s:  # hold the average: sleep off whatever ran ahead of it
                ahead = start + total / (o.mb_s * 1e6) - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        if left > 0:
            break
    secs = time.monotonic() - start
    print(f"bytes={total} secs={secs:.3f} mb_s={total / secs / 1e6:.1f}", flush=True)
    return 0


def established(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{port} )"], capture_output=True,
                         text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


async def held(o):
    request = connect_request(o.target)
    answered, refused, sockets = [], [], []
    start = time.monotonic()
    opening = asyncio.Semaphore(o.in_flight or o.count)

    async def one():
        async with opening:
            await open_one()

    async def open_one():
        try:
            reader, writer = await asyncio.open_connection(*o.socks)
        except OSError:
            refused.append(1)
            return
        sockets.append(writer)
        try:
            writer.write(b"\x05\x01\x00")
            if await reader.readexactly(2) != b"\x05\x00":
                raise ConnectionError("method refused")
            writer.write(request)
            head = await reader.readexactly(4)
            if head[1] != 0:
                raise ConnectionError(f"reply {head[1]}")
            await reader.readexactly({1: 4, 4: 16}.get(head[3], 0) + 2)
            answered.append(time.monotonic() - start)
        except (OSError, asyncio.IncompleteReadError, ConnectionError):
            refused.append(1)

    tasks = [asyncio.ensure_future(one()) for _ in range(o.count)]
    peak = 0
    all_done = asyncio.ensure_future(asyncio.wait(tasks))
    while not all_done.done() and time.monotonic() - start < o.max_secs:
        await asyncio.wait([all_done], timeout=min(0.25, max(0.001, o.max_secs - (time.monotonic() - start))))
        if o.count_port:
            peak = max(peak, established(o.count_port))
    unanswered = o.count - len(answered) - len(refused)
    if unanswered:
        all_ms = "timeout"
    elif refused:
        all_ms = "refused"
    else:
        all_ms = f"{max(answered) * 1000:.1f}"
    fields = {"answered": len(answered), "refused": len(refused), "unanswered": unanswered, "all_ms": all_ms}
    if o.count_port:
        final = established(o.count_port)
        fields["peak_conns"] = max(peak, final)
        fields["conns"] = final
    print(" ".join(f"{k}={v}" for k, v in fields.items()), flush=True)
    for t in tasks:
        t.cancel()
    for w in sockets:
        w.close()
    await asyncio.gather(*tasks, return_exceptions=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    sub.add_parser("echo")
    p = sub.add_parser("paused")
    p.add_argument("socks", type=endpoint)
    p.add_argument("origin", type=endpoint)
    p.add_argument("echo", type=endpoint)
    p.add_argument("--pause-secs", type=float, default=1)
    p.add_argument("--max-secs", type=float, default=20)
    d = sub.add_parser("download")
    d.add_argument("socks", type=endpoint)
    d.add_argument("origin", type=endpoint)
    d.add_argument("--max-secs", type=float, default=60)
    d.add_argument("--mb-s", type=float, default=0)
    h = sub.add_parser("held")
    h.add_argument("socks", type=endpoint)
    h.add_argument("target", type=endpoint)
    h.add_argument("count", type=int)
    h.add_argument("--max-secs", type=float, default=30)
    h.add_argument("--count-port", type=int)
    h.add_argument("--in-flight", type=int, default=0)
    o = parser.parse_args()
    if o.what == "echo":
        return run_echo(o)
    if o.what == "paused":
        return run_paused(o)
    if o.what == "download":
        return run_download(o)
    asyncio.run(held(o))
    return 0


if __name__ == "__main__":
    sys.exit(main())
