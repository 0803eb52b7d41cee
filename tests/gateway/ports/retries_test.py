#!/usr/bin/env python3
"""Requests on ready streams, through the built gateway and client, to local servers that count
how often each request reached them: a POST answered 408 and a GET whose worker dies after a
second each run once, and the visitor gets what the server did; a GET on ready streams whose
local connections the server had closed idle (with or without a 408) is still sent again, and
runs once.
    usage: retries_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import os
import socketserver
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]


class CountingServer(socketserver.ThreadingTCPServer):
    """Serves each connection in a thread of its own and counts the requests it read. POST /pay
    is answered 408; GET /die is worked on for a second and its connection closed unanswered;
    anything else gets 200. With `idle`, a connection that brings no request that long is
    closed, after `idle_answer` when there is one, as servers end kept-alive connections."""
    daemon_threads = True

    def __init__(self, idle=None, idle_answer=None):
        self.idle, self.idle_answer = idle, idle_answer
        self.counts = Counter()
        self.open_idle = 0  # connections waiting for their request
        self.idle_closed = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def add(self, field, n):
        with self.lock:
            setattr(self, field, getattr(self, field) + n)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        server.add("open_idle", 1)
        head = tp.read_head(self.request, server.idle)
        server.add("open_idle", -1)
        if head is None:
            if server.idle_answer:
                self.request.sendall(server.idle_answer.encode())
            server.add("idle_closed", 1)
            return
        method, path = head.split(" ")[:2]
        with server.lock:
            server.counts[method, path] += 1
        if path == "/pay":
            tp.answer(self.request, "408 Request Timeout", "too slow")
        elif path == "/die":
            time.sleep(1)
        else:
            tp.answer(self.request, "200 OK", path)


control, public = tp.start_gateway(gateway_binary, "gateway", "-ready-age", "10s")
servers = {
    "plain": CountingServer(),
    "closing": CountingServer(idle=0.5),
    "timing-out": CountingServer(
        idle=0.5, idle_answer="HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n"),
}
for name, server in servers.items():
    tp.start_client(client_binary, name, control, server.server_address[1], f"r{os.getpid()}-{name}")


def visit(name, method, path, body=None):
    began = time.monotonic()
    status, text = tp.visit(public, f"r{os.getpid()}-{name}", method, path, body)
    print(f"{name}: {method} {path}: {status} after {time.monotonic() - began:.2f} s")
    return status, text


# Requests that reached the application are never sent again.
plain = servers["plain"]
for method, path, body, wanted in [("POST", "/pay", "amount=5", 408), ("GET", "/die", None, 502)]:
    if visit("plain", "GET", "/warm")[0] != 200:
        tp.fail("the warm-up request failed")
    tp.wait_for(10, "ready streams at the plain server", lambda: plain.open_idle >= 2)
    status, _ = visit("plain", method, path, body)
    if status != wanted:
        tp.fail(f"{method} {path} answered {status}, not {wanted}")
    time.sleep(0.3)  # a second run would have come by now
    if plain.counts[method, path] != 1:
        tp.fail(f"{method} {path} ran {plain.counts[method, path]} times on the local server")

# Ready streams whose local connections the server closed idle: the request still runs, once.
for name in ["closing", "timing-out"]:
    server = servers[name]
    if visit(name, "GET", "/warm")[0] != 200:
        tp.fail(f"the warm-up request to {name} failed")
    tp.wait_for(10, f"{name}'s idle closes", lambda: server.idle_closed >= 2)
    status, text = visit(name, "GET", "/again")
    if (status, text) != (200, "/again"):
        tp.fail(f"GET /again through {name}: {status} {text!r}")
    if server.counts["GET", "/again"] != 1:
        tp.fail(f"GET /again ran {server.counts['GET', '/again']} times at {name}")
print("ok: each request reached its local server once")
