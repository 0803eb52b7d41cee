#!/usr/bin/env python3
"""The developer's local web server in the end-to-end tests: serves a folder like
`python3 -m http.server`, and answers POST /echo with the length and SHA-256 of the body (sent
with a length or chunked); GET /chunked/NAME sends the file NAME chunked. GET /events is a server-sent-events answer
without a length: one event, then a second once GET /events/release has come. GET /headers
answers the request's header lines as they came, one per line. GET /dripped/N sends a chunked
answer (dripped_answer_body's chunks) N bytes per write, each write on its own; GET /echo-upgrade
asking for "Upgrade: echo" switches protocols and sends back every byte that follows. Speaks
HTTP/1.1.
Listens on 127.0.0.1 and a port the system picks, and prints "port N" once it listens."""
import hashlib
import http.server
import os
import sys
import threading
import time

released = threading.Event()


def dripped_answer_chunks():
    """The chunks of GET /dripped/N: sizes that put chunk lines of one to three hex digits in
    pieces, and an extension and a trailer the gateway must carry as they are."""
    return [bytes([97 + i % 26]) * size for i, size in enumerate((1, 15, 16, 50, 255, 256, 700))]


def dripped_answer_body():
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in dripped_answer_chunks())
    return chunks + b"0;end=1\r\nX-Trailer: t\r\n\r\n"


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections open, as most development servers do

    def read_chunked(self, digest):
        total = 0
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return total
            digest.update(self.rfile.read(size))
            self.rfile.readline()
            total += size

    def do_POST(self):
        digest = hashlib.sha256()
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            received = self.read_chunked(digest)
        else:
            length = int(self.headers.get("Content-Length", "0"))
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 65536))
                if not chunk:
                    break
                digest.update(chunk)
                left -= len(chunk)
            received = length - left
        body = f"{received} {digest.hexdigest()}\n".encode()
        self.send_response(201 if self.path == "/echo" else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")  # no length: the answer ends with the connection
        self.end_headers()
        self.close_connection = True
        self.wfile.write(b"data: first\n\n")
        released.wait(60)
        self.wfile.write(b"data: second\n\n")

    def send_headers_seen(self):
        body = "".join(f"{name}: {value}\n" for name, value in self.headers.items()).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_dripped(self, piece):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        body = dripped_answer_body()
        for at in range(0, len(body), piece):
            self.wfile.write(body[at:at + piece])
            time.sleep(0.001)  # each piece a segment and a read of its own

    def echo_upgraded(self):
        if self.headers.get("Upgrade", "").lower() != "echo":
            self.send_error(400)
            return
        self.send_response(101)
        self.send_header("Connection", "Upgrade")
        self.send_header("Upgrade", "echo")
        self.end_headers()
        self.close_connection = True
        while True:
            piece = self.rfile.read1(65536)  # what came with the head first
            if not piece:
                return
            self.wfile.write(piece)

    def do_GET(self):
        if self.path == "/headers":
            return self.send_headers_seen()
        if self.path.startswith("/dripped/"):
            return self.send_dripped(int(self.path[len("/dripped/"):]))
        if self.path == "/echo-upgrade":
            return self.echo_upgraded()
        if self.path == "/events":
            return self.send_events()
        if self.path == "/events/release":
            released.set()
            self.send_response(204)
            self.end_headers()
            return
        if not self.path.startswith("/chunked/"):
            return super().do_GET()
        with open(os.path.join(self.directory, os.path.basename(self.path)), "rb") as f:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while True:
                piece = f.read(100_003)
                if not piece:
                    break
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")

    def log_message(self, format, *args):  # keep the test's output to what it checks
        pass


def main():
    folder = sys.argv[1]
    handler = lambda *args, **kwargs: Handler(*args, directory=folder, **kwargs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
