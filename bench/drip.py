"""Heads dripped a byte at a time: what they cost the gateway, and what they do to another
tunnel's visitors.

Starts nginx and a tunnel (gateway and client of one build), measures the latency of requests
through the tunnel on their own, then again while DRIPPERS connections from one address each send
a request head one byte per read, toward the head bounds (64 KiB, 30 s), and reports the
gateway's share of one core during the drip. With --baseline-gateway, the same for an older
gateway in the same run. Figures only, never a verdict:
  python3 bench/drip.py --client C --gateway G [--baseline-gateway OLD] [--seconds 20]
"""

import argparse
import http.client
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from paths import Origin, Tunnel  # noqa: E402
from procs import Processes, cpu_seconds  # noqa: E402

DRIPPERS = 16
HEAD_LIMIT = 64 * 1024


def latencies(port, host, seconds):
    """Milliseconds per request on one kept-alive connection, for `seconds`."""
    found = []
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        connection.request("GET", "/small", headers={"Host": host})
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            raise RuntimeError(f"status {answer.status}")
        found.append((time.perf_counter() - start) * 1000)
        time.sleep(0.01)
    connection.close()
    return found


def drip(port, host, seconds, stop):
    """DRIPPERS connections, each sending one byte of a head that never ends, in turn, as fast as
    the loop goes; a connection the gateway ends is replaced."""
    head = f"GET / HTTP/1.1\r\nHost: {host}\r\nX-Drip: ".encode() + b"a" * HEAD_LIMIT
    sockets = [None] * DRIPPERS
    sent = [0] * DRIPPERS
    bytes_sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stop.is_set():
        for i in range(DRIPPERS):
            if sockets[i] is None or sent[i] >= len(head):
                if sockets[i]:
                    sockets[i].close()
                sockets[i] = socket.create_connection(("127.0.0.1", port))
                sockets[i].setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sent[i] = 0
            try:
                sockets[i].send(head[sent[i]:sent[i] + 1])
                sent[i] += 1
                bytes_sent += 1
            except OSError:
                sockets[i].close()
                sockets[i] = None
        time.sleep(0.0005)
    for s in sockets:
        if s:
            s.close()
    return bytes_sent


def measure(name, tunnel, seconds):
    quiet = latencies(tunnel.port, tunnel.host, seconds / 2)
    stop = threading.Event()
    result = {}

    def run_drip():
        result["bytes"] = drip(tunnel.port, "nobody.localhost", seconds, stop)
    dripper = threading.Thread(target=run_drip)
    before = cpu_seconds(tunnel.gateway.pid)
    started = time.monotonic()
    dripper.start()
    time.sleep(1)  # the drip under way
    during = latencies(tunnel.port, tunnel.host, seconds - 2)
    stop.set()
    dripper.join()
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(tunnel.gateway.pid) - before

    def summary(ms):
        ms = sorted(ms)
        return f"median {statistics.median(ms):.2f} ms, p99 {ms[int(len(ms) * 0.99) - 1]:.2f} ms"
    print(f"{name}: {DRIPPERS} drippers sent {result['bytes']} head bytes in {elapsed:.1f} s; "
          f"gateway CPU {100 * cpu / elapsed:.1f} % of one core")
    print(f"{name}: another tunnel's requests alone: {summary(quiet)} ({len(quiet)} requests)")
    print(f"{name}: the same during the drip:      {summary(during)} ({len(during)} requests)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--baseline-gateway")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--work", default="build/bench-drip")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    print(f"load before the run: {open('/proc/loadavg').read().split()[:3]}")
    procs = Processes()
    try:
        origin = Origin(procs, args.work, 1024, True)
        gateways = [("gateway", args.gateway)]
        if args.baseline_gateway:
            gateways.append(("baseline gateway", args.baseline_gateway))
        for name, gateway in gateways:
            tunnel = Tunnel(name.replace(" ", "-"), procs, args.work, origin, args.client, gateway)
            measure(name, tunnel, args.seconds)
            tunnel.stop()
    finally:
        procs.stop_all()
    print(f"load after the run: {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
