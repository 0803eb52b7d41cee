#!/usr/bin/env python3
"""The visitor of dripped_test.sh: sends requests through the gateway cut into pieces of every
small size and in mixed cuts, each piece a write (and so a read at the gateway) of its own, and
checks what the local server (local_server.py) got and what came back. Prints one line per
failed case and exits 1 if there was any.
  usage: dripped_visitor.py <public port> <tunnel host>"""
import hashlib
import os
import random
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_server import dripped_answer_body  # noqa: E402

PORT = int(sys.argv[1])
HOST = sys.argv[2]
SIZES = range(1, 13)
GAP = 0.001  # between pieces: each piece reaches the gateway as a read of its own
# Past its eighth small read the gateway paces a dripping head; pieces this far apart are still
# read one by one after that.
SLOW_GAP = 0.025
failures = []

# A chunked body whose chunk lines have one to three hex digits, an extension and a trailer.
CHUNKS = [bytes([65 + i]) * size for i, size in enumerate((1, 15, 16, 50, 50, 255, 256, 700))]
CHUNKED_BODY = (b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in CHUNKS[:3]) +
                b"".join(b"%X;x=y\r\n%s\r\n" % (len(c), c) for c in CHUNKS[3:]) +
                b"0\r\nX-Trailer: t\r\n\r\n")
PAYLOAD = b"".join(CHUNKS)
ECHOED = b"%d %s\n" % (len(PAYLOAD), hashlib.sha256(PAYLOAD).hexdigest().encode())


def pieces_of(size, length, limit=None):
    """Offsets where `length` bytes are cut into pieces of `size`, up to `limit`; the rest is
    one piece."""
    end = length if limit is None else min(limit, length)
    return list(range(size, end, size)) + ([end] if end < length else [])


def mixed_cuts(seed, length):
    pick = random.Random(seed)
    cuts, at = [], 0
    while True:
        at += pick.choice((1, 1, 2, 3, 5, 7, 11, 13, 40, 300))
        if at >= length:
            return cuts
        cuts.append(at)


def connect(nagle=False):
    """With `nagle`, the system may hold small writes back and join them, as most clients'
    systems do."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=15)
    if not nagle:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_cut(s, data, cuts, gap):
    """False when the gateway stopped taking the bytes (the answer then tells why)."""
    at = 0
    for cut in cuts + [len(data)]:
        try:
            s.sendall(data[at:cut])
        except OSError:
            return False
        at = cut
        time.sleep(gap)
    return True


def read_to_end(s):
    out = b""
    while True:
        try:
            piece = s.recv(65536)
        except (socket.timeout, ConnectionError) as e:
            return out + b"<" + str(e).encode() + b">"
        if not piece:
            return out
        out += piece


def check(name, got, wanted):
    if got != wanted:
        failures.append(f"{name}: got {got[-160:]!r}, wanted {wanted[-160:]!r}")


def answer_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0], body


def upload(name, body, framing, cuts_of, gap=GAP, nagle=False):
    """POST /echo with `body` under the header `framing`, cut by cuts_of(request length, head
    length)."""
    request = (b"POST /echo HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n" + framing +
               b"\r\nConnection: close\r\n\r\n" + body)
    s = connect(nagle)
    send_cut(s, request, cuts_of(len(request), len(request) - len(body)), gap)
    status, echoed = answer_body(read_to_end(s))
    s.close()
    check(name, status + b" " + echoed, b"HTTP/1.1 201 Created " + ECHOED)


def uploads(kind, body, framing):
    for size in SIZES:
        # The head and the start of the body dripped, the rest in one write; and all dripped.
        upload(f"{kind}, head and 300 bytes in pieces of {size}", body, framing,
               lambda n, head, size=size: pieces_of(size, n, head + 300))
        upload(f"{kind}, all in pieces of {size}", body, framing,
               lambda n, head, size=size: pieces_of(size, n))
    for seed in range(8):
        upload(f"{kind}, mixed cuts {seed}", body, framing,
               lambda n, head, seed=seed: mixed_cuts(seed, n), nagle=seed % 2 == 1)
    for size in (3, 7):
        upload(f"{kind}, head and 150 bytes in slow pieces of {size}", body, framing,
               lambda n, head, size=size: pieces_of(size, n, head + 150), SLOW_GAP)
    # The head dripped, then the body in two writes, the last of them about as long as the
    # first read of a copy: a copy must pass on what came even when nothing follows it yet.
    for rest in (255, 256, 257):
        upload(f"{kind}, head dripped, then the body with its last {rest} bytes in one write",
               body, framing,
               lambda n, head, rest=rest: list(range(7, head + 7, 7)) + [n - rest], SLOW_GAP)


def dripped_answers():
    wanted = dripped_answer_body()
    for size in SIZES:
        s = connect()
        s.sendall(b"GET /dripped/%d HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
                  (size, HOST.encode()))
        status, body = answer_body(read_to_end(s))
        s.close()
        check(f"chunked answer in pieces of {size}", status + b" " + body,
              b"HTTP/1.1 200 OK " + wanted)


def upgrades():
    raw = bytes(range(256)) * 3
    for size in SIZES:
        request = (b"GET /echo-upgrade HTTP/1.1\r\nHost: " + HOST.encode() +
                   b"\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
        s = connect()
        send_cut(s, request + raw, pieces_of(size, len(request) + len(raw)), GAP)
        got = b""
        while not got.endswith(raw) and len(got) < 4096:
            try:
                piece = s.recv(65536)
            except OSError:
                break
            if not piece:
                break
            got += piece
        s.close()
        status, echoed = answer_body(got)
        check(f"upgrade with its head and bytes in pieces of {size}", status + b" " + echoed,
              b"HTTP/1.1 101 Switching Protocols " + raw)


uploads("chunked", CHUNKED_BODY, b"Transfer-Encoding: chunked")
uploads("Content-Length", PAYLOAD, b"Content-Length: %d" % len(PAYLOAD))
dripped_answers()
upgrades()
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
