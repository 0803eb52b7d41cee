#!/usr/bin/env python3
"""Ready streams in front of local servers that serve one connection at a time
(socketserver.TCPServer), through two gateway nodes of a cluster beside the real etcd of
with_etcd.sh and the built client: whoever asks, the request is carried on the oldest local
connection, the one the server holds, and never waits until an idle one ahead of it is ended
unused. A request forwarded from the other node; a request while the oldest ready stream's data
connection is held back by a slow path; a request sent again after a ready stream that the
server had closed idle. Prints how long each request took.
    usage: with_etcd.sh python3 ready_order_test.py <ombrelian-gateway> <ombrelian-tunnel>"""
import base64
import os
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import tunnel_processes as tp  # noqa: E402

gateway_binary, client_binary = sys.argv[1:3]
etcd = os.environ.get("ETCD_ENDPOINT")
if not etcd:
    print("skipped: no ETCD_ENDPOINT (run through with_etcd.sh)")
    sys.exit(77)
record = tp.Record()
stalls = []  # each case is tried whatever the one before did; the test fails at its end


class OneAtATime(socketserver.TCPServer):
    """Serves one connection, then accepts the next: each request is answered 200 with its path,
    and a connection that ends, or brings nothing for `idle` seconds, is noted unused."""

    def __init__(self, name, idle=None):
        self.name, self.idle = name, idle
        self.holding = False  # it holds a connection that has brought nothing yet
        super().__init__(("127.0.0.1", 0), OneHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class OneHandler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        server.holding = True
        head = tp.read_head(self.request, server.idle)
        server.holding = False
        if head is None:
            record.note("unused", server.name)
            return
        path = head.split(" ")[1]
        record.note("served", server.name, path)
        tp.answer(self.request, "200 OK", path)


secret = os.path.join(tp.work, "secret")
with open(secret, "w") as f:
    f.write(base64.b64encode(os.urandom(32)).decode())
nodes = {}
for node in ["a", "b"]:
    name, port = f"o{os.getpid()}{node}", tp.free_port()
    nodes[node] = tp.start_gateway(
        gateway_binary, node, "-cluster-etcd", etcd, "-node-name", name, "-node-address",
        f"127.0.0.1:{port}", "-node-listen", f"127.0.0.1:{port}", "-node-secret-file", secret,
        "-lease-ttl", "3s")
    tp.wait_for(10, f"{node}'s lease", lambda: "serves with a lease" in tp.log_of(node))
control_a, public_a = nodes["a"]
public_b = nodes["b"][1]

servers = {case: OneAtATime(case) for case in ["forwarded", "late"]}
servers["retried"] = OneAtATime("retried", idle=1.0)
proxy = tp.HoldingProxy(control_a, held=2, hold=1.5)  # the first ready stream's data connection
for case, server in servers.items():
    gateway_port = proxy.port if case == "late" else control_a
    tp.start_client(client_binary, case, gateway_port, server.server_address[1],
                    f"o{os.getpid()}-{case}")


def visit(case, public, path):
    status, text = tp.visit(public, f"o{os.getpid()}-{case}", "GET", path)
    if (status, text) != (200, path):
        tp.fail(f"{case}: GET {path}: {status} {text!r}")


def carried_at_once(case, public, path):
    """Sends the request; notes a stall when an idle connection of its server was ended unused
    while the request waited behind it."""
    began = time.monotonic()
    record.note("sent", case, path)
    visit(case, public, path)
    print(f"{case}: GET {path} took {time.monotonic() - began:.2f} s")
    waited = record.between(("sent", case, path), ("served", case, path))
    behind = [event for event in waited if event == ("unused", case)]
    if behind:
        stalls.append(f"{case}: GET {path} waited behind {len(behind)} idle connections of its "
                      "server")


# The other node knows the tunnel; then, through its own node, the tunnel gets ready streams,
# and the server holds the oldest one's connection.
tp.wait_for(10, "the other node's route", lambda: tp.visit(
    public_b, f"o{os.getpid()}-forwarded", "GET", "/probe")[0] == 200)
visit("forwarded", public_a, "/warm")
tp.wait_for(10, "a ready stream at the server", lambda: servers["forwarded"].holding)
carried_at_once("forwarded", public_b, "/forwarded")

# The first ready stream's data connection is held back: the request waits for it, though the
# second one's is there.
visit("late", public_a, "/warm")
tp.wait_for(10, "the second ready stream's data connection", lambda: proxy.data_connections >= 3)
time.sleep(0.1)  # the gateway has paired it
carried_at_once("late", public_a, "/late")

# The server closes the oldest ready stream's connection idle, and holds the next one: the
# request meets the closed one, and is sent again on the one the server holds.
visit("retried", public_a, "/warm")
tp.wait_for(10, "the server's idle close", lambda: ("unused", "retried") in record.between(
    ("served", "retried", "/warm"), ("sent", "retried", "/retried")))
carried_at_once("retried", public_a, "/retried")
if stalls:
    tp.fail("; ".join(stalls))
print("ok: no request waited behind an idle ready stream")
