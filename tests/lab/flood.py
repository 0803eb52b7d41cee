#!/usr/bin/env python3
"""A hostile visitor for the lab: opens many public connections at once from one source
address, some silent and some holding a partial HTTP head, keeps them for a while, then closes
them all.
  usage: flood.py <source address> <gateway address> <port> <silent> <partial> <head bytes> <hold s>
Prints "holding S silent P partial C closed" once everything is sent (C: connections the
gateway refused, answered or has already closed; never retried), and "done" at the end."""
import resource
import socket
import sys
import time


def open_connection(source, target, timeout):
    conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    conn.settimeout(timeout)
    conn.bind((source, 0))
    try:
        conn.connect(target)
    except OSError:
        conn.close()
        return None
    return conn


def is_open(conn):
    """True while the gateway still holds the connection: nothing to read yet, neither an
    answer (a 503 or 408 page) nor the end."""
    conn.setblocking(False)
    try:
        conn.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        pass
    return False


def main():
    source, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    silent, partial, head_bytes, hold = (int(a) for a in sys.argv[4:8])
    wanted = silent + partial + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(wanted, soft), max(wanted, hard)))

    target = (address, port)
    # A head that never ends: no blank line, so the gateway can only keep waiting or give up.
    head = b"GET / HTTP/1.1\r\nHost: flood.tunnel.test\r\nX-Filler: "
    head += b"a" * max(0, head_bytes - len(head))
    held = {"silent": [], "partial": []}
    closed = 0
    deadline = time.monotonic() + 60
    # The kinds take turns, so that both are held when the gateway's budget for one source
    # address is reached.
    pairs = min(silent, partial)
    kinds = ["silent", "partial"] * pairs + ["silent"] * (silent - pairs) + ["partial"] * (partial - pairs)
    for kind in kinds:
        if time.monotonic() > deadline:
            break
        conn = open_connection(source, target, 2)
        if conn is None:
            closed += 1
            continue
        if kind == "partial":
            try:
                conn.sendall(head)
            except OSError:
                conn.close()
                closed += 1
                continue
        held[kind].append(conn)
    for kind in held:
        still_open = [c for c in held[kind] if is_open(c)]
        closed += len(held[kind]) - len(still_open)
        held[kind] = still_open
    print(f"holding {len(held['silent'])} silent {len(held['partial'])} partial {closed} closed",
          flush=True)
    time.sleep(hold)
    for conn in held["silent"] + held["partial"]:
        conn.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
