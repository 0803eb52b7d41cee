#!/usr/bin/env python3
"""The visitor of the link benchmark, run on the visitor host; prints one JSON line of
milliseconds and checks every answer byte for byte (exit 1 with a message otherwise).
    link_client.py check HOST PORT           the page, every asset and /small, once each
    link_client.py keepalive HOST PORT N     N sequential GET /small on one connection
    link_client.py connections HOST PORT N   N GET /small, each on a new connection
    link_client.py page HOST PORT C          the page, then its assets over C connections
HOST is resolved once, before any timing; it also goes into the Host header.
"""

import http.client
import json
import queue
import socket
import sys
import threading
import time

from link_site import ASSET_PATTERN, ASSETS, SMALL_BODY, asset_body, index_body

TIMEOUT = 30  # seconds for any one connect or answer


class Visitor:
    def __init__(self, host, port):
        self.address = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
        self.port = port
        self.host_header = host if port == 80 else f"{host}:{port}"

    def connect(self):
        conn = http.client.HTTPConnection(self.address, self.port, timeout=TIMEOUT)
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return conn

    def get(self, conn, target, expected, close=False):
        headers = {"Host": self.host_header}
        if close:
            headers["Connection"] = "close"
        conn.request("GET", target, headers=headers)
        answer = conn.getresponse()
        body = answer.read()
        if answer.status != 200 or body != expected:
            raise SystemExit(f"GET {target}: status {answer.status}, {len(body)} bytes that "
                             f"{'match' if body == expected else 'differ from the file'}")
        return body


def milliseconds_since(start):
    return (time.perf_counter() - start) * 1000


def keepalive(v, n):
    conn = v.connect()
    # Untimed: a connection's first request also sets up what the later ones reuse (ssh's
    # channel, the tunnel's stream in -streams connection).
    v.get(conn, "/small", SMALL_BODY)
    times = []
    for _ in range(n):
        start = time.perf_counter()
        v.get(conn, "/small", SMALL_BODY)
        times.append(milliseconds_since(start))
    conn.close()
    return times


def connections(v, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        conn = v.connect()
        v.get(conn, "/small", SMALL_BODY, close=True)
        times.append(milliseconds_since(start))
        conn.close()
    return times


def page(v, count):
    """As a browser of HTTP/1.1 does: the page on one connection, then its assets over that one
    and count - 1 more, each kept alive; done when the last asset has arrived."""
    start = time.perf_counter()
    first = v.connect()
    html = v.get(first, "/", index_body()).decode()
    todo = queue.Queue()
    names = ASSET_PATTERN.findall(html)
    for name in names:
        todo.put(name)
    errors = []

    def fetch(conn):
        try:
            conn = conn or v.connect()
            while True:
                try:
                    name = todo.get_nowait()
                except queue.Empty:
                    break
                v.get(conn, name, asset_body(name))
            conn.close()
        except BaseException as e:  # reported below, from the main thread
            errors.append(e)
    threads = [threading.Thread(target=fetch, args=(first if i == 0 else None,))
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    if errors or any(t.is_alive() for t in threads) or len(names) != ASSETS:
        raise SystemExit(f"page: {len(names)} assets named, errors {errors}")
    return [milliseconds_since(start)]


def check(v):
    conn = v.connect()
    v.get(conn, "/", index_body())
    for name in ASSET_PATTERN.findall(index_body().decode()):
        v.get(conn, name, asset_body(name))
    v.get(conn, "/small", SMALL_BODY)
    conn.close()
    return []


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    v = Visitor(host, port)
    if mode == "check":
        times = check(v)
    else:
        n = int(sys.argv[4])
        times = {"keepalive": keepalive, "connections": connections, "page": page}[mode](v, n)
    print(json.dumps({"ms": times}))


if __name__ == "__main__":
    main()
