#!/usr/bin/env python3
"""A local server that answers a POST before it reads the body (as a refusal or a redirect
does), through the built gateway and client: the visitor, who sees the answer before it has sent
the body, sends the body anyway and then its next request on the same kept-alive connection;
every request is answered there, and each body reaches the local server whole and in order. A
visitor that sends no more of its body after the early answer has its connection ended by
-body-idle, as any stalled body does.
    usage: early_answer_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import hashlib
import os
import re
import socket
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]
BODY = 256 * 1024  # more than the system's buffers hold at once along the way
# How each body goes after its early answer: in one write; dripped (its first 8 KiB in pieces of
# growing size, a moment apart, as a slow network hands them over); chunked, every chunk line
# cut at each byte.
SHAPES = ("whole", "dripped", "chunked")
REQUESTS = len(SHAPES)


class EarlyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def __init__(self):
        self.bodies = {}  # path: sha256 of the body as read after the answer
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), EarlyHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class EarlyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = self.request
        connection.settimeout(20)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        path = head.split(b" ")[1].decode()
        counted = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        # The answer first, kept alive, then the body read to its end.
        connection.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok")
        def whole():
            if counted:
                return len(body) >= int(counted.group(1))
            return body.endswith(b"\r\n0\r\n\r\n")
        while not whole():
            chunk = connection.recv(65536)
            if not chunk:
                break
            body += chunk
        done = whole()
        if done and not counted:
            body = unchunked(body)
        with self.server.lock:
            self.server.bodies[path] = hashlib.sha256(body).hexdigest() if done \
                else f"cut at {len(body)}"

def unchunked(framed):
    out, at = b"", 0
    while True:
        line_end = framed.index(b"\r\n", at)
        size = int(framed[at:line_end], 16)
        if size == 0:
            return out
        out += framed[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


def send_shaped(connection, body, shape):
    if shape == "whole":
        connection.sendall(body)
    elif shape == "dripped":
        at, piece = 0, 1
        while at < 8192:
            connection.sendall(body[at:at + piece])
            at, piece = at + piece, piece + 1
            time.sleep(0.001)
        connection.sendall(body[at:])
    else:
        for at in range(0, len(body), 64 * 1024):
            part = body[at:at + 64 * 1024]
            for byte in f"{len(part):x}\r\n".encode():
                connection.sendall(bytes([byte]))
                time.sleep(0.001)
            connection.sendall(part + b"\r\n")
        for byte in b"0\r\n\r\n":
            connection.sendall(bytes([byte]))
            time.sleep(0.001)


server = EarlyServer()
control, public = tp.start_gateway(gateway_binary, "gateway", "-body-idle", "1s")
name = f"early{os.getpid()}"
tp.start_client(client_binary, "client", control, server.server_address[1], name)


def read_answer(visitor):
    data = b""
    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 2:
        chunk = visitor.recv(65536)
        if not chunk:
            tp.fail(f"the connection ended before an answer; got {data!r}")
        data += chunk
    return data.split(b"\r\n", 1)[0]


visitor = socket.create_connection(("127.0.0.1", public), timeout=20)
sent = {}
for shape in SHAPES:
    path = f"/upload/{shape}"
    body = os.urandom(BODY)
    sent[path] = hashlib.sha256(body).hexdigest()
    framing = "Transfer-Encoding: chunked" if shape == "chunked" else f"Content-Length: {BODY}"
    visitor.sendall(f"POST {path} HTTP/1.1\r\nHost: {name}.localhost\r\n{framing}\r\n\r\n"
                    .encode())
    status = read_answer(visitor)  # before any byte of the body was sent
    if status != b"HTTP/1.1 202 Accepted":
        tp.fail(f"{path}: {status!r}")
    try:
        send_shaped(visitor, body, shape)
    except OSError as e:
        tp.fail(f"{path}: the gateway stopped taking the body after its early answer: {e}")
visitor.close()

tp.wait_for(20, "every body at the local server", lambda: len(server.bodies) == REQUESTS)
for path, digest in sent.items():
    if server.bodies.get(path) != digest:
        tp.fail(f"{path}: the local server read {server.bodies.get(path)}, not the body sent")
print(f"{REQUESTS} early-answered uploads on one connection, every body whole")

# The body stops after a few bytes: the connection must still end, not wait for it forever.
stalled = socket.create_connection(("127.0.0.1", public), timeout=20)
stalled.sendall(f"POST /stalled HTTP/1.1\r\nHost: {name}.localhost\r\n"
                f"Content-Length: {BODY}\r\n\r\nabc".encode())
if read_answer(stalled) != b"HTTP/1.1 202 Accepted":
    tp.fail("/stalled: no early answer")
try:
    rest = stalled.recv(1)
except socket.timeout:
    tp.fail("the connection of a body that stopped after its early answer was never ended")
except OSError:
    rest = b""  # a reset ends it too
if rest:
    tp.fail(f"/stalled: {rest!r} after the answer")
tp.wait_for(10, "the stalled body's log line",
            lambda: "/stalled: its request body moved no byte" in tp.log_of("gateway"))
print("a body stopped after its early answer ends within -body-idle")
