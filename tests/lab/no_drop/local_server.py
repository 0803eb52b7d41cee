#!/usr/bin/env python3
"""The developers' local web servers of the no-drop lab: one process listens on COUNT ports of
127.0.0.1 that the system picks, each an http.server serving FOLDER, and prints
"ports P1 P2 ..." once they all listen. Besides the folder's files, each answers
GET /who with its own port (so that a visitor sees which server answered), GET /slow-download/N/S
with N bytes of payload_block() in about S seconds, POST /slow-upload/S by reading the body in
about S seconds and answering "<length> <sha256>", and GET /ws as a WebSocket that sends every
text message back as it came.
    usage: local_server.py COUNT FOLDER"""
import base64
import functools
import hashlib
import http.server
import struct
import sys
import threading
import time

BLOCK = 65536
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def payload_block(k):
    """Block k of a transfer: its number repeated, so that a lost or moved block shows."""
    return struct.pack(">I", k) * (BLOCK // 4)


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        piece = stream.read(count - len(data))
        if not piece:
            return None
        data += piece
    return data


def read_frame(stream):
    """A WebSocket frame from the visitor: (opcode, payload), or None once the connection ended."""
    head = read_exactly(stream, 2)
    if head is None:
        return None
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exactly(stream, 2) or b"\0\0")[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exactly(stream, 8) or b"\0" * 8)[0]
    mask = read_exactly(stream, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = read_exactly(stream, length) if length else b""
    if mask is None or payload is None:
        return None
    return opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def compose_frame(opcode, payload):
    """A server's frame: never masked."""
    length = len(payload)
    if length < 126:
        head = struct.pack(">BB", 0x80 | opcode, length)
    elif length < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 126, length)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, length)
    return head + payload


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections open, as development servers do

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def slow_download(self, size, seconds):
        blocks = (size + BLOCK - 1) // BLOCK
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        start = time.monotonic()
        for k in range(blocks):
            delay = start + seconds * k / blocks - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.wfile.write(payload_block(k)[:size - k * BLOCK])

    def slow_upload(self, seconds):
        size = int(self.headers.get("Content-Length", "0"))
        digest, received, start = hashlib.sha256(), 0, time.monotonic()
        while received < size:
            delay = start + seconds * received / size - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            piece = self.rfile.read(min(BLOCK, size - received))
            if not piece:
                return  # the visitor's side ended: nothing to answer
            digest.update(piece)
            received += len(piece)
        self.answer(200, f"{received} {digest.hexdigest()}\n".encode())

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        if self.headers.get("Upgrade", "").lower() != "websocket" or not key:
            return self.answer(400, b"not a WebSocket request\n")
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.close_connection = True
        while True:
            frame = read_frame(self.rfile)
            if frame is None or frame[0] == 0x8:
                return
            if frame[0] == 0x9:
                self.wfile.write(compose_frame(0xA, frame[1]))
            elif frame[0] in (0x1, 0x2):
                self.wfile.write(compose_frame(frame[0], frame[1]))

    def do_GET(self):
        parts = self.path.split("/")
        if self.path == "/who":
            return self.answer(200, f"{self.server.server_address[1]}\n".encode())
        if self.path == "/ws":
            return self.websocket()
        if len(parts) == 4 and parts[1] == "slow-download":
            return self.slow_download(int(parts[2]), float(parts[3]))
        return super().do_GET()

    def do_POST(self):
        parts = self.path.split("/")
        if len(parts) == 3 and parts[1] == "slow-upload":
            return self.slow_upload(float(parts[2]))
        return self.answer(404, b"no such upload\n")

    def log_message(self, format, *args):  # the lab's output is its figures
        pass


def main():
    count, folder = int(sys.argv[1]), sys.argv[2]
    servers = []
    for _ in range(count):
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=folder))
        server.daemon_threads = True
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ports " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
