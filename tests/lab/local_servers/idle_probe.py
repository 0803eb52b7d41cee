#!/usr/bin/env python3
"""How long a local server keeps a connection that sends it nothing, and what it writes before
it closes: what a connection held ahead of a request meets.

    idle_probe.py HOST PORT BOUND_SECONDS [--partial]

Connects, sends nothing (with --partial, the first line of a request and no more), and reads
until the server closes, resets, or BOUND_SECONDS pass. Prints one line of JSON:
{"end": "close" | "reset" | "open", "seconds": S, "wrote": "first line of what came" or ""}.
"""

import json
import socket
import sys
import time


def probe(host, port, bound, partial):
    started = time.monotonic()
    received = b""
    end = "open"
    with socket.create_connection((host, port), timeout=10) as s:
        if partial:
            s.sendall(b"GET /index.html HTTP/1.1\r\n")
        while True:
            left = bound - (time.monotonic() - started)
            if left <= 0:
                break
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                end = "reset"
                break
            if not chunk:
                end = "close"
                break
            received += chunk
    first_line = received.split(b"\r\n", 1)[0].decode("latin-1")
    return {"end": end, "seconds": round(time.monotonic() - started, 2), "wrote": first_line,
            "bytes": len(received)}


def main():
    if len(sys.argv) not in (4, 5) or (len(sys.argv) == 5 and sys.argv[4] != "--partial"):
        sys.exit(__doc__)
    result = probe(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), len(sys.argv) == 5)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
