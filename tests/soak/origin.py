#!/usr/bin/env python3
"""Loopback HTTP origin for the soak: serves slices of one random blob, with
a Content-Length or chunked, whole or cut short on purpose. One thread per
connection, one request per connection; it proxies nothing.

GET /{len|chunk|cut-len|cut-chunk}/{offset}/{size} answers with
blob[offset:offset+size]; the cut forms send the headers for the whole
body, then half of it, then close."""
import http.server
import socket
import sys

CHUNK_STEP = 7919  # chunk sizes vary so chunk boundaries fall anywhere


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # hundreds of connects can arrive at once


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    blob = memoryview(b"")

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            kind, offset, size = self.path.strip("/").split("/")
            offset, size = int(offset), int(size)
        except ValueError:
            self.send_error(404)
            return
        if kind not in ("len", "chunk", "cut-len", "cut-chunk") or offset < 0 or offset + size > len(self.blob):
            self.send_error(404)
            return
        body = self.blob[offset:offset + size]
        cut = kind.startswith("cut-")
        sent = body[:size // 2] if cut else body
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        if kind.endswith("len"):
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(sent)
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.write_chunks(sent, last=not cut)
        if cut:
            # A close after a partial body is all a client sees of a cut.
            self.connection.shutdown(socket.SHUT_WR)

    def write_chunks(self, data, last):
        pos, step = 0, 1
        while pos < len(data):
            n = min(len(data) - pos, step)
            self.wfile.write(b"%x\r\n" % n + bytes(data[pos:pos + n]) + b"\r\n")
            pos += n
            step = step * 3 % 65521 + CHUNK_STEP
        if last:
            self.wfile.write(b"0\r\n\r\n")


def main():
    with open(sys.argv[1], "rb") as f:
        Handler.blob = memoryview(f.read())
    server = Origin(("127.0.0.1", 0), Handler)
    print("origin listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
