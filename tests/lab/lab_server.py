#!/usr/bin/env python3
"""The developer's local server in the lab case real-delivery: serves a folder like
`python3 -m http.server`, on port PORT of every address (IPv6 and IPv4), and answers
  POST /upload   200, "<bytes> <sha256>" of the body it received (with a length or chunked)
  GET /cookie    200, "<bytes> <sha256>" of the Cookie header it received
Speaks HTTP/1.1 (keep-alive, and "100 Continue" when a client expects it).
  lab_server.py <folder> <port>"""
import functools
import hashlib
import http.server
import socket
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_chunked(self, digest):
        total = 0
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return total
            left = size
            while left > 0:
                piece = self.rfile.read(min(left, 1 << 16))
                if not piece:
                    raise ConnectionError("the body ended inside a chunk")
                digest.update(piece)
                left -= len(piece)
            if self.rfile.readline() not in (b"\r\n", b"\n"):
                raise ValueError("no line end after a chunk")
            total += size

    def read_counted(self, digest):
        left = int(self.headers.get("Content-Length", "0"))
        total = 0
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
            total += len(piece)
        return total

    def do_POST(self):
        digest = hashlib.sha256()
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            received = self.read_chunked(digest)
        else:
            received = self.read_counted(digest)
        if self.path != "/upload":
            return self.answer(404, "no such place\n")
        self.answer(200, f"{received} {digest.hexdigest()}\n")

    def do_GET(self):
        if self.path != "/cookie":
            return super().do_GET()
        cookie = (self.headers.get("Cookie") or "").encode("latin-1")
        self.answer(200, f"{len(cookie)} {hashlib.sha256(cookie).hexdigest()}\n")

    def log_message(self, format, *args):
        pass


class DualStackServer(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    server = DualStackServer(("::", port), functools.partial(Handler, directory=folder))
    print(f"port {port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
