#!/usr/bin/env python3
"""Stands between a gateway node and its etcd, to count what the node asks: forwards every call
but a watch, which it refuses by closing the connection (so the node's route watch stays down),
and holds each key lookup (a range of one key, no range_end) back for HOLD seconds before it
passes it on. Appends to COUNTS, one line per lookup as it arrives: "lookup <in flight> <key>",
where <in flight> counts the lookups sent and not yet answered, this one included.
   usage: counting_store_proxy.py <listen port> <etcd port> <COUNTS file> <HOLD seconds>
Prints "listening" once it listens. Speaks the HTTP/1.1 of the node's store client: one call at a
time per connection, each a head with Content-Length and a body."""
import base64
import json
import socket
import sys
import threading
import time

listen_port, etcd_port, counts_path, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
lock = threading.Lock()
in_flight = 0


def note(line):
    with lock, open(counts_path, "a") as f:
        f.write(line + "\n")


def read_request(sock, buffered):
    """One request's bytes, its path and body; None at the end of the connection."""
    while b"\r\n\r\n" not in buffered:
        data = sock.recv(65536)
        if not data:
            return None, buffered
        buffered += data
    head, rest = buffered.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            return None, b""
        rest += data
    path = head.split(b" ")[1].decode()
    return (head + b"\r\n\r\n" + rest[:length], path, rest[:length]), rest[length:]


def serve(client):
    global in_flight
    upstream = socket.create_connection(("127.0.0.1", etcd_port))
    awaiting = [False]

    def answers():
        global in_flight
        try:
            while data := upstream.recv(65536):
                if awaiting[0]:
                    awaiting[0] = False
                    with lock:
                        in_flight -= 1
                client.sendall(data)
        except OSError:
            pass
        for s in (client, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    threading.Thread(target=answers, daemon=True).start()
    buffered = b""
    try:
        while True:
            request, buffered = read_request(client, buffered)
            if request is None:
                break
            raw, path, body = request
            if path.startswith("/v3/watch"):
                break
            if path == "/v3/kv/range":
                call = json.loads(body or b"{}")
                if "range_end" not in call:
                    with lock:
                        in_flight += 1
                        now = in_flight
                    awaiting[0] = True
                    note("lookup %d %s" % (now, base64.b64decode(call.get("key", "")).decode()))
                    time.sleep(hold)
            upstream.sendall(raw)
    except OSError:
        pass
    for s in (client, upstream):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


server = socket.create_server(("127.0.0.1", listen_port))
print("listening", flush=True)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
